// The JSON answers the pre-update hooks read (the web API's KPTI setting and
// the peer's answer file) on arbitrary text: no crash or leak, and a yes only
// for what the documented form says. The input also fills the documented
// forms, which must then give exactly their value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hooks_internal.h"

namespace {

void Fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The input as a JSON string literal's content (quotes and backslashes
// escaped, control bytes as \u00XX; other bytes as they are).
std::string Quoted(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    bool enabled = false;
    const int kpti = hooks::ParseKptiSetting(text, &enabled);
    if (kpti != 0 && kpti != -1)
        Fail("KPTI answer neither 0 nor -1");
    if (hooks::ParseKptiSetting(text, &enabled) != kpti)
        Fail("KPTI answer not the same twice");
    const bool success = hooks::WebApiSucceeded(text);
    if (hooks::WebApiSucceeded(text) != success)
        Fail("web API answer not the same twice");

    // Documented forms with the input placed where it must not matter.
    const bool flag = size > 0 && (data[0] & 1);
    const std::string key = text.substr(0, 64);
    const std::string name = Quoted(key);
    // A key that reads as "success" (json-c keeps keys up to a zero byte)
    // replaces the member written before it.
    const bool isSuccess = key.rfind("success", 0) == 0 && (key.size() == 7 || key[7] == '\0');
    const std::string kptiDoc =
        "{" + name + ":1,\"data\":{\"enable_spectre_meltdown_mitigation\":" + (flag ? "true" : "false") + "}}";
    bool got = !flag;
    if (hooks::ParseKptiSetting(kptiDoc, &got) != 0 || got != flag)
        Fail("documented KPTI answer not read");
    if (!hooks::WebApiSucceeded("{" + name + ":0,\"success\":true}"))
        Fail("documented success not read");
    if (hooks::WebApiSucceeded("{\"success\":" + name + "}"))
        Fail("a string taken for success");
    if (hooks::WebApiSucceeded("{\"success\":false," + name + ":true}") && !isSuccess)
        Fail("false success taken for success");
    return 0;
}
