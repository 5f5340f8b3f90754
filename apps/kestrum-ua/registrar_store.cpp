#include "registrar_store.h"

#include <charconv>

#include "registrar.h"
#ifdef KUA_HAVE_HIREDIS
#include "registrar_redis.h"
#endif

namespace kua {

namespace {

// Also reads the database number. The whole text must be digits: "6379x" stops at the x and is
// refused, and so is an empty text.
bool port_of(const std::string &text, int lo, int hi, int &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= lo && out <= hi;
}

}  // namespace

std::unique_ptr<RegistrarStore> make_registrar(const std::string &url, const RegistrarLimits &limits,
                                               std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = "--registrar " + url + ": " + why;
        return nullptr;
    };
    if (url.empty() || url == "memory") return std::make_unique<Registrar>(limits);
    const std::string scheme = "redis://";
    if (url.rfind(scheme, 0) != 0) return fail("expected memory or redis://HOST:PORT[/DB]");
    std::string rest = url.substr(scheme.size());
    int db = 0;
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        if (!port_of(rest.substr(slash + 1), 0, 15, db)) return fail("database must be a number in 0..15");
        rest.resize(slash);
    }
    std::string host;
    std::string port_text;
    if (!rest.empty() && rest[0] == '[') {  // [IPv6]:PORT
        auto close = rest.find(']');
        // The size test comes first, so that rest[close + 1] stays inside the text.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail("expected [ADDR]:PORT");
        host = rest.substr(1, close - 1);
        port_text = rest.substr(close + 2);
    } else {
        auto colon = rest.rfind(':');
        if (colon == std::string::npos) return fail("expected HOST:PORT");
        host = rest.substr(0, colon);
        port_text = rest.substr(colon + 1);
    }
    int port = 0;
    if (host.empty() || !port_of(port_text, 1, 65535, port)) return fail("expected HOST:PORT with a port in 1..65535");
#ifdef KUA_HAVE_HIREDIS
    return std::make_unique<RedisRegistrar>(host, port, db, limits);
#else
    (void)db;
    return fail("this kestrum-ua was built without hiredis (install libhiredis-dev and reconfigure)");
#endif
}

}  // namespace kua
