/*
 * Keeps bindings in Redis, one hash per address-of-record, so that several agents can share them.
 * Public calls wait briefly for the lock on the single connection and then hand their commands to
 * run_locked, which connects when needed and repeats them once if an old connection turns out
 * dead. apply reads the hash, lets plan decide, and writes the new list in a transaction that
 * fails if the key changed meanwhile. When Redis cannot be used, apply reports Unavailable and
 * find clears its available flag.
 */
#include "registrar_redis.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace kua {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAttempts = 16;  // WATCH/EXEC rounds before a busy AOR is reported unavailable (503)

// Frees the reply at the end of its scope. It must not be copied, or both copies would free the
// same reply.
struct Reply {
    redisReply *r = nullptr;
    ~Reply() {
        if (r) freeReplyObject(r);
    }
};

// Arguments go out with their lengths, so spaces or zero bytes in an AOR or contact stay inside
// one argument. The pointers refer to args, which outlives the call. Null means the connection
// failed.
redisReply *command(redisContext *c, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<std::size_t> lens;
    for (const auto &a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return static_cast<redisReply *>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
}

// The Call-ID comes last so that it may hold any character: expiry 1600, CSeq 7 and Call-ID abc
// give "1600 7 abc".
std::string encode(const RegistrarStore::Binding &b) {
    return std::to_string(b.expires_at) + " " + std::to_string(b.cseq) + " " + b.call_id;
}

// Reads what encode wrote: two numbers, each followed by a space, then the rest as Call-ID. "1600
// 7" lacks the second space and is refused. After false, b may be partly filled and is to be
// discarded.
bool decode(const std::string &contact, const char *v, std::size_t n, RegistrarStore::Binding &b) {
    const char *end = v + n;
    auto [p1, e1] = std::from_chars(v, end, b.expires_at);
    if (e1 != std::errc() || p1 == end || *p1 != ' ') return false;
    auto [p2, e2] = std::from_chars(p1 + 1, end, b.cseq);
    if (e2 != std::errc() || p2 == end || *p2 != ' ') return false;
    b.call_id.assign(p2 + 1, end);
    b.contact = contact;
    return true;
}

}  // namespace

// No connection is made here; the first call that needs one opens it. Ignoring SIGPIPE affects the
// whole process.
RedisRegistrar::RedisRegistrar(std::string host, int port, int db, RegistrarLimits limits)
    : RegistrarStore(limits), host_(std::move(host)), port_(port), db_(db) {
    // hiredis writes with write(2): a Redis that went away must give EPIPE, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
}

// Takes no lock, so no other thread may still be using the object.
RedisRegistrar::~RedisRegistrar() { drop_locked(); }

// Four rounds of 250 microseconds make one millisecond, so the wait is about kLockWaitMs, somewhat
// more if sleeps run over. A guard that already owns the lock returns at once.
bool RedisRegistrar::lock_briefly(std::unique_lock<std::mutex> &guard) {
    // Polled rather than a timed mutex: the wait is short and bounded either way.
    for (int i = 0; !guard.owns_lock() && i < kLockWaitMs * 4; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(250));
        guard.try_lock();
    }
    return guard.owns_lock();
}

void RedisRegistrar::drop_locked() {
    if (ctx_) redisFree(ctx_);
    ctx_ = nullptr;
}

bool RedisRegistrar::connect_locked() {
    if (ctx_) return true;
    const auto now = Clock::now();
    if (now < next_attempt_) return false;
    // Set before trying, so that after a failure the calls of the next kRetryMs fail immediately
    // instead of each waiting for the connect timeout.
    next_attempt_ = now + std::chrono::milliseconds(kRetryMs);
    // The whole timeout sits in the microseconds field, so kTimeoutMs has to stay below 1000.
    timeval tv{0, kTimeoutMs * 1000};
    ctx_ = redisConnectWithTimeout(host_.c_str(), port_, tv);
    // A failed connect may return null or a context with err set; drop_locked copes with both.
    if (!ctx_ || ctx_->err || redisSetTimeout(ctx_, tv) != REDIS_OK) {
        drop_locked();
        return false;
    }
    // A new connection starts in database 0, so only another number needs SELECT, and it is needed
    // again after each reconnect.
    if (db_ != 0) {
        Reply r{command(ctx_, {"SELECT", std::to_string(db_)})};
        if (!r.r || r.r->type == REDIS_REPLY_ERROR) {
            drop_locked();
            return false;
        }
    }
    return true;
}

// HGETALL answers with a flat array of field, value, field, value. A missing key is an empty array
// and hence a success with no bindings; false is left for a failed exchange. Expired entries are
// filtered here because the key lives until its latest binding ends.
bool RedisRegistrar::read_locked(const std::string &key, std::int64_t now, std::vector<Binding> &out) {
    Reply r{command(ctx_, {"HGETALL", key})};
    if (!r.r || r.r->type != REDIS_REPLY_ARRAY) return false;
    out.clear();
    for (std::size_t i = 0; i + 1 < r.r->elements; i += 2) {
        const redisReply *f = r.r->element[i], *v = r.r->element[i + 1];
        if (f->type != REDIS_REPLY_STRING || v->type != REDIS_REPLY_STRING) continue;
        Binding b;
        if (decode(std::string(f->str, f->len), v->str, v->len, b) && b.expires_at > now) out.push_back(std::move(b));
    }
    return true;
}

