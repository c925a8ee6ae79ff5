# Installs the build into a scratch prefix and imports the installed module
# from there, with the interpreter the module was built for.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DPYTHON=... -DSITE=... -P install.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f zelstore.pyi)
  if(NOT EXISTS ${WORK_DIR}/${SITE}/${f})
    message(FATAL_ERROR "${WORK_DIR}/${SITE}/${f} was not installed")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${WORK_DIR}/${SITE}
    ${PYTHON} -c "import zelstore, sys; f = zelstore.__file__; print(f); sys.exit(not f.startswith(sys.argv[1]))" ${WORK_DIR}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed module does not import from ${WORK_DIR}/${SITE}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
