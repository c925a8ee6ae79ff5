# libzel.so exports the public interface and nothing else: the library's
# objects are compiled with hidden visibility (the public headers give their
# declarations default visibility), and a version script drops the rest
# (inline code of the standard library). The static library is made of the
# same objects; visibility changes nothing for programs linking it, which may
# use internal functions (the tools, tests and benchmarks do).
set(ZEL_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/exports.map)
set_target_properties(zel_objects PROPERTIES
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_options(zel_shared PRIVATE "LINKER:--version-script=${ZEL_EXPORTS_MAP}")
set_property(TARGET zel_shared APPEND PROPERTY LINK_DEPENDS ${ZEL_EXPORTS_MAP})

# libzel_tap.so, the same way: the reporter's names and nothing else.
set(ZEL_TAP_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/tap_exports.map)
set_target_properties(zel_tap_objects PROPERTIES
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_options(zel_tap_shared PRIVATE "LINKER:--version-script=${ZEL_TAP_EXPORTS_MAP}")
set_property(TARGET zel_tap_shared APPEND PROPERTY LINK_DEPENDS ${ZEL_TAP_EXPORTS_MAP})
