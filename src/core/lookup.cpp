// Transaction lookup: which table a message event belongs to, the search of
// that table under its mutex, and the matching rules (RFC 3261 17.1.3 and
// 17.2.3, with the RFC 2543 rules as fallback for requests).
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/fsm.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "core_internal.h"
#include "records.h"
#include "stack_options.h"
#include "table_index.h"
#include "text.h"

#include <cstdint>
#include <cstring>

namespace {

using kestrum::base::equal_or_both_null;
using kestrum::base::header_param;
using kestrum::base::present_and_equal;
using kestrum::base::present_and_starts_with;
using kestrum::base::via_param;

using kestrum::core::magic_cookie;
using kestrum::core::magic_cookie_length;

const sip_via_t *top_via(const sip_message_t *msg) {
    sip_via_t *via = nullptr;
    if (message_get_via(msg, 0, &via) != 0) return nullptr;
    return via;
}

bool is_invite_or_ack(const char *method) {
    return method != nullptr && (std::strcmp(method, "INVITE") == 0 || std::strcmp(method, "ACK") == 0);
}

// Both absent agree, both present agree when their values are equal texts.
int params_agree(const sip_param_t *a, const sip_param_t *b) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr || b == nullptr) return -1;
    return present_and_equal(a->value, b->value) ? 0 : -1;
}

int tag_match(const sip_from_t *a, const sip_from_t *b) {
    if (a == nullptr || b == nullptr) return -1;
    return params_agree(header_param(a, "tag"), header_param(b, "tag"));
}

// Two printable Vias made of the same fields print to the same text: this
// spares the two allocations of printing for the common case of a
// retransmission. A Via without host cannot be printed and is left to the printer.
bool same_via_fields(const sip_via_t *a, const sip_via_t *b) {
    if (a->host == nullptr || b->host == nullptr) return false;
    if (!equal_or_both_null(a->version, b->version) || !equal_or_both_null(a->protocol, b->protocol) ||
        !equal_or_both_null(a->host, b->host) || !equal_or_both_null(a->port, b->port) ||
        !equal_or_both_null(a->comment, b->comment))
        return false;
    const int n = list_size(&a->params);
    if (n != list_size(&b->params)) return false;
    for (int i = 0; i < n; ++i) {
        auto *pa = static_cast<const sip_param_t *>(list_get(&a->params, i));
        auto *pb = static_cast<const sip_param_t *>(list_get(&b->params, i));
        if (pa == nullptr || pb == nullptr) return false;
        if (!equal_or_both_null(pa->name, pb->name) || !equal_or_both_null(pa->value, pb->value)) return false;
    }
    return true;
}

