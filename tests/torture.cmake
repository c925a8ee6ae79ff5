# The kill -9 torture: worker processes killed at random moments while their
# store grows, compacts and splits. Runs alone: the dead-owner lock recovery
# it provokes spins with sched_yield, which other busy tests would slow down.
add_executable(zel_torture torture/torture.cpp torture/worker.cpp torture/worker_counters.cpp
  torture/worker_pins.cpp torture/worker_queue.cpp torture/worker_log.cpp torture/journal.cpp)
target_include_directories(zel_torture PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zel_torture PRIVATE zel_internal zel_warnings)
add_test(NAME torture COMMAND zel_torture)
set_tests_properties(torture PROPERTIES LABELS torture RUN_SERIAL TRUE TIMEOUT 900)
