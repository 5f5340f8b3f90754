/*
 * Kestrum common library: allocation, ordered lists, a thread-safe FIFO,
 * mutexes and small string helpers. Every record of the other libraries is
 * allocated with com_alloc and released with com_free.
 *
 * Ownership words. Every header of Kestrum says who owns a pointer with
 * these four words, in this sense only:
 *   takes   the callee owns the block from the call on and releases it (with
 *           com_free, or the record's free operation then com_free); the
 *           comment says what becomes of it when the call fails.
 *   copies  the callee keeps a copy of its own; the caller keeps the original
 *           and still releases it.
 *   lends   valid for the call only (an argument, or what a callback
 *           receives); for a result, valid while the object it came from holds
 *           it. Nobody but its owner releases it.
 *   gives   a result (or out-parameter) the caller now owns and releases.
 * A pointer argument whose comment uses none of them is lent for the call.
 * A callback slot is marked required (its machine fires it on every path
 * listed) or optional (a notice fired only where listed). A NULL slot of
 * either mark is skipped; stack.h names the five that a correct application
 * must nevertheless set: the send callback and the four kill notices.
 */
#ifndef KESTRUM_COMLIB_H
#define KESTRUM_COMLIB_H

#include <stddef.h>
#include <stdint.h>

#include <kestrum/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- memory and text ---------------------------------------------------- */

/* Gives a new block of size bytes (callers pass 0, 0 for the reserved words); NULL on failure. Contents are undefined. */
KESTRUM_COMLIB_API void *com_alloc(int reserved1, int reserved2, size_t size);
/* Takes a block from com_alloc or com_strdup and releases it; NULL is harmless. */
KESTRUM_COMLIB_API void com_free(void *block);
/* Copies text and gives the copy; NULL for NULL text or a failed allocation. */
KESTRUM_COMLIB_API char *com_strdup(const char *text, int reserved1, int reserved2);
/* Reads a decimal integer like atoi (leading blanks, sign, digits); NULL gives 0, overflow saturates. */
KESTRUM_COMLIB_API int com_atoi(const char *text);
/* Fills length bytes of buffer with value; returns buffer. */
KESTRUM_COMLIB_API void *com_memset(void *buffer, int value, size_t length);
/* Prepares the library; safe to call more than once. Returns 0. */
KESTRUM_COMLIB_API int com_start(void);

/*
 * Arenas: between com_arena_begin and its com_arena_end, the calling thread's com_alloc calls are
 * carved one after the other from one block of about size bytes (those that no longer fit are made as
 * usual). Each piece is still a block of its own for its users: com_free releases it, on any thread,
 * and the arena's memory goes back once its last piece is released (a thread holds back its count of
 * one arena's releases until it releases a piece of another, reads the live counts or ends). The libraries open one around the
 * making of a record tree (a parsed message, a transaction and its copies) so that it lies together
 * in memory. A com_arena_begin while an arena is open keeps that one (its com_arena_end then closes
 * nothing); saved is the caller's storage for that state.
 */
typedef struct com_arena_t {
    void *reserved[5];
} com_arena_t;
/* Opens an arena of about size bytes for this thread (none when size is too large or memory lacks; com_alloc then works as usual). */
KESTRUM_COMLIB_API void com_arena_begin(com_arena_t *saved, size_t size);
/* Closes the arena opened by the com_arena_begin that filled saved; gives the bytes its pieces took or would have taken (0 when none was opened). */
KESTRUM_COMLIB_API size_t com_arena_end(const com_arena_t *saved);

/*
 * A learnt arena size for one kind of record tree (a response an application builds, say): each
 * arena asks for the estimate and teaches it what the tree took. A larger need is taken at once, a
 * smaller one moves it an eighth of the way, rounded so that a steady need is reached exactly; it
 * stays within 128 and 4096 bytes. One estimate may serve every thread (races only blur it).
 */
typedef struct com_arena_estimate_t {
    uint32_t bytes; /* what the next arena asks for; start it at a first guess, e.g. {1024} */
} com_arena_estimate_t;
/* Opens an arena of the estimate's size for this thread, as com_arena_begin does. */
KESTRUM_COMLIB_API void com_arena_begin_learnt(com_arena_t *saved, const com_arena_estimate_t *estimate);
/* Closes it as com_arena_end does, teaches estimate what the pieces took (nothing when no arena was opened) and gives that. */
KESTRUM_COMLIB_API size_t com_arena_end_learnt(const com_arena_t *saved, com_arena_estimate_t *estimate);

/*
 * Releasing a record tree piece by piece costs a call per piece. A library that releases many pieces
 * at once asks for the span of the arena of one of them, counts the blocks it would com_free that
 * lie in the span, and gives the count back with com_arena_release: the same as that many com_free
 * calls on those pieces, in one. Pieces outside the span are released with com_free as usual.
 */
