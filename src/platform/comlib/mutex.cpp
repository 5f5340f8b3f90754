// Mutex handles: a std::mutex placed in a block from com_alloc.
#include <kestrum/comlib.h>

#include <mutex>
#include <new>

extern "C" {

void *mutex_init(int, int) {
    void *block = com_alloc(0, 0, sizeof(std::mutex));
    return block == nullptr ? nullptr : new (block) std::mutex;
}

int mutex_lock(void *mutex) {
    if (mutex == nullptr) return -1;
    static_cast<std::mutex *>(mutex)->lock();
    return 0;
}

int mutex_unlock(void *mutex) {
    if (mutex == nullptr) return -1;
    static_cast<std::mutex *>(mutex)->unlock();
    return 0;
}

void mutex_destroy(void *mutex) {
    if (mutex != nullptr) static_cast<std::mutex *>(mutex)->~mutex();
}

}  // extern "C"
