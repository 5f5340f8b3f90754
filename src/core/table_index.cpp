// The side index of the transaction tables (see table_index.h): per stack and
// kind, one entry per slot with its three keys, and three chained hash tables
// over the slots. Its memory is the C++ heap's, not com_alloc's: it belongs to
// the table, not to any transaction, and is released when the table empties.
#include "table_index.h"

#include "records.h"

#include <kestrum/message.h>

#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace kestrum::core {
namespace {

enum chain { by_branch, by_call_id, by_id, chain_count };

constexpr int32_t none = -1;
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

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

std::uint64_t branch_key(const char *branch, std::size_t length) { return hash_bytes(branch, length, 1); }

// Keys equal texts the way call_id_match compares them: the number, and the host or its absence.
bool call_id_key(const sip_call_id_t *call_id, std::uint64_t *key) {
    if (call_id == nullptr || call_id->number == nullptr) return false;  // such a Call-ID never matches
    std::uint64_t h = hash_bytes(call_id->number, std::strlen(call_id->number), 2);
    h ^= call_id->host == nullptr ? 0x5bd1e995ULL : hash_bytes(call_id->host, std::strlen(call_id->host), 3);
    *key = mix(h);
    return true;
}

std::uint64_t id_key(int32_t id) { return mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) * golden); }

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

struct entry {
    const transaction_t *t = nullptr;  // NULL: the slot is not indexed
    std::uint64_t key[chain_count] = {};
    int32_t next[chain_count] = {none, none, none};
    bool keyed[chain_count] = {};
};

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

struct table_index {
    slot_map slots;                             // kept with the table: taken where entries[slot].t is set
    std::vector<entry> entries;                 // by slot
    std::vector<int32_t> heads[chain_count];    // by key & mask
    std::uint64_t mask = 0;
    int32_t count = 0;

    table_index() { reset_heads(64); }

    void reset_heads(std::size_t buckets) {
        for (auto &h : heads) h.assign(buckets, none);
        mask = buckets - 1;
    }

    void link(int32_t slot) {
        entry &e = entries[static_cast<std::size_t>(slot)];
        for (int c = 0; c < chain_count; ++c) {
            if (!e.keyed[c]) continue;
            int32_t &head = heads[c][e.key[c] & mask];
            e.next[c] = head;
            head = slot;
        }
    }

    void unlink(int32_t slot) {
        entry &e = entries[static_cast<std::size_t>(slot)];
        for (int c = 0; c < chain_count; ++c) {
            if (!e.keyed[c]) continue;
            int32_t *at = &heads[c][e.key[c] & mask];
            while (*at != none && *at != slot) at = &entries[static_cast<std::size_t>(*at)].next[c];
            if (*at == slot) *at = e.next[c];
            e.next[c] = none;
        }
    }

    void grow() {
        reset_heads((mask + 1) * 2);
        for (std::size_t s = 0; s < entries.size(); ++s)
            if (entries[s].t != nullptr) link(static_cast<int32_t>(s));
    }

    void set_keys(int32_t slot, const transaction_t *t) {
        entry &e = entries[static_cast<std::size_t>(slot)];
        e.t = t;
        const char *branch = nullptr;
        std::size_t length = 0;
        e.keyed[by_branch] = transaction_branch(t, &branch, &length);
        if (e.keyed[by_branch]) e.key[by_branch] = branch_key(branch, length);
        e.keyed[by_call_id] = call_id_key(t->call_id, &e.key[by_call_id]);
        e.keyed[by_id] = true;
        e.key[by_id] = id_key(t->id);
    }
};

using registry = std::unordered_map<const sip_stack_t *, std::unique_ptr<table_index>>;

// One registry per kind, guarded by that kind's table mutex.
registry &registry_of(txn_kind_t kind) {
    static registry *const registries = new registry[TXN_KIND_COUNT];
    return registries[kind];
}

table_index *find_index(const sip_stack_t *stack, txn_kind_t kind) {
    registry &r = registry_of(kind);
    auto it = r.find(stack);
    return it == r.end() ? nullptr : it->second.get();
}

