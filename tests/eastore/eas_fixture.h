// A temporary folder with one file and its "TarqEAStream" container.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tarq/eastore.h"

namespace eastest {

// Creates a fresh directory under /tmp and deletes it with everything inside when the object goes
// away. If the directory cannot be made, the process aborts, because no test can run without it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/eastore-test-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns a pointer into tmpl, so the
        // name is copied into path_ before tmpl goes out of scope.
        const char *p = mkdtemp(tmpl);
        if (!p)
            std::abort();
        path_ = p;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload reports failure instead of throwing, so a failed cleanup cannot
        // throw from a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    // Joins with a slash, e.g. dir_ / "file.txt" gives "<dir>/file.txt".
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void Touch(const std::string &path)
{
    // O_CREAT without O_TRUNC makes the file if it is absent and leaves an existing file's content
    // alone.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Reads a whole entry through a fresh read session on fd.
inline bool ReadEntry(int fd, const char *name, std::string &out)
{
    TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_READ);
    if (!h)
        return false;
    const int i = TARQEASSearch(h, name);
    bool ok = false;
    if (i >= 0) {
        // The buffer is sized from the entry's dataLen, and the read counts only if it returns
        // exactly that many bytes, so a short read yields false.
        out.assign(h->entries[i].dataLen, '\0');
        ok = TARQEASRead(h, name, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
    }
    (void)TARQEASClose(h);
    return ok;
}

inline std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The seed is scrambled into the starting state, and each step of the linear congruential
    // generator contributes bits 16 to 23 as one byte, so the same n and seed always give the same
    // bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = dir_ / "file.txt";
        Touch(file_);
        // The stream container of the touched file is opened read-write and created if needed; if
        // the assertion fails, TearDown skips the close because fd_ stays negative.
        fd_ = TARQEAOpen(TARQEA_KIND_STREAM, file_.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, TARQEA_FLAVOUR_PLAIN);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // One write session: write data into `name` at off, commit.
    void Put(const char *name, const std::string &data, uint32_t off = 0)
    {
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(TARQEASWrite(h, name, data.data(), data.size(), off, TARQEAS_WRITE_DATA), ssize_t(data.size()));
        ASSERT_EQ(TARQEASClose(h), 0);
    }
    std::string Get(const char *name)
    {
        std::string s;
        EXPECT_TRUE(ReadEntry(fd_, name, s)) << name;
        return s;
    }
    std::string eaPath() const
    {
        char buf[4096];
        // Builds the container's path for the same file, so a forked child can open its own
        // descriptor on it.
        EXPECT_EQ(TARQEAPath(TARQEA_KIND_STREAM, file_.c_str(), TARQEA_NAME_STREAM, buf, sizeof buf, 0), 0);
        return buf;
    }
    TempDir dir_;
    std::string file_;
    int fd_ = -1;
};

} // namespace eastest
