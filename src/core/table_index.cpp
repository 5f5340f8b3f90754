// The side index of the transaction tables (see table_index.h): per stack and
// kind, a 20-byte entry per occupied slot with its three keys, and three
// chained hash tables over the slots. Its memory is the C++ heap's, not
// com_alloc's: it belongs to the table, not to any transaction. It follows
// the occupancy: entries come in chunks of 128 slots, made when a slot of
// the chunk is taken and released when its last one is freed, and the chain
// heads double with the count and halve when it falls to a quarter. All of
// it goes when the table empties or its stack is freed (stack_free).
#include "table_index.h"

#include "records.h"
#include "stack_private.h"

#include <kestrum/message.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace kestrum::core {
namespace {

enum chain { by_branch, by_call_id, by_id, chain_count };

// Chain links and heads are slot numbers.
using link_t = std::int16_t;
static_assert(TXN_TABLE_SIZE <= INT16_MAX, "every slot fits an int16_t link");

constexpr link_t none = -1;
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// A key is 32 bits of the hash: a candidate is always confirmed by the
// caller's test, so two texts of one key cost an extra test, never an answer.
std::uint32_t fold(std::uint64_t h) { return static_cast<std::uint32_t>(h ^ (h >> 32)); }

std::uint64_t hash_bytes(const char *p, std::size_t n, std::uint64_t seed) {
    std::uint64_t h = seed ^ (n * golden);
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * golden;
        h ^= h >> 29;
    }
    if (n != 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * golden;
        h ^= h >> 29;
    }
    return mix(h);
}

std::uint32_t branch_key(const char *branch, std::size_t length) { return fold(hash_bytes(branch, length, 1)); }

// Keys equal texts the way call_id_match compares them: the number, and the host or its absence.
bool call_id_key(const sip_call_id_t *call_id, std::uint32_t *key) {
    if (call_id == nullptr || call_id->number == nullptr) return false;  // such a Call-ID never matches
    std::uint64_t h = hash_bytes(call_id->number, std::strlen(call_id->number), 2);
    h ^= call_id->host == nullptr ? 0x5bd1e995ULL : hash_bytes(call_id->host, std::strlen(call_id->host), 3);
    *key = fold(mix(h));
    return true;
}

std::uint32_t id_key(int32_t id) {
    return fold(mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) * golden));
}

// The branch the lookup compares: the Via setter's cache when it is the
// current Via's, else the current Via's parameter (as lookup.cpp reads it).
bool transaction_branch(const transaction_t *t, const char **value, std::size_t *length) {
    if (t->via != nullptr && t->lookup_via == t->via) {
        if (t->lookup_branch == nullptr) return false;
        *value = t->lookup_branch;
        *length = static_cast<std::size_t>(t->lookup_branch_length);
        return true;
    }
    const sip_param_t *param = kestrum::base::via_param(t->via, "branch");
    if (param == nullptr) return false;
    *value = param->value != nullptr ? param->value : "";
    *length = std::strlen(*value);
    return true;
}

// The keys a slot was linked under, kept so that it can be unlinked after
// its transaction has gone from the table or changed its Via or Call-ID.
// Which slots hold an entry is the slot map's; the transaction is the table's.
struct entry {
    std::uint32_t key[chain_count];
    link_t next[chain_count];
    std::uint8_t keyed;  // bit c set: the slot is in chain c
};
static_assert(sizeof(entry) <= 20, "an entry stays small");

// Which slots of a table are taken, 64 to a word, with a summary bit per word
// for "has a free slot" and for "has a taken slot": the lowest free slot and
// the highest taken one are two bit scans each instead of a walk over the table.
class slot_map {
public:
    static constexpr int32_t words = (TXN_TABLE_SIZE + 63) / 64;
    static_assert(words <= 64, "one summary word covers the table");

