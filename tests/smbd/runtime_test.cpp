// Server runtime: the talloc stack, the debug log, panics and assertions,
// MD5 and privilege switching.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "smbd_fixture.h"
#include "smbd/includes.h"

using smbd_test::DebugLogFile;

namespace {

// Counts destructor runs of `Tracked` ints. It is global and shared by tests, so each test sets it
// to zero before it frees anything.
int g_freed;
// Works as a talloc destructor. Returning 0 lets the free go ahead; a non-zero return would stop
// it, and the count would then be wrong.
int count_free(int *)
{
    ++g_freed;
    return 0;
}

// Puts an int under ctx with the counting destructor. Freeing ctx, or any context above it,
// therefore adds exactly one to g_freed.
int *Tracked(TALLOC_CTX *ctx)
{
    int *p = talloc(ctx, int);
    talloc_set_destructor(p, count_free);
    return p;
}

TEST(TallocStackTest, FramesNestAndFreeTheirMemory)
{
    g_freed = 0;
    TALLOC_CTX *outer = talloc_stackframe();
    EXPECT_EQ(outer, talloc_tos());
    Tracked(talloc_tos());
    // A pool frame of 1024 bytes is pushed on top of outer and becomes the new top of the stack.
    TALLOC_CTX *inner = talloc_stackframe_pool(1024);
    EXPECT_EQ(inner, talloc_tos());
    Tracked(talloc_tos());
    // Freeing inner pops only that frame. Its one tracked int is freed (count 1), and outer is on
    // top again.
    TALLOC_FREE(inner);
    EXPECT_EQ(1, g_freed);
    EXPECT_EQ(outer, talloc_tos());
    TALLOC_FREE(outer);
    EXPECT_EQ(2, g_freed);
    // With both frames freed the stack is empty, so the next test starts with no frame.
    EXPECT_FALSE(talloc_stackframe_exists());
}

TEST(TallocStackTest, FreeingAnOuterFrameFreesForgottenInnerFrames)
{
    g_freed = 0;
    TALLOC_CTX *outer = talloc_stackframe();
    TALLOC_CTX *a = talloc_stackframe();
    Tracked(a);
    TALLOC_CTX *b = talloc_stackframe();
    Tracked(b);
    // Freeing outer while a and b are still above it releases both of them: two destructors run
    // and no frame is left.
    TALLOC_FREE(outer);
    EXPECT_EQ(2, g_freed);
    EXPECT_FALSE(talloc_stackframe_exists());
    // The stack is usable again.
    TALLOC_CTX *next = talloc_stackframe();
    EXPECT_EQ(next, talloc_tos());
    TALLOC_FREE(next);
}

TEST(TallocStackTest, StacksArePerThreadAndAMissingFrameIsLogged)
{
    std::string dir = smbd_test::MakeTempDir("tos");
    DebugLogFile log(dir);
    TALLOC_CTX *mine = talloc_stackframe();
    TALLOC_CTX *theirs = nullptr;
    bool existed = true;
    // Stacks are per thread. The new thread starts with no frame, so talloc_tos still returns a
    // context but logs the caller's file. The thread frees that context itself, and existed starts
    // true so the check fails if the lambda never runs.
    std::thread t([&] {
        existed = talloc_stackframe_exists();
        theirs = talloc_tos(); // no frame in this thread
        TALLOC_FREE(theirs);
    });
    t.join();
    EXPECT_FALSE(existed);
    EXPECT_NE(mine, theirs);
    // The other thread's work must leave this thread's top frame unchanged.
    EXPECT_EQ(mine, talloc_tos());
    EXPECT_NE(std::string::npos, log.Text().find("no talloc stackframe at "));
    EXPECT_NE(std::string::npos, log.Text().find("runtime_test.cpp"));
    TALLOC_FREE(mine);
    std::filesystem::remove_all(dir);
}

class DebugTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder and a fresh log file there, so log checks see only
    // that test's messages.
    void SetUp() override
    {
        dir_ = smbd_test::MakeTempDir("dbg");
        log_ = std::make_unique<DebugLogFile>(dir_);
    }
    void TearDown() override
    {
        // Debug levels are process-wide. Resetting the process level and every class to -1 keeps
        // levels set here from leaking into later tests.
        debuglevel_set(0);
        for (int c = 0; c < DBGC_MAX; ++c)
            debuglevel_set_class(c, -1);
        // The log goes back to stderr before its file's folder is deleted.
        log_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::unique_ptr<DebugLogFile> log_;
};

#undef DBGC_CLASS
// Plain DEBUG in the rest of this file now logs under DBGC_VFS. That class keeps no level of its
// own, so it follows the process level, while DEBUGC(DBGC_SMBD) uses the class level.
#define DBGC_CLASS DBGC_VFS

TEST_F(DebugTest, LevelsPerClassAndProcess)
{
    debuglevel_set(1);
    debuglevel_set_class(DBGC_SMBD, 3);
    // With process level 1 and smbd at 3: level 0 and level 1 print both, level 3 prints only smbd
    // (3 ≤ 3, 3 > 1), and level 5 prints neither. That gives the five expected lines.
    for (int level : {0, 1, 3, 5}) {
        DEBUG(level, ("vfs %d\n", level));
        DEBUGC(DBGC_SMBD, level, ("smbd %d\n", level));
    }
    EXPECT_EQ((std::vector<std::string>{"vfs 0", "smbd 0", "vfs 1", "smbd 1", "smbd 3"}), log_->Lines());
}

TEST_F(DebugTest, MessageFormatAndErrnoKept)
{
    // errno is set first so that %m expands to ENOENT's text; the check after shows DEBUG leaves
    // errno as it found it.
    errno = ENOENT;
    DEBUG(0, ("stat warning %m [0x%04X %s:%d]\n", 0x900u, "x.cpp", 7));
    EXPECT_EQ(ENOENT, errno);
    std::string text = log_->Text();
    // The header line carries level 0, the class number, the pid, then file and line. The function
    // name in parentheses ends it, and the message follows indented by two spaces. %04X pads 0x900
    // to 0900.
    EXPECT_NE(std::string::npos, text.find(", 0, class=24, pid=" + std::to_string(getpid()) + "] runtime_test.cpp:"));
    EXPECT_NE(std::string::npos, text.find("(TestBody)\n  stat warning No such file or directory [0x0900 x.cpp:7]\n"));
}

TEST_F(DebugTest, LevelOfTheActiveConnection)
{
    std::string share = dir_ + "/share";
    std::filesystem::create_directory(share);
    TALLOC_CTX *frame = talloc_stackframe();
    struct smbd_share_config cfg;
    smbd_share_config_init(&cfg);
    cfg.path = share.c_str();
    // The share asks for level 3, so a level-3 message gets through while this connection is
    // active. After smbd_conn_close the same message is dropped.
    cfg.debug_level = 3;
    connection_struct *conn = nullptr;
    ASSERT_EQ(0, smbd_conn_open(frame, &cfg, &conn, nullptr, 0));
    DEBUG(3, ("while connected\n"));
    smbd_conn_close(conn);
    DEBUG(3, ("after close\n"));
    TALLOC_FREE(frame);
    // Moves the working directory out of the temporary folder before TearDown deletes it.
    std::filesystem::current_path("/");
    EXPECT_EQ((std::vector<std::string>{"while connected"}), log_->Lines("while"));
    EXPECT_TRUE(log_->Lines("after").empty());
}

TEST(PanicDeathTest, PanicAndAssertionsAbortWithTheirMessages)
{
    // Sets level 0 so the panic messages are written. EXPECT_DEATH runs each statement in a child
    // and matches the regex against its stderr.
    debuglevel_set(0);
    EXPECT_DEATH(smb_panic("boom"), "PANIC \\(pid [0-9]+\\): boom");
    int x = 1;
    // SMB_ASSERT logs the file, line and expression first, then panics with "assert failed".
    // `(.|\n)*` lets the match span the lines between.
    EXPECT_DEATH(SMB_ASSERT(x == 2), "PANIC: assert failed at .*runtime_test.cpp\\([0-9]+\\): x == 2(.|\n)*"
                                     "PANIC \\(pid [0-9]+\\): assert failed: x == 2");
    EXPECT_DEATH(SMB_VFS_ASSERT(x == 3), "assert \\(x == 3\\) failed(.|\n)*assert failed: x == 3");
    // A passing assertion must not panic.
    SMB_ASSERT(x == 1); // holds: no panic
}

TEST(Md5Test, KnownVectors)
{
    struct {
        const char *in, *hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        // Fed in two pieces: the digest must not depend on how data arrives.
        size_t len = strlen(c.in), half = len / 2;
        // The input is split in two. For "" both updates are zero bytes long; for "abc" they are 1
        // and 2 bytes.
        MD5Update(&ctx, reinterpret_cast<const uint8_t *>(c.in), half);
        MD5Update(&ctx, reinterpret_cast<const uint8_t *>(c.in) + half, len - half);
        uint8_t d[MD5_DIGEST_LENGTH];
        MD5Final(d, &ctx);
        // Holds 32 hex digits plus the terminator. Each snprintf of size 3 writes two digits and a
        // NUL, and the next call overwrites that NUL.
        char hex[33];
        for (int i = 0; i < 16; ++i)
            snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(c.hex, hex) << c.in;
    }
}

// Privilege switching changes process-wide ids, so each case runs in a
// child process; the child reports the first failed check.
#define CHILD_CHECK(cond)                                                     \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            _exit(1);                                                         \
        }                                                                     \
    } while (0)

