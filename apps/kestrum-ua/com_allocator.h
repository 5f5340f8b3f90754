// Standard containers and buffers on the common library's allocator. Its blocks come from caches of
// the thread that frees them, so a block allocated on one thread and released on another costs no
// lock; malloc's arenas lock for that, and a received message is copied by the worker that read it
// and released by the worker that runs its stack.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <kestrum/comlib.h>

namespace kua {

template <class T>
struct ComAllocator {
    using value_type = T;
    ComAllocator() = default;
    template <class U>
    ComAllocator(const ComAllocator<U> &) {}
    // n objects' room from com_alloc; std::bad_alloc when there is none.
    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void *p = com_alloc(0, 0, n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    // Gives the room back (com_free).
    void deallocate(T *p, std::size_t) { com_free(p); }
    template <class U>
    bool operator==(const ComAllocator<U> &) const {
        return true;
    }
};

// A copy of a text in one com_alloc block, released with it.
class ComText {
public:
    ComText() = default;
    // Copies text; empty (and view() empty) when no block can be had.
    explicit ComText(std::string_view text) : block_(static_cast<char *>(com_alloc(0, 0, text.size() + 1))) {
        if (!block_) return;
        std::memcpy(block_.get(), text.data(), text.size());
        size_ = text.size();
    }
    ComText(ComText &&o) noexcept : block_(std::move(o.block_)), size_(std::exchange(o.size_, 0)) {}
    ComText &operator=(ComText &&o) noexcept {
        block_ = std::move(o.block_);
        size_ = std::exchange(o.size_, 0);
        return *this;
    }
    bool ok() const { return block_ != nullptr; }
    std::string_view view() const { return {block_.get(), size_}; }

private:
    struct Free {
        void operator()(char *p) const { com_free(p); }
    };
    std::unique_ptr<char, Free> block_;
    std::size_t size_ = 0;
};

}  // namespace kua
