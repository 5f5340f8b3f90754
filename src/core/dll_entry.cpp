// Entry point of kestrum-proto2.dll. Loading the library prepares nothing:
// all process-wide state is made by global_init. The entry point only tells
// the loader that the library wants no per-thread attach and detach calls,
// so threads of a busy application start and end without entering it.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

#endif  // _WIN32
