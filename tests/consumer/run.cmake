# cmake -P: installs the build tree BUILD_DIR into a fresh prefix under
# WORK_DIR, then builds and runs the consumer against it, with find_package
# and with pkg-config.
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Runs one consumer program on a fresh store directory; it must print answer=42.
function(consume program)
  string(RANDOM LENGTH 12 tag)
  set(store_dir /dev/shm/zel_consumer.${tag})
  file(MAKE_DIRECTORY ${store_dir})
  execute_process(COMMAND ${program} ${store_dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${store_dir})
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "answer=42\n")
    message(FATAL_ERROR "${program}: exit ${rc}, output '${out}'\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/zel.h ${LIBDIR}/libzel.a ${LIBDIR}/libzel.so bin/zel.monitor bin/zel
          ${LIBDIR}/cmake/ZelStore/ZelStoreConfig.cmake ${LIBDIR}/pkgconfig/zel.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
consume(${WORK_DIR}/build/consumer_static)
consume(${WORK_DIR}/build/consumer_shared)

# pkg-config, the way a Makefile would use it
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs zel)
separate_arguments(pc_flags UNIX_COMMAND "${out}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${LINKER_FLAGS}")
run(${C_COMPILER} ${c_flags} ${SOURCE_DIR}/consumer.c ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${WORK_DIR}/consumer_pc)
consume(${WORK_DIR}/consumer_pc)