// Unaligned word loads for the comparisons the table scan makes per slot.
inline std::uint32_t load32(const char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline std::uint64_t load64(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The seven cookie bytes as two overlapping words (bytes 0-3 and 3-6).
const std::uint32_t cookie_head = load32(magic_cookie);
const std::uint32_t cookie_tail = load32(magic_cookie + 3);

// A "branch" parameter value: present or not, its text ("" without value) and length.
struct branch_ref {
    const char *value = nullptr;
    std::size_t length = 0;
    bool present() const { return value != nullptr; }
    bool magic() const {
        return length >= magic_cookie_length && load32(value) == cookie_head && load32(value + 3) == cookie_tail;
    }
    // Branches of one peer share their first bytes (the cookie, often a prefix
    // of its own): the last eight bytes tell most of them apart at once.
    bool equals(const branch_ref &other) const {
        if (length != other.length) return false;
        if (length >= 8 && load64(value + length - 8) != load64(other.value + length - 8)) return false;
        return std::memcmp(value, other.value, length) == 0;
    }
};

// Call-ID host keys: both are made by call_id_host_key (zero-padded to the
// buffer's size), so equal keys are equal as whole buffers; anything else is
// judged as text.
bool same_host_key(const char (&a)[kestrum::core::call_id_host_size], const char (&b)[kestrum::core::call_id_host_size]) {
    static_assert(kestrum::core::call_id_host_size == 52);
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < 48; i += 8) diff |= load64(a + i) ^ load64(b + i);
    diff |= load32(a + 48) ^ load32(b + 48);
    return diff == 0 || std::strcmp(a, b) == 0;
}

branch_ref branch_of(const sip_via_t *via) {
    branch_ref ref;
    const sip_param_t *param = via_param(via, "branch");
    if (param != nullptr) {
        ref.value = param->value != nullptr ? param->value : "";
        ref.length = std::strlen(ref.value);
    }
    return ref;
}

// The transaction's branch, from the cache its Via setter keeps.
branch_ref branch_of(const transaction_t *t) {
    if (t->via == nullptr || t->lookup_via != t->via) return branch_of(t->via);
    branch_ref ref;
    if (t->lookup_branch != nullptr) {
        ref.value = t->lookup_branch;
        ref.length = static_cast<std::size_t>(t->lookup_branch_length);
    }
    return ref;
}

// What the matching rules read of a received message, looked up once per search.
struct message_view {
    const sip_message_t *msg = nullptr;
    const sip_via_t *via = nullptr;
    branch_ref branch;
    bool usable = false;  // has a CSeq with a method and a top Via
    bool ack = false;     // a request whose method begins with "ACK"
    bool magic = false;   // its branch begins with the RFC 3261 magic cookie

    explicit message_view(const sip_message_t *m) : msg(m) {
        if (m == nullptr || m->cseq == nullptr || m->cseq->method == nullptr) return;
        via = top_via(m);
        if (via == nullptr) return;
        usable = true;
        branch = branch_of(via);
        magic = branch.present() && branch.magic();
        ack = present_and_starts_with(m->sip_method, "ACK");
    }
};

// What the RFC 2543 rules read of the transaction's From or To: its copy's
// tag, or the tag it kept when it let the copy go (STACK_OPTION_RELEASE_FROM_TO).
struct party {
    bool header = false;
    const sip_param_t *copy_tag = nullptr;
    bool kept = false;  // kept_tag holds the tag
    sip_param_t kept_tag{};

    party(const sip_from_t *copy, const kestrum::core::kept_tag *tags) {
        if (copy != nullptr) {
            header = true;
            copy_tag = header_param(copy, "tag");
        } else if (tags != nullptr && tags->header) {
            header = true;
            kept = tags->tag;
            kept_tag.value = const_cast<char *>(tags->value);
        }
    }
    const sip_param_t *tag() const { return kept ? &kept_tag : copy_tag; }
    // As tag_match: both headers present and their tags agree.
    bool tag_matches(const sip_from_t *other) const {
        return header && other != nullptr && params_agree(tag(), header_param(other, "tag")) == 0;
    }
};

// The RFC 2543 rules (and the ACK for a 2xx, which has its own branch).
int match_rfc2543(const transaction_t *t, const sip_message_t *msg, bool ack_for_2xx) {
    if (call_id_match(t->call_id, msg->call_id) != 0) return -1;
    kestrum::core::kept_tag kept_from, kept_to;
    const bool kept = kestrum::core::kept_tags_of(t, &kept_from, &kept_to);
    const party from(t->from, kept ? &kept_from : nullptr);
    const party to(t->to, kept ? &kept_to : nullptr);
    if (present_and_starts_with(msg->sip_method, "ACK")) {
        // The To tag of an ACK is compared only when the transaction's To has one:
        // an ACK for a 2xx carries the tag the 2xx added. A missing To is no match.
        if (!to.header || msg->to == nullptr) return -1;
        const sip_param_t *tag = to.tag();
        if (tag != nullptr) {
            const sip_param_t *other = header_param(msg->to, "tag");
            if (other == nullptr || !present_and_equal(tag->value, other->value)) return -1;
        }
    } else if (!to.tag_matches(msg->to)) {
        return -1;
    }
    if (!from.tag_matches(msg->from)) return -1;
    if (cseq_match(t->cseq, msg->cseq) != 0) return -1;
    if (ack_for_2xx) return 0;
    return via_match(t->via, top_via(msg));
}

// RFC 3261 17.1.3: the branch of the top Via and the CSeq method.
int match_response(const transaction_t *t, const message_view &v) {
    if (t == nullptr || (t->invite_client == nullptr && t->noninvite_client == nullptr)) return -1;
    if (!v.usable || !v.branch.present()) return -1;
    const branch_ref mine = branch_of(t);
    if (!mine.present() || !mine.equals(v.branch)) return -1;
    if (t->cseq == nullptr || !present_and_equal(t->cseq->method, v.msg->cseq->method)) return -1;
    return 0;
}

// Whether the server transaction's last response is a 2xx: the stored
// message, or the text kept in its place (STACK_OPTION_PRINT_RESPONSE).
bool final_is_2xx(const transaction_t *t) {
    if (t->last_response != nullptr) return present_and_starts_with(t->last_response->status_code, "2");
    return kestrum::core::printed_status_class(t) == '2';
}

// RFC 3261 17.2.3 for magic-cookie branches, else the RFC 2543 rules.
int match_request(const transaction_t *t, const message_view &v) {
    if (t == nullptr || (t->invite_server == nullptr && t->noninvite_server == nullptr)) return -1;
    if (!v.usable) return -1;
    const branch_ref mine = branch_of(t);
    if (mine.present() != v.branch.present()) return -1;

    // An ACK for a 2xx is a transaction of its own in RFC 3261; it is judged by
    // the RFC 2543 rules without its Via.
    if (v.ack && final_is_2xx(t)) return match_rfc2543(t, v.msg, true);

    if (!v.branch.present()) return match_rfc2543(t, v.msg, false);
    if (mine.length != v.branch.length) return -1;
    if (!v.magic || !mine.magic()) return match_rfc2543(t, v.msg, false);

    if (!mine.equals(v.branch)) return -1;
    if (params_agree(via_param(v.via, "sent-by"), via_param(t->via, "sent-by")) != 0) return -1;
    if (t->cseq == nullptr || t->cseq->method == nullptr) return -1;
    const char *method = v.msg->cseq->method;
    if (std::strcmp(t->cseq->method, "INVITE") == 0 && std::strcmp(method, "ACK") == 0) return 0;
    return std::strcmp(t->cseq->method, method) == 0 ? 0 : -1;
}

// Side and family of the table an event is searched in; -1 for an event that is never looked up.
txn_kind_t table_kind_for(const sip_event_t *event) {
    if (event == nullptr || event->message == nullptr || event->message->cseq == nullptr) return -1;
    bool incoming;
    if (event->type >= EVT_RCV_INVITE && event->type <= EVT_RCV_3456XX)
        incoming = true;
    else if (event->type >= EVT_SND_INVITE && event->type <= EVT_SND_3456XX)
        incoming = false;
    else
        return -1;
    const bool request = event->message->status_code == nullptr;
    const bool client = incoming != request;  // incoming response or outgoing request
    const bool invite = is_invite_or_ack(event->message->cseq->method);
    if (client) return invite ? TXN_INVITE_CLIENT : TXN_NONINVITE_CLIENT;
    return invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER;
}

// What one search compares every slot with: the id of an event we send, or
// the Call-ID keys and matching view of a received message.
struct search_context {
    bool by_id = false;
    bool incoming_request = false;
    int32_t id = 0;
    int32_t number = 0;
    char host[kestrum::core::call_id_host_size];
    message_view view;

    explicit search_context(const sip_event_t *event) : view(event->message) {
        const sip_message_t *msg = event->message;
        incoming_request = event->type >= EVT_RCV_INVITE && event->type <= EVT_RCV_REQUEST;
        const bool incoming_response = event->type >= EVT_RCV_1XX && event->type <= EVT_RCV_3456XX;
        by_id = !incoming_request && !incoming_response;
        id = event->transaction_id;
        // The Call-ID keys come from every received message's Call-ID, so that a
        // message from any peer (not only one carrying the "kestrum" marker) finds
        // its transaction; they are a cheap filter in front of the matching rules.
        kestrum::core::call_id_host_key(nullptr, host);
        if (msg->call_id != nullptr) {
            number = com_atoi(msg->call_id->number);
            kestrum::core::call_id_host_key(msg->call_id->host, host);
        }
    }
};

// The test of one slot: the first slot passing it is the search's answer.
bool slot_passes(const transaction_t *t, const void *data) {
    const auto &c = *static_cast<const search_context *>(data);
    if (c.by_id) return t->id == c.id;
    if (t->call_id_number != c.number || t->call_id_host[0] != c.host[0] || !same_host_key(t->call_id_host, c.host))
        return false;
    return (c.incoming_request ? match_request(t, c.view) : match_response(t, c.view)) == 0;
}

// Searches the event's table under its mutex; when queue is set, stamps and
// queues a found event before the mutex is released.
transaction_t *stack_lookup(sip_stack_t *stack, sip_event_t *event, bool queue, int *queued) {
    const txn_kind_t kind = table_kind_for(event);
    if (stack == nullptr || kind < 0) return nullptr;
    table_lock(kind);
    transaction_t *t = kestrum::core::search_stack_table(stack, kind, event);
    if (t != nullptr && queue) {
        const int32_t previous_id = event->transaction_id;
        event->transaction_id = t->id;
        if (transaction_add_event(t, event) == 0) {
            *queued = 1;
        } else {
            event->transaction_id = previous_id;
        }
    }
    table_unlock(kind);
    return t;
}

}  // namespace