    void take(int32_t slot) {
        const auto w = static_cast<std::size_t>(slot >> 6);
        taken_[w] |= bit(slot);
        nonempty_ |= std::uint64_t{1} << w;
        if ((taken_[w] | padding(w)) == ~std::uint64_t{0}) not_full_ &= ~(std::uint64_t{1} << w);
    }
    void free(int32_t slot) {
        const auto w = static_cast<std::size_t>(slot >> 6);
        taken_[w] &= ~bit(slot);
        not_full_ |= std::uint64_t{1} << w;
        if (taken_[w] == 0) nonempty_ &= ~(std::uint64_t{1} << w);
    }
    bool taken(int32_t slot) const { return (taken_[static_cast<std::size_t>(slot >> 6)] & bit(slot)) != 0; }
    // Whether any of the slots of words first..first+count-1 is taken.
    bool any_taken(int32_t first, int32_t count) const {
        const std::uint64_t range = (count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1) << first;
        return (nonempty_ & range) != 0;
    }
    // The lowest free slot, -1 when every slot is taken.
    int32_t lowest_free() const {
        if (not_full_ == 0) return -1;
        const int w = __builtin_ctzll(not_full_);
        return w * 64 + __builtin_ctzll(~(taken_[w] | padding(static_cast<std::size_t>(w))));
    }
    // The highest taken slot, -1 when none is taken.
    int32_t highest_taken() const {
        if (nonempty_ == 0) return -1;
        const int w = 63 - __builtin_clzll(nonempty_);
        return w * 64 + 63 - __builtin_clzll(taken_[w]);
    }
    // Calls f with every taken slot.
    template <typename F>
    void each_taken(F f) const {
        for (std::uint64_t ws = nonempty_; ws != 0; ws &= ws - 1) {
            const int w = __builtin_ctzll(ws);
            for (std::uint64_t bits = taken_[w]; bits != 0; bits &= bits - 1) f(w * 64 + __builtin_ctzll(bits));
        }
    }

private:
    static std::uint64_t bit(int32_t slot) { return std::uint64_t{1} << (slot & 63); }
    // The bits of the last word past the end of the table, which are never free.
    static std::uint64_t padding(std::size_t w) {
        constexpr int rest = TXN_TABLE_SIZE % 64;
        return rest != 0 && w == static_cast<std::size_t>(words - 1) ? ~std::uint64_t{0} << rest : 0;
    }

    std::uint64_t taken_[words] = {};
    std::uint64_t not_full_ = words == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << words) - 1;
    std::uint64_t nonempty_ = 0;
};

// Entries are held in chunks of this many consecutive slots (whole words of the slot map).
constexpr int32_t chunk_slots = 128;
constexpr int32_t chunk_count = (TXN_TABLE_SIZE + chunk_slots - 1) / chunk_slots;
static_assert(chunk_slots % 64 == 0, "a chunk covers whole words of the slot map");

constexpr std::size_t min_buckets = 64;

struct table_index {
    slot_map slots;                                 // the slots with an entry: the table's taken ones
    std::unique_ptr<entry[]> chunks[chunk_count];   // by slot / chunk_slots, NULL while none of its slots is taken
    std::unique_ptr<link_t[]> heads;                // chain_count runs of buckets heads, by key & mask
    std::uint32_t mask = 0;
    int32_t count = 0;

    table_index() { rehash(min_buckets); }

    std::size_t buckets() const { return std::size_t{mask} + 1; }

    entry &at(int32_t slot) const {
        const auto s = static_cast<std::uint32_t>(slot);
        return chunks[s / chunk_slots][s % chunk_slots];
    }
    link_t &head(int c, std::uint32_t key) const {
        return heads[static_cast<std::size_t>(c) * buckets() + (key & mask)];
    }

    void link(int32_t slot) {
        entry &e = at(slot);
        for (int c = 0; c < chain_count; ++c) {
            if ((e.keyed & (1u << c)) == 0) continue;
            link_t &h = head(c, e.key[c]);
            e.next[c] = h;
            h = static_cast<link_t>(slot);
        }
    }

    void unlink(int32_t slot) {
        entry &e = at(slot);
        for (int c = 0; c < chain_count; ++c) {
            if ((e.keyed & (1u << c)) == 0) continue;
            link_t *at_link = &head(c, e.key[c]);
            while (*at_link != none && *at_link != slot) at_link = &at(*at_link).next[c];
            if (*at_link == slot) *at_link = e.next[c];
            e.next[c] = none;
        }
    }

    // New heads of that many buckets, every entry linked again (throws bad_alloc).
    void rehash(std::size_t count_of_buckets) {
        auto fresh = std::make_unique_for_overwrite<link_t[]>(chain_count * count_of_buckets);
        std::fill_n(fresh.get(), chain_count * count_of_buckets, none);
        heads = std::move(fresh);
        mask = static_cast<std::uint32_t>(count_of_buckets - 1);
        slots.each_taken([this](int32_t s) { link(s); });
    }

