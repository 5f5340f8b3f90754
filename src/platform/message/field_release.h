// Release of one field of a message or SDP record.
#pragma once

#include <kestrum/comlib.h>

namespace kestrum::records {

// com_free for a field's block, nothing for NULL. Most optional fields of a parsed or built
// record are NULL, and a call across libraries for each costs more than the test.
inline void release_field(void *block) {
    if (block != nullptr) com_free(block);
}

}  // namespace kestrum::records
