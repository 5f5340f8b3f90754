/* Kestrum — symbol export macros shared by the public headers. */
#ifndef KESTRUM_EXPORT_H
#define KESTRUM_EXPORT_H

/*
 * Each library marks its public functions with its own macro. On Linux the
 * libraries are built with hidden visibility and export only these symbols.
 * On Windows the common and message libraries export by name (dllexport),
 * while the stack DLL exports by ordinal only through a generated .def file,
 * so its macro carries no attribute there.
 */
#if defined(_WIN32)
#  if defined(KESTRUM_BUILDING_COMLIB)
#    define KESTRUM_COMLIB_API __declspec(dllexport)
#  elif defined(KESTRUM_STATIC)
#    define KESTRUM_COMLIB_API
#  else
#    define KESTRUM_COMLIB_API __declspec(dllimport)
#  endif
#  if defined(KESTRUM_BUILDING_PROTO1)
#    define KESTRUM_PROTO1_API __declspec(dllexport)
#  elif defined(KESTRUM_STATIC)
#    define KESTRUM_PROTO1_API
#  else
#    define KESTRUM_PROTO1_API __declspec(dllimport)
#  endif
#  define KESTRUM_PROTO2_API
#else
#  define KESTRUM_COMLIB_API __attribute__((visibility("default")))
#  define KESTRUM_PROTO1_API __attribute__((visibility("default")))
#  define KESTRUM_PROTO2_API __attribute__((visibility("default")))
#endif

#endif /* KESTRUM_EXPORT_H */
