# The reference builds without a single doxygen warning (the docs target
# fails on any); only where doxygen is installed.
if(TARGET docs)
  add_test(NAME docs_build_without_warnings
    COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target docs)
  set_tests_properties(docs_build_without_warnings PROPERTIES TIMEOUT 300)
endif()
