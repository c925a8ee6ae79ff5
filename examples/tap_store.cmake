# The TAP reporter is a library of its own.
target_link_libraries(zel_tap_store PRIVATE zel_tap)