    // The chunk of slot made if missing (throws bad_alloc); the last one only as long as the table.
    void hold_chunk(int32_t slot) {
        const int32_t c = slot / chunk_slots;
        if (chunks[c] != nullptr) return;
        const int32_t size = TXN_TABLE_SIZE - c * chunk_slots < chunk_slots ? TXN_TABLE_SIZE - c * chunk_slots : chunk_slots;
        chunks[c] = std::make_unique_for_overwrite<entry[]>(static_cast<std::size_t>(size));
    }

    // The chunk of a slot just freed goes when none of its slots is taken.
    void release_chunk_if_unused(int32_t slot) {
        const int32_t c = slot / chunk_slots;
        if (!slots.any_taken(c * (chunk_slots / 64), chunk_slots / 64)) chunks[c].reset();
    }

    // Heads halve when the count falls below a quarter of them (throws bad_alloc).
    void shrink_heads_if_sparse() {
        if (buckets() > min_buckets && static_cast<std::size_t>(count) < buckets() / 4) rehash(buckets() / 2);
    }

    void set_keys(int32_t slot, const transaction_t *t) {
        entry &e = at(slot);
        e.keyed = 0;
        const char *branch = nullptr;
        std::size_t length = 0;
        if (transaction_branch(t, &branch, &length)) {
            e.key[by_branch] = branch_key(branch, length);
            e.keyed |= 1u << by_branch;
        }
        if (call_id_key(t->call_id, &e.key[by_call_id])) e.keyed |= 1u << by_call_id;
        e.key[by_id] = id_key(t->id);
        e.keyed |= 1u << by_id;
    }

    // The entry of a taken slot unlinked and its slot freed.
    void forget(int32_t slot) {
        unlink(slot);
        slots.free(slot);
        --count;
        release_chunk_if_unused(slot);
    }
};

// Each table's index hangs from the stack's private part, read and written
// under that kind's table mutex.
table_index *&index_slot(const sip_stack_t *stack, txn_kind_t kind) {
    return reinterpret_cast<table_index *&>(private_of(stack).table_indexes[kind]);
}

table_index *find_index(const sip_stack_t *stack, txn_kind_t kind) { return index_slot(stack, kind); }

bool valid(const sip_stack_t *stack, txn_kind_t kind, int32_t slot) {
    return stack != nullptr && kind >= 0 && kind < TXN_KIND_COUNT && slot >= 0 && slot < TXN_TABLE_SIZE;
}

void drop_index(const sip_stack_t *stack, txn_kind_t kind) {
    table_index *&index = index_slot(stack, kind);
    delete index;
    index = nullptr;
}

}  // namespace

// A failed allocation drops the index of that table: its searches are then
// linear until the table empties and a new index starts with its next slot.
// A slot that already has an entry (its transaction replaced without a
// removal) is unlinked by the keys it was linked under, then keyed anew.
void index_fill(const sip_stack_t *stack, txn_kind_t kind, int32_t slot) {
    if (!valid(stack, kind, slot)) return;
    const transaction_t *t = stack->tables[kind][slot];
    try {
        table_index *&held = index_slot(stack, kind);
        if (held == nullptr) {
            // A table that already holds transactions the index never saw stays linear.
            for (int32_t i = 0; i <= stack->highest[kind] && i < TXN_TABLE_SIZE; ++i)
                if (i != slot && stack->tables[kind][i] != nullptr) return;
            held = new table_index();
        }
        table_index &index = *held;
        if (index.slots.taken(slot)) index.forget(slot);
        if (t == nullptr) {
            if (index.count == 0) drop_index(stack, kind);
            return;
        }
        index.hold_chunk(slot);
        index.slots.take(slot);
        index.set_keys(slot, t);
        ++index.count;
        if (static_cast<std::size_t>(index.count) > index.buckets()) {
            index.rehash(index.buckets() * 2);
        } else {
            index.link(slot);
        }
    } catch (const std::bad_alloc &) {
        drop_index(stack, kind);
    }
}

void index_clear(const sip_stack_t *stack, txn_kind_t kind, int32_t slot) {
    if (!valid(stack, kind, slot)) return;
    table_index *index = find_index(stack, kind);
    if (index == nullptr || !index->slots.taken(slot)) return;
    index->forget(slot);
    if (index->count == 0) {
        drop_index(stack, kind);
        return;
    }
    try {
        index->shrink_heads_if_sparse();
    } catch (const std::bad_alloc &) {
        drop_index(stack, kind);
    }
}

