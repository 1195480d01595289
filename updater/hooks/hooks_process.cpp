// How hooks run programs and read their output (no shell).
#include <cstdio>
#include <vector>

#include "hooks_internal.h"
#include "vlibc/proc.h"

namespace hooks {

namespace {

// Builds an execv-style argument vector: the program path as argv[0], then each of args, then the
// null terminator. Only pointers are stored, so the strings must outlive every use of the vector.
std::vector<char *> Vector(const char *path, std::initializer_list<const char *> args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path));
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

std::optional<std::string> ReadOutput(const char *path, std::initializer_list<const char *> args)
{
    auto argv = Vector(path, args);
    FILE *in = VLIBCPopen(path, "r", argv.data());
    if (in == nullptr)
        return std::nullopt;
    std::string text;
    char chunk[1024];
    size_t n;
    // fread returns 0 at both end of output and read error; ferror below tells the two apart.
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
        text.append(chunk, n);
    // The error flag is read before VLIBCPclose, since the stream may not be used once it is
    // closed.
    const bool failed = ferror(in) != 0;
    const int status = VLIBCPclose(in);
    // 127: the program could not be started in the child.
    if (failed || status == -1 || (status >> 8 & 0xff) == 127)
        return std::nullopt;
    return text;
}

std::optional<std::string> ReadWord(const char *path, std::initializer_list<const char *> args)
{
    auto text = ReadOutput(path, args);
    if (!text)
        return std::nullopt;
    // Leading blanks are skipped, e.g. "  7.1 x\n" gives start 2 and end 5, so the word is "7.1";
    // output of only blanks gives nullopt.
    const size_t start = text->find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::nullopt;
    const size_t end = text->find_first_of(" \t\r\n", start);
    return text->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> ReadLine(const char *path, std::initializer_list<const char *> args)
{
    auto text = ReadOutput(path, args);
    if (!text)
        return std::nullopt;
    // Without a line feed find gives npos and the whole text is kept; output that begins with a
    // line feed gives nullopt even when later lines hold text.
    std::string line = text->substr(0, text->find('\n'));
    if (line.empty())
        return std::nullopt;
    return line;
}

int Run(const char *path, std::initializer_list<const char *> args)
{
    auto argv = Vector(path, args);
    return VLIBCExecv(path, argv.data(), 1);
}

} // namespace hooks
