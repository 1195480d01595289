// A writer killed with SIGKILL at random moments, many times: after each
// kill the container opens and holds one whole session's content in every
// entry, and all entries agree on which session that was.
#include "eas_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <tuple>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace eastest;

namespace {

uint32_t LengthOf(uint64_t k) { return 300000 + uint32_t((k * 7919) % 200000); }

std::string ContentA(uint64_t k)
{
    std::string s(8, '\0');
    std::memcpy(s.data(), &k, 8);
    return s + Pattern(LengthOf(k) - 8, unsigned(k));
}
std::string ContentB(uint64_t k) { return "k=" + std::to_string(k); }

// With many entries the index no longer fits inside its slot and the commit
// takes the two-write path (index region, then slot).
int g_padEntries = 0;
// Writers go through a container cache: sessions start from the cached index
// and slot headers instead of loading the container.
bool g_cached = false;
TARQEAS_CACHE *g_cache = nullptr;

// Pad entries written once before the kills and never again: sessions then
// change three entries of an index that lives in a region, so most commits
// append a few journal records after it and only now and then does one write
// the whole index again.
bool g_padStatic = false;
const std::string kStaticPad = "static";

std::string PadName(int i) { return "pad-entry-" + std::to_string(i); }

// Session k: A rewritten in 64 KiB pieces in shuffled order and cut to its
// length, B rewritten, C present exactly in even sessions, every pad entry
// holding k.
void WriteSession(int fd, uint64_t k)
{
    TARQEAS *h = g_cache ? TARQEASOpenCached(g_cache, TARQEAS_LOCK_WRITE) : TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
    if (!h)
        _exit(10);
    const std::string a = ContentA(k);
    std::vector<uint32_t> offs;
    for (uint32_t off = 0; off < a.size(); off += 65536)
        offs.push_back(off);
    std::shuffle(offs.begin(), offs.end(), std::mt19937(unsigned(k)));
    for (uint32_t off : offs) {
        const uint32_t n = std::min<uint32_t>(65536, a.size() - off);
        if (TARQEASWrite(h, "A", a.data() + off, n, off, TARQEAS_WRITE_DATA) != n)
            _exit(11);
    }
    if (TARQEASTruncate(h, "A", a.size()) != 0)
        _exit(12);
    const std::string b = ContentB(k);
    if (TARQEASTruncate(h, "B", 0) != 0 || TARQEASWrite(h, "B", b.data(), b.size(), 0, TARQEAS_WRITE_DATA) < 0)
        _exit(13);
    if (k % 2 == 0) {
        if (TARQEASWrite(h, "C", "c", 1, 0, TARQEAS_WRITE_DATA) != 1)
            _exit(14);
    } else if (TARQEASSearch(h, "C") >= 0 && TARQEASRemove(h, "C") != 0) {
        _exit(15);
    }
    for (int i = 0; i < g_padEntries && !g_padStatic; ++i)
        if (TARQEASWrite(h, PadName(i).c_str(), &k, 8, 0, TARQEAS_WRITE_DATA) != 8)
            _exit(17);
    if (TARQEASClose(h) != 0)
        _exit(16);
}

// The session whose content the container holds, checking (in one read
// session) that every entry holds exactly that session's content.
uint64_t CommittedSession(int fd)
{
    TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_READ);
    EXPECT_NE(h, nullptr) << "container refused after a kill: " << strerror(errno);
    if (!h)
        return UINT64_MAX;
    auto read = [h](const std::string &name, std::string &out) {
        const int i = TARQEASSearch(h, name.c_str());
        if (i < 0)
            return false;
        out.assign(h->entries[i].dataLen, '\0');
        return TARQEASRead(h, name.c_str(), out.data(), out.size(), 0) == ssize_t(out.size());
    };
    std::string a, b, c;
    uint64_t k = UINT64_MAX;
    if (read("A", a) && read("B", b) && a.size() >= 8) {
        std::memcpy(&k, a.data(), 8);
        EXPECT_TRUE(a == ContentA(k)) << "A is not whole session " << k;
        EXPECT_EQ(b, ContentB(k));
        EXPECT_EQ(read("C", c), k % 2 == 0) << "C in session " << k;
        for (int i = 0; i < g_padEntries; ++i) {
            std::string pad;
            EXPECT_TRUE(read(PadName(i), pad));
            EXPECT_EQ(pad, g_padStatic ? kStaticPad : std::string(reinterpret_cast<const char *>(&k), 8)) << PadName(i);
        }
    }
    (void)TARQEASClose(h);
    return k;
}

