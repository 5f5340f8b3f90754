// The transaction record: creation, release, accessors and the table-driven
// engine that runs an event through the transition table of its kind.
#include <kestrum/comlib.h>
#include <kestrum/event.h>
#include <kestrum/fsm.h>
#include <kestrum/kit.h>
#include <kestrum/message.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>

#include "arena_estimate.h"
#include "clock.h"
#include "core_internal.h"
#include "records.h"
#include "relaxed.h"
#include "stack_options.h"
#include "table_index.h"
#include "timer_due.h"

#include <cstring>
#include <utility>

namespace {

using kestrum::base::release_message;
using kestrum::core::normal_kind;

void release_headers(transaction_t *t) {
    via_free(t->via);
    com_free(t->via);
    from_free(t->from);
    com_free(t->from);
    to_free(t->to);
    com_free(t->to);
    call_id_free(t->call_id);
    com_free(t->call_id);
    cseq_free(t->cseq);
    com_free(t->cseq);
    t->via = nullptr;
    t->lookup_via = nullptr;
    t->lookup_branch = nullptr;
    t->lookup_branch_length = -1;
    t->from = nullptr;
    t->to = nullptr;
    t->call_id = nullptr;
    t->cseq = nullptr;
}

// Only the context of the transaction's kind is ever set; each set one is released whole.
void release_contexts(transaction_t *t) {
    if (t->invite_client != nullptr) {
        client_free(t->invite_client);
        com_free(t->invite_client);
        t->invite_client = nullptr;
    }
    if (t->invite_server != nullptr) {
        server_free(t->invite_server);
        com_free(t->invite_server);
        t->invite_server = nullptr;
    }
    if (t->noninvite_client != nullptr) {
        client_free(t->noninvite_client);
        com_free(t->noninvite_client);
        t->noninvite_client = nullptr;
    }
    if (t->noninvite_server != nullptr) {
        server_free(t->noninvite_server);
        com_free(t->noninvite_server);
        t->noninvite_server = nullptr;
    }
}

// Creates the context of the kind and sets the initial state; 0 or -1.
int create_context(transaction_t *t, txn_kind_t kind, sip_stack_t *stack, sip_message_t *msg) {
    int result = -1;
    switch (kind) {
    case TXN_INVITE_CLIENT:
        t->state = IC_IDLE;
        result = invite_client_init(&t->invite_client, stack, msg);
        if (result != 0) t->invite_client = nullptr;
        break;
    case TXN_INVITE_SERVER:
        t->state = IS_IDLE;
        result = invite_server_init(&t->invite_server, stack, msg);
        if (result != 0) t->invite_server = nullptr;
        break;
    case TXN_NONINVITE_CLIENT:
        t->state = NC_IDLE;
        result = noninvite_client_init(&t->noninvite_client, stack, msg);
        if (result != 0) t->noninvite_client = nullptr;
        break;
    default:
        t->state = NS_IDLE;
        result = noninvite_server_init(&t->noninvite_server, stack, msg);
        if (result != 0) t->noninvite_server = nullptr;
        break;
    }
    return result;
}

int unregister(transaction_t *t) {
    switch (normal_kind(t->kind)) {
    case TXN_INVITE_CLIENT: return stack_remove_invite_client(t->stack, t);
    case TXN_INVITE_SERVER: return stack_remove_invite_server(t->stack, t);
    case TXN_NONINVITE_CLIENT: return stack_remove_noninvite_client(t->stack, t);
    default: return stack_remove_noninvite_server(t->stack, t);
    }
}

int register_in_table(transaction_t *t) {
    switch (normal_kind(t->kind)) {
    case TXN_INVITE_CLIENT: return stack_add_invite_client(t->stack, t);
    case TXN_INVITE_SERVER: return stack_add_invite_server(t->stack, t);
    case TXN_NONINVITE_CLIENT: return stack_add_noninvite_client(t->stack, t);
    default: return stack_add_noninvite_server(t->stack, t);
    }
}

transition_table_t *table_of(txn_kind_t kind) {
    switch (normal_kind(kind)) {
    case TXN_INVITE_CLIENT: return invite_client_fsm_get();
    case TXN_INVITE_SERVER: return invite_server_fsm_get();
    case TXN_NONINVITE_CLIENT: return noninvite_client_fsm_get();
    default: return noninvite_server_fsm_get();
    }
}

// Ids are unique in the process and never 0 (0 means "no transaction" in an
// event), also after the counter wraps around.
int32_t take_id() {
    for (;;) {
        int32_t id = kestrum::core::next_transaction_id.fetch_add(1, std::memory_order_relaxed);
        if (id != 0) return id;
    }
}

// Holds, for a scope, the table mutex of a registered transaction's kind.
// Lookups on other threads read a registered transaction's headers and
// messages under that mutex, so their pointers change under it and what they
// pointed at is released after it. Nothing is locked before registration.
class registered_guard {
public:
    explicit registered_guard(const transaction_t *t)
        : kind_(t->table_kind), locked_(kind_ >= 0 && kind_ < TXN_KIND_COUNT && table_lock(kind_) == 0) {}
    ~registered_guard() {
        if (locked_) table_unlock(kind_);
    }
    registered_guard(const registered_guard &) = delete;
    registered_guard &operator=(const registered_guard &) = delete;

private:
    txn_kind_t kind_;
    bool locked_;
};

// Copies a header into a field of t: the new copy first, then the pointer
// swap (and after_swap, for state derived from the field) under the guard,
// then the one held is released. A failed copy leaves the field NULL and
// reports -1.
template <class H>
int replace_header(transaction_t *t, H *transaction_t::*field, const H *value, int (*clone)(const H *, H **),
                   void (*release)(H *), void (*after_swap)(transaction_t *) = nullptr) {
    H *copy = nullptr;
    int result = -1;
    if (value != nullptr && clone(value, &copy) == 0 && copy != nullptr) {
        result = 0;
    } else {
        copy = nullptr;
    }
    H *old = nullptr;
    {
        registered_guard guard(t);
        old = t->*field;
        t->*field = copy;
        if (after_swap != nullptr) after_swap(t);
    }
    if (old != nullptr) {
        release(old);
        com_free(old);
    }
    return result;
}

// Keeps the branch of the transaction's Via at hand for the lookup, which
// compares it with every received request and response.
void cache_branch(transaction_t *t) {
    t->lookup_via = t->via;
    t->lookup_branch = nullptr;
    t->lookup_branch_length = -1;
    const sip_param_t *branch = kestrum::base::via_param(t->via, "branch");
    if (branch == nullptr) {
        kestrum::core::index_refresh(t);
        return;
    }
    t->lookup_branch = branch->value != nullptr ? branch->value : "";
    t->lookup_branch_length = static_cast<int32_t>(std::strlen(t->lookup_branch));
    kestrum::core::index_refresh(t);
}

int replace_message(transaction_t *t, sip_message_t *transaction_t::*field, sip_message_t *msg) {
    if (t == nullptr) return -1;
    sip_message_t *old = nullptr;
    {
        registered_guard guard(t);
        old = t->*field;
        t->*field = msg;
    }
    if (old != nullptr && old != msg) release_message(old);
    return 0;
}

// By kind: the contexts differ, and an arena sized for another kind's need
// would carry the difference for the transaction's whole life.
using estimate = kestrum::base::arena_estimate;
estimate g_transaction_arena[TXN_KIND_COUNT]{estimate{1024}, estimate{1024}, estimate{1024}, estimate{1024}};
// Transactions whose From and To copies are made apart (STACK_OPTION_RELEASE_FROM_TO), and those copies.
estimate g_lean_transaction_arena[TXN_KIND_COUNT]{estimate{640}, estimate{640}, estimate{640}, estimate{640}};
estimate g_from_to_arena{448};

// Copies the message's From (which a transaction needs) and To into t.
int copy_from_to(transaction_t *t, const sip_message_t *msg) {
    if (transaction_set_from(t, msg->from) != 0) return -1;
    transaction_set_to(t, msg->to);
    return 0;
}

// Whether the Via's branch is an RFC 3261 one (the magic cookie, compared as the lookup does).
bool rfc3261_branch(const sip_via_t *via) {
    const sip_param_t *branch = kestrum::base::via_param(via, "branch");
    using kestrum::core::magic_cookie;
    return branch != nullptr && branch->value != nullptr &&
           std::strncmp(branch->value, magic_cookie, kestrum::core::magic_cookie_length) == 0;
}

// Whether a server transaction made from msg may let its From and To go once
// completed (STACK_OPTION_RELEASE_FROM_TO, RFC 3261 branch): its copies are
// then made in an arena of their own, so that their memory goes with them.
bool from_to_apart(txn_kind_t kind, const sip_stack_t *stack, const sip_message_t *msg) {
    if (kind != TXN_INVITE_SERVER && kind != TXN_NONINVITE_SERVER) return false;
    if (!kestrum::core::option_on(stack, STACK_OPTION_RELEASE_FROM_TO)) return false;
    sip_via_t *via = nullptr;
    return message_get_via(msg, 0, &via) == 0 && rfc3261_branch(via);
}

// The kept tags, one after the other: per header a state byte ('n' no
// header, 'a' no tag, 'e' a tag without value, 'v' a tag whose value and a
// NUL follow).
std::size_t tag_bytes(const sip_from_t *header) {
    const sip_param_t *tag = kestrum::base::header_param(header, "tag");
    return 1 + (tag != nullptr && tag->value != nullptr ? std::strlen(tag->value) + 1 : 0);
}
char *put_tag(char *p, const sip_from_t *header) {
    const sip_param_t *tag = kestrum::base::header_param(header, "tag");
    if (header == nullptr) *p++ = 'n';
    else if (tag == nullptr) *p++ = 'a';
    else if (tag->value == nullptr) *p++ = 'e';
    else {
        *p++ = 'v';
        const std::size_t n = std::strlen(tag->value) + 1;
        std::memcpy(p, tag->value, n);
        p += n;
    }
    return p;
}
const char *get_tag(const char *p, kestrum::core::kept_tag *out) {
    const char state = *p++;
    *out = kestrum::core::kept_tag{state != 'n', state == 'e' || state == 'v', nullptr};
    if (state == 'v') {
        out->value = p;
        p += std::strlen(p) + 1;
    }
    return p;
}

// The record, its copies and its context, made in one arena so that they lie
// together: the sweeps read the record and the context of every live
// transaction, and its release touches one block instead of dozens.
// Without with_from_to the From and To copies are left to the caller (copy_from_to).
int make_transaction(transaction_t **out, txn_kind_t kind, sip_stack_t *stack, sip_message_t *msg,
                     bool with_from_to) {
    if (out == nullptr) return -1;
    *out = nullptr;
    // The context first, so that it lies just before the record: a sweep
    // then reads the context, the id and the state from one or two lines.
    transaction_t made{};
    if (msg == nullptr || create_context(&made, normal_kind(kind), stack, msg) != 0) {
        take_id();  // as when the record is made and refused
        return -1;
    }
    auto *t = static_cast<transaction_t *>(com_alloc(0, 0, sizeof(transaction_t)));
    if (t == nullptr) {
        release_contexts(&made);
        return -1;
    }
    com_memset(t, 0, sizeof(transaction_t));
    t->state = made.state;
    t->invite_client = made.invite_client;
    t->invite_server = made.invite_server;
    t->noninvite_client = made.noninvite_client;
    t->noninvite_server = made.noninvite_server;
    t->birth = kestrum::base::now();
    t->id = take_id();
    t->slot = -1;
    t->table_kind = -1;
    t->stack = stack;
    t->kind = kind;

    sip_via_t *via = nullptr;
    if (message_get_via(msg, 0, &via) != 0 || via == nullptr || transaction_set_via(t, via) != 0 ||
        (with_from_to && copy_from_to(t, msg) != 0)) {
        release_headers(t);
        release_contexts(t);
        com_free(t);
        return -1;
    }
    transaction_set_call_id(t, msg->call_id);
    transaction_set_cseq(t, msg->cseq);
    *out = t;
    return 0;
}

}  // namespace

