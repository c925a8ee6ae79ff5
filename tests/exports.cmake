# libzel.so exports exactly what the public headers declare, and libzel_tap.so
# exactly what zel/tap.h declares: neither carries the other's names.
add_test(NAME shared_library_exports_only_the_interface
  COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=$<TARGET_FILE:zel_shared>
    -DHEADER_DIR=${PROJECT_SOURCE_DIR}/include
    -DNM=${CMAKE_NM}
    -DCXXFILT=c++filt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/exports/check.cmake)
add_test(NAME tap_library_exports_only_the_reporter
  COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=$<TARGET_FILE:zel_tap_shared>
    -DHEADER_DIR=${PROJECT_SOURCE_DIR}/include/zel
    -DNM=${CMAKE_NM}
    -DCXXFILT=c++filt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/exports/check.cmake)
