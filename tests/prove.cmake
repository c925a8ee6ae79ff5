# The example TAP program, run through a real TAP consumer: prove checks the
# plan, every result line and the exit status.
if(TARGET zel_tap_store)
  find_program(ZEL_PROVE prove REQUIRED)
  add_test(NAME tap_store_prove
    COMMAND ${ZEL_PROVE} -v --exec "" $<TARGET_FILE:zel_tap_store> :: /dev/shm)
  set_tests_properties(tap_store_prove PROPERTIES TIMEOUT 120)
endif()