typedef struct com_span_t {
    uintptr_t begin; /* first byte of the arena */
    uintptr_t end;   /* one past its last byte; every address in [begin, end) is of its pieces */
} com_span_t;
/* Fills span with the arena of piece and gives 0; -1 (span empty) when piece is not a piece of an arena. */
KESTRUM_COMLIB_API int com_arena_span(const void *piece, com_span_t *span);
/* Releases count pieces of the arena that piece (any of its pieces) lies in, as count com_free calls on them would. */
KESTRUM_COMLIB_API void com_arena_release(const void *piece, size_t count);
/*
 * Takes bytes, 8-byte aligned, from this thread's open arena as count pieces made at once: the caller
 * cuts them into count blocks (each starting anywhere in the run), each released on its own as a
 * piece is. NULL, and nothing taken, when no arena is open, the run does not fit, or count is 0.
 */
KESTRUM_COMLIB_API void *com_arena_take(size_t bytes, size_t count);

/* Test hook: number of blocks allocated and not yet freed, counted atomically. */
KESTRUM_COMLIB_API size_t com_live_blocks(void);
/* Test hook: usable bytes of the blocks counted by com_live_blocks. */
KESTRUM_COMLIB_API size_t com_live_bytes(void);
/* Test hook: the allocation after the next n successful ones fails once; -1 turns it off. */
KESTRUM_COMLIB_API void com_fail_after(long n);
/*
 * Gives the memory of free blocks back to the system: every 64 KiB slab whose blocks are all free
 * (and not kept in another thread's cache) is returned, and made again when it is needed; the bytes
 * given back (0 where blocks come from malloc, whose own trimming is then asked for). Its time
 * grows with the free blocks: call it when the load has fallen, not per message.
 */
KESTRUM_COMLIB_API size_t com_trim(void);

/* ---- ordered lists ------------------------------------------------------ */

/*
 * An ordered list of element pointers, embedded by value in records. The
 * private pointer holds the one element of a list of one, else a growable
 * array, so list_get is O(1).
 */
typedef struct list_t {
    int size;   /* number of elements; read it with list_size */
    void *priv; /* implementation storage; do not touch */
} list_t;

/* Makes list an empty list (the head stays the caller's). 0, or -1 for a NULL list. */
KESTRUM_COMLIB_API int list_init(list_t *list);
/* Inserts element before pos (-1 or past the end appends); the list stores the pointer only. The new size, or -1. */
KESTRUM_COMLIB_API int list_add(list_t *list, void *element, int pos);
/* Lends the element at pos, or NULL past the end (or for a NULL list). */
KESTRUM_COMLIB_API void *list_get(const list_t *list, int pos);
/* Non-zero when pos is past the last element (or negative, or the list is NULL). */
KESTRUM_COMLIB_API int list_eol(const list_t *list, int pos);
/* Number of elements; 0 for a NULL list. */
KESTRUM_COMLIB_API int list_size(const list_t *list);
/* Unlinks the element at pos without freeing it (it stays its owner's). The new size, or -1 when pos is out of range. */
KESTRUM_COMLIB_API int list_remove(list_t *list, int pos);
/*
 * Takes every element: calls free_contents (may be NULL) on each, releases
 * each element block with com_free, and leaves the head empty and usable.
 */
KESTRUM_COMLIB_API void list_special_free(list_t *list, void (*free_contents)(void *element));

/* ---- FIFO --------------------------------------------------------------- */

/* A first-in first-out queue of pointers, safe for any number of producer and consumer threads. */
typedef struct fifo_t {
    void *impl; /* implementation storage, made by fifo_init */
} fifo_t;

/* Makes fifo an empty queue. 0, or -1 when its storage cannot be allocated. */
KESTRUM_COMLIB_API int fifo_init(fifo_t *fifo);
/* Appends element (not NULL); whoever gets it off the queue gets what it owned with it. 0, or -1 on failure. */
KESTRUM_COMLIB_API int fifo_add(fifo_t *fifo, void *element);
/* Blocks until an element is queued and gives it. */
KESTRUM_COMLIB_API void *fifo_get(fifo_t *fifo);
/* Gives the first element at once, or NULL when the queue is empty. */
KESTRUM_COMLIB_API void *fifo_tryget(fifo_t *fifo);
/* Waits at most milliseconds for an element and gives it; NULL on timeout. */
KESTRUM_COMLIB_API void *fifo_timed_get(fifo_t *fifo, int milliseconds);
/* Number of queued elements. */
KESTRUM_COMLIB_API int fifo_size(fifo_t *fifo);
/* Releases the queue's internals; elements still queued are not freed. No thread may be waiting on it. */
KESTRUM_COMLIB_API void fifo_free(fifo_t *fifo);

/* ---- mutexes ------------------------------------------------------------ */

/* Gives a new mutex handle (a com_alloc block), or NULL on failure. Pass 0, 0. */
KESTRUM_COMLIB_API void *mutex_init(int reserved1, int reserved2);
/* Locks the mutex; 0, or -1 for a NULL handle. */
KESTRUM_COMLIB_API int mutex_lock(void *mutex);
/* Unlocks the mutex; 0, or -1 for a NULL handle. */
KESTRUM_COMLIB_API int mutex_unlock(void *mutex);
/* Destroys the mutex but does not take the handle: the caller then releases it with com_free. */
KESTRUM_COMLIB_API void mutex_destroy(void *mutex);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_COMLIB_H */
