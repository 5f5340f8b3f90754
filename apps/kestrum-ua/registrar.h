// The in-memory registrar store: a hash map from address-of-record to its few
// bindings (at most RegistrarLimits::max_per_aor), with a running total.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "registrar_store.h"

namespace kua {

class Registrar : public RegistrarStore {
public:
    explicit Registrar(RegistrarLimits limits = {}) : RegistrarStore(limits) {}
    // See RegistrarStore::apply.
    Result apply(const std::string &aor, const std::vector<Contact> &contacts, int header_expires,
                 const std::string &call_id, std::uint32_t cseq, std::int64_t now) override;
    // See RegistrarStore::find (always available).
    Lookup find(const std::string &aor, std::int64_t now) override;
    // Number of live bindings over all AORs (drops the expired ones).
    std::size_t size(std::int64_t now) override;

private:
    void sweep(std::int64_t now);  // drops every expired binding; caller holds lock_
    std::mutex lock_;
    std::unordered_map<std::string, std::vector<Binding>> table_;
    std::size_t total_ = 0;        // bindings in table_, expired ones included until swept
    std::int64_t last_sweep_ = 0;
};

}  // namespace kua
