#include "eas_fixture.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "vlibc/error.h"

using namespace eastest;

namespace {

off_t FileSize(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// A reference model of the container: entries in stored order.
struct Model {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string *Find(const std::string &n)
    {
        for (auto &e : entries)
            if (strcasecmp(e.first.c_str(), n.c_str()) == 0)
                return &e.second;
        return nullptr;
    }
};

TEST_F(ContainerTest, RandomSessionsMatchReferenceModel)
{
    std::mt19937 rng(12345);
    const char *names[] = {"alpha", "Beta", "gamma", "d", "e:f"};
    Model m;
    size_t peakLive = 0;
    for (int session = 0; session < 250; ++session) {
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        const int ops = 1 + rng() % 4;
        for (int k = 0; k < ops; ++k) {
            const std::string name = names[rng() % 5];
            std::string *cur = m.Find(name);
            const uint32_t len = cur ? cur->size() : 0;
            switch (rng() % 6) {
            case 0:
            case 1:
            case 2: { // write somewhere in, at or past the end
                const uint32_t off = rng() % (len + 5000);
                const uint32_t n = (rng() % 8 == 0) ? 200000 + rng() % 200000 : rng() % 70000;
                const std::string data = Pattern(n, rng());
                ASSERT_EQ(TARQEASWrite(h, name.c_str(), data.data(), n, off, TARQEAS_WRITE_DATA), ssize_t(n));
                if (!cur) {
                    m.entries.push_back({name, ""});
                    cur = &m.entries.back().second;
                }
                if (n) {
                    if (cur->size() < off + n)
                        cur->resize(off + n, '\0');
                    cur->replace(off, n, data);
                }
                break;
            }
            case 3:
                if (cur) {
                    const uint32_t to = rng() % (len + 3000);
                    ASSERT_EQ(TARQEASTruncate(h, name.c_str(), to), 0);
                    cur->resize(to, '\0');
                }
                break;
            case 4:
                if (cur) {
                    ASSERT_EQ(TARQEASRemove(h, name.c_str()), 0);
                    for (size_t i = 0; i < m.entries.size(); ++i)
                        if (&m.entries[i].second == cur)
                            m.entries.erase(m.entries.begin() + long(i));
                }
                break;
            case 5:
                ASSERT_EQ(TARQEASWrite(h, name.c_str(), nullptr, 0, 0, TARQEAS_WRITE_CREATE), 0);
                if (!cur)
                    m.entries.push_back({name, ""});
                break;
            }
        }
        ASSERT_EQ(TARQEASClose(h), 0);

        TARQEAS *r = TARQEASOpen(fd_, TARQEAS_LOCK_READ);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->entryCount, m.entries.size());
        size_t live = 0;
        for (size_t i = 0; i < m.entries.size(); ++i) {
            const auto &[name, data] = m.entries[i];
            ASSERT_STREQ(r->entries[i].name, name.c_str());
            ASSERT_EQ(r->entries[i].dataLen, data.size()) << name;
            std::string got(data.size() + 10, 'x');
            ASSERT_EQ(TARQEASRead(r, name.c_str(), got.data(), got.size(), 0), ssize_t(data.size()));
            got.resize(data.size());
            ASSERT_TRUE(got == data) << "session " << session << " entry " << name;
            if (!data.empty()) { // a read from the middle
                const uint64_t off = rng() % data.size();
                std::string part(1000, '\0');
                const ssize_t n = TARQEASRead(r, name.c_str(), part.data(), part.size(), off);
                ASSERT_EQ(n, ssize_t(std::min<size_t>(1000, data.size() - off)));
                ASSERT_EQ(part.substr(0, n), data.substr(off, n));
            }
            live += data.size();
        }
        (void)TARQEASClose(r);
        peakLive = std::max(peakLive, live);
    }
    // Space of replaced data is used again: the file does not grow with the
    // number of writes, only with what it holds.
    EXPECT_LT(FileSize(eaPath()), off_t(3 * peakLive + (1 << 20)));
}

TEST_F(ContainerTest, RewritingAStreamKeepsTheFileSmall)
{
    const std::string base = Pattern(1 << 20, 1);
    Put("s", base);
    std::mt19937 rng(7);
    std::string expect = base;
    for (int i = 0; i < 60; ++i) {
        const uint32_t off = (rng() % 16) * 65536;
        const std::string chunk = Pattern(65536, 100 + i);
        Put("s", chunk, off);
        expect.replace(off, chunk.size(), chunk);
    }
    for (int i = 0; i < 10; ++i) {
        expect = Pattern(1 << 20, 500 + i);
        Put("s", expect);
    }
    EXPECT_EQ(Get("s"), expect);
    EXPECT_LT(FileSize(eaPath()), off_t(2 * (1 << 20) + 65536 * 4));
}

TEST_F(ContainerTest, ViewListsEntriesInStoredOrderAndSearchIgnoresCase)
{
    TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TARQEASWrite(h, "b", "12", 2, 0, TARQEAS_WRITE_DATA), 2);
    ASSERT_EQ(TARQEASWrite(h, "AFP_x", nullptr, 0, 0, TARQEAS_WRITE_CREATE), 0);
    ASSERT_EQ(TARQEASWrite(h, "c", "12345", 5, 0, TARQEAS_WRITE_DATA), 5);
    // mode 0 leaves an existing entry alone, even when handed data
    ASSERT_EQ(TARQEASWrite(h, "B", "zzzz", 4, 0, TARQEAS_WRITE_CREATE), 0);
    ASSERT_EQ(h->entryCount, 3);
    EXPECT_STREQ(h->entries[0].name, "b");
    EXPECT_EQ(h->entries[0].dataLen, 2u);
    EXPECT_STREQ(h->entries[1].name, "AFP_x");
    EXPECT_EQ(h->entries[1].dataLen, 0u);
    EXPECT_EQ(TARQEASSearch(h, "afp_X"), 1);
    EXPECT_EQ(TARQEASSearch(h, "C"), 2);
    ASSERT_EQ(TARQEASRemove(h, "B"), 0);
    ASSERT_EQ(h->entryCount, 2);
    EXPECT_STREQ(h->entries[0].name, "AFP_x");
    EXPECT_STREQ(h->entries[1].name, "c");
    // uncommitted changes are visible through the handle that made them
    char buf[8] = {};
    EXPECT_EQ(TARQEASRead(h, "c", buf, sizeof buf, 1), 4);
    EXPECT_STREQ(buf, "2345");
    ASSERT_EQ(TARQEASClose(h), 0);

    TARQEAS *r = TARQEASOpen(fd_, TARQEAS_LOCK_READ);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->entryCount, 2);
    EXPECT_STREQ(r->entries[1].name, "c");
    EXPECT_EQ(TARQEASSearch(r, "b"), -1);
    EXPECT_EQ(errno, ENOENT);
    (void)TARQEASClose(r);
}

