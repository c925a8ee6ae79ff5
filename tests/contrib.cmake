# Tests of the layers in contrib/, one executable per layer, built where the
# layer is: tests/contrib/<layer>/<layer>_test.cpp.
foreach(layer redis_front)
  if(TARGET zel_${layer})
    add_executable(${layer}_test ${CMAKE_CURRENT_SOURCE_DIR}/contrib/${layer}/${layer}_test.cpp)
    target_link_libraries(${layer}_test PRIVATE zel_${layer} zel_test_support GTest::gtest_main)
    gtest_discover_tests(${layer}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endforeach()
