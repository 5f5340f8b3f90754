// Release of one field of a message or SDP record.
#pragma once

#include <kestrum/comlib.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kestrum::records {

#if !defined(_WIN32)
#define KESTRUM_RELEASE_SCOPES 1

// The arena a release_scope counts for on this thread: its span and the
// blocks released into it so far (an empty span when no scope is open).
struct scope_state {
    std::uintptr_t begin = 0;
    std::uintptr_t size = 0;
    std::size_t count = 0;
    const void *piece = nullptr;  // a piece of the arena, for com_arena_release
};
extern __thread scope_state t_release_scope __attribute__((tls_model("initial-exec")));
#endif

// com_free for a field's block, nothing for NULL. Most optional fields of a parsed or built
// record are NULL, and a call across libraries for each costs more than the test. Inside a
// release_scope a block of the scope's arena is only counted.
inline void release_field(void *block) {
    if (block == nullptr) return;
#if defined(KESTRUM_RELEASE_SCOPES)
    scope_state &s = t_release_scope;
    if (reinterpret_cast<std::uintptr_t>(block) - s.begin < s.size) {
        ++s.count;
        return;
    }
#endif
    com_free(block);
}

// While it lives, release_field only counts the blocks of the arena that
// its anchor lies in, and gives them back in one com_arena_release when it ends:
// a whole record tree is released with a call per piece outside that arena
// only. Nothing changes when neither piece it is given is of an arena. Scopes nest
// (the inner one counts for its own arena, then the outer one goes on).
class release_scope {
public:
    // The arena of anchor, else that of fallback (a field of the record when the record itself was
    // made outside the arena of its fields).
    explicit release_scope(const void *anchor, const void *fallback = nullptr) {
#if defined(KESTRUM_RELEASE_SCOPES)
        saved_ = t_release_scope;
        t_release_scope = scope_state{};
        com_span_t span;
        for (const void *piece : {anchor, fallback}) {
            if (piece != nullptr && com_arena_span(piece, &span) == 0) {
                t_release_scope = scope_state{span.begin, span.end - span.begin, 0, piece};
                break;
            }
        }
#else
        (void)anchor;
        (void)fallback;
#endif
    }
    ~release_scope() {
#if defined(KESTRUM_RELEASE_SCOPES)
        const scope_state done = t_release_scope;
        t_release_scope = saved_;
        if (done.count != 0) com_arena_release(done.piece, done.count);
#endif
    }
    release_scope(const release_scope &) = delete;
    release_scope &operator=(const release_scope &) = delete;

private:
#if defined(KESTRUM_RELEASE_SCOPES)
    scope_state saved_;
#endif
};

}  // namespace kestrum::records