// Names match when their simple Unicode upper cases are the same bytes (the
// SMB server's upper-casing); invalid UTF-8 bytes match only themselves.
TEST_F(ContainerTest, NamesMatchByUnicodeUpperCase)
{
    struct Case {
        const char *stored, *asked;
        bool same;
    } cases[] = {
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true}, // été / ÉTÉ
        {"\xC3\xA9", "e", false},                         // no accent folding
        {"\xCF\x83", "\xCE\xA3", true},                   // σ / Σ
        {"\xCF\x82", "\xCE\xA3", true},                   // ς / Σ
        {"\xCF\x82", "\xCF\x83", true},                   // ς / σ
        {"\xC3\x9F", "SS", false},                        // ß has no one-letter upper case
        {"\xC3\x9F", "\xC3\x9F", true},
        {"\xC4\xB1", "i", true}, // dotless ı upper-cases to I
        {"a\xFF"
         "b",
         "A\xFF"
         "B",
         true}, // invalid byte kept, letters fold
        {"a\xFF"
         "b",
         "a\xFE"
         "b",
         false},
        {"\xC3", "\xC3\xA9", false},                    // truncated sequence is its own byte
        {"x\xE9", "X\xC9", false},                      // Latin-1 bytes are invalid UTF-8: never mapped
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", true}, // Deseret: four-byte letters fold too
    };
    for (const Case &c : cases) {
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(TARQEASWrite(h, c.stored, "v", 1, 0, TARQEAS_WRITE_DATA), 1) << c.stored;
        // Creating the asked name adds an entry exactly when it is another one.
        ASSERT_EQ(TARQEASWrite(h, c.asked, nullptr, 0, 0, TARQEAS_WRITE_CREATE), 0);
        EXPECT_EQ(h->entryCount, c.same ? 1 : 2) << c.stored << " / " << c.asked;
        ASSERT_EQ(TARQEASClose(h), 0);
        std::string got;
        EXPECT_TRUE(ReadEntry(fd_, c.asked, got));
        EXPECT_EQ(got, c.same ? "v" : "") << c.stored << " / " << c.asked;
        h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        while (h->entryCount > 0)
            ASSERT_EQ(TARQEASRemove(h, h->entries[0].name), 0);
        ASSERT_EQ(TARQEASClose(h), 0);
    }
}

TEST_F(ContainerTest, GapsAndRegrowthReadAsZeros)
{
    Put("s", "abc", 100000);
    std::string s = Get("s");
    ASSERT_EQ(s.size(), 100003u);
    EXPECT_EQ(s.substr(0, 100000), std::string(100000, '\0'));
    EXPECT_EQ(s.substr(100000), "abc");

    Put("t", Pattern(5000, 3));
    TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TARQEASTruncate(h, "t", 10), 0);
    ASSERT_EQ(TARQEASTruncate(h, "t", 4000), 0); // the cut bytes must not come back
    ASSERT_EQ(TARQEASClose(h), 0);
    const std::string t = Get("t");
    ASSERT_EQ(t.size(), 4000u);
    EXPECT_EQ(t.substr(0, 10), Pattern(5000, 3).substr(0, 10));
    EXPECT_EQ(t.substr(10), std::string(3990, '\0'));
}

