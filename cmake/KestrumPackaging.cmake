# Debian packages, one per install component (cmake/KestrumInstall.cmake):
#   libkestrum1     the three shared libraries
#   libkestrum-dev  headers, .so links, pkg-config files, CMake package, examples
#   kestrum-ua      the reference user agent
# Made from a build tree with `cpack -G DEB`; configure that tree with
# -DCMAKE_INSTALL_PREFIX=/usr so that the libraries land in the multiarch
# folder (lib/<triplet>), and with -DKESTRUM_INSTALL_RPATH=OFF: in /usr the
# dynamic linker's cache finds them (the package runs ldconfig). Dependencies on system libraries come from
# dpkg-shlibdeps; the packages depend on each other at the exact version.
if(WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR "Kestrum")
set(CPACK_PACKAGE_CONTACT "Kestrum maintainers <maintainers@kestrum.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development ua)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# System dependencies (libc6, libstdc++6, libgcc-s1) through dpkg-shlibdeps. The
# build tree's library folder is a private search folder, so the program's and
# the stack library's needs of the Kestrum libraries are known to be met by
# libkestrum1, which the component dependencies below name explicitly.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "Kestrum shared libraries")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Kestrum SIP libraries: common library, SIP/SDP messages and the transaction stack\n\
The three shared libraries of Kestrum: kestrum-comlib (allocation, lists, FIFO),\n\
kestrum-proto1 (SIP and SDP message records, parser and printer) and\n\
kestrum-proto2 (the RFC 3261 transaction layer, dialogs, SDP offer/answer).")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestrum1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)

set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "Kestrum development files")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Kestrum SIP libraries: development files\n\
Headers, pkg-config files (kestrum-comlib, kestrum-proto1, kestrum-proto2), the\n\
CMake package kestrum and example programs in /usr/share/doc/kestrum/examples.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestrum-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_UA_DISPLAY_NAME "kestrum-ua")
set(CPACK_DEBIAN_UA_DESCRIPTION
  "Kestrum reference SIP user agent\n\
kestrum-ua runs a two-agent demo over loopback UDP, serves OPTIONS, REGISTER,\n\
INVITE and BYE, and places calls, OPTIONS and REGISTER requests.")
set(CPACK_COMPONENT_UA_DEPENDS runtime)
set(CPACK_DEBIAN_UA_PACKAGE_NAME kestrum-ua)
set(CPACK_DEBIAN_UA_PACKAGE_SECTION net)

include(CPack)