void index_release(const sip_stack_t *stack) {
    if (stack == nullptr) return;
    for (int kind = 0; kind < TXN_KIND_COUNT; ++kind) {
        table_lock(kind);
        drop_index(stack, kind);
        table_unlock(kind);
    }
}

int32_t index_free_slot(const sip_stack_t *stack, txn_kind_t kind) {
    transaction_t *const *table = stack->tables[kind];
    if (const table_index *index = find_index(stack, kind)) {
        const int32_t slot = index->slots.lowest_free();
        if (slot < 0 || table[slot] == nullptr) return slot;
    }
    return first_free_slot(table);
}

int32_t index_highest_taken(const sip_stack_t *stack, txn_kind_t kind) {
    const table_index *index = find_index(stack, kind);
    return index == nullptr ? -2 : index->slots.highest_taken();
}

// While an index exists every transaction put in its table went through
// index_fill, which keys the slot anew: a taken slot holding t has t's keys.
void index_refresh(const transaction_t *t) {
    if (t == nullptr || !valid(t->stack, t->table_kind, t->slot)) return;
    if (t->stack->tables[t->table_kind][t->slot] != t) return;
    table_index *index = find_index(t->stack, t->table_kind);
    if (index == nullptr || !index->slots.taken(t->slot)) return;
    index->unlink(t->slot);
    index->set_keys(t->slot, t);
    index->link(t->slot);
}

bool index_search(const sip_stack_t *stack, txn_kind_t kind, int32_t highest, const index_query &query,
                  index_test test, const void *context, transaction_t **found) {
    *found = nullptr;
    if (stack == nullptr || kind < 0 || kind >= TXN_KIND_COUNT) return false;
    const table_index *index = find_index(stack, kind);
    if (index == nullptr) return false;
    if (highest >= TXN_TABLE_SIZE) highest = TXN_TABLE_SIZE - 1;
    transaction_t *const *table = stack->tables[kind];
    int32_t best = TXN_TABLE_SIZE;
    // A chained slot's transaction is the table's: a NULL slot is skipped, any other is tested.
    auto walk = [&](chain c, std::uint32_t key) {
        for (int32_t s = index->head(c, key); s != none;) {
            const entry &e = index->at(s);
            if (e.key[c] == key && s < best && s <= highest) {
                const transaction_t *t = table[s];
                if (t != nullptr && test(t, context)) best = s;
            }
            s = e.next[c];
        }
    };
    if (query.by_id) {
        walk(by_id, id_key(query.id));
    } else {
        // Both heads are asked for before either chain is walked: with many live transactions each
        // is a cache miss, and the two then overlap.
        std::uint32_t call_id = 0;
        const bool by_call = query.use_call_id && call_id_key(query.call_id, &call_id);
        if (by_call) __builtin_prefetch(&index->head(by_call_id, call_id));
        if (query.branch != nullptr) walk(by_branch, branch_key(query.branch, query.branch_length));
        if (by_call) walk(by_call_id, call_id);
    }
    if (best < TXN_TABLE_SIZE) *found = table[best];
    return true;
}

}  // namespace kestrum::core

namespace kestrum::core {

// A pointer minus one has its top bit set when the pointer is NULL (and for
// no user-space address on the platforms we build for: a block so flagged is
// only read slot by slot, so such an address would cost time, never a slot).
// The OR over a block of 16 is a vector loop.
int32_t first_free_slot(transaction_t *const *table) {
    constexpr int32_t block = 16;
    constexpr std::uintptr_t top = ~(~std::uintptr_t{0} >> 1);
    int32_t i = 0;
    for (; i + block <= TXN_TABLE_SIZE; i += block) {
        std::uintptr_t flags = 0;
        for (int32_t j = 0; j < block; ++j) flags |= reinterpret_cast<std::uintptr_t>(table[i + j]) - 1;
        if ((flags & top) == 0) continue;
        for (int32_t j = 0; j < block; ++j)
            if (table[i + j] == nullptr) return i + j;
    }
    for (; i < TXN_TABLE_SIZE; ++i)
        if (table[i] == nullptr) return i;
    return -1;
}

}  // namespace kestrum::core
