// Pipe streams: modes, refused modes, the stream list and its use from two
// threads, with real children.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/proc.h"

namespace {

constexpr char *kEnd = nullptr;

std::string ReadStream(FILE *f)
{
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PopenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vlibc_popen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// What the parent reads back from
//   sh -c 'echo out; echo err >&2'
// in each read mode.
struct ReadModeCase {
    const char *mode;
    const char *expected;
    bool cloexec; // the parent's end keeps close-on-exec
};

TEST_F(PopenTest, ReadModesRouteOutputAndErrorAsAsked)
{
    const ReadModeCase cases[] = {
        {"r", "out\n", false},  {"rB", "out\nerr\n", false}, {"Br", "out\nerr\n", false},
        {"rE", "err\n", false}, {"re", "out\n", true},       {"reB", "out\nerr\n", true},
    };
    for (const ReadModeCase &c : cases) {
        SCOPED_TRACE(c.mode);
        FILE *f = VLIBCPopenl("/bin/sh", c.mode, "-c", "echo out; echo err >&2", kEnd);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(bool(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC), c.cloexec);
        EXPECT_EQ(ReadStream(f), c.expected);
        const int status = VLIBCPclose(f);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(PopenTest, WriteModeFeedsTheChildsInput)
{
    const std::string out = Path("written");
    FILE *f = VLIBCPopenl("/bin/sh", "w", "-c", ("cat > " + out + "; exit 7").c_str(), kEnd);
    ASSERT_NE(f, nullptr);
    std::fputs("line one\nline two\n", f);
    const int status = VLIBCPclose(f);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(ReadFile(out), "line one\nline two\n");
}

TEST_F(PopenTest, VectorFormStartsWithGivenWordsAndMissingProgramExits127)
{
    char *argv[] = {const_cast<char *>("prog-name"), const_cast<char *>("-c"), const_cast<char *>("echo $0 $1"),
                    const_cast<char *>("x"), nullptr};
    FILE *f = VLIBCPopen("/bin/sh", "r", argv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadStream(f), "x\n");
    EXPECT_EQ(VLIBCPclose(f), 0);

    f = VLIBCPopenl("/nonexistent/program", "r", kEnd);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadStream(f), "");
    const int status = VLIBCPclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
}

TEST_F(PopenTest, RefusedModesFailWithoutStartingAnything)
{
    const char *modes[] = {"rw", "x", "", "rBE", "wB", "wE", "rq", "R", "e", "B"};
    const std::string marker = Path("ran");
    const std::string script = "touch " + marker;
    for (const char *mode : modes) {
        SCOPED_TRACE(std::string("mode \"") + mode + "\"");
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCPopenl("/bin/sh", mode, "-c", script.c_str(), kEnd), nullptr);
        EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_BAD_PARAM));
        int status;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was started";
        EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    EXPECT_EQ(VLIBCPopenl("/bin/sh", nullptr, kEnd), nullptr);
    EXPECT_EQ(VLIBCPopen("/bin/sh", "r", nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_BAD_PARAM));
}

TEST_F(PopenTest, PcloseRefusesStreamsItDidNotOpen)
{
    FILE *foreign = std::fopen("/dev/null", "r");
    ASSERT_NE(foreign, nullptr);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCPclose(foreign), -1);
    EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_CLOSE));
    // Still ours and still open.
    EXPECT_EQ(std::fclose(foreign), 0);

    EXPECT_EQ(VLIBCPclose(nullptr), -1);

    // A stream closed once is no longer listed.
    FILE *f = VLIBCPopenl("/bin/true", "r", kEnd);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(VLIBCPclose(f), 0);
}

// Our ends of the pipes are not close-on-exec, so each new child must close
// the ends of the other open streams itself: otherwise a program reading
// from one of our writers would never see end of file once we close it.
TEST_F(PopenTest, NewChildDoesNotHoldOtherStreamsOpen)
{
    const std::string out = Path("cat-out");
    FILE *writer = VLIBCPopenl("/bin/sh", "w", "-c", ("cat > " + out).c_str(), kEnd);
    ASSERT_NE(writer, nullptr);
    const int fd = fileno(writer);
    ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo open || echo closed";
    FILE *other = VLIBCPopenl("/bin/sh", "r", "-c", probe.c_str(), kEnd);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ReadStream(other), "closed\n");
    EXPECT_EQ(VLIBCPclose(other), 0);

    std::fputs("data", writer);
    EXPECT_EQ(VLIBCPclose(writer), 0);
    EXPECT_EQ(ReadFile(out), "data");
}

// Two threads run writers at the same time. If one thread's child kept the
// other's write end, each cat would wait for an end of file that its sibling
// holds back, and both pclose calls would hang.
TEST_F(PopenTest, TwoThreadsOpenAndCloseConcurrently)
{
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        for (int i = 0; i < kRounds; ++i) {
            const bool writer = (i + id) % 2 == 0;
            FILE *f = writer ? VLIBCPopenl("/bin/cat", "w", kEnd)
                             : VLIBCPopenl("/bin/echo", "r", std::to_string(i).c_str(), kEnd);
            if (!f) {
                ++failures;
                continue;
            }
            if (writer)
                std::fputs("x\n", f);
            else if (ReadStream(f) != std::to_string(i) + "\n")
                ++failures;
            if (VLIBCPclose(f) != 0)
                ++failures;
        }
    };
    auto done = std::async(std::launch::async, [&] {
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
    });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "popen/pclose deadlocked between threads";
        std::fflush(nullptr);
        _exit(1);
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
