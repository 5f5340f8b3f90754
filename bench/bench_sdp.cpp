// SDP parse and print throughput on a typical offer and answer, in
// descriptions per second and bytes per second, with the number of blocks a
// parsed description holds.
#include <benchmark/benchmark.h>

#include <kestrum/sdp.h>

#include <cstring>

namespace {

// Times parsing, printing and cloning of SDP text held in two constants. Each benchmark function
// takes the text as an argument, and the registrations at the end bind it to one of the constants.
// Parsing builds and releases a message in every iteration, while printing and cloning parse once
// before the loop and reuse that message, so parsing stays out of their figures.
const char *const kOffer =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 9 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n"
    "m=video 51372 RTP/AVP 96 97\r\n"
    "b=AS:512\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=sendrecv\r\n";

// Accepts payloads 0 and 101 of the five audio formats offered; port 0 on the video line declines
// that stream, so its section has no attributes.
const char *const kAnswer =
    "v=0\r\n"
    "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.201\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n"
    "m=video 0 RTP/AVP 96\r\n";

void parse_bench(benchmark::State &state, const char *text) {
    std::size_t length = std::strlen(text);
    std::size_t blocks = 0;
    for (auto _ : state) {
        sdp_message_t *sdp = nullptr;
        sdp_init(&sdp);
        // Counted after sdp_init, so blocks covers what the parse adds and leaves out the message
        // structure itself.
        std::size_t before = com_live_blocks();
        if (sdp_parse(sdp, text) != 0) state.SkipWithError("parse failed");
        blocks = com_live_blocks() - before;
        benchmark::DoNotOptimize(sdp->media.size);
        // sdp_free releases what the message holds and com_free the structure, so the order
        // matters. Both run inside the timed loop and count towards the parse figure.
        sdp_free(sdp);
        com_free(sdp);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    state.counters["blocks_held"] = static_cast<double>(blocks);
}

void print_bench(benchmark::State &state, const char *text) {
    sdp_message_t *sdp = nullptr;
    sdp_init(&sdp);
    // An error set before the loop makes it run zero iterations.
    if (sdp_parse(sdp, text) != 0) state.SkipWithError("parse failed");
    std::size_t length = 0;
    for (auto _ : state) {
        char *out = nullptr;
        if (sdp_to_str(sdp, &out) != 0) state.SkipWithError("print failed");
        length = std::strlen(out);
        benchmark::DoNotOptimize(out);
        com_free(out);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts printed bytes, not input bytes. The last length stands for every iteration because
    // the same message is printed each time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    sdp_free(sdp);
    com_free(sdp);
}

void clone_bench(benchmark::State &state, const char *text) {
    sdp_message_t *sdp = nullptr;
    sdp_init(&sdp);
    if (sdp_parse(sdp, text) != 0) state.SkipWithError("parse failed");
    for (auto _ : state) {
        sdp_message_t *copy = nullptr;
        if (sdp_clone(sdp, &copy) != 0) state.SkipWithError("clone failed");
        benchmark::DoNotOptimize(copy);
        // The copy's release is part of the measured time.
        sdp_free(copy);
        com_free(copy);
    }
    state.SetItemsProcessed(state.iterations());
    sdp_free(sdp);
    com_free(sdp);
}

}  // namespace

BENCHMARK_CAPTURE(parse_bench, offer, kOffer);
BENCHMARK_CAPTURE(parse_bench, answer, kAnswer);
BENCHMARK_CAPTURE(print_bench, offer, kOffer);
BENCHMARK_CAPTURE(print_bench, answer, kAnswer);
BENCHMARK_CAPTURE(clone_bench, offer, kOffer);

BENCHMARK_MAIN();
