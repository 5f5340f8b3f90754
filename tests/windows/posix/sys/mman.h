/*
 * The few POSIX memory calls the tests use to put a buffer right before an
 * unreadable page (so that any over-read faults), for the Windows build of
 * the tests: anonymous mappings, page protection and the page size, made
 * with VirtualAlloc / VirtualProtect / VirtualFree. MinGW's unistd.h has no
 * sysconf, so the page-size query is declared here as well.
 */
#ifndef KESTRUM_TESTS_WINDOWS_SYS_MMAN_H
#define KESTRUM_TESTS_WINDOWS_SYS_MMAN_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stddef.h>
#include <sys/types.h>

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define MAP_ANON MAP_ANONYMOUS
#define MAP_FAILED ((void *)-1)
#define _SC_PAGESIZE 30
#define _SC_PAGE_SIZE _SC_PAGESIZE

static inline DWORD kestrum_page_protection(int prot) {
    if (prot & PROT_WRITE) return PAGE_READWRITE;
    if (prot & PROT_READ) return PAGE_READONLY;
    return PAGE_NOACCESS;
}

/* Page size for _SC_PAGESIZE; -1 for any other name. */
static inline long sysconf(int name) {
    if (name != _SC_PAGESIZE) return -1;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return (long)info.dwPageSize;
}

/* Anonymous private mappings only (fd -1); MAP_FAILED for anything else or when memory runs out. */
static inline void *mmap(void *address, size_t length, int prot, int flags, int fd, off_t offset) {
    (void)address;
    (void)offset;
    if (!(flags & MAP_ANONYMOUS) || fd != -1 || length == 0) return MAP_FAILED;
    void *mem = VirtualAlloc(NULL, length, MEM_RESERVE | MEM_COMMIT, kestrum_page_protection(prot));
    return mem != NULL ? mem : MAP_FAILED;
}

/* 0, or -1 when the pages cannot be changed. */
static inline int mprotect(void *address, size_t length, int prot) {
    DWORD old;
    return VirtualProtect(address, length, kestrum_page_protection(prot), &old) ? 0 : -1;
}

/* Releases a whole mapping made by mmap (address must be its start). 0, or -1. */
static inline int munmap(void *address, size_t length) {
    (void)length;
    return VirtualFree(address, 0, MEM_RELEASE) ? 0 : -1;
}

#endif /* KESTRUM_TESTS_WINDOWS_SYS_MMAN_H */
