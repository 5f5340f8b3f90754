// Socket addresses of the user agent's transports (IPv4 and IPv6).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace kua {

enum class Proto { Udp, Tcp };

struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;

    // Resolves a numeric host (IPv4, IPv6 with or without brackets) and port; false when not numeric.
    static bool parse(std::string_view host, int port, Addr &out);
    bool is_v6() const { return ss.ss_family == AF_INET6; }
    std::string host() const;  // without brackets
    int port() const;
    std::string to_string() const;  // "127.0.0.1:5060" or "[::1]:5060"
    bool operator==(const Addr &o) const;
};

// "[::1]" for an IPv6 literal, the text itself otherwise (for Via and Contact).
std::string uri_host(const std::string &host);
const char *proto_name(Proto p);

}  // namespace kua
