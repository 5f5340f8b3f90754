// Storage of the process-wide live-record counts.
#include "live_counts.h"

namespace kestrum::base {

constinit std::atomic<int32_t> live_dialogs{0};

}  // namespace kestrum::base
