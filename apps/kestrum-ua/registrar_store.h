// Registrar storage (RFC 3261 10.3): bindings of an address-of-record to contact
// URIs, each with its own expiry. Two stores share the rules below: the
// in-memory one (registrar.h, the default) and Redis (registrar_redis.h), so
// several agents behind a load balancer see the same registrations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kua {

// What a store accepts. Every field bounds what a remote sender can make us hold or send.
struct RegistrarLimits {
    int max_per_aor = 10;           // bindings of one address-of-record (the 200 lists them all)
    std::size_t max_total = 20000;  // bindings over all AORs (Redis: AOR keys x max_per_aor)
    int min_expires = 60;           // shorter non-zero expiries get 423 with Min-Expires (10.3 step 7)
    int max_expires = 86400;        // longer ones are shortened to this
    std::size_t max_uri = 256;      // bytes of one contact URI
    std::size_t max_aor = 256;      // bytes of the address-of-record
};

class RegistrarStore {
public:
    struct Binding {
        std::string contact;          // contact URI text
        std::int64_t expires_at = 0;  // seconds
        std::string call_id;
        std::uint32_t cseq = 0;
    };
    struct Contact {
        std::string uri;
        int expires = -1;  // -1: no "expires" parameter on the Contact
        bool star = false;
    };
    enum class Result {
        Ok,
        BadRequest,        // "*" misused (400)
        StaleCSeq,         // same Call-ID without a higher CSeq (500, 10.3 step 7)
        IntervalTooBrief,  // 423 with Min-Expires
        AorFull,           // 403: max_per_aor reached
        UriTooLong,        // 403: contact URI or AOR over its limit
        StoreFull,         // 503: max_total reached
        Unavailable,       // 503 with Retry-After: the store cannot be reached
    };
    struct Lookup {
        bool available = true;  // false: the store could not be asked
        std::vector<Binding> bindings;
    };

    virtual ~RegistrarStore() = default;
    // Applies one REGISTER: contacts with their own expires, header_expires (-1 when absent),
    // default 3600 s, at time now (seconds). Contact "*" needs Expires 0 and no other contact.
    virtual Result apply(const std::string &aor, const std::vector<Contact> &contacts, int header_expires,
                         const std::string &call_id, std::uint32_t cseq, std::int64_t now) = 0;
    // The live bindings of aor at time now (expired ones are left out).
    virtual Lookup find(const std::string &aor, std::int64_t now) = 0;
    // Live bindings over all AORs (the Redis store answers an estimate, see registrar_redis.h).
    virtual std::size_t size(std::int64_t now) = 0;
    // The limits this store enforces.
    const RegistrarLimits &limits() const { return limits_; }
    // The live bindings of aor, empty when none or when the store is unavailable.
    std::vector<Binding> lookup(const std::string &aor, std::int64_t now) { return find(aor, now).bindings; }

    static constexpr int kDefaultExpires = 3600;
    static constexpr int kMaxExpires = 86400;

protected:
    explicit RegistrarStore(RegistrarLimits limits) : limits_(limits) {}
    // The REGISTER's effect on one AOR's bindings (expired ones already dropped), shared by
    // every store. total_other: bindings held for other AORs, checked against max_total.
    Result plan(std::vector<Binding> &bindings, const std::vector<Contact> &contacts, int header_expires,
                const std::string &call_id, std::uint32_t cseq, std::int64_t now, std::size_t total_other) const;
    RegistrarLimits limits_;
};

// The store a --registrar URL names: "" or "memory" for process memory, redis://HOST:PORT[/DB]
// for Redis. NULL with a one-line reason when the URL is wrong or the store is not built in.
std::unique_ptr<RegistrarStore> make_registrar(const std::string &url, const RegistrarLimits &limits,
                                               std::string *error);

}  // namespace kua
