// Parse-throughput harness shared by our parser, the peer parsers and the
// memchr+memcpy floor: loads a corpus of message files, then parses every
// message in turn for a fixed time and prints messages/s and bytes/s.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace harness {

// Parses one message and reads what a transaction layer needs; false when the parser refuses it.
bool parse_one(const char *data, std::size_t length);
extern const char *const system_name;

inline std::vector<std::string> load(int argc, char **argv) {
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0) continue;
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(argv[i]))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto &file : files) {
            std::ifstream in(file, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return corpus;
}

inline int run(int argc, char **argv) {
    double seconds = 3.0;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
    std::vector<std::string> corpus = load(argc, argv);
    if (corpus.empty()) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR... [--seconds=S]\n", argv[0]);
        return 2;
    }
    // Messages a parser refuses are left out of its figures and counted.
    std::vector<const std::string *> accepted;
    for (const std::string &m : corpus)
        if (parse_one(m.data(), m.size())) accepted.push_back(&m);
    if (accepted.empty()) return 1;
    using clock = std::chrono::steady_clock;
    unsigned long long messages = 0, bytes = 0;
    auto start = clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    clock::time_point now;
    do {
        for (int rep = 0; rep < 50; ++rep)
            for (const std::string *m : accepted) {
                parse_one(m->data(), m->size());
                ++messages;
                bytes += m->size();
            }
        now = clock::now();
    } while (now < deadline);
    double elapsed = std::chrono::duration<double>(now - start).count();
    std::printf("%s\t%.0f\t%.0f\t%zu\t%zu\n", system_name, messages / elapsed, bytes / elapsed, accepted.size(),
                corpus.size());
    return 0;
}

}  // namespace harness

int main(int argc, char **argv) { return harness::run(argc, argv); }
