// Parse and print throughput of the SIP message library over typical
// messages of a call and a registration, and allocations per parsed message.
#include <benchmark/benchmark.h>

#include <kestrum/message.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// INVITE with SDP, 100, 180, 200 with SDP, ACK, BYE, 200 for BYE, REGISTER,
// OPTIONS and an INVITE in compact form.
const char *const k_corpus[10] = {
    // INVITE with SDP
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com;transport=udp>\r\n"
    "Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 149\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n",
    // 100 Trying
    "SIP/2.0 100 Trying\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport=5060;received=192.0.2.101\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // 180 Ringing
    "SIP/2.0 180 Ringing\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport=5060;received=192.0.2.101\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // 200 OK with SDP
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport=5060;received=192.0.2.101\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 138\r\n"
    "\r\n"
    "v=0\r\n"
    "o=bob 2890844527 2890844527 IN IP4 biloxi.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.4\r\n"
    "t=0 0\r\n"
    "m=audio 3456 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n",
    // ACK
    "ACK sip:bob@192.0.2.4 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bKnashds9\r\n"
    "Route: <sip:p1.example.com;lr>\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 ACK\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // BYE
    "BYE sip:alice@pc33.atlanta.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 192.0.2.4:5060;branch=z9hG4bKnashds10\r\n"
    "Max-Forwards: 70\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "To: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 231 BYE\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // 200 for BYE
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/TCP 192.0.2.4:5060;branch=z9hG4bKnashds10;received=192.0.2.4\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "To: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 231 BYE\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // REGISTER
    "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=456248\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n"
    "Contact: <sip:bob@192.0.2.4>;expires=7200\r\n"
    "Expires: 7200\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // OPTIONS
    "OPTIONS sip:carol@chicago.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKhjhs8ass877\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:carol@chicago.example.com>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710\r\n"
    "CSeq: 63104 OPTIONS\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
    "Accept: application/sdp\r\n"
    "Content-Length: 0\r\n"
    "\r\n",
    // compact form
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "v: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKkjshdyff\r\n"
    "t: Bob <sip:bob@biloxi.example.com>\r\n"
    "f: Alice <sip:alice@atlanta.example.com>;tag=88sja8x\r\n"
    "i: 987asjd97y7atg\r\n"
    "CSeq: 986759 INVITE\r\n"
    "m: <sip:alice@pc33.atlanta.example.com>\r\n"
    "c: application/sdp\r\n"
    "k: 100rel\r\n"
    "l: 0\r\n"
    "\r\n",
};

struct corpus_entry {
    const char *text;
    size_t length;
};

std::vector<corpus_entry> corpus() {
    std::vector<corpus_entry> out;
    for (const char *t : k_corpus) out.push_back({t, std::strlen(t)});
    return out;
}

sip_message_t *parse(const corpus_entry &e) {
    sip_message_t *m = nullptr;
    if (message_init(&m) != 0) return nullptr;
    if (message_parse_buffer(m, e.text, e.length) != 0) {
        message_free(m);
        com_free(m);
        return nullptr;
    }
    return m;
}

void release(sip_message_t *m) {
    message_free(m);
    com_free(m);
}

// Parse and release, one message of the corpus after the other.
void BM_Parse(benchmark::State &state) {
    const auto messages = corpus();
    size_t bytes = 0, count = 0, i = 0;
    for (auto _ : state) {
        const corpus_entry &e = messages[i];
        i = (i + 1) % messages.size();
        sip_message_t *m = nullptr;
        message_init(&m);
        int rc = message_parse_buffer(m, e.text, e.length);
        benchmark::DoNotOptimize(rc);
        release(m);
        bytes += e.length;
        ++count;
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    size_t blocks = 0;
    for (const corpus_entry &e : messages) {
        size_t before = com_live_blocks();
        sip_message_t *m = parse(e);
        blocks += com_live_blocks() - before;
        release(m);
    }
    state.counters["allocs/msg"] = static_cast<double>(blocks) / static_cast<double>(messages.size());
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parse);

// Parse alone: batches of parses are timed, their release is not.
void BM_ParseOnly(benchmark::State &state) {
    const auto messages = corpus();
    constexpr size_t batch = 100;
    std::vector<sip_message_t *> out(batch);
    size_t bytes = 0, count = 0, i = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < batch; ++k) {
            const corpus_entry &e = messages[i];
            i = (i + 1) % messages.size();
            message_init(&out[k]);
            benchmark::DoNotOptimize(message_parse_buffer(out[k], e.text, e.length));
            bytes += e.length;
        }
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        for (sip_message_t *m : out) release(m);
        count += batch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly)->UseManualTime();

// Each corpus message on its own: allocations and throughput per kind.
void BM_ParseEach(benchmark::State &state) {
    const corpus_entry e = corpus()[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        sip_message_t *m = nullptr;
        message_init(&m);
        benchmark::DoNotOptimize(message_parse_buffer(m, e.text, e.length));
        release(m);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(e.length));
    size_t before = com_live_blocks();
    sip_message_t *m = parse(e);
    state.counters["allocs"] = static_cast<double>(com_live_blocks() - before);
    release(m);
}
BENCHMARK(BM_ParseEach)->DenseRange(0, 9);

// Print parsed messages (one allocation per text).
void BM_Print(benchmark::State &state) {
    std::vector<sip_message_t *> parsed;
    for (const corpus_entry &e : corpus()) parsed.push_back(parse(e));
    size_t bytes = 0, count = 0, i = 0;
    for (auto _ : state) {
        char *text = nullptr;
        size_t length = 0;
        message_to_str(parsed[i], &text, &length);
        i = (i + 1) % parsed.size();
        benchmark::DoNotOptimize(text);
        com_free(text);
        bytes += length;
        ++count;
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
    for (sip_message_t *m : parsed) release(m);
}
BENCHMARK(BM_Print);

// The transaction layer's hot calls: the top Via printed, From/To compared.
void BM_ViaToStr(benchmark::State &state) {
    sip_message_t *m = parse(corpus()[0]);
    sip_via_t *via = nullptr;
    message_get_via(m, 0, &via);
    for (auto _ : state) {
        char *text = nullptr;
        via_to_str(via, &text);
        benchmark::DoNotOptimize(text);
        com_free(text);
    }
    state.SetItemsProcessed(state.iterations());
    release(m);
}
BENCHMARK(BM_ViaToStr);

void BM_FromCompare(benchmark::State &state) {
    sip_message_t *a = parse(corpus()[0]);
    sip_message_t *b = parse(corpus()[3]);
    for (auto _ : state) benchmark::DoNotOptimize(from_compare(a->from, b->from));
    state.SetItemsProcessed(state.iterations());
    release(a);
    release(b);
}
BENCHMARK(BM_FromCompare);

void BM_FrameLength(benchmark::State &state) {
    const auto messages = corpus();
    size_t bytes = 0, i = 0;
    for (auto _ : state) {
        const corpus_entry &e = messages[i];
        i = (i + 1) % messages.size();
        benchmark::DoNotOptimize(message_frame_length(e.text, e.length));
        bytes += e.length;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FrameLength);

}  // namespace

BENCHMARK_MAIN();
