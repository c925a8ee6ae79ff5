# cmake --install: headers, both libraries, the tools, a CMake package
# (find_package(ZelStore CONFIG) -> ZelStore::zel, ZelStore::zel_shared) and a
# pkg-config file (zel.pc). The tools install themselves (tools/).
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZelStore)

install(TARGETS zel zel_shared EXPORT ZelStoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT ZelStoreTargets NAMESPACE ZelStore:: DESTINATION ${ZEL_CMAKE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/ZelStoreConfig.cmake.in ${PROJECT_BINARY_DIR}/ZelStoreConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZelStoreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZelStoreConfig.cmake ${PROJECT_BINARY_DIR}/ZelStoreConfigVersion.cmake
  DESTINATION ${ZEL_CMAKE_DIR})

# zel.pc finds its prefix from its own place, so an install with
# `cmake --install --prefix` elsewhere still describes itself correctly.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZEL_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" ZEL_PC_UP "${ZEL_PC_UP}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${ZEL_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zel.pc.in ${PROJECT_BINARY_DIR}/zel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
