# Installation: headers, the three libraries, the CMake package `kestrum`
# (targets kestrum::comlib, kestrum::proto1, kestrum::proto2, with a version
# file), pkg-config files and the examples. Everything is relocatable: the
# pkg-config files name their prefix relative to their own folder, the
# libraries and kestrum-ua find their libraries relative to themselves, and
# the CMake package computes its prefix from where it was found.
#
# Install components (the Debian packages of cmake/KestrumPackaging.cmake):
#   runtime      the shared libraries                         -> libkestrum1
#   development  headers, .so links, CMake package, .pc files,
#                examples                                     -> libkestrum-dev
#   ua           the kestrum-ua program                       -> kestrum-ua
include(CMakePackageConfigHelpers)

set(KESTRUM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrum)
set(KESTRUM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(KESTRUM_EXAMPLES_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrum/examples)

set_target_properties(kestrum-comlib PROPERTIES EXPORT_NAME comlib)
set_target_properties(kestrum-proto1 PROPERTIES EXPORT_NAME proto1)
set_target_properties(kestrum-proto2 PROPERTIES EXPORT_NAME proto2)

install(TARGETS kestrum-comlib kestrum-proto1 kestrum-proto2
  EXPORT kestrumTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kestrum DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
install(EXPORT kestrumTargets NAMESPACE kestrum:: DESTINATION ${KESTRUM_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestrumConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kestrumConfig.cmake
  INSTALL_DESTINATION ${KESTRUM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestrumConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrumConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kestrumConfigVersion.cmake
  DESTINATION ${KESTRUM_CMAKE_DIR} COMPONENT development)

# pkg-config: prefix=${pcfiledir}/<the way up from the .pc folder to the
# prefix>, which is ../.. for lib/pkgconfig and ../../.. for the multiarch
# lib/<triplet>/pkgconfig of a Debian /usr install. Folders given as absolute
# paths outside the prefix are written as they are.
function(kestrum_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${dir}")
    if(rel MATCHES "^\\.\\./")
      set(${out} "${dir}" PARENT_SCOPE)
      return()
    endif()
    set(dir "${rel}")
  endif()
  set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
endfunction()
if(IS_ABSOLUTE "${KESTRUM_PKGCONFIG_DIR}")
  set(pc_full "${KESTRUM_PKGCONFIG_DIR}")
else()
  set(pc_full "${CMAKE_INSTALL_PREFIX}/${KESTRUM_PKGCONFIG_DIR}")
endif()
file(RELATIVE_PATH KESTRUM_PC_UP "${pc_full}" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" KESTRUM_PC_UP "${KESTRUM_PC_UP}")
set(KESTRUM_PC_PREFIX "\${pcfiledir}/${KESTRUM_PC_UP}")
kestrum_pc_dir(KESTRUM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kestrum_pc_dir(KESTRUM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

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
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrum-${pc}.pc DESTINATION ${KESTRUM_PKGCONFIG_DIR}
    COMPONENT development)
endforeach()

# The example programs, as sources to copy and build against the installed tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${KESTRUM_EXAMPLES_DIR} COMPONENT development)