namespace kestrum::core {

// The stack's own tables are searched through their index, which finds the
// same first slot as the linear search; a table without index is searched linearly.
transaction_t *search_stack_table(const sip_stack_t *stack, txn_kind_t kind, const sip_event_t *event) {
    if (event == nullptr || event->message == nullptr) return nullptr;
    const search_context context(event);
    if (!context.by_id && !context.view.usable) return nullptr;
    kestrum::core::index_query query;
    if (context.by_id) {
        query.by_id = true;
        query.id = context.id;
    } else {
        query.branch = context.view.branch.value;
        query.branch_length = context.view.branch.length;
        // Only requests can match by the RFC 2543 rules, which need equal Call-IDs, and of those
        // only an ACK (for a 2xx, matched without its Via) or a request without a branch can match
        // a transaction of another branch: every other rule ends in an equal branch, or in equal
        // top Vias (via_match), whose first branch parameters are then the same text. The
        // branch chain holds every other candidate.
        query.use_call_id = context.incoming_request && (context.view.ack || !context.view.branch.present());
        query.call_id = event->message->call_id;
    }
    transaction_t *found = nullptr;
    if (kestrum::core::index_search(stack, kind, stack->highest[kind], query, slot_passes, &context, &found))
        return found;
    int32_t highest = stack->highest[kind];
    if (highest >= TXN_TABLE_SIZE) highest = TXN_TABLE_SIZE - 1;
    transaction_t *const *table = stack->tables[kind];
    for (int32_t i = 0; i <= highest; ++i)
        if (table[i] != nullptr && slot_passes(table[i], &context)) return table[i];
    return nullptr;
}

txn_kind_t creation_kind(const sip_event_t *event) {
    if (event == nullptr || event->message == nullptr || event->message->cseq == nullptr) return -1;
    const sip_message_t *msg = event->message;
    const char *method = msg->cseq->method;
    if (method == nullptr || msg->status_code != nullptr || !present_and_equal(method, msg->sip_method)) return -1;
    const bool invite = std::strcmp(method, "INVITE") == 0;
    txn_kind_t kind;
    state_t idle;
    transition_table_t *table;
    if (event->type >= EVT_RCV_INVITE && event->type <= EVT_RCV_REQUEST) {
        kind = invite ? TXN_INVITE_SERVER : TXN_NONINVITE_SERVER;
        idle = invite ? IS_IDLE : NS_IDLE;
        table = invite ? invite_server_fsm_get() : noninvite_server_fsm_get();
    } else if (event->type >= EVT_SND_INVITE && event->type <= EVT_SND_REQUEST) {
        kind = invite ? TXN_INVITE_CLIENT : TXN_NONINVITE_CLIENT;
        idle = invite ? IC_IDLE : NC_IDLE;
        table = invite ? invite_client_fsm_get() : noninvite_client_fsm_get();
    } else {
        return -1;
    }
    // "INVITEX" is typed like an INVITE but makes a non-INVITE transaction, an
    // ACK would make a non-INVITE one: neither has a row for its first event.
    if (transition_find(event->type, idle, table) == nullptr) return -1;
    return kind;
}

}  // namespace kestrum::core