extern "C" {

int transaction_init(transaction_t **out, txn_kind_t kind, sip_stack_t *stack, sip_message_t *msg) {
    const txn_kind_t normal = normal_kind(kind);
    const bool apart = from_to_apart(normal, stack, msg);
    int r;
    {
        kestrum::base::arena_scope arena(apart ? g_lean_transaction_arena[normal] : g_transaction_arena[normal]);
        r = make_transaction(out, kind, stack, msg, !apart);
    }
    if (r == 0 && apart) {
        kestrum::base::arena_scope arena(g_from_to_arena);
        r = copy_from_to(*out, msg);
    }
    if (r == 0 && register_in_table(*out) == 0) {
        kestrum::core::transaction_count.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (out != nullptr && *out != nullptr) {
        release_contexts(*out);
        release_headers(*out);
        com_free(*out);
        *out = nullptr;
    }
    return -1;
}


int transaction_free(transaction_t *t) {
    if (t == nullptr) return -1;
    unregister(t);
    transaction_free_detached(t);
    kestrum::core::transaction_count.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

int transaction_free_detached(transaction_t *t) {
    if (t == nullptr) return -1;
    release_contexts(t);
    release_message(t->request);
    release_message(t->last_response);
    release_message(t->ack);
    t->request = nullptr;
    t->last_response = nullptr;
    t->ack = nullptr;
    com_free(t->printed_response);
    t->printed_response = nullptr;
    t->printed_length = 0;
    com_free(t->kept_tags);
    t->kept_tags = nullptr;
    release_headers(t);
    return 0;
}

int transaction_add_event(transaction_t *t, sip_event_t *event) {
    if (t == nullptr || event == nullptr || t->stack == nullptr) return -1;
    event->slot = t->slot;
    event->table_kind = t->table_kind;
    return fifo_add(&t->stack->events, event) == 0 ? 0 : -1;
}

transition_t *transition_find(event_type_t type, state_t state, transition_table_t *table) {
    if (table == nullptr || table->rows == nullptr) return nullptr;
    const int n = list_size(table->rows);
    for (int i = 0; i < n; ++i) {
        auto *row = static_cast<transition_t *>(list_get(table->rows, i));
        if (row != nullptr && row->type == type && row->state == state) return row;
    }
    return nullptr;
}

int transition_run(event_type_t type, state_t state, transition_table_t *table, sip_event_t *event,
                   transaction_t *t) {
    transition_t *row = transition_find(type, state, table);
    if (row == nullptr || row->action == nullptr) return -1;
    row->action(t, event);
    return 0;
}

int transaction_execute(transaction_t *t, sip_event_t *event) {
    if (event == nullptr) return 0;
    if (event->type == EVT_IGNORED) return 0;
    int ran = -1;
    if (t != nullptr) {
        // Where the sweeps keep the transaction's next second, read before the action may release it.
        const sip_stack_t *stack = t->stack;
        const txn_kind_t table_kind = t->table_kind;
        const int32_t slot = t->slot;
        ran = transition_run(event->type, kestrum::base::relaxed_load(t->state), table_of(t->kind), event, t);
        // The action may have released the transaction (kill notice): t is not touched again. Its
        // timers and state may have changed: the slot is examined at the next sweep.
        kestrum::core::due_mark(stack, table_kind, slot);
    }
    if (ran != 0 && event->type >= EVT_RCV_INVITE && event->type <= EVT_SND_3456XX && event->message != nullptr) {
        message_free(event->message);
        com_free(event->message);
    }
    com_free(event);
    return 1;
}

int transaction_set_state(transaction_t *t, state_t state) {
    if (t == nullptr) return -1;
    kestrum::base::relaxed_store(t->state, state);
    kestrum::core::due_mark(t);
    return 0;
}

int transaction_set_request(transaction_t *t, sip_message_t *msg) {
    return replace_message(t, &transaction_t::request, msg);
}

int transaction_set_last_response(transaction_t *t, sip_message_t *msg) {
    return replace_message(t, &transaction_t::last_response, msg);
}

int transaction_set_ack(transaction_t *t, sip_message_t *msg) { return replace_message(t, &transaction_t::ack, msg); }

int transaction_set_in_socket(transaction_t *t, int32_t value) {
    if (t == nullptr) return -1;
    t->in_socket = value;
    return 0;
}

int transaction_set_out_socket(transaction_t *t, int32_t value) {
    if (t == nullptr) return -1;
    t->out_socket = value;
    return 0;
}

int transaction_set_stack(transaction_t *t, sip_stack_t *stack) {
    if (t == nullptr) return -1;
    t->stack = stack;
    return 0;
}

int transaction_set_application(transaction_t *t, void *application) {
    if (t == nullptr) return -1;
    t->application = application;
    return 0;
}

void *transaction_get_application(const transaction_t *t) { return t == nullptr ? nullptr : t->application; }

int transaction_get_destination(const transaction_t *t, const char **host, int *port) {
    if (host != nullptr) *host = nullptr;
    if (port != nullptr) *port = 0;
    if (t == nullptr) return -1;
    if (t->invite_client != nullptr) {
        if (host != nullptr) *host = t->invite_client->destination_host;
        if (port != nullptr) *port = t->invite_client->destination_port;
        return 0;
    }
    if (t->noninvite_client != nullptr) {
        if (host != nullptr) *host = t->noninvite_client->destination_host;
        if (port != nullptr) *port = t->noninvite_client->destination_port;
        return 0;
    }
    return -1;
}

int transaction_set_via(transaction_t *t, const sip_via_t *via) {
    if (t == nullptr) return -1;
    return replace_header(t, &transaction_t::via, via, via_clone, via_free, cache_branch);
}

int transaction_set_from(transaction_t *t, const sip_from_t *from) {
    if (t == nullptr) return -1;
    return replace_header(t, &transaction_t::from, from, from_clone, from_free);
}

int transaction_set_to(transaction_t *t, const sip_to_t *to) {
    if (t == nullptr) return -1;
    return replace_header(t, &transaction_t::to, to, to_clone, to_free);
}

int transaction_set_cseq(transaction_t *t, const sip_cseq_t *cseq) {
    if (t == nullptr) return -1;
    return replace_header(t, &transaction_t::cseq, cseq, cseq_clone, cseq_free);
}

int transaction_set_call_id(transaction_t *t, const sip_call_id_t *call_id) {
    if (t == nullptr) return -1;
    sip_call_id_t *copy = nullptr;
    if (call_id == nullptr || call_id_clone(call_id, &copy) != 0 || copy == nullptr) return 0;
    sip_call_id_t *old = nullptr;
    {
        registered_guard guard(t);
        old = t->call_id;
        t->call_id = copy;
        t->call_id_number = com_atoi(copy->number);
        kestrum::core::call_id_host_key(copy->host, t->call_id_host);
        kestrum::core::index_refresh(t);
    }
    if (old != nullptr) {
        call_id_free(old);
        com_free(old);
    }
    return 0;
}

}  // extern "C"

namespace kestrum::core {

void keep_printed_prefix(transaction_t *t, std::size_t keep) {
    if (t->printed_response == nullptr || t->last_response != nullptr) return;
    const auto length = static_cast<std::size_t>(t->printed_length);
    if (keep >= length ||
        status_class_of_text(t->printed_response, keep) != status_class_of_text(t->printed_response, length))
        return;
    auto *prefix = static_cast<char *>(com_alloc(0, 0, keep + 1));
    if (prefix == nullptr) return;
    std::memcpy(prefix, t->printed_response, keep);
    prefix[keep] = '\0';
    char *old = nullptr;
    {
        registered_guard guard(t);
        old = t->printed_response;
        t->printed_response = prefix;
        t->printed_length = static_cast<int32_t>(keep);
    }
    com_free(old);
}

bool kept_tags_of(const transaction_t *t, kept_tag *from, kept_tag *to) {
    if (t->kept_tags == nullptr) return false;
    get_tag(get_tag(t->kept_tags, from), to);
    return true;
}

void release_from_to_when_completed(transaction_t *t, bool keep_tags) {
    if ((t->from == nullptr && t->to == nullptr) || !option_on(t->stack, STACK_OPTION_RELEASE_FROM_TO) ||
        !rfc3261_branch(t->via))
        return;
    char *tags = nullptr;
    if (keep_tags) {
        tags = static_cast<char *>(com_alloc(0, 0, tag_bytes(t->from) + tag_bytes(t->to)));
        if (tags == nullptr) return;
        put_tag(put_tag(tags, t->from), t->to);
    }
    sip_from_t *from = nullptr;
    sip_to_t *to = nullptr;
    {
        registered_guard guard(t);
        from = t->from;
        to = t->to;
        t->from = nullptr;
        t->to = nullptr;
        if (tags != nullptr) std::swap(tags, t->kept_tags);
    }
    com_free(tags);  // tags kept before, if any
    from_free(from);
    com_free(from);
    to_free(to);
    com_free(to);
}

}  // namespace kestrum::core
