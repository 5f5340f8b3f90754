# Compiler warnings and sanitizers applied to every target of the project.
add_library(kestrum_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(kestrum_options INTERFACE -Wall -Wextra -Wpedantic)
  if(KESTRUM_WERROR)
    target_compile_options(kestrum_options INTERFACE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports false -Wrestrict errors on std::string code at -O3 (GCC bug 105329).
    target_compile_options(kestrum_options INTERFACE -Wno-restrict)
  endif()
  if(NOT WIN32)
    # A call into another of the shared libraries goes through its GOT entry
    # directly (no PLT stub), and a library's calls to its own exported
    # functions bind to them (so they can be inlined): a parsed message's
    # release is hundreds of such calls.
    target_compile_options(kestrum_options INTERFACE -fno-plt -fno-semantic-interposition)
  endif()
endif()

if(KESTRUM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTRUM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KESTRUM_SANITIZE STREQUAL "fuzzer")
  # Libraries are instrumented for coverage; the fuzz targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT KESTRUM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTRUM_SANITIZE must be empty, address, thread or fuzzer")
endif()
