// Process-wide counts of live records kept where every layer can reach
// them: each layer counts the records it makes and releases, and the debug
// print reads them without knowing the layers.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrum::base {

// Dialogs made by dialog_init_as_uac/uas and not yet released by dialog_free.
extern std::atomic<int32_t> live_dialogs;

}  // namespace kestrum::base
