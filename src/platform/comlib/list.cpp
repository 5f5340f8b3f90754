// Ordered lists as growable arrays of pointers: list_get is O(1), appends are
// amortised O(1), inserts and removals move the tail.
//
// Most lists of a parsed message hold one element (a Via's branch, a From's
// tag, the one Via): a list of at most one element keeps it in priv itself
// and has no storage block. From two elements on, priv is the array.
#include <kestrum/comlib.h>

#include <cstring>

namespace {

struct list_storage {
    int capacity;
    void *items[1];  // capacity entries follow
};

// The array of a list of two or more elements.
list_storage *storage(const list_t *list) { return static_cast<list_storage *>(list->priv); }

// Makes room for a second or further element; false when the allocation fails.
bool reserve_one(list_t *list) {
    const bool inline_one = list->size < 2;
    list_storage *s = inline_one ? nullptr : storage(list);
    int capacity = s == nullptr ? 1 : s->capacity;
    if (list->size < capacity) return true;
    int grown = capacity * 2;
    std::size_t bytes = sizeof(list_storage) + sizeof(void *) * static_cast<std::size_t>(grown - 1);
    auto *bigger = static_cast<list_storage *>(com_alloc(0, 0, bytes));
    if (bigger == nullptr) return false;
    bigger->capacity = grown;
    if (inline_one) {
        bigger->items[0] = list->priv;
    } else {
        std::memcpy(bigger->items, s->items, sizeof(void *) * static_cast<std::size_t>(list->size));
        com_free(s);
    }
    list->priv = bigger;
    return true;
}

}  // namespace

extern "C" {

int list_init(list_t *list) {
    if (list == nullptr) return -1;
    list->size = 0;
    list->priv = nullptr;
    return 0;
}

int list_add(list_t *list, void *element, int pos) {
    if (list == nullptr) return -1;
    if (list->size == 0) {
        list->priv = element;
        return list->size = 1;
    }
    if (!reserve_one(list)) return -1;
    list_storage *s = storage(list);
    if (pos < 0 || pos > list->size) pos = list->size;
    if (pos < list->size)
        std::memmove(&s->items[pos + 1], &s->items[pos], sizeof(void *) * static_cast<std::size_t>(list->size - pos));
    s->items[pos] = element;
    return ++list->size;
}

void *list_get(const list_t *list, int pos) {
    if (list == nullptr || pos < 0 || pos >= list->size) return nullptr;
    return list->size == 1 ? list->priv : storage(list)->items[pos];
}

int list_eol(const list_t *list, int pos) {
    return (list == nullptr || pos < 0 || pos >= list->size) ? 1 : 0;
}

int list_size(const list_t *list) { return list == nullptr ? 0 : list->size; }

int list_remove(list_t *list, int pos) {
    if (list == nullptr || pos < 0 || pos >= list->size) return -1;
    if (list->size == 1) {
        list->priv = nullptr;
        return list->size = 0;
    }
    list_storage *s = storage(list);
    std::memmove(&s->items[pos], &s->items[pos + 1], sizeof(void *) * static_cast<std::size_t>(list->size - pos - 1));
    --list->size;
    if (list->size == 1) {  // back to the element kept in priv
        list->priv = s->items[0];
        com_free(s);
    }
    return list->size;
}

void list_special_free(list_t *list, void (*free_contents)(void *element)) {
    if (list == nullptr) return;
    const bool inline_one = list->size < 2;
    list_storage *s = inline_one ? nullptr : storage(list);
    for (int i = 0; i < list->size; ++i) {
        void *element = inline_one ? list->priv : s->items[i];
        if (element == nullptr) continue;
        if (free_contents != nullptr) free_contents(element);
        com_free(element);
    }
    com_free(s);
    list->size = 0;
    list->priv = nullptr;
}

}  // extern "C"
