# The reference builds without a single doxygen warning (the docs target
# fails on any); only where doxygen is installed.
if(TARGET docs)
  add_test(NAME docs_build_without_warnings
    COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target docs)
  set_tests_properties(docs_build_without_warnings PROPERTIES TIMEOUT 300)
endif()

# The hand-written man pages format without a single groff warning.
find_program(ZEL_GROFF groff)
if(ZEL_GROFF)
  foreach(page zel.1 zel.monitor.1)
    add_test(NAME man_page_${page}_formats_cleanly
      COMMAND ${ZEL_GROFF} -man -Tutf8 -ww -z ${PROJECT_SOURCE_DIR}/docs/${page})
    set_tests_properties(man_page_${page}_formats_cleanly PROPERTIES FAIL_REGULAR_EXPRESSION "warning|error")
  endforeach()
endif()
