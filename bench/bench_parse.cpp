// Parse and print throughput of the SIP message library over typical
// messages of a call and a registration, and allocations per parsed message.
#include <benchmark/benchmark.h>

#include <kestrum/message.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The typical messages of a call and a registration, one file each in
// bench/corpus/typical: INVITE with SDP, 100, 180, 200 with SDP, ACK, BYE, 200
// for BYE, REGISTER, OPTIONS and an INVITE in compact form.
struct corpus_entry {
    // Points into the strings that corpus() keeps for the life of the program, so an entry can be
    // copied freely and frees nothing.
    const char *text;
    size_t length;
};

// Reads the files on the first call only. Later calls just build a new vector of views, so file
// access does not enter the timed loops.
std::vector<corpus_entry> corpus() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(KESTRUM_BENCH_CORPUS))
            if (entry.is_regular_file()) files.push_back(entry.path());
        // A directory is listed in no particular order. Sorting by path gives each message a fixed
        // index, on which BM_ParseEach, BM_ViaToStr and BM_FromCompare rely.
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (const auto &file : files) {
            // Binary mode keeps the line ends and the byte count exactly as they are in the file.
            std::ifstream in(file, std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }();
    std::vector<corpus_entry> out;
    for (const std::string &t : texts) out.push_back({t.data(), t.size()});
    return out;
}

// Returns a message the caller must pass to release(), or null when it cannot be made or parsed; a
// half-parsed message is freed here first.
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

// Two steps are needed: message_free gives up what the message holds, com_free the message itself.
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
        // Goes round the corpus, from the last message back to the first, so the result is an
        // average over the different kinds.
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
    // Counted in a second pass outside the timed loop. The difference is taken while the message
    // is alive, so it shows the blocks a parsed message holds, not those already freed during
    // parsing. With ten messages, 300 blocks in total would give 30.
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
    // Holds the parsed messages of a batch, so that their release can wait until the clock has
    // been read.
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
        // Hands the measured span to the library, which uses it in place of its own clock because
        // of UseManualTime below. The releases that follow are therefore not counted.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        for (sip_message_t *m : out) release(m);
        // One iteration stands for 100 messages, so the count grows by the batch to keep the rates
        // per message.
        count += batch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly)->UseManualTime();

// Each corpus message on its own: allocations and throughput per kind.
void BM_ParseEach(benchmark::State &state) {
    // The vector returned by corpus() is gone after this line, but the copied entry stays valid
    // because its text lies in the static strings.
    const corpus_entry e = corpus()[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        sip_message_t *m = nullptr;
        message_init(&m);
        benchmark::DoNotOptimize(message_parse_buffer(m, e.text, e.length));
        release(m);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(e.length));
    // The allocations are measured on one extra parse after the loop, as the timed part releases
    // its message each time.
    size_t before = com_live_blocks();
    sip_message_t *m = parse(e);
    state.counters["allocs"] = static_cast<double>(com_live_blocks() - before);
    release(m);
}
// The range includes both ends, so it makes ten runs, and the corpus must have at least ten files.
BENCHMARK(BM_ParseEach)->DenseRange(0, 9);

// Print parsed messages (one allocation per text).
void BM_Print(benchmark::State &state) {
    std::vector<sip_message_t *> parsed;
    // Parsing is done before the loop, so that only printing is timed. The messages are kept for
    // all rounds and released at the end.
    for (const corpus_entry &e : corpus()) parsed.push_back(parse(e));
    size_t bytes = 0, count = 0, i = 0;
    for (auto _ : state) {
        char *text = nullptr;
        size_t length = 0;
        // Each call makes a new text that the caller frees, so the time includes one allocation
        // and its release.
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
    // The Via is still part of the message and is not released on its own; m has to live until the
    // loop is over.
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
    // Takes two different messages of the sorted corpus, the first and the fourth, so the compared
    // From headers are separate objects. Adding a file that sorts before them changes the pair.
    sip_message_t *a = parse(corpus()[0]);
    sip_message_t *b = parse(corpus()[3]);
    for (auto _ : state) benchmark::DoNotOptimize(from_compare(a->from, b->from));
    state.SetItemsProcessed(state.iterations());
    release(a);
    release(b);
}
BENCHMARK(BM_FromCompare);

// Times finding the length of a message in raw text, without building a parsed message, so there
// is nothing to release.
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
