#include "tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using tarq::test::RunTool;

#ifndef TARQ_GET_KEY_VALUE_BIN
TEST(GetKeyValue, NeedsTheCoreKeyReader) { GTEST_SKIP() << "the core key reader is not built yet"; }
#else

// One file holds all the rules; each row asks for one key.
const char kFile[] = "# comment=line\n"
                     "; other_comment=x\n"
                     "unique=\"tarquell_zevuroro_mk-70\"\n"
                     "majorversion=\"6\"\n"
                     "spaced =   value with spaces   \n"
                     "eq=\"a=b=c\"\n"
                     "dup=first\n"
                     "dup=second\n"
                     "System ROM ID=212\n"
                     "empty=\"\"\n";

struct Case {
    const char *key;
    int status;
    const char *out;
};

const Case kCases[] = {
    {"unique", 0, "tarquell_zevuroro_mk-70\n"}, // outer quotes removed
    {"majorversion", 0, "6\n"},
    {"spaced", 0, "value with spaces\n"}, // trimmed at both ends
    {"eq", 0, "a=b=c\n"},                 // split at the first '='
    {"dup", 0, "first\n"},                // first match wins
    {"System ROM ID", 0, "212\n"},        // keys may hold spaces
    {"empty", 0, "\n"},
    {"comment", 1, ""}, // comment lines are not pairs
    {"other_comment", 1, ""},
    {"uniq", 1, ""}, // no prefix matches
    {"absent", 1, ""},
};

TEST(GetKeyValue, FollowsTheKeyValueReaderRules)
{
    char tmpl[] = "/tmp/tarq-gkv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/VERSION";
    std::ofstream(path) << kFile;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.key);
        auto r = RunTool(std::string(TARQ_GET_KEY_VALUE_BIN) + " " + path + " '" + c.key + "'");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    auto missing = RunTool(std::string(TARQ_GET_KEY_VALUE_BIN) + " " + std::string(tmpl) + "/none x 2>/dev/null");
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    RunTool(std::string("rm -rf ") + tmpl);
}
#endif

} // namespace
