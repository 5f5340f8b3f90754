# Cross build for 32-bit Windows with MinGW-w64 (Debian g++-mingw-w64-i686).
#
# The POSIX-thread variant of the compiler is used: the win32-thread variant
# has no std::mutex / std::thread, which the common library relies on. The
# C++ runtime and winpthread are linked statically into every DLL and
# program (see src/CMakeLists.txt), so nothing but system DLLs is imported.
#
# Tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR; the Wine prefix
# lives in the build directory so a build never touches ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KESTRUM_MINGW_TRIPLE i686-w64-mingw32)
find_program(KESTRUM_MINGW_CC NAMES ${KESTRUM_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(KESTRUM_MINGW_CXX NAMES ${KESTRUM_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(KESTRUM_MINGW_RC NAMES ${KESTRUM_MINGW_TRIPLE}-windres)
set(CMAKE_C_COMPILER ${KESTRUM_MINGW_CC})
set(CMAKE_CXX_COMPILER ${KESTRUM_MINGW_CXX})
if(KESTRUM_MINGW_RC)
  set(CMAKE_RC_COMPILER ${KESTRUM_MINGW_RC})
endif()

# The C++ runtime, libgcc and winpthread go into every DLL and program, so a
# program needs only system DLLs beside its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Release builds at -O2: the DLLs are what applications ship, and GCC 12 at
# -O3 reports false -Wrestrict overlaps inside std::string (GCC PR 105329).
# (The platform files append -O3 to the _INIT flags, so the cache entries are
# set here, before they are.)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")

# Look for headers and libraries only in the cross sysroot; programs (cmake,
# the code generators) come from the host. Packages come from the sysroot
# only, so the host's GoogleTest is never picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# All DLLs and programs in one folder: Windows finds a program's DLLs beside it.
if(NOT CMAKE_IN_TRY_COMPILE)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# Run the cross-built programs (tests, try_run) under Wine, quietly, with a
# prefix of the build's own. wine32 ships the loader as /usr/lib/wine/wine.
find_program(KESTRUM_WINE NAMES wine wine-stable PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KESTRUM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINEDLLOVERRIDES=mscoree,mshtml= ${KESTRUM_WINE})
endif()
