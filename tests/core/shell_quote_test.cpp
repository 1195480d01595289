// Shell quoting: exact output for hostile texts, and a round trip through a
// real /bin/sh proving the shell gets the text back unchanged and runs
// nothing embedded in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "vlibc/proc.h"
#include "vlibc/shell_quote.h"

namespace {

// Pairs a text with the one exact word VLIBCShellQuote must return; both tests share the table, so
// each case checks the output bytes and the round trip through the shell.
struct QuoteCase {
    const char *name;
    std::string text;
    std::string quoted;
};

// Every text is wrapped in single quotes, and each single quote inside closes the quoted part,
// adds a backslash-escaped quote and reopens, so it's becomes 'it'\''s'; an empty text still gives
// '' so the shell sees one empty word.
const QuoteCase kQuoteCases[] = {
    {"empty", "", "''"},
    {"plain", "/volume1/@tmp", "'/volume1/@tmp'"},
    {"spaces", " a  b ", "' a  b '"},
    {"single quote", "it's", "'it'\\''s'"},
    {"only quotes", "''", "''\\'''\\'''"},
    {"double quote and backslash", "\"\\\"", "'\"\\\"'"},
    {"newline", "a\nb\n", "'a\nb\n'"},
    {"command substitution", "$(touch /tmp/vlibc_quote_pwned)", "'$(touch /tmp/vlibc_quote_pwned)'"},
    {"backticks and variables", "`id` $HOME ${PATH}", "'`id` $HOME ${PATH}'"},
    {"separators", "x; touch /tmp/vlibc_quote_pwned & | > <", "'x; touch /tmp/vlibc_quote_pwned & | > <'"},
    {"quote breakout", "'; touch /tmp/vlibc_quote_pwned; '", "''\\''; touch /tmp/vlibc_quote_pwned; '\\'''"},
    {"globs and tilde", "~/* ?[a]", "'~/* ?[a]'"},
    {"leading dash", "-rf", "'-rf'"},
    {"high bytes", "caf\xc3\xa9 \xff", "'caf\xc3\xa9 \xff'"},
};

TEST(ShellQuote, ProducesOneSingleQuotedWord)
{
    for (const QuoteCase &c : kQuoteCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLIBCShellQuote(c.text), c.quoted);
    }
}

// The marker file is removed first so a leftover from an earlier run cannot fail the test, and it
// is checked once, after every case has run.
TEST(ShellQuote, ShellGivesBackTheExactTextAndRunsNothing)
{
    const char *pwned = "/tmp/vlibc_quote_pwned";
    unlink(pwned);
    for (const QuoteCase &c : kQuoteCases) {
        SCOPED_TRACE(c.name);
        const std::string cmd = "printf %s " + VLIBCShellQuote(c.text);
        // The null that ends the argument list is cast to a char pointer because it passes through
        // a variadic call.
        FILE *f = VLIBCPopenl("/bin/sh", "r", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        ASSERT_NE(f, nullptr);
        std::string out;
        char buf[256];
        size_t n;
        // Reads until fread returns 0, so the whole printf output is compared, newlines and high
        // bytes included.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        EXPECT_EQ(VLIBCPclose(f), 0);
        EXPECT_EQ(out, c.text);
    }
    EXPECT_NE(access(pwned, F_OK), 0) << "a quoted text ran a command";
}

// Each %q takes the next argument and quotes it, and %% gives one percent sign; a count of
// arguments that differs from the count of %q, any other use of %, or a zero byte in an argument
// gives an empty string.
TEST(ShellFormat, QuotesOnlyTheArguments)
{
    const struct {
        const char *name;
        const char *templ;
        std::initializer_list<std::string_view> args;
        std::string expected; // empty: refused
    } cases[] = {
        {"one argument", "/bin/umount -R %q", {"/mnt/a b"}, "/bin/umount -R '/mnt/a b'"},
        {"two arguments", "cp %q %q", {"it's", "$x"}, "cp 'it'\\''s' '$x'"},
        {"percent", "echo 100%% %q", {"x"}, "echo 100% 'x'"},
        {"no arguments", "sync", {}, "sync"},
        {"empty argument", "ls %q", {""}, "ls ''"},
        {"too few arguments", "cp %q %q", {"a"}, ""},
        {"too many arguments", "rm %q", {"a", "b"}, ""},
        {"unquoted %s", "rm -rf %s", {"/"}, ""},
        {"trailing percent", "echo %", {}, ""},
        {"zero byte in argument", "rm %q", {std::string_view("a\0b", 3)}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLIBCShellFormat(c.templ, c.args), c.expected);
    }
}

} // namespace
