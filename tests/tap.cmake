# The reporter's tests link its library, which the store's does not carry.
target_link_libraries(tap_test PRIVATE zel_tap)
