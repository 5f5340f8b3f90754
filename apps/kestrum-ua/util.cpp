#include "util.h"

#include <cctype>
#include <mutex>
#include <random>

namespace kua {

std::uint32_t call_id_hash(std::string_view number, std::string_view host) {
    std::uint32_t h = 2166136261u;
    auto mix = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 16777619u;
        }
    };
    mix(number);
    if (!host.empty()) {
        mix("@");
        mix(host);
    }
    return h;
}

int stack_for_message(const sip_message_t *msg, int n) {
    if (n <= 1 || !msg || !msg->call_id) return 0;
    return static_cast<int>(call_id_hash(sv(msg->call_id->number), sv(msg->call_id->host)) %
                            static_cast<std::uint32_t>(n));
}

std::string random_token(std::size_t length) {
    static std::mutex lock;
    static std::mt19937_64 engine{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string out(length, '0');
    std::lock_guard guard(lock);
    for (auto &c : out) c = digits[engine() & 15u];
    return out;
}

std::string new_branch() { return "z9hG4bK" + random_token(20); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const char *param_value(const list_t *params, const char *name) {
    sip_param_t *p = nullptr;
    if (param_get_byname(params, name, &p) != 0 || !p) return nullptr;
    return p->value;
}

bool param_present(const list_t *params, const char *name) {
    sip_param_t *p = nullptr;
    return param_get_byname(params, name, &p) == 0 && p;
}

std::string_view first_line(std::string_view text) {
    auto end = text.find_first_of("\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace kua
