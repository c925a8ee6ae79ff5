# cmake --install: headers, both libraries, the tools, a CMake package
# (find_package(ZelStore 0.2 CONFIG) -> ZelStore::zel, ZelStore::zel_shared,
# and the TAP reporter ZelStore::tap, ZelStore::tap_shared), three pkg-config
# files (zel.pc, zel-static.pc, zel-tap.pc), the documents and the example
# sources. The tools and the man pages install themselves (tools/, docs/).
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZelStore)

install(TARGETS zel zel_shared zel_tap zel_tap_shared EXPORT ZelStoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/zel_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ZelStoreTargets NAMESPACE ZelStore:: DESTINATION ${ZEL_CMAKE_DIR})

# 0.x releases may change the interface from one minor version to the next:
# a request for 0.2 takes 0.2.0 and later patches, never 0.1 or 0.3.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZelStoreConfig.cmake.in ${PROJECT_BINARY_DIR}/ZelStoreConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZelStoreConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZelStoreConfig.cmake ${PROJECT_BINARY_DIR}/ZelStoreConfigVersion.cmake
  DESTINATION ${ZEL_CMAKE_DIR})

# The .pc files find their prefix from their own place, so an install with
# `cmake --install --prefix` elsewhere still describes itself correctly.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZEL_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" ZEL_PC_UP "${ZEL_PC_UP}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${ZEL_PC_UP}")
endif()
foreach(pc zel zel-static zel-tap)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

set(ZEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zelstore)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${ZEL_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${ZEL_DOC_DIR}/docs
  FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${ZEL_DOC_DIR}/examples
  FILES_MATCHING PATTERN "*.cpp" PATTERN "*.c")
