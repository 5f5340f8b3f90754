// Message and dialog fixtures for the dialog tests: SIP text built from a
// few fields, parsed with the message library, and RAII holders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kestrum/dialog.h>
#include <kestrum/message.h>

#include "kestrum_test.h"

namespace kestrum::test {

struct MessageDeleter {
    void operator()(sip_message_t *m) const {
        message_free(m);
        com_free(m);
    }
};
using Message = std::unique_ptr<sip_message_t, MessageDeleter>;

struct DialogDeleter {
    void operator()(dialog_t *d) const {
        dialog_free(d);
        com_free(d);
    }
};
using Dialog = std::unique_ptr<dialog_t, DialogDeleter>;

// The fields of a message; an empty text leaves its header out.
struct MessageText {
    std::string start = "SIP/2.0 180 Ringing";
    std::string from = "\"Alice\" <sip:alice@atlanta.example.com>;tag=a";
    std::string to = "<sip:bob@biloxi.example.com>;tag=b";
    std::string call_id = "42@pc33.atlanta.example.com";
    std::string cseq = "314159 INVITE";
    std::vector<std::string> record_routes;  // one header line each
    std::vector<std::string> contacts = {"<sip:bob@192.0.2.4>"};

    std::string text() const {
        std::string t = start + "\r\nVia: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n";
        auto line = [&t](const char *name, const std::string &value) {
            if (!value.empty()) t += std::string(name) + ": " + value + "\r\n";
        };
        line("From", from);
        line("To", to);
        line("Call-ID", call_id);
        line("CSeq", cseq);
        for (const auto &rr : record_routes) line("Record-Route", rr);
        for (const auto &c : contacts) line("Contact", c);
        t += "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        return t;
    }
};

// A response from the peer that the caller receives (From alice, To bob).
inline MessageText response(const std::string &status = "180 Ringing") {
    MessageText m;
    m.start = "SIP/2.0 " + status;
    return m;
}

// A request from the caller that the callee receives.
inline MessageText request(const std::string &method = "INVITE") {
    MessageText m;
    m.start = method + " sip:bob@biloxi.example.com SIP/2.0";
    m.to = "<sip:bob@biloxi.example.com>";
    m.cseq = "314159 " + method;
    m.contacts = {"<sip:alice@pc33.atlanta.example.com>"};
    return m;
}

// Parses text; an empty holder (and a test failure) when it does not parse.
inline Message parse(const std::string &text) {
    sip_message_t *m = nullptr;
    if (message_init(&m) != 0) {
        ADD_FAILURE() << "message_init failed";
        return Message();
    }
    Message held(m);
    if (message_parse(m, text.c_str()) != 0) {
        ADD_FAILURE() << "message does not parse:\n" << text;
        return Message();
    }
    return held;
}
inline Message parse(const MessageText &m) { return parse(m.text()); }

// Host of the URL of a From-like header, or "" when absent.
inline std::string host_of(const sip_from_t *h) {
    return h != nullptr && h->url != nullptr && h->url->host != nullptr ? h->url->host : "";
}
// User of the URL of a From-like header, or "" when absent.
inline std::string user_of(const sip_from_t *h) {
    return h != nullptr && h->url != nullptr && h->url->user != nullptr ? h->url->user : "";
}

}  // namespace kestrum::test
