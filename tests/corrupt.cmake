# Corrupted files: damaged stores under every kind of operation, each case in
# a child process; only a clean run or the library's own report passes.
add_executable(zel_corrupt corrupt/corrupt.cpp corrupt/damage.cpp)
target_include_directories(zel_corrupt PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zel_corrupt PRIVATE zel_test_support zel_warnings)
add_test(NAME corrupt COMMAND zel_corrupt --cases 3000)
set_tests_properties(corrupt PROPERTIES LABELS corrupt TIMEOUT 900)

# The checks that damaged files called for, one damage each.
add_executable(corrupt_checks_test corrupt/checks_test.cpp)
target_link_libraries(corrupt_checks_test PRIVATE zel_test_support GTest::gtest_main)
gtest_discover_tests(corrupt_checks_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS corrupt TIMEOUT 300)
