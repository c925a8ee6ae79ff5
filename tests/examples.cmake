# Every example checks its own results and ends with status 0 only when they
# are right.
foreach(example demo share_keys counter queue_pipeline shared_log iterate)
  if(TARGET zel_${example})
    add_test(NAME example_${example} COMMAND zel_${example})
    set_tests_properties(example_${example} PROPERTIES TIMEOUT 120)
  endif()
endforeach()
