// Shared test support: a fixture that fails a test which leaks a block, the
// bound of allocation-failure sweeps, and helpers for reading the test data
// kept in tests/data.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <kestrum/comlib.h>

namespace kestrum::test {

// Base fixture: the number of live common-library blocks must be the same
// after the test as before it. Every test binary also checks this for every
// test through a listener installed by the shared main().
class LeakChecked : public ::testing::Test {
protected:
    void SetUp() override { blocks_at_start_ = com_live_blocks(); }
    void TearDown() override {
        com_fail_after(-1);
        EXPECT_EQ(com_live_blocks(), blocks_at_start_) << "common-library blocks leaked";
    }

private:
    std::size_t blocks_at_start_ = 0;
};

// Upper bound on the failure points of an allocation-failure sweep. A sweep
// that has not completed after this many is a failed test, not an endless loop
// (a wrong input that can never succeed must not hang the suite).
inline constexpr long k_failure_sweep_limit = 20000;

// Reads a whole file; fails the current test when it cannot be read or is empty.
std::string read_file(const std::string &path);

// Path of a file under tests/data (for example "rfc4475/wsinv.dat").
std::string testdata_path(const std::string &relative);

}  // namespace kestrum::test
