#include "worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace kua {

Worker::Worker() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && event_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = event_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, event_, &ev);
    }
}

Worker::~Worker() {
    if (event_ >= 0) ::close(event_);
    if (epoll_ >= 0) ::close(epoll_);
}

bool Worker::watch(int fd) {
    if (epoll_ < 0 || fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = fd;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The post is counted before the sleeper is looked at, and the sleeper says it sleeps before it
// reads the count (both sequentially consistent): either the worker sees the post and does not
// sleep, or the poster sees the sleeper and writes the eventfd, which ends (or prevents) its wait.
void Worker::wake() {
    posted_.fetch_add(1);
    if (asleep_.load() && event_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_, &one, sizeof one);
    }
}

void Worker::sleep(int ms) {
    asleep_.store(true);
    if (posted_.load() == seen_ && ms > 0) {
        epoll_event evs[4];
        const int n = epoll_ < 0 ? 0 : epoll_wait(epoll_, evs, 4, ms);
        for (int i = 0; i < n; ++i)
            if (evs[i].data.fd == event_) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(event_, &count, sizeof count);
            }
        if (epoll_ < 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
    }
    asleep_.store(false);
    seen_ = posted_.load();
}

}  // namespace kua
