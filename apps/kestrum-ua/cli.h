// Command line of kestrum-ua.
#pragma once

#include <string>
#include <vector>

namespace kua {

struct Options {
    std::string mode = "demo";  // demo, serve, call, options, register, help
    std::string uri;            // target of call / options / register
    std::string aor;            // register: address-of-record
    std::string bind = "127.0.0.1";
    int port = -1;              // -1: 5060 for serve, 0 (any free port) otherwise
    bool tcp = false;           // clients: send over TCP
    int stacks = 0;             // 0: sized from rate
    int rate = 10;              // expected new transactions per second (sizes the stacks)
    int workers = 0;            // serve: worker threads for the stacks (0: one per core)
    bool trace = false;
    std::string pcap;
    int ring_ms = 0;
    int reject = 0;
    int duration = 2;           // call: seconds between ACK and BYE
    int expires = 3600;
    int timeout = 32;           // clients: seconds to wait for a final response
    int max_seconds = 0;        // serve: stop after this many seconds (0: until a signal)
    std::string registrar;      // serve: registrar store URL ("" memory, redis://HOST:PORT[/DB])
    bool need_binding = false;  // serve: 404 to an INVITE whose Request-URI is not registered
    int hold = 0;               // call: put the call on hold after this many seconds, resume as long after
    // serve: a new request outside a dialog handled more than this many ms after it arrived is
    // answered 503 (0: never). Below the 500 ms of T1, the sender's first retransmission.
    int shed_after_ms = 0;
};

// Parses argv; false with a one-line reason.
bool parse_options(const std::vector<std::string> &args, Options &out, std::string &error);
// The stacks needed for a rate: a non-INVITE server transaction lives about 162 s after its final
// response and a table holds 3000, so one stack takes about 18 new transactions per second.
int stacks_for_rate(int rate);
// The UDP receive buffer for a rate, in the kernel's accounting: half a second of a call's three
// received datagrams at about 2 KiB each there, so that a server running late sheds new requests
// before the kernel drops what belongs to the calls it holds; 8 MiB at least, 256 MiB at most.
// bench/sipp.sh (server_receive_buffer) gives Kamailio the same size per rate.
std::size_t receive_buffer_for_rate(int rate);
const char *usage();

}  // namespace kua
