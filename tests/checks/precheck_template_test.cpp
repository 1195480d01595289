// The template rule of the texts file: only "%s" (in order) and "%%" are
// interpreted; a texts file can never make the program read past its values
// or run another conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "precheck_internal.h"

namespace {

using updt::precheck::Concat;
using updt::precheck::TemplateFill;

TEST(PrecheckTemplate, OnlyPercentSAndPercentPercentAreInterpreted)
{
    const struct Case {
        const char *templ;
        std::string expected;
    } cases[] = {
        {"Install %s first.", "Install NVX 6.0-7321 first."},
        {"%s and %s", "NVX 6.0-7321 and NVX"},
        {"%s %s %s", "NVX 6.0-7321 NVX %s"},      // one "%s" more than values
        {"%n%d%x%p %s", "%n%d%x%p NVX 6.0-7321"}, // other conversions as they stand
        {"100%% sure: %s", "100% sure: NVX 6.0-7321"},
        {"%%s", "%s"},                    // "%%" then a plain "s"
        {"%5s|%-s|%.3s", "%5s|%-s|%.3s"}, // flags make it another conversion
        {"ends with %", "ends with %"},
        {"", ""},
        {"no placeholder", "no placeholder"},
    };
    for (const auto &c : cases) {
        char out[128];
        memset(out, 'X', sizeof out);
        TemplateFill(out, sizeof out, c.templ, {"NVX 6.0-7321", "NVX"});
        EXPECT_EQ(std::string(out), c.expected) << c.templ;
    }
}

TEST(PrecheckTemplate, ResultIsCutToTheBuffer)
{
    char out[8];
    memset(out, 'X', sizeof out);
    TemplateFill(out, 6, "ab%scd", {"1234"});
    EXPECT_STREQ(out, "ab123");
    EXPECT_EQ(out[6], 'X'); // nothing past the given size
    TemplateFill(out, 1, "%s", {"value"});
    EXPECT_STREQ(out, "");

    char fragment[6];
    Concat(fragment, sizeof fragment, {"full", "<br>"});
    EXPECT_STREQ(fragment, "full<");
}

TEST(PrecheckTemplate, NoValuesLeavesEveryPlaceholder)
{
    char out[64];
    TemplateFill(out, sizeof out, "%s:%s%%", {});
    EXPECT_STREQ(out, "%s:%s%");
}

} // namespace
