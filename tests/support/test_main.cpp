// Shared main() of the test binaries: runs GoogleTest and reports, for every
// test, any common-library block left allocated at its end.
#include "kestrum_test.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kestrum::test {

// The checks here are non-fatal, so after a failed read the caller still gets an empty string back
// and goes on running. A file that cannot be opened fails both checks.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream out;
    if (in.good()) out << in.rdbuf();
    std::string bytes = out.str();
    EXPECT_FALSE(bytes.empty()) << path << " is empty";
    return bytes;
}

std::string testdata_path(const std::string &relative) {
    return std::string(KESTRUM_TESTDATA_DIR) + "/" + relative;
}

namespace {

class LeakListener : public ::testing::EmptyTestEventListener {
public:
    // GoogleTest sends this event before it builds the fixture and OnTestEnd after it destroys it,
    // so blocks held by fixture members are not counted as leaks.
    void OnTestStart(const ::testing::TestInfo &) override { start_ = com_live_blocks(); }
    void OnTestEnd(const ::testing::TestInfo &info) override {
        com_fail_after(-1);
        std::size_t now = com_live_blocks();
        if (now != start_) {
            // The difference is taken in signed arithmetic, since a test that frees older blocks
            // ends with fewer than it began with.
            std::printf("[  LEAK    ] %s.%s: %ld blocks\n", info.test_suite_name(), info.name(),
                        static_cast<long>(now) - static_cast<long>(start_));
            leaked_ = true;
        }
    }
    bool leaked() const { return leaked_; }

private:
    std::size_t start_ = 0;
    bool leaked_ = false;
};

}  // namespace
}  // namespace kestrum::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto *listener = new kestrum::test::LeakListener;  // owned by GoogleTest
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    int rc = RUN_ALL_TESTS();
    // The listener only prints and sets its flag, so RUN_ALL_TESTS can return 0 despite a leak;
    // the exit code has to be set here.
    if (listener->leaked()) {
        std::printf("FAILED: blocks leaked (see [  LEAK    ] lines)\n");
        return 1;
    }
    return rc;
}
