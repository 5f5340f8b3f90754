// Load shedding (RFC 3261 21.5.4, RFC 6357): a request that would open a new server transaction
// outside a dialog, handled too long after it arrived, is answered 503 statelessly instead. This
// is the test on the raw text that picks the candidates before anything is parsed.
#pragma once

#include <string_view>

namespace kua {

// Whether text looks like a request that starts a server transaction outside a dialog: a request
// line whose method is not ACK or CANCEL, and a To header (To or t) without a tag parameter. Reads
// the head only, never past the text; anything it cannot read plainly (no To, a folded To, a To
// given twice) counts as not such a request, which is then handled as any other.
bool opens_transaction(std::string_view text);

}  // namespace kua