TEST(SecurityDeathTest, BecomeRootNestsAndReturnsToTheUser)
{
    // smbd_set_user_ids needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The ids are changed inside the child, so the test process keeps its own. The exit code is 0
    // only if every CHILD_CHECK passes. The block expects: become_root keeps errno; setting ids
    // while root fails with EBUSY; nesting counts to 2; and only the outer unbecome_root gives
    // back 65534/65533.
    EXPECT_EXIT(
        {
            CHILD_CHECK(smbd_set_user_ids(65534, 65533) == 0);
            CHILD_CHECK(geteuid() == 65534 && getegid() == 65533);
            errno = EXDEV;
            become_root();
            CHILD_CHECK(errno == EXDEV);
            CHILD_CHECK(geteuid() == 0 && getegid() == 0);
            CHILD_CHECK(smbd_set_user_ids(1, 1) == -1 && errno == EBUSY);
            become_root();
            CHILD_CHECK(smbd_root_depth() == 2);
            unbecome_root();
            CHILD_CHECK(geteuid() == 0); // still inside the outer pair
            unbecome_root();
            CHILD_CHECK(geteuid() == 65534 && getegid() == 65533);
            CHILD_CHECK(smbd_root_depth() == 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SecurityDeathTest, UnbalancedUnbecomeRootPanics)
{
    // Needs no root: unbecome_root with nothing to undo must panic with this message.
    EXPECT_DEATH(unbecome_root(), "unbecome_root without become_root");
}

TEST(SecurityDeathTest, WithoutTheRightIdsStayAndNestingStillCounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop all ids";
    std::string dir = smbd_test::MakeTempDir("sec");
    std::string logpath = dir + "/log";
    // The group ids are dropped before the user ids, because after setresuid the process could no
    // longer change its groups. With no way back to root, become_root stays at 65534 and logs why,
    // yet the depth still counts so the pairs balance without a panic.
    EXPECT_EXIT(
        {
            CHILD_CHECK(debug_set_logfile(logpath.c_str()));
            CHILD_CHECK(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0);
            debuglevel_set(1);
            become_root();
            CHILD_CHECK(geteuid() == 65534);
            become_root();
            unbecome_root();
            unbecome_root();
            CHILD_CHECK(smbd_root_depth() == 0 && geteuid() == 65534);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The log file was written by the child and is read here after the child exits.
    EXPECT_NE(std::string::npos, smbd_test::ReadFile(logpath).find("become_root: cannot switch to root"));
    std::filesystem::remove_all(dir);
}

} // namespace