// The body returns false only for a failed exchange, never for a refused request, and may run
// twice, so it has to start afresh each time. A stale connection fails in round 0 and is replaced
// in round 1; a failure on a connection opened in the same round ends the call.
bool RedisRegistrar::run_locked(const std::function<bool()> &body) {
    for (int round = 0; round < 2; ++round) {
        const bool fresh = !ctx_;
        if (!connect_locked()) return false;
        if (body()) return true;
        // A timeout means a stuck Redis: no second wait. Anything else (a closed connection:
        // Redis restarted) is worth one fresh connection at once.
        const bool timed_out = ctx_ && ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
        // The timeout test above needs ctx_->err and errno, so the context can be freed only after
        // it.
        drop_locked();
        if (fresh || timed_out) return false;
        next_attempt_ = {};  // the connection was stale (Redis restarted?): one fresh attempt now
    }
    return false;
}

RedisRegistrar::Result RedisRegistrar::apply(const std::string &aor, const std::vector<Contact> &contacts,
                                             int header_expires, const std::string &call_id, std::uint32_t cseq,
                                             std::int64_t now) {
    if (aor.size() > limits_.max_aor) return Result::UriTooLong;
    const std::string key = "kua:reg:" + aor;
    Result out = Result::Unavailable;
    // One WATCH/read/plan/MULTI..EXEC round; false when the connection failed.
    auto round = [&]() -> bool {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            // Watching has to start before the read: any change to the key from here on makes EXEC
            // answer nil, so a plan based on old bindings is never written.
            Reply w{command(ctx_, {"WATCH", key})};
            std::vector<Binding> bindings;
            if (!w.r || !read_locked(key, now, bindings)) return false;
            const bool existed = !bindings.empty();
            // No count of other bindings is at hand, so 0 is passed and plan cannot judge the
            // overall total; the key count below does that.
            Result res = plan(bindings, contacts, header_expires, call_id, cseq, now, 0);
            if (res == Result::Ok && !existed && !bindings.empty()) {
                // The total cap, counted in AOR keys: a new AOR needs a free key.
                Reply n{command(ctx_, {"DBSIZE"})};
                if (!n.r || n.r->type != REDIS_REPLY_INTEGER) return false;
                // Assumes full AORs: a total of 1000 at 10 bindings each allows 100 keys. DBSIZE
                // counts every key in the database, including any that are not registrations.
                const auto max_keys = limits_.max_total / static_cast<std::size_t>(limits_.max_per_aor);
                if (static_cast<std::size_t>(n.r->integer) >= max_keys) res = Result::StoreFull;
            }
            if (res != Result::Ok) {
                // The connection is kept for later calls, so the watch must not linger on it. A
                // refusal still returns true, as the exchange itself worked.
                Reply u{command(ctx_, {"UNWATCH"})};
                out = res;
                return u.r != nullptr;
            }
            // The hash is rewritten as a whole, which also clears out removed and expired
            // contacts. Inside the transaction no reader sees the moment between DEL and HSET. An
            // empty list leaves only the DEL.
            std::vector<std::vector<std::string>> tx{{"MULTI"}, {"DEL", key}};
            if (!bindings.empty()) {
                std::vector<std::string> hset{"HSET", key};
                std::int64_t last = 0;
                for (const auto &b : bindings) {
                    hset.push_back(b.contact);
                    hset.push_back(encode(b));
                    last = std::max(last, b.expires_at);
                }
                tx.push_back(std::move(hset));
                // The key expires with its longest binding: with ends at 1600 and 1900 it stays
                // until 1900, and read_locked hides the first from 1600 on.
                tx.push_back({"EXPIREAT", key, std::to_string(last)});
            }
            for (const auto &c : tx) {
                Reply q{command(ctx_, c)};
                // Returning here makes run_locked drop the connection, which also discards the
                // open transaction.
                if (!q.r || q.r->type == REDIS_REPLY_ERROR) return false;
            }
            Reply e{command(ctx_, {"EXEC"})};
            if (!e.r) return false;
            if (e.r->type == REDIS_REPLY_ARRAY) {
                out = Result::Ok;
                return true;
            }
            // nil: another agent changed the AOR meanwhile; read it again.
        }
        out = Result::Unavailable;  // too busy an AOR: the client retries after Retry-After
        return true;
    };
    std::unique_lock guard(lock_, std::try_to_lock);
    lock_briefly(guard);
    // Without the lock the connection is not touched at all. The count below covers lock waits,
    // lost connections and AORs that stayed too busy.
    if (!guard.owns_lock() || !run_locked(round)) out = Result::Unavailable;
    if (out == Result::Unavailable) ++unavailable_;
    return out;
}

// A single read needs no WATCH. available set to false lets the caller tell an unreachable store
// from an AOR without bindings.
RedisRegistrar::Lookup RedisRegistrar::find(const std::string &aor, std::int64_t now) {
    Lookup out;
    std::unique_lock guard(lock_, std::try_to_lock);
    lock_briefly(guard);
    if (!guard.owns_lock() || !run_locked([&] { return read_locked("kua:reg:" + aor, now, out.bindings); })) {
        ++unavailable_;
        out.available = false;
        out.bindings.clear();
    }
    return out;
}

// Counts keys in the database, not bindings, and leaves expiry to Redis. Zero can also mean that
// the lock or the server was not available.
std::size_t RedisRegistrar::size(std::int64_t) {
    std::unique_lock guard(lock_, std::try_to_lock);
    lock_briefly(guard);
    std::size_t keys = 0;
    if (!guard.owns_lock()) return 0;
    run_locked([&] {
        Reply n{command(ctx_, {"DBSIZE"})};
        if (!n.r || n.r->type != REDIS_REPLY_INTEGER) return false;
        keys = static_cast<std::size_t>(n.r->integer);
        return true;
    });
    return keys;
}

}  // namespace kua
