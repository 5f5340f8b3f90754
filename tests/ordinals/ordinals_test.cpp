// The ordinal table: every row of src/ordinals.tsv resolves, through
// kestrum_ordinal_lookup, to the exported function of that name.
#include "kestrum_test.h"

#include <dlfcn.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <kestrum/proto2.h>

namespace {

struct row {
    int ordinal;
    std::string name;
};

// A line is kept only if it starts with an integer followed by a name; further columns are
// ignored. A file that cannot be opened gives an empty vector, not an error, so a test has to
// check for that itself or its loop passes without comparing anything.
std::vector<row> read_table(const std::string &path) {
    std::vector<row> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        row r{};
        if (fields >> r.ordinal >> r.name) rows.push_back(r);  // the header line has no number
    }
    return rows;
}

TEST(Ordinals, EveryRowResolvesToTheFunctionOfThatName) {
    std::vector<row> rows = read_table(KESTRUM_ORDINALS_TSV);
    ASSERT_FALSE(rows.empty());
    std::set<int> seen;
    for (const row &r : rows) {
        EXPECT_TRUE(seen.insert(r.ordinal).second) << "ordinal " << r.ordinal << " listed twice";
        void *by_ordinal = kestrum_ordinal_lookup(r.ordinal);
        // dlsym searches the global symbol scope, so the name must be dynamically exported. If
        // both lookups gave null, the equality check below would pass, hence the separate null
        // check.
        void *by_name = dlsym(RTLD_DEFAULT, r.name.c_str());
        EXPECT_NE(by_ordinal, nullptr) << r.ordinal << " " << r.name << " does not resolve";
        EXPECT_EQ(by_ordinal, by_name) << r.ordinal << " " << r.name << " resolves to another function";
    }
}

TEST(Ordinals, UnknownOrdinalsResolveToNothing) {
    for (int ordinal : {-1, 0, 16, 299, 999, 100000}) EXPECT_EQ(kestrum_ordinal_lookup(ordinal), nullptr) << ordinal;
}

TEST(Ordinals, TheTableHoldsEveryPublishedRow) {
    std::vector<row> published = read_table(kestrum::test::testdata_path("published-ordinals.tsv"));
    ASSERT_FALSE(published.empty()) << "published ordinal list missing from the test data";
    std::map<int, std::string> ours;
    for (const row &r : read_table(KESTRUM_ORDINALS_TSV)) ours[r.ordinal] = r.name;
    // operator[] adds an empty name for an ordinal absent from our table. Names from read_table
    // are never empty, so a missing row fails here.
    for (const row &r : published) EXPECT_EQ(ours[r.ordinal], r.name) << "ordinal " << r.ordinal;
    EXPECT_EQ(ours[300], "global_set_clock");
}

}  // namespace
