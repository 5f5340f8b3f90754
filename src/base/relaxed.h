// Relaxed atomic access to plain record fields (the timer fields and state
// that a sweep reads under its table mutex while another thread runs an
// action on the same transaction). The records stay plain C structs.
#pragma once

#include <atomic>

namespace kestrum::base {

template <class T>
inline T relaxed_load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <class T>
inline void relaxed_store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace kestrum::base
