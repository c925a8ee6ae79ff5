# The YCSB-style benchmark's key choosers and value checks, and a tiny run of
# the program on every system it was built with.
if(ZEL_BUILD_BENCH)
  add_executable(bench_ycsb_test bench/ycsb_test.cpp)
  target_include_directories(bench_ycsb_test PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_ycsb_test PRIVATE zel_test_support zel_bench_harness GTest::gtest_main)
  target_compile_definitions(bench_ycsb_test PRIVATE ZEL_BENCH_YCSB="$<TARGET_FILE:zel_bench_ycsb>")
  add_dependencies(bench_ycsb_test zel_bench_ycsb)
  gtest_discover_tests(bench_ycsb_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
