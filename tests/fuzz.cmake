# libFuzzer target over damaged stores (clang only): configure with clang and
# -DZEL_BUILD_FUZZ=ON, or run scripts/fuzz.sh, which does both.
if(ZEL_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZEL_BUILD_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # The library must carry coverage counters for the fuzzer to learn from.
  target_compile_options(zel_objects PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(zel_fuzz fuzz/fuzz_store.cpp fuzz/counters.cpp corrupt/damage.cpp)
  set_source_files_properties(fuzz/counters.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=fuzzer)
  target_include_directories(zel_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(zel_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(zel_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(zel_fuzz PRIVATE zel_internal zel_warnings)
  set(ZEL_FUZZ_SECONDS 60 CACHE STRING "How long the fuzz test runs")
  add_test(NAME fuzz COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz-run.sh $<TARGET_FILE:zel_fuzz>
    ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${ZEL_FUZZ_SECONDS})
  set_tests_properties(fuzz PROPERTIES LABELS fuzz TIMEOUT 1800)
endif()