bool valid(const sip_stack_t *stack, txn_kind_t kind, int32_t slot) {
    return stack != nullptr && kind >= 0 && kind < TXN_KIND_COUNT && slot >= 0 && slot < TXN_TABLE_SIZE;
}

void drop_index(const sip_stack_t *stack, txn_kind_t kind) { registry_of(kind).erase(stack); }

}  // namespace

// A failed allocation drops the index of that table: its searches are then
// linear until the table empties and a new index starts with its next slot.
void index_fill(const sip_stack_t *stack, txn_kind_t kind, int32_t slot) {
    if (!valid(stack, kind, slot)) return;
    const transaction_t *t = stack->tables[kind][slot];
    try {
        registry &r = registry_of(kind);
        auto it = r.find(stack);
        if (it == r.end()) {
            // A table that already holds transactions the index never saw stays linear.
            for (int32_t i = 0; i <= stack->highest[kind] && i < TXN_TABLE_SIZE; ++i)
                if (i != slot && stack->tables[kind][i] != nullptr) return;
            it = r.emplace(stack, std::make_unique<table_index>()).first;
        }
        table_index &index = *it->second;
        if (static_cast<std::size_t>(slot) >= index.entries.size()) index.entries.resize(static_cast<std::size_t>(slot) + 1);
        if (index.entries[static_cast<std::size_t>(slot)].t != nullptr) {
            index.unlink(slot);
            --index.count;
        }
        if (t == nullptr) {
            index.entries[static_cast<std::size_t>(slot)].t = nullptr;
            index.slots.free(slot);
            return;
        }
        index.slots.take(slot);
        index.set_keys(slot, t);
        ++index.count;
        if (static_cast<std::uint64_t>(index.count) > index.mask + 1) {
            index.grow();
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
    if (index == nullptr || static_cast<std::size_t>(slot) >= index->entries.size()) return;
    entry &e = index->entries[static_cast<std::size_t>(slot)];
    if (e.t == nullptr) return;
    index->unlink(slot);
    e.t = nullptr;
    index->slots.free(slot);
    if (--index->count == 0) drop_index(stack, kind);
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

void index_refresh(const transaction_t *t) {
    if (t == nullptr || !valid(t->stack, t->table_kind, t->slot)) return;
    if (t->stack->tables[t->table_kind][t->slot] != t) return;
    table_index *index = find_index(t->stack, t->table_kind);
    if (index == nullptr || static_cast<std::size_t>(t->slot) >= index->entries.size()) return;
    if (index->entries[static_cast<std::size_t>(t->slot)].t != t) return;
    index->unlink(t->slot);
    index->set_keys(t->slot, t);
    index->link(t->slot);
}

bool index_search(const sip_stack_t *stack, txn_kind_t kind, int32_t highest, const index_query &query,
                  index_test test, const void *context, transaction_t **found) {
    *found = nullptr;
    if (stack == nullptr || kind < 0 || kind >= TXN_KIND_COUNT) return false;
    table_index *index = find_index(stack, kind);
    if (index == nullptr) return false;
    if (highest >= TXN_TABLE_SIZE) highest = TXN_TABLE_SIZE - 1;
    transaction_t *const *table = stack->tables[kind];
    int32_t best = TXN_TABLE_SIZE;
    auto walk = [&](chain c, std::uint64_t key) {
        for (int32_t s = index->heads[c][key & index->mask]; s != none;) {
            const entry &e = index->entries[static_cast<std::size_t>(s)];
            if (e.key[c] == key && s < best && s <= highest && table[s] == e.t && test(e.t, context)) best = s;
            s = e.next[c];
        }
    };
    if (query.by_id) {
        walk(by_id, id_key(query.id));
    } else {
        if (query.branch != nullptr) walk(by_branch, branch_key(query.branch, query.branch_length));
        std::uint64_t key = 0;
        if (query.use_call_id && call_id_key(query.call_id, &key)) walk(by_call_id, key);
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
