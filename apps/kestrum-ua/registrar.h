// An in-memory registrar (RFC 3261 10.3): bindings of an address-of-record to
// contact URIs, each with its own expiry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kua {

class Registrar {
public:
    struct Binding {
        std::string contact;  // contact URI text
        std::int64_t expires_at = 0;  // seconds
        std::string call_id;
        std::uint32_t cseq = 0;
    };
    struct Contact {
        std::string uri;
        int expires = -1;  // -1: no "expires" parameter on the Contact
        bool star = false;
    };
    enum class Result { Ok, BadRequest, StaleCSeq };

    // Applies one REGISTER: contacts with their own expires, header_expires (-1 when absent),
    // default 3600 s, at time now. Contact "*" needs Expires 0 and no other contact.
    Result apply(const std::string &aor, const std::vector<Contact> &contacts, int header_expires,
                 const std::string &call_id, std::uint32_t cseq, std::int64_t now);
    // The live bindings of aor at time now (expired ones are dropped).
    std::vector<Binding> lookup(const std::string &aor, std::int64_t now);
    // Number of live bindings over all AORs (after dropping expired ones).
    std::size_t size(std::int64_t now);

    static constexpr int kDefaultExpires = 3600;
    static constexpr int kMaxExpires = 86400;

private:
    void purge(std::vector<Binding> &bindings, std::int64_t now);
    std::mutex lock_;
    std::map<std::string, std::vector<Binding>> table_;
};

}  // namespace kua