class CrashTest : public ContainerTest, public ::testing::WithParamInterface<std::tuple<int, bool, bool>> {};

TEST_P(CrashTest, KilledWritersLeaveWholeSessions)
{
    g_padEntries = std::get<0>(GetParam());
    g_cached = std::get<1>(GetParam());
    g_padStatic = std::get<2>(GetParam());
    {
        TARQEAS *h = TARQEASOpen(fd_, TARQEAS_LOCK_WRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(TARQEASWrite(h, "B", "", 0, 0, TARQEAS_WRITE_CREATE), 0);
        for (int i = 0; i < g_padEntries && g_padStatic; ++i)
            ASSERT_EQ(TARQEASWrite(h, PadName(i).c_str(), kStaticPad.data(), kStaticPad.size(), 0, TARQEAS_WRITE_DATA),
                      ssize_t(kStaticPad.size()));
        ASSERT_EQ(TARQEASClose(h), 0);
    }
    // Kill moments are spread over about four sessions (at least 20 ms), however fast this
    // build runs them.
    const auto t0 = std::chrono::steady_clock::now();
    WriteSession(fd_, 1);
    const auto session = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    const unsigned spreadUs = unsigned(std::max<int64_t>(20000, 4 * session.count()));
    uint64_t last = CommittedSession(fd_);
    ASSERT_EQ(last, 1u);

    std::mt19937 rng(2024);
    int kills = 0, advanced = 0;
    // About 3 s; a slow (sanitizer, loaded) build gets up to 10 s for 20 kills.
    const auto start = std::chrono::steady_clock::now();
    auto more = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return spent < std::chrono::seconds(3) || (kills < 20 && spent < std::chrono::seconds(10));
    };
    while (more()) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = open(eaPath().c_str(), O_RDWR); // its own open file description
            if (g_cached) {
                // One read session fills the cache, so that the writes that
                // follow start from the cached index and slot headers.
                g_cache = TARQEASCacheNew(fd);
                (void)TARQEASClose(TARQEASOpenCached(g_cache, TARQEAS_LOCK_READ));
            }
            for (uint64_t k = last + 1;; ++k)
                WriteSession(fd, k);
        }
        // Every fourth kill comes within one session's time of the start, so
        // that some writers die before their first commit however fast the
        // sessions have become; the rest are spread over several sessions.
        const unsigned sessionUs = unsigned(std::max<int64_t>(1, session.count()));
        usleep(kills % 4 == 0 ? rng() % sessionUs : rng() % spreadUs);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
        ++kills;
        const uint64_t k = CommittedSession(fd_);
        ASSERT_NE(k, UINT64_MAX);
        ASSERT_GE(k, last);
        if (HasFailure())
            break;
        advanced += k > last;
        last = k;
    }
    // The kills must have landed both inside sessions and between them for
    // the test to mean anything.
    EXPECT_GT(kills, 10);
    EXPECT_GT(advanced, 2);
    EXPECT_LT(advanced, kills);
    // Space of killed sessions is reclaimed by the next one.
    WriteSession(fd_, last + 2);
    struct stat st;
    ASSERT_EQ(fstat(fd_, &st), 0);
    EXPECT_LT(st.st_size, 3 * 500000 + (2 << 20));
    std::printf("kills %d, sessions committed between kills %d, last session %llu\n", kills, advanced,
                (unsigned long long)last);
}

// 0: the index travels inside its slot; 200: it lives in an index region,
// with every pad entry rewritten by each session (commits alternate between
// journal records and a whole index) or written once (mostly journal
// records). Plain sessions, and cached ones (which take the index from the
// cache).
INSTANTIATE_TEST_SUITE_P(IndexPlacement, CrashTest,
                         ::testing::Values(std::make_tuple(0, false, false), std::make_tuple(0, true, false),
                                           std::make_tuple(200, false, false), std::make_tuple(200, true, false),
                                           std::make_tuple(200, false, true), std::make_tuple(200, true, true)));

} // namespace