extern "C" {

int stack_add_event(sip_stack_t *stack, sip_event_t *event) {
    int queued = 0;
    stack_lookup(stack, event, true, &queued);
    return queued ? 0 : -1;
}

transaction_t *stack_find_transaction(sip_stack_t *stack, sip_event_t *event) {
    int queued = 0;
    return stack_lookup(stack, event, false, &queued);
}

transaction_t *stack_create_transaction(sip_stack_t *stack, sip_event_t *event) {
    const txn_kind_t kind = kestrum::core::creation_kind(event);
    if (kind < 0) return nullptr;
    transaction_t *t = nullptr;
    if (transaction_init(&t, kind, stack, event->message) != 0) return nullptr;
    event->transaction_id = t->id;
    return t;
}

transaction_t *transaction_table_search(int32_t highest, transaction_t **table, const sip_event_t *event) {
    if (table == nullptr || event == nullptr || event->message == nullptr) return nullptr;
    if (highest >= TXN_TABLE_SIZE) highest = TXN_TABLE_SIZE - 1;
    const search_context context(event);
    if (!context.by_id && !context.view.usable) return nullptr;  // neither rule set matches such a message
    for (int32_t i = 0; i <= highest; ++i)
        if (table[i] != nullptr && slot_passes(table[i], &context)) return table[i];
    return nullptr;
}

int transaction_match_response(const transaction_t *t, const sip_message_t *response) {
    return match_response(t, message_view(response));
}

int transaction_match_request(const transaction_t *t, const sip_message_t *request) {
    return match_request(t, message_view(request));
}

int call_id_match(const sip_call_id_t *a, const sip_call_id_t *b) {
    if (a == nullptr || b == nullptr || !present_and_equal(a->number, b->number)) return -1;
    if (a->host == nullptr && b->host == nullptr) return 0;
    return present_and_equal(a->host, b->host) ? 0 : -1;
}

int cseq_match(const sip_cseq_t *a, const sip_cseq_t *b) {
    if (a == nullptr || b == nullptr || a->method == nullptr || b->method == nullptr) return -1;
    if (!present_and_equal(a->number, b->number)) return -1;
    if (is_invite_or_ack(b->method)) return is_invite_or_ack(a->method) ? 0 : -1;
    return std::strcmp(a->method, b->method) == 0 ? 0 : -1;
}

int from_tag_match(const sip_from_t *a, const sip_from_t *b) { return tag_match(a, b); }

int to_tag_match(const sip_to_t *a, const sip_to_t *b) { return tag_match(a, b); }

int via_match(const sip_via_t *a, const sip_via_t *b) {
    if (a == nullptr || b == nullptr) return -1;
    if (same_via_fields(a, b)) return 0;
    char *ta = nullptr;
    char *tb = nullptr;
    if (via_to_str(a, &ta) != 0 || ta == nullptr) {
        com_free(ta);
        return -1;
    }
    if (via_to_str(b, &tb) != 0 || tb == nullptr) {
        com_free(ta);
        com_free(tb);
        return -1;
    }
    const int result = std::strcmp(ta, tb) == 0 ? 0 : -1;
    com_free(ta);
    com_free(tb);
    return result;
}

int user_param_match(const sip_from_t *a, const sip_from_t *b) {
    if (a == nullptr || b == nullptr) return -1;
    const sip_param_t *pa = header_param(a, "USER");
    const sip_param_t *pb = header_param(b, "USER");
    if (pa == nullptr && pb == nullptr) return 0;
    if (pa == nullptr || pb == nullptr || pa->value == nullptr || pb->value == nullptr) return -1;
    return std::strncmp(pb->value, pa->value, std::strlen(pa->value)) == 0 ? 0 : -1;
}

int from_to_match(const sip_from_t *p1, const sip_from_t *q1, const sip_from_t *p2, const sip_from_t *q2) {
    if (p1 == nullptr || q1 == nullptr || p2 == nullptr || q2 == nullptr) return -1;
    return from_compare(p1, p2) == 0 && from_compare(q1, q2) == 0 ? 0 : -1;
}

}  // extern "C"
