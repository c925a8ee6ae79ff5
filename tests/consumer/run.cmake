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

# Runs one consumer program on a fresh store directory; it must print
# answer=42 (or, for the TAP program, its two results).
set(tap_out "1..2\nok 1 - zel != NULL\nok 2 - the key reads back\n")
function(consume program)
  set(want "answer=42\n")
  if(program MATCHES "consumer_tap")
    set(want "${tap_out}")
  endif()
  string(RANDOM LENGTH 12 tag)
  set(store_dir /dev/shm/zel_consumer.${tag})
  file(MAKE_DIRECTORY ${store_dir})
  execute_process(COMMAND ${program} ${store_dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${store_dir})
  if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
    message(FATAL_ERROR "${program}: exit ${rc}, output '${out}'\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/zel.h include/zel_version.h include/zel/tap.h ${LIBDIR}/libzel.a ${LIBDIR}/libzel.so
          ${LIBDIR}/libzel_tap.a ${LIBDIR}/libzel_tap.so ${LIBDIR}/pkgconfig/zel-tap.pc bin/zel.monitor bin/zel
          ${LIBDIR}/cmake/ZelStore/ZelStoreConfig.cmake ${LIBDIR}/cmake/ZelStore/ZelStoreConfigVersion.cmake
          ${LIBDIR}/pkgconfig/zel.pc ${LIBDIR}/pkgconfig/zel-static.pc share/man/man1/zel.1
          share/man/man1/zel.monitor.1 share/doc/zelstore/LICENSE share/doc/zelstore/docs/beyond-one-host.md
          share/doc/zelstore/examples/counter.cpp)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The reporter's header lives under zel/ only, never beside a program's own tap.h.
if(EXISTS ${prefix}/include/tap.h)
  message(FATAL_ERROR "installed: include/tap.h")
endif()

# find_package: this very version (MAJOR.MINOR, as a consumer writes it) is
# found; the minor versions next to it are not, since a 0.x release may change
# the interface.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" want "${VERSION}")
set(major ${CMAKE_MATCH_1})
math(EXPR older "${CMAKE_MATCH_2} - 1")
math(EXPR newer "${CMAKE_MATCH_2} + 1")
foreach(refused ${major}.${newer} ${major}.${older} 9.0)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/refused -DCMAKE_PREFIX_PATH=${prefix}
      -DZEL_WANT_VERSION=${refused} -DZEL_EXPECT_VERSION=${VERSION}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${WORK_DIR}/refused)
  if(rc EQUAL 0 OR NOT err MATCHES "version: ${VERSION}")
    message(FATAL_ERROR "find_package(ZelStore ${refused}) took version ${VERSION} (exit ${rc})\n${err}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DZEL_WANT_VERSION=${want} -DZEL_EXPECT_VERSION=${VERSION}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
foreach(program consumer consumer_class consumer_tap)
  consume(${WORK_DIR}/build/${program}_static)
  consume(${WORK_DIR}/build/${program}_shared)
endforeach()

# pkg-config, the way a Makefile would use it
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --modversion zel)
if(NOT out STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "zel.pc says version '${out}', not ${VERSION}")
endif()
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${LINKER_FLAGS}")

# The shared library with zel.pc; the static one with zel-static.pc, whose
# program must not need libzel.so at all.
function(link_with_pc program)
  run(pkg-config --cflags --libs ${ARGN})
  separate_arguments(pc_flags UNIX_COMMAND "${out}")
  string(REGEX REPLACE "_pc(_static)?$" "" src ${program})
  run(${C_COMPILER} ${c_flags} ${SOURCE_DIR}/${src}.c ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR}
      -o ${WORK_DIR}/${program})
  consume(${WORK_DIR}/${program})
  run(readelf -d ${WORK_DIR}/${program})
  set(out "${out}" PARENT_SCOPE)
endfunction()
link_with_pc(consumer_pc zel)
if(NOT out MATCHES "libzel\\.so")
  message(FATAL_ERROR "the program linked with zel.pc does not use libzel.so:\n${out}")
endif()
link_with_pc(consumer_pc_static --static zel-static)
if(out MATCHES "libzel\\.so")
  message(FATAL_ERROR "the program linked with zel-static.pc needs libzel.so:\n${out}")
endif()
link_with_pc(consumer_tap_pc zel-tap)
if(NOT out MATCHES "libzel_tap\\.so" OR NOT out MATCHES "libzel\\.so")
  message(FATAL_ERROR "the program linked with zel-tap.pc does not use libzel_tap.so and libzel.so:\n${out}")
endif()
