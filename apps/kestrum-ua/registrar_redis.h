// The Redis registrar store (built when hiredis is found at configure time):
// one hash per address-of-record, key "kua:reg:<aor>", field = contact URI,
// value = "<expires_at> <cseq> <call-id>"; the key expires with its last
// binding, so Redis does the clean-up. A REGISTER is applied with
// WATCH/MULTI/EXEC, so agents sharing the database never lose each other's
// bindings. Connect and command timeouts are short; after a failure the store
// answers Unavailable at once and reconnects by itself on a later request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "registrar_store.h"

struct redisContext;

namespace kua {

class RedisRegistrar : public RegistrarStore {
public:
    // Nothing is connected until the first request.
    RedisRegistrar(std::string host, int port, int db, RegistrarLimits limits);
    ~RedisRegistrar() override;
    // See RegistrarStore::apply; Unavailable when Redis cannot be reached in time.
    Result apply(const std::string &aor, const std::vector<Contact> &contacts, int header_expires,
                 const std::string &call_id, std::uint32_t cseq, std::int64_t now) override;
    // See RegistrarStore::find; available false when Redis cannot be reached in time.
    Lookup find(const std::string &aor, std::int64_t now) override;
    // Registrar keys in the database (address-of-records, not bindings); 0 when unreachable.
    std::size_t size(std::int64_t now) override;
    // Requests answered Unavailable since start.
    std::uint64_t unavailable() const { return unavailable_; }

    static constexpr int kTimeoutMs = 200;  // connect and each command
    static constexpr int kRetryMs = 1000;   // after a failure, no new attempt before this
    static constexpr int kLockWaitMs = 50;  // a worker waits no longer for another one's request

private:
    bool lock_briefly(std::unique_lock<std::mutex> &guard);  // waits at most kLockWaitMs
    bool connect_locked();
    // Runs body on a connection (false: it failed); a stale connection gets one fresh retry.
    bool run_locked(const std::function<bool()> &body);
    void drop_locked();
    bool read_locked(const std::string &key, std::int64_t now, std::vector<Binding> &out);
    std::string host_;
    int port_, db_;
    std::mutex lock_;
    redisContext *ctx_ = nullptr;
    std::chrono::steady_clock::time_point next_attempt_{};
    std::atomic<std::uint64_t> unavailable_{0};
};

}  // namespace kua
