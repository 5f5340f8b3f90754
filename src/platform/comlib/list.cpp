// Ordered lists as growable arrays of pointers: list_get is O(1), appends are
// amortised O(1), inserts and removals move the tail.
#include <kestrum/comlib.h>

#include <cstring>

namespace {

struct list_storage {
    int capacity;
    void *items[1];  // capacity entries follow
};

list_storage *storage(const list_t *list) { return static_cast<list_storage *>(list->priv); }

// Makes room for one more element; false when the allocation fails.
bool reserve_one(list_t *list) {
    list_storage *s = storage(list);
    int capacity = s == nullptr ? 0 : s->capacity;
    if (list->size < capacity) return true;
    // Most lists of a parsed message hold one or two elements (a Via's
    // parameters, a From's tag): they start at one slot and double.
    int grown = capacity < 1 ? 1 : capacity * 2;
    std::size_t bytes = sizeof(list_storage) + sizeof(void *) * static_cast<std::size_t>(grown - 1);
    auto *bigger = static_cast<list_storage *>(com_alloc(0, 0, bytes));
    if (bigger == nullptr) return false;
    bigger->capacity = grown;
    if (s != nullptr && list->size > 0)
        std::memcpy(bigger->items, s->items, sizeof(void *) * static_cast<std::size_t>(list->size));
    com_free(s);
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
    if (list == nullptr || !reserve_one(list)) return -1;
    list_storage *s = storage(list);
    if (pos < 0 || pos > list->size) pos = list->size;
    if (pos < list->size)
        std::memmove(&s->items[pos + 1], &s->items[pos], sizeof(void *) * static_cast<std::size_t>(list->size - pos));
    s->items[pos] = element;
    return ++list->size;
}

void *list_get(const list_t *list, int pos) {
    if (list == nullptr || pos < 0 || pos >= list->size) return nullptr;
    return storage(list)->items[pos];
}

int list_eol(const list_t *list, int pos) {
    return (list == nullptr || pos < 0 || pos >= list->size) ? 1 : 0;
}

int list_size(const list_t *list) { return list == nullptr ? 0 : list->size; }

int list_remove(list_t *list, int pos) {
    if (list == nullptr || pos < 0 || pos >= list->size) return -1;
    list_storage *s = storage(list);
    std::memmove(&s->items[pos], &s->items[pos + 1], sizeof(void *) * static_cast<std::size_t>(list->size - pos - 1));
    --list->size;
    if (list->size == 0) {
        com_free(s);
        list->priv = nullptr;
    }
    return list->size;
}

void list_special_free(list_t *list, void (*free_contents)(void *element)) {
    if (list == nullptr) return;
    list_storage *s = storage(list);
    for (int i = 0; i < list->size; ++i) {
        void *element = s->items[i];
        if (element == nullptr) continue;
        if (free_contents != nullptr) free_contents(element);
        com_free(element);
    }
    com_free(s);
    list->size = 0;
    list->priv = nullptr;
}

}  // extern "C"
