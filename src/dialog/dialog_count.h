// Process-wide count of live dialogs, for the debug print of the stack.
#pragma once

#include <cstdint>

extern "C" {
// Number of dialogs made and not yet released (read atomically).
int32_t dialog_count_get(void);
}
