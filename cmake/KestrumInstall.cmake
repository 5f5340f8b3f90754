# Installation: headers, the three libraries, the CMake package `kestrum`
# (targets kestrum::comlib, kestrum::proto1, kestrum::proto2) and pkg-config files.
include(CMakePackageConfigHelpers)

set_target_properties(kestrum-comlib PROPERTIES EXPORT_NAME comlib)
set_target_properties(kestrum-proto1 PROPERTIES EXPORT_NAME proto1)
set_target_properties(kestrum-proto2 PROPERTIES EXPORT_NAME proto2)

install(TARGETS kestrum-comlib kestrum-proto1 kestrum-proto2
  EXPORT kestrumTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kestrum_options EXPORT kestrumTargets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kestrum DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kestrumTargets NAMESPACE kestrum:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kestrum)

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kestrumConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nif(NOT WIN32)\n  find_dependency(Threads)\nendif()\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/kestrumTargets.cmake\")\n")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/kestrumConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kestrumConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kestrum)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestrumConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrumConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kestrumConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kestrum)

foreach(pc IN ITEMS comlib proto1 proto2)
  if(pc STREQUAL "comlib")
    set(KESTRUM_PC_DESC "Kestrum common library")
    set(KESTRUM_PC_REQUIRES "")
    set(KESTRUM_PC_LIBS "-lkestrum-comlib")
    set(KESTRUM_PC_PRIVATE "-pthread")
  elseif(pc STREQUAL "proto1")
    set(KESTRUM_PC_DESC "Kestrum SIP and SDP message library")
    set(KESTRUM_PC_REQUIRES "kestrum-comlib")
    set(KESTRUM_PC_LIBS "-lkestrum-proto1")
    set(KESTRUM_PC_PRIVATE "")
  else()
    set(KESTRUM_PC_DESC "Kestrum SIP transaction stack, dialogs and SDP negotiation")
    set(KESTRUM_PC_REQUIRES "kestrum-proto1 kestrum-comlib")
    set(KESTRUM_PC_LIBS "-lkestrum-proto2")
    set(KESTRUM_PC_PRIVATE "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrum.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrum-${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrum-${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