TEST_F(ContainerTest, LengthsUpToTheThirtyTwoBitLimit)
{
    const uint32_t off = 0xFFFFFFF0u;
    Put("big", "0123456789abcde", off);
    TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->entries[0].dataLen, 0xFFFFFFFFu);
    char buf[32] = {};
    EXPECT_EQ(TARQEASRead(h, "big", buf, sizeof buf, off), 15);
    EXPECT_STREQ(buf, "0123456789abcde");
    EXPECT_EQ(TARQEASRead(h, "big", buf, 10, 5000), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
    EXPECT_EQ(TARQEASRead(h, "big", buf, sizeof buf, uint64_t(1) << 33), 0);
    EXPECT_EQ(TARQEASWrite(h, "big", "x", 2, 0xFFFFFFFEu, TARQEAS_WRITE_DATA), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(TARQEASClose(h), 0);
    EXPECT_LT(FileSize(eaPath()), 1 << 20); // the gap costs no space
}

TEST_F(ContainerTest, ErrorsLeaveContainerUnchanged)
{
    Put("s", "data");
    TARQEAS *r = TARQEASOpen(fd_, TARQEAS_LOCK_READ);
    ASSERT_NE(r, nullptr);
    char buf[4];
    const std::string longName(TARQEAS_MAX_NAME + 1, 'n');
    struct Case {
        const char *what;
        std::function<long()> call;
        int err;
    } cases[] = {
        {"write on read handle", [&] { return long(TARQEASWrite(r, "s", "x", 1, 0, TARQEAS_WRITE_DATA)); }, EBADF},
        {"truncate on read handle", [&] { return long(TARQEASTruncate(r, "s", 0)); }, EBADF},
        {"remove on read handle", [&] { return long(TARQEASRemove(r, "s")); }, EBADF},
        {"read absent", [&] { return long(TARQEASRead(r, "nope", buf, 4, 0)); }, ENOENT},
        {"search absent", [&] { return long(TARQEASSearch(r, "nope")); }, ENOENT},
        {"empty name", [&] { return long(TARQEASSearch(r, "")); }, EINVAL},
        {"null name", [&] { return long(TARQEASRead(r, nullptr, buf, 4, 0)); }, EINVAL},
        {"name too long", [&] { return long(TARQEASSearch(r, longName.c_str())); }, EINVAL},
        {"null buffer", [&] { return long(TARQEASRead(r, "s", nullptr, 4, 0)); }, EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_NE(VLIBCErrGet(), 0u) << c.what;
        EXPECT_STREQ(VLIBCErrorGetFile(), "eas_container.cpp") << c.what;
    }
    (void)TARQEASClose(r);

    TARQEAS *w = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(TARQEASTruncate(w, "absent", 3), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(TARQEASRemove(w, "absent"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(TARQEASWrite(w, "s", "x", 1, 0, 7), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TARQEASClose(w), 0);
    EXPECT_EQ(Get("s"), "data");

    EXPECT_EQ(TARQEASOpen(fd_, 2), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TARQEASOpen(-1, TARQEAS_LOCK_READ), nullptr);
    const int ro = open(eaPath().c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(TARQEASOpen(ro, TARQEAS_LOCK_WRITE), nullptr);
    EXPECT_EQ(errno, EBADF);
    close(ro);
}

// Setting an entry to the length it has commits nothing: the file stays byte
// for byte as it was. Any other length is a change.
TEST_F(ContainerTest, TruncateToTheCurrentLengthWritesNothing)
{
    Put("s", "data");
    auto fileBytes = [&] {
        struct stat st;
        EXPECT_EQ(fstat(fd_, &st), 0);
        std::string b(size_t(st.st_size), '\0');
        EXPECT_EQ(pread(fd_, b.data(), b.size(), 0), ssize_t(b.size()));
        return b;
    };
    const struct {
        uint32_t len;
        bool changes;
    } cases[] = {{4, false}, {6, true}, {6, false}, {2, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        const std::string before = fileBytes();
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(TARQEASTruncate(h, "S", c.len), 0) << "any spelling of the name";
        ASSERT_EQ(TARQEASClose(h), 0);
        EXPECT_EQ(fileBytes() != before, c.changes);
        EXPECT_EQ(Get("s").size(), c.len);
    }
    EXPECT_EQ(Get("s"), "da");
}

// A writer that dies anywhere before TARQEASClose leaves the old content;
// one whose data write fails (here: the file size limit) reports the failure
// and can still commit what it did before.
TEST_F(ContainerTest, UncommittedOrFailedWritesKeepOldContent)
{
    Put("a", "old-a");
    Put("b", "old-b");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        if (!h)
            _exit(2);
        if (TARQEASWrite(h, "a", "new-a", 5, 0, TARQEAS_WRITE_DATA) != 5 || TARQEASRemove(h, "b") != 0)
            _exit(3);
        _exit(0); // dies without closing
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Get("a"), "old-a");
    EXPECT_EQ(Get("b"), "old-b");

    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        if (!h)
            _exit(2);
        if (TARQEASWrite(h, "b", "b2", 2, 0, TARQEAS_WRITE_DATA) != 2)
            _exit(3);
        struct rlimit rl {};
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(FileSize(eaPath()) + 4);
        setrlimit(RLIMIT_FSIZE, &rl);
        const std::string big(1 << 20, 'z');
        if (TARQEASWrite(h, "a", big.data(), big.size(), 0, TARQEAS_WRITE_DATA) != -1 || errno != EFBIG)
            _exit(4);
        _exit(TARQEASClose(h) == 0 ? 0 : 5);
    }
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Get("a"), "old-a");
    EXPECT_EQ(Get("b"), "b2d-b");
}

// ---- damaged containers ----

uint32_t Crc(const unsigned char *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}
void Le(std::vector<unsigned char> &b, size_t at, uint64_t v, int n)
{
    if (b.size() < at + n)
        b.resize(at + n);
    for (int i = 0; i < n; ++i)
        b[at + i] = (v >> (8 * i)) & 0xFF;
}

// A container written by hand from FORMAT.md: one entry "s" whose single
// extent is {len, phys}; the file is fileSize bytes. Checksums are right, so
// only the layout checks can refuse it.
std::vector<unsigned char> HandBuilt(uint32_t len, uint64_t phys, uint64_t fileSize)
{
    std::vector<unsigned char> idx;
    Le(idx, 0, 1, 4);
    Le(idx, 4, 1, 2);
    idx.push_back('s');
    Le(idx, 7, len, 4);
    Le(idx, 11, 1, 4);
    Le(idx, 15, len, 4);
    Le(idx, 19, phys, 8);
    std::vector<unsigned char> f(fileSize, 0);
    const uint64_t region = 4096;
    std::copy(idx.begin(), idx.end(), f.begin() + region);
    std::vector<unsigned char> slot(64, 0);
    std::memcpy(slot.data(), "TQEASCv1", 8);
    Le(slot, 8, 1, 4);
    Le(slot, 12, 0, 4);
    Le(slot, 16, 1, 8);
    Le(slot, 24, region, 8);
    Le(slot, 40, 4096, 4);
    Le(slot, 48, idx.size(), 4);
    Le(slot, 52, Crc(idx.data(), idx.size()), 4);
    Le(slot, 60, Crc(slot.data(), 60), 4);
    std::copy(slot.begin(), slot.end(), f.begin());
    return f;
}

TEST_F(ContainerTest, DamagedContainersAreRefusedAndIntactOnesFallBack)
{
    const std::string v1 = Pattern(200000, 1), v2 = Pattern(200000, 2);
    Put("s", v1);
    Put("s", v2);
    const std::string ea = eaPath();
    std::string good;
    {
        std::ifstream in(ea, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto withBytes = [&](const std::string &bytes) { std::ofstream(ea, std::ios::binary | std::ios::trunc) << bytes; };
    auto flip = [](std::string s, size_t at) {
        if (at < s.size())
            s.replace(at, 1, 1, char(s.at(at) ^ 0x5A));
        return s;
    };
    auto handBuilt = [](uint32_t len, uint64_t phys, uint64_t size) {
        auto v = HandBuilt(len, phys, size);
        return std::string(v.begin(), v.end());
    };
    // The second session committed to slot 1 (offset 2048).
    struct Case {
        const char *what;
        std::string bytes;
        const char *expect; // content of "s", or nullptr for EBADMSG
    } cases[] = {
        {"intact", good, "v2"},
        {"newest slot damaged: previous session", flip(good, 2048 + 20), "v1"},
        {"both slots damaged", flip(flip(good, 2048 + 20), 20), nullptr},
        {"garbage", Pattern(8192, 9), nullptr},
        {"cut inside the data", good.substr(0, 4096 + 100000), nullptr},
        {"cut inside the header block", good.substr(0, 300), nullptr},
        {"hand-built, intact", handBuilt(10, 8192, 8192 + 10), "ten"},
        {"extent past the end", handBuilt(10, 8192, 8192 + 9), nullptr},
        {"extent over the header block", handBuilt(10, 100, 8192 + 10), nullptr},
        {"extent over the index region", handBuilt(10, 4096 + 8, 8192 + 10), nullptr},
        {"length far past the end", handBuilt(0xFFFFFFF0u, 8192, 8192 + 10), nullptr},
    };
    for (const Case &c : cases) {
        withBytes(c.bytes);
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_READ);
        if (!c.expect) {
            EXPECT_EQ(h, nullptr) << c.what;
            EXPECT_EQ(errno, EBADMSG) << c.what;
            (void)TARQEASClose(h);
            continue;
        }
        ASSERT_NE(h, nullptr) << c.what;
        (void)TARQEASClose(h);
        const std::string s = Get("s");
        if (std::string(c.expect) == "v1")
            EXPECT_TRUE(s == v1) << c.what;
        else if (std::string(c.expect) == "v2")
            EXPECT_TRUE(s == v2) << c.what;
        else
            EXPECT_EQ(s.size(), 10u) << c.what;
    }
    // An empty file and a never-committed one (first writer died) are empty
    // containers that take writes.
    for (const std::string &bytes : {std::string(), std::string(4096, '\0') + Pattern(5000, 4)}) {
        withBytes(bytes);
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->entryCount, 0);
        EXPECT_EQ(TARQEASWrite(h, "n", "new", 3, 0, TARQEAS_WRITE_DATA), 3);
        EXPECT_EQ(TARQEASClose(h), 0);
        EXPECT_EQ(Get("n"), "new");
    }
}

// ---- locks between processes ----

// Forks a child that opens its own descriptor of `path` and takes `lock`;
// it reports on the pipe once it has the lock. Returns the pipe's read end.
int ChildTakesLock(const std::string &path, int lock, pid_t &pid)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid = fork();
    if (pid == 0) {
        close(p[0]);
        const int fd = open(path.c_str(), O_RDWR);
        TARQEAS *h = TARQEASOpen(fd, lock);
        const char c = h ? 'y' : 'n';
        (void)!write(p[1], &c, 1);
        (void)TARQEASClose(h);
        _exit(0);
    }
    close(p[1]);
    return p[0];
}

bool Reported(int rfd, int ms)
{
    struct pollfd pfd {
        rfd, POLLIN, 0
    };
    return poll(&pfd, 1, ms) == 1;
}

TEST_F(ContainerTest, LocksBlockAcrossProcessesUntilClose)
{
    Put("s", "x");
    struct Case {
        int held, wanted;
        bool blocks;
    } cases[] = {
        {TARQEAS_LOCK_READ, TARQEAS_LOCK_WRITE, true},
        {TARQEAS_LOCK_WRITE, TARQEAS_LOCK_READ, true},
        {TARQEAS_LOCK_WRITE, TARQEAS_LOCK_WRITE, true},
        {TARQEAS_LOCK_READ, TARQEAS_LOCK_READ, false},
    };
    for (const Case &c : cases) {
        TARQEAS *h = TARQEASOpen(fd_, c.held);
        ASSERT_NE(h, nullptr);
        // Closing another descriptor of the same file in this process must
        // not drop the lock (it would with classic POSIX record locks).
        const int other = open(eaPath().c_str(), O_RDONLY);
        close(other);
        pid_t pid = -1;
        const int rfd = ChildTakesLock(eaPath(), c.wanted, pid);
        ASSERT_GE(rfd, 0);
        EXPECT_EQ(Reported(rfd, 300), !c.blocks) << c.held << "->" << c.wanted;
        (void)TARQEASClose(h);
        ASSERT_TRUE(Reported(rfd, 5000));
        char got = 0;
        ASSERT_EQ(read(rfd, &got, 1), 1);
        EXPECT_EQ(got, 'y');
        close(rfd);
        int status;
        waitpid(pid, &status, 0);
    }
}

} // namespace

namespace {

std::string FileBytes(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// TARQEASAbort drops the whole session, whatever steps it made: the file is
// byte for byte what it was, and a fresh descriptor reads the old entries.
TEST_F(ContainerTest, AbortLeavesContainerExactlyAsBefore)
{
    const std::string big = Pattern(300000, 7); // an index region is not needed; data is
    struct Step {
        const char *what;
        std::function<bool(TARQEAS *)> run;
    } steps[] = {
        {"overwrite",
         [&](TARQEAS *h) { return TARQEASWrite(h, "a", big.data(), big.size(), 5, TARQEAS_WRITE_DATA) > 0; }},
        {"new entry", [](TARQEAS *h) { return TARQEASWrite(h, "new", "n", 1, 0, TARQEAS_WRITE_DATA) == 1; }},
        {"truncate", [](TARQEAS *h) { return TARQEASTruncate(h, "b", 1) == 0; }},
        {"remove", [](TARQEAS *h) { return TARQEASRemove(h, "a") == 0; }},
        {"rename as the stream module does it",
         [](TARQEAS *h) {
             std::string v(h->entries[TARQEASSearch(h, "b")].dataLen, '\0');
             return TARQEASRead(h, "b", v.data(), v.size(), 0) == ssize_t(v.size()) && TARQEASRemove(h, "a") == 0 &&
                    TARQEASWrite(h, "a", v.data(), v.size(), 0, TARQEAS_WRITE_DATA) == ssize_t(v.size()) &&
                    TARQEASRemove(h, "b") == 0;
         }},
    };
    // "b" first: a run of 4 KiB or more starts page-aligned, and "a" after it
    // leaves no gap, so every step's new data goes past the end of the file
    // and the abort must cut it off again. (Data a session writes into a gap
    // stays there as free space; the format promises nothing about it.)
    Put("b", Pattern(5000, 3));
    Put("a", "old-a");
    for (const Step &st : steps) {
        const std::string before = FileBytes(eaPath());
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(st.run(h)) << st.what;
        errno = EFBIG; // as after a failed step: kept
        EXPECT_EQ(TARQEASAbort(h), 0);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_TRUE(FileBytes(eaPath()) == before) << st.what;
        const int fresh = open(eaPath().c_str(), O_RDONLY);
        ASSERT_GE(fresh, 0);
        std::string a, b;
        EXPECT_TRUE(ReadEntry(fresh, "a", a) && ReadEntry(fresh, "b", b)) << st.what;
        EXPECT_EQ(a, "old-a") << st.what;
        EXPECT_TRUE(b == Pattern(5000, 3)) << st.what;
        TARQEAS *r = TARQEASOpen(fresh, TARQEAS_LOCK_READ);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->entryCount, 2) << st.what;
        (void)TARQEASClose(r);
        close(fresh);
    }
    // A failing write in the middle of a session (the file size limit), then
    // abort: nothing of the session stays, not even its earlier steps.
    const std::string before = FileBytes(eaPath());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        if (!h || TARQEASRemove(h, "b") != 0 || TARQEASWrite(h, "a", "x", 1, 0, TARQEAS_WRITE_DATA) != 1)
            _exit(2);
        struct rlimit rl {};
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(FileSize(eaPath()) + 4);
        setrlimit(RLIMIT_FSIZE, &rl);
        if (TARQEASWrite(h, "a", big.data(), big.size(), 0, TARQEAS_WRITE_DATA) != -1 || errno != EFBIG)
            _exit(3);
        _exit(TARQEASAbort(h));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(FileBytes(eaPath()) == before);
    EXPECT_EQ(Get("a"), "old-a");
    EXPECT_TRUE(Get("b") == Pattern(5000, 3));
}

// A cached session changes the cache's index in place. One that ends without
// a commit (abort, a failed step then abort, a read of what another
// description committed meanwhile) must leave nothing of itself in the
// cache: the next sessions through the same cache see the committed entries,
// and a commit after them writes a layout that every fresh reader accepts.
// With 200 entries the index lives in a region, so the aborted steps also
// reserved a new region for the next commit.
TEST_F(ContainerTest, CachedSessionsThatDoNotCommitLeaveNothingInTheCache)
{
    const std::string big = Pattern(300000, 7);
    struct Step {
        const char *what;
        std::function<bool(TARQEAS *)> run;
    } steps[] = {
        // The first step of the session fails after room for the next index
        // was set aside (the file size limit stops the data write).
        {"a data write that fails",
         [&](TARQEAS *h) {
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit old {
             }, rl{};
             getrlimit(RLIMIT_FSIZE, &old);
             rl = old;
             rl.rlim_cur = static_cast<rlim_t>(FileSize(eaPath()) + 65536);
             setrlimit(RLIMIT_FSIZE, &rl);
             const ssize_t n = TARQEASWrite(h, "new", big.data(), big.size(), 0, TARQEAS_WRITE_DATA);
             const int err = errno;
             setrlimit(RLIMIT_FSIZE, &old);
             signal(SIGXFSZ, SIG_DFL);
             return n == -1 && err == EFBIG;
         }},
        {"overwrite",
         [&](TARQEAS *h) { return TARQEASWrite(h, "a", big.data(), big.size(), 5, TARQEAS_WRITE_DATA) > 0; }},
        {"new entry", [](TARQEAS *h) { return TARQEASWrite(h, "new", "n", 1, 0, TARQEAS_WRITE_DATA) == 1; }},
        {"truncate", [](TARQEAS *h) { return TARQEASTruncate(h, "b", 1) == 0; }},
        {"remove", [](TARQEAS *h) { return TARQEASRemove(h, "a") == 0; }},
        {"remove, then write under the removed name",
         [](TARQEAS *h) {
             return TARQEASRemove(h, "a") == 0 && TARQEASWrite(h, "A", "zz", 2, 0, TARQEAS_WRITE_DATA) == 2;
         }},
    };
    for (int pads : {0, 200}) {
        SCOPED_TRACE(pads);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        Put("a", "old-a");
        Put("b", Pattern(5000, 3));
        {
            TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
            ASSERT_NE(h, nullptr);
            for (int i = 0; i < pads; ++i)
                ASSERT_EQ(TARQEASWrite(h, ("pad" + std::to_string(i)).c_str(), "p", 1, 0, TARQEAS_WRITE_DATA), 1);
            ASSERT_EQ(TARQEASClose(h), 0);
        }
        TARQEAS_CACHE *c = TARQEASCacheNew(fd_);
        ASSERT_NE(c, nullptr);
        auto cachedGet = [&](const char *name) {
            std::string v(400000, '\0');
            const ssize_t n = TARQEASReadCached(c, name, v.data(), v.size(), 0);
            return n < 0 ? std::string("<failed>") : v.substr(0, size_t(n));
        };
        ASSERT_EQ(cachedGet("a"), "old-a");
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            // Slots untouched and no growth; bytes in free space may change
            // (an aborted session's data stays there as free space).
            const std::string before = FileBytes(eaPath());
            TARQEAS *h = TARQEASOpenCached(c, TARQEAS_LOCK_WRITE);
            ASSERT_NE(h, nullptr);
            ASSERT_TRUE(st.run(h));
            EXPECT_EQ(TARQEASAbort(h), 0);
            const std::string after = FileBytes(eaPath());
            EXPECT_EQ(after.size(), before.size());
            EXPECT_TRUE(after.substr(0, 4096) == before.substr(0, 4096));
            EXPECT_EQ(cachedGet("a"), "old-a");
            EXPECT_TRUE(cachedGet("b") == Pattern(5000, 3));
            EXPECT_EQ(cachedGet("new"), "<failed>");
            TARQEAS *r = TARQEASOpenCached(c, TARQEAS_LOCK_READ);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->entryCount, 2 + pads);
            EXPECT_STREQ(r->entries[0].name, "a");
            EXPECT_EQ(r->entries[0].dataLen, 5u);
            EXPECT_STREQ(r->entries[1].name, "b");
            EXPECT_EQ(r->entries[1].dataLen, 5000u);
            EXPECT_EQ(TARQEASSearch(r, "B"), 1);
            (void)TARQEASClose(r);
            // A commit through the same cache after the abort: a fresh
            // descriptor reads exactly the committed entries.
            TARQEAS *w = TARQEASOpenCached(c, TARQEAS_LOCK_WRITE);
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(TARQEASWrite(w, "c", "cc", 2, 0, TARQEAS_WRITE_DATA), 2);
            ASSERT_EQ(TARQEASClose(w), 0);
            std::string a, b, cc;
            const int fresh = open(eaPath().c_str(), O_RDONLY);
            ASSERT_GE(fresh, 0);
            EXPECT_TRUE(ReadEntry(fresh, "a", a) && ReadEntry(fresh, "b", b) && ReadEntry(fresh, "c", cc));
            close(fresh);
            EXPECT_EQ(a, "old-a");
            EXPECT_TRUE(b == Pattern(5000, 3));
            EXPECT_EQ(cc, "cc");
            // Back to the state the next step expects.
            w = TARQEASOpenCached(c, TARQEAS_LOCK_WRITE);
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(TARQEASRemove(w, "c"), 0);
            ASSERT_EQ(TARQEASClose(w), 0);
        }
        TARQEASCacheFree(c);
    }
}

// A freed cache parks its index for the next cache on the same file (a
// stream opened again is a new descriptor). The next cache takes it only
// while the file's slot headers are what they were: whatever another
// process did in between (a commit, a writer killed before its commit, the
// file cut to nothing, entries replaced) is seen, and what the new cache then
// commits is what a fresh reader finds.
TEST_F(ContainerTest, ParkedIndexIsUsedOnlyWhileTheFileIsUnchanged)
{
    const std::string big = Pattern(200000, 5);
    auto inChild = [&](const std::function<void(int fd)> &work) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = open(eaPath().c_str(), O_RDWR);
            if (fd < 0)
                _exit(1);
            work(fd);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    auto childCommit = [](int fd, const std::function<bool(TARQEAS *)> &step) {
        TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
        if (!h || !step(h) || TARQEASClose(h) != 0)
            _exit(2);
    };
    struct Case {
        const char *what;
        std::function<void()> between;
        std::map<std::string, std::string> expect; // entries then, by name
    } cases[] = {
        {"nothing", [] {}, {{"a", "one"}, {"b", "bee"}}},
        {"another process commits",
         [&] {
             inChild([&](int fd) {
                 childCommit(fd, [](TARQEAS *h) { return TARQEASWrite(h, "a", "two", 3, 0, TARQEAS_WRITE_DATA) == 3; });
             });
         },
         {{"a", "two"}, {"b", "bee"}}},
        {"a writer killed before its commit",
         [&] {
             inChild([&](int fd) {
                 TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
                 if (!h || TARQEASWrite(h, "a", big.data(), big.size(), 0, TARQEAS_WRITE_DATA) != ssize_t(big.size()))
                     _exit(2);
                 _exit(0); // no close: the data is in the file, no slot points at it
             });
         },
         {{"a", "one"}, {"b", "bee"}}},
        {"entries replaced, same count",
         [&] {
             inChild([&](int fd) {
                 childCommit(fd, [](TARQEAS *h) {
                     return TARQEASRemove(h, "b") == 0 && TARQEASWrite(h, "c", "sea", 3, 0, TARQEAS_WRITE_DATA) == 3;
                 });
             });
         },
         {{"a", "one"}, {"c", "sea"}}},
        {"the file cut to nothing", [&] { ASSERT_EQ(truncate(eaPath().c_str(), 0), 0); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        {
            const int fd = open(eaPath().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            TARQEAS_CACHE *first = TARQEASCacheNew(fd);
            TARQEAS *h = TARQEASOpenCached(first, TARQEAS_LOCK_WRITE);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(TARQEASWrite(h, "a", "one", 3, 0, TARQEAS_WRITE_DATA), 3);
            ASSERT_EQ(TARQEASWrite(h, "b", "bee", 3, 0, TARQEAS_WRITE_DATA), 3);
            ASSERT_EQ(TARQEASClose(h), 0);
            TARQEASCacheFree(first); // parks the index
            close(fd);
        }
        c.between();
        const int fd = open(eaPath().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        TARQEAS_CACHE *next = TARQEASCacheNew(fd);
        TARQEAS *h = TARQEASOpenCached(next, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        std::map<std::string, std::string> seen;
        for (uint16_t i = 0; i < h->entryCount; ++i) {
            std::string v(h->entries[i].dataLen, '\0');
            EXPECT_EQ(TARQEASRead(h, h->entries[i].name, v.data(), v.size(), 0), ssize_t(v.size()));
            seen[h->entries[i].name] = v;
        }
        EXPECT_EQ(seen, c.expect);
        // A new stream committed through the new cache: a fresh reader finds
        // exactly the entries seen plus it.
        ASSERT_EQ(TARQEASWrite(h, "new", "n", 1, 0, TARQEAS_WRITE_DATA), 1);
        ASSERT_EQ(TARQEASClose(h), 0);
        TARQEASCacheFree(next);
        close(fd);
        seen["new"] = "n";
        const int fresh = open(eaPath().c_str(), O_RDONLY);
        ASSERT_GE(fresh, 0);
        TARQEAS *r = TARQEASOpen(fresh, TARQEAS_LOCK_READ);
        ASSERT_NE(r, nullptr);
        std::map<std::string, std::string> onDisk;
        for (uint16_t i = 0; i < r->entryCount; ++i) {
            std::string v(r->entries[i].dataLen, '\0');
            EXPECT_EQ(TARQEASRead(r, r->entries[i].name, v.data(), v.size(), 0), ssize_t(v.size()));
            onDisk[r->entries[i].name] = v;
        }
        (void)TARQEASClose(r);
        close(fresh);
        EXPECT_EQ(onDisk, seen);
    }
}

// Cached sessions on one descriptor see what sessions on other descriptions
// committed (cached or not), and what they commit is in the file for anyone.
TEST_F(ContainerTest, CachedSessionsFollowOtherWriters)
{
    const int other = open(eaPath().c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    TARQEAS_CACHE *mine = TARQEASCacheNew(fd_);
    TARQEAS_CACHE *theirs = TARQEASCacheNew(other);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    auto write = [](TARQEAS_CACHE *c, int fd, const char *name, const std::string &v) {
        TARQEAS *h = c ? TARQEASOpenCached(c, TARQEAS_LOCK_WRITE) : TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(TARQEASTruncate(h, name, 0) == 0 || errno == ENOENT, true);
        ASSERT_EQ(TARQEASWrite(h, name, v.data(), v.size(), 0, TARQEAS_WRITE_DATA), ssize_t(v.size()));
        ASSERT_EQ(TARQEASClose(h), 0);
    };
    auto read = [](TARQEAS_CACHE *c, const char *name, size_t n) {
        std::string v(n + 1, '\0');
        const ssize_t got = TARQEASReadCached(c, name, v.data(), v.size(), 0);
        v.resize(got < 0 ? 0 : size_t(got));
        return got < 0 ? std::string("<failed>") : v;
    };
    // "mine" has served many sessions before its first write; "theirs" begins
    // fresh (earlier builds switched to a mapping of the header block after a
    // number of sessions, so both sides of that switch stay covered).
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(TARQEASClose(TARQEASOpenCached(mine, TARQEAS_LOCK_READ)), 0);
    // The file starts empty (shorter than its header block) and grows; with
    // 200 entries the index moves out of the slots into a region.
    for (int round = 0; round < 6; ++round) {
        const std::string v1 = Pattern(100 + round * 7000, round), v2 = Pattern(50 + round, 100 + round);
        write(mine, -1, "s", v1);
        EXPECT_TRUE(read(theirs, "s", v1.size()) == v1) << round;
        write(theirs, -1, "s", v2);
        EXPECT_TRUE(read(mine, "s", v2.size()) == v2) << round;
        write(nullptr, other, "S", v1); // another spelling of the same entry, no cache
        EXPECT_TRUE(read(mine, "s", v1.size()) == v1) << round;
        EXPECT_TRUE(read(theirs, "s", v1.size()) == v1) << round;
        if (round == 3)
            for (int i = 0; i < 200; ++i)
                write(theirs, -1, ("pad" + std::to_string(i)).c_str(), "p");
    }
    TARQEAS *h = TARQEASOpenCached(mine, TARQEAS_LOCK_WRITE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TARQEASRemove(h, "s"), 0);
    ASSERT_EQ(TARQEASClose(h), 0);
    EXPECT_EQ(read(theirs, "s", 10), "<failed>");
    EXPECT_EQ(errno, ENOENT);
    TARQEASCacheFree(mine);
    TARQEASCacheFree(theirs);
    close(other);
    // What the cached sessions committed is in the file for anyone.
    const int fresh = open(eaPath().c_str(), O_RDONLY);
    ASSERT_GE(fresh, 0);
    TARQEAS *r = TARQEASOpen(fresh, TARQEAS_LOCK_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->entryCount, 200);
    EXPECT_EQ(TARQEASSearch(r, "s"), -1);
    (void)TARQEASClose(r);
    close(fresh);
}

// Reads without the lock through one long-lived cache, while other
// processes rewrite the entry: every read is one writer's whole record.
TEST_F(ContainerTest, UnlockedCachedReadsNeverSeeMixedRecords)
{
    constexpr size_t kSize = 40000;
    auto record = [](int w, int k) {
        std::string r = Pattern(kSize, unsigned(w * 100000 + k));
        std::snprintf(r.data(), 16, "w%d k%08d", w, k);
        return r;
    };
    Put("r", record(9, 0));
    std::vector<pid_t> pids;
    for (int w = 0; w < 2; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = open(eaPath().c_str(), O_RDWR);
            TARQEAS_CACHE *c = TARQEASCacheNew(fd);
            for (int k = 1;; ++k) {
                TARQEAS *h = TARQEASOpenCached(c, TARQEAS_LOCK_WRITE);
                const std::string r = record(w, k);
                // two writes per session: a reader must never see the first alone
                if (!h || TARQEASWrite(h, "r", r.data(), kSize / 2, 0, TARQEAS_WRITE_DATA) < 0 ||
                    TARQEASWrite(h, "r", r.data() + kSize / 2, kSize / 2, kSize / 2, TARQEAS_WRITE_DATA) < 0 ||
                    TARQEASClose(h) != 0)
                    _exit(2);
            }
        }
        pids.push_back(pid);
    }
    TARQEAS_CACHE *c = TARQEASCacheNew(fd_);
    std::string buf(kSize, '\0');
    int bad = 0, distinct = 0;
    std::string last;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; i < 300 || std::chrono::steady_clock::now() < end; ++i) {
        ASSERT_EQ(TARQEASReadCached(c, "r", buf.data(), kSize, 0), ssize_t(kSize));
        int w = -1, k = -1;
        if (std::sscanf(buf.c_str(), "w%d k%08d", &w, &k) != 2 || buf != record(w, k))
            ++bad;
        distinct += buf.compare(0, 16, last) != 0;
        last.assign(buf, 0, 16);
    }
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "writer failed";
    }
    TARQEASCacheFree(c);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(distinct, 10); // the writers did move on under the reader
}

// A container cut short by someone else while a cache serves many sessions
// on it: the next read is an error, never a signal (a mapping of the header
// block killed the reader with SIGBUS). Each case runs in a child process so
// that such a death is reported as a failure.
TEST_F(ContainerTest, CachedSessionsSurviveTheContainerBeingCut)
{
    const std::string data = Pattern(10000, 7);
    for (off_t cut : {off_t(0), off_t(100), off_t(2100), off_t(4000)}) {
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        Put("s", data);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TARQEAS_CACHE *c = TARQEASCacheNew(fd_);
            std::string buf(data.size(), '\0');
            for (int i = 0; i < 64; ++i)
                if (TARQEASReadCached(c, "s", buf.data(), buf.size(), 0) != ssize_t(buf.size()) || buf != data)
                    _exit(10);
            const int other = open(eaPath().c_str(), O_RDWR); // another process's descriptor
            if (other < 0 || ftruncate(other, cut) != 0)
                _exit(11);
            close(other);
            errno = 0;
            if (TARQEASReadCached(c, "s", buf.data(), buf.size(), 0) != -1 || errno == 0)
                _exit(12); // the data lay past every cut
            TARQEAS *h = TARQEASOpenCached(c, TARQEAS_LOCK_READ);
            if (h != nullptr && TARQEASSearch(h, "s") >= 0 && TARQEASRead(h, "s", buf.data(), buf.size(), 0) != -1)
                _exit(13);
            (void)TARQEASClose(h);
            TARQEASCacheFree(c);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFSIGNALED(status)) << "cut " << cut << ": killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "cut " << cut;
    }
}

// A fresh run of data starts where its logical offset falls on the page
// cache's boundaries (modulo the largest power of two up to its size, at
// most 64 KiB), whatever small data lies before it, and a stream written
// front to back continues right after its last run. Misplaced runs cost the
// kernel a copy into two large folios per request.
TEST_F(ContainerTest, DataRunsStartOnTheirOwnAlignment)
{
    struct Case {
        uint32_t len, logical;
        uint64_t align;
    } cases[] = {
        {65536, 0, 65536}, {300000, 5, 65536}, {16384, 16384, 16384}, {4096, 8192, 4096}, {20000, 0, 16384},
    };
    Put("small", "xyz"); // leaves the end of the file unaligned
    unsigned seed = 1;
    for (const Case &c : cases) {
        const std::string name = "run" + std::to_string(seed);
        const std::string data = Pattern(c.len, seed++);
        Put(name.c_str(), data, c.logical);
        const std::string file = FileBytes(eaPath());
        const size_t at = file.find(data);
        ASSERT_NE(at, std::string::npos) << c.len;
        EXPECT_EQ(at % c.align, c.logical % c.align) << c.len << " at " << c.logical;
        EXPECT_TRUE(Get(name.c_str()).substr(c.logical) == data) << c.len;
    }
    // Continuing a stream front to back: the next request lands right after.
    const std::string next = Pattern(65536, 99);
    Put("last", Pattern(65536, 98));
    Put("last", next, 65536);
    const std::string file = FileBytes(eaPath());
    const size_t first = file.find(Pattern(65536, 98));
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(file.compare(first + 65536, 65536, next), 0);
}

// The first commit into an empty file writes only its slot (the file is then
// shorter than the header block). A later session through the same cache
// that appends data and is aborted cuts the file back to its size at the
// start of that session: the slot written before must survive the cut.
TEST_F(ContainerTest, AbortAfterFirstCommitKeepsTheCommittedSlot)
{
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        TARQEAS_CACHE *c = cached ? TARQEASCacheNew(fd_) : nullptr;
        auto open = [&] {
            return cached ? TARQEASOpenCached(c, TARQEAS_LOCK_WRITE) : TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        };
        TARQEAS *h = open();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(TARQEASWrite(h, "a", "", 0, 0, TARQEAS_WRITE_CREATE), 0);
        ASSERT_EQ(TARQEASClose(h), 0);
        const std::string before = FileBytes(eaPath());
        h = open();
        ASSERT_NE(h, nullptr);
        const std::string big = Pattern(10000, 5);
        ASSERT_EQ(TARQEASWrite(h, "b", big.data(), big.size(), 0, TARQEAS_WRITE_DATA), ssize_t(big.size()));
        EXPECT_EQ(TARQEASAbort(h), 0);
        EXPECT_TRUE(FileBytes(eaPath()) == before);
        TARQEAS *r = TARQEASOpen(fd_, TARQEAS_LOCK_READ);
        ASSERT_NE(r, nullptr) << strerror(errno);
        EXPECT_EQ(r->entryCount, 1);
        EXPECT_EQ(TARQEASSearch(r, "a"), 0);
        (void)TARQEASClose(r);
        TARQEASCacheFree(c);
    }
}

namespace {

// Serialised entry "name" with one extent {len, phys} (or none for len 0).
std::vector<unsigned char> EntryBytes(const std::string &name, uint32_t len, uint64_t phys)
{
    std::vector<unsigned char> e;
    Le(e, 0, name.size(), 2);
    e.insert(e.end(), name.begin(), name.end());
    const size_t at = e.size();
    Le(e, at, len, 4);
    Le(e, at + 4, len ? 1 : 0, 4);
    if (len) {
        Le(e, at + 8, len, 4);
        Le(e, at + 12, phys, 8);
    }
    return e;
}

// A version 2 container written by hand from FORMAT.md: the index (base
// index, then journal records) in region 1 at 8192, named by slot 1; data
// of entry "x<k>" is "<k>" repeated, at 16384 + 4096 * k.
std::vector<unsigned char> HandBuiltV2(const std::vector<unsigned char> &index, uint32_t cap = 4096)
{
    std::vector<unsigned char> f(16384 + 4096 * 4, 0);
    for (int k = 0; k < 4; ++k)
        std::fill(f.begin() + 16384 + 4096 * k, f.begin() + 16384 + 4096 * (k + 1), '0' + k);
    std::copy(index.begin(), index.end(), f.begin() + 8192);
    std::vector<unsigned char> slot(64, 0);
    std::memcpy(slot.data(), "TQEASCv1", 8);
    Le(slot, 8, 2, 4);
    Le(slot, 12, 1, 4);
    Le(slot, 16, 7, 8);
    Le(slot, 24, 4096, 8); // region 0 (unused here)
    Le(slot, 32, 8192, 8); // region 1
    Le(slot, 40, 4096, 4);
    Le(slot, 44, cap, 4);
    Le(slot, 48, index.size(), 4);
    Le(slot, 52, Crc(index.data(), index.size()), 4);
    Le(slot, 56, 2, 4); // index in region 1, not inline
    Le(slot, 60, Crc(slot.data(), 60), 4);
    std::copy(slot.begin(), slot.end(), f.begin() + 2048);
    return f;
}

} // namespace

// The index of a version 2 container is a base index followed by journal
// records: a put replaces the entry of the same name where it stands (names
// compared as the store compares them) or adds it at the end, a remove drops
// an entry. Records that do not apply make the slot invalid.
TEST_F(ContainerTest, JournalRecordsAreAppliedInOrderAndCheckedLikeTheBase)
{
    auto put = [](const std::string &name, uint32_t len, int k) {
        std::vector<unsigned char> r{1};
        const auto e = EntryBytes(name, len, 16384 + 4096 * uint64_t(k));
        r.insert(r.end(), e.begin(), e.end());
        return r;
    };
    auto remove = [](const std::string &name) {
        std::vector<unsigned char> r{2};
        Le(r, 1, name.size(), 2);
        r.insert(r.end(), name.begin(), name.end());
        return r;
    };
    auto index = [](std::initializer_list<std::vector<unsigned char>> parts, uint32_t count) {
        std::vector<unsigned char> out;
        Le(out, 0, count, 4);
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto a = EntryBytes("x0", 3, 16384), b = EntryBytes("x1", 4, 16384 + 4096);
    struct Case {
        const char *what;
        std::vector<unsigned char> index;
        const char *expect; // "name=content;..." in stored order, or nullptr for EBADMSG
    } cases[] = {
        {"base only", index({a, b}, 2), "x0=000;x1=1111;"},
        {"put replaces in place", index({a, b, put("X0", 2, 2)}, 2), "X0=22;x1=1111;"},
        {"put adds at the end", index({a, put("x2", 1, 2)}, 1), "x0=000;x2=2;"},
        {"remove, then put again: at the end", index({a, b, remove("X0"), put("x0", 5, 3)}, 2), "x1=1111;x0=33333;"},
        {"remove everything", index({a, b, remove("x1"), remove("x0")}, 2), ""},
        {"remove of a missing name", index({a, remove("x1")}, 1), nullptr},
        {"removed twice", index({a, b, remove("x1"), remove("x1")}, 2), nullptr},
        {"unknown record type", index({a, {3, 0, 0}}, 1), nullptr},
        {"record cut short", index({a, {1, 2, 0, 'x'}}, 1), nullptr},
        {"put whose extents miss its length", index({a, {1, 2, 0, 'x', '9', 5, 0, 0, 0, 0, 0, 0, 0}}, 1), nullptr},
        {"put over the index region", index({a, put("x9", 10, -2)}, 1), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = HandBuiltV2(c.index);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_READ);
        if (!c.expect) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(errno, EBADMSG);
            (void)TARQEASClose(h);
            continue;
        }
        ASSERT_NE(h, nullptr) << strerror(errno);
        std::string got;
        for (int i = 0; i < h->entryCount; ++i) {
            std::string v(h->entries[i].dataLen, '\0');
            EXPECT_EQ(TARQEASRead(h, h->entries[i].name, v.data(), v.size(), 0), ssize_t(v.size()));
            got += std::string(h->entries[i].name) + "=" + v + ";";
        }
        (void)TARQEASClose(h);
        EXPECT_EQ(got, c.expect);
    }
}

// A container written by an earlier build (version 1 slots, each slot's index
// in its own region) is read as it is, and the first commit into it leaves a
// container that a fresh reader finds whole, with the old entries and the
// new one.
TEST_F(ContainerTest, VersionOneContainersAreReadAndCarriedOn)
{
    const auto v1 = HandBuilt(10, 8192, 8192 + 10);
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        ASSERT_EQ(pwrite(fd_, v1.data(), v1.size(), 0), ssize_t(v1.size()));
        std::vector<char> ten(10);
        ASSERT_EQ(pread(fd_, ten.data(), 10, 8192), 10);
        TARQEAS_CACHE *c = cached ? TARQEASCacheNew(fd_) : nullptr;
        for (int i = 0; i < 200; ++i) { // past the inline size: region and journal commits
            TARQEAS *h = cached ? TARQEASOpenCached(c, TARQEAS_LOCK_WRITE) : TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
            ASSERT_NE(h, nullptr);
            const std::string name = "new" + std::to_string(i);
            ASSERT_EQ(TARQEASWrite(h, name.c_str(), name.data(), name.size(), 0, TARQEAS_WRITE_DATA),
                      ssize_t(name.size()));
            ASSERT_EQ(TARQEASClose(h), 0);
        }
        TARQEASCacheFree(c);
        const int fresh = open(eaPath().c_str(), O_RDONLY);
        ASSERT_GE(fresh, 0);
        std::string s, n;
        EXPECT_TRUE(ReadEntry(fresh, "s", s));
        EXPECT_EQ(s, std::string(ten.begin(), ten.end()));
        for (int i = 0; i < 200; ++i) {
            const std::string name = "new" + std::to_string(i);
            EXPECT_TRUE(ReadEntry(fresh, name.c_str(), n) && n == name) << name;
        }
        close(fresh);
    }
}
