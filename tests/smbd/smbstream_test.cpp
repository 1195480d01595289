// The smbstream tool as a child process on a real share folder, through the
// bottom module (and a test module where the case is about modules).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "smbd_fixture.h"

namespace fs = std::filesystem;

namespace {

// Starts at -1 until Run fills it. A child killed by a signal is reported as 128 plus the signal
// number.
struct Result {
    int status = -1;
    std::string out, err;
};

class SmbstreamTest : public ::testing::Test {
protected:
    // Each test gets a fresh share: a.txt holds "hello" (5 bytes) and dir is empty.
    void SetUp() override
    {
        root_ = smbd_test::MakeTempDir("cli");
        share_ = root_ + "/share";
        fs::create_directory(share_);
        smbd_test::WriteFile(share_ + "/a.txt", "hello");
        fs::create_directory(share_ + "/dir");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs smbstream with these arguments; stdin from `input`.
    Result Run(const std::vector<std::string> &args, const std::string &input = "")
    {
        // The stdin, stdout and stderr files sit in root_, outside the share, so the tool never
        // sees them among the share's names.
        std::string in = root_ + "/stdin", out = root_ + "/stdout", err = root_ + "/stderr";
        smbd_test::WriteFile(in, input);
        pid_t pid = fork();
        // In the child, the three files replace descriptors 0, 1 and 2 before execv.
        if (pid == 0) {
            int i = open(in.c_str(), O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(SMBSTREAM_BIN));
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // The child does not inherit this variable from the test's own environment.
            unsetenv("TARQ_SMBD_MODULE_PATH");
            execv(SMBSTREAM_BIN, argv.data());
            // Reached only if execv fails. _exit keeps the child from running the test framework's
            // code, and status 127 marks the failure.
            _exit(127);
        }
        Result r;
        int st = 0;
        EXPECT_EQ(pid, waitpid(pid, &st, 0));
        // For example, a tool killed by signal 11 reports 139.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = smbd_test::ReadFile(out);
        r.err = smbd_test::ReadFile(err);
        return r;
    }

    std::string root_, share_;
};

TEST_F(SmbstreamTest, StatShowsTheFile)
{
    Result r = Run({share_, "stat", "a.txt"});
    ASSERT_EQ(0, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat((share_ + "/a.txt").c_str(), &st));
    EXPECT_NE(std::string::npos, r.out.find("name: a.txt\n"));
    EXPECT_NE(std::string::npos, r.out.find("type: regular file\n"));
    EXPECT_NE(std::string::npos, r.out.find("size: 5\n"));
    // The reported inode must match stat(2) on the same file.
    EXPECT_NE(std::string::npos, r.out.find("inode: " + std::to_string(st.st_ino) + "\n"));
    EXPECT_EQ("", r.err);

    r = Run({share_, "stat", "dir"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("type: directory\n"));
}

TEST_F(SmbstreamTest, ListShowsTheDataStreamOfAFileAndNothingForAFolder)
{
    Result r = Run({share_, "ls", "a.txt"});
    ASSERT_EQ(0, r.status) << r.err;
    // Each stream line is the size in a right-aligned column, then 4096, then the stream name.
    // "::$DATA" is the file's only stream, and a folder gives no lines.
    EXPECT_EQ("           5         4096 ::$DATA\n", r.out);
    r = Run({share_, "ls", "dir"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
}

TEST_F(SmbstreamTest, PutAndGetRoundTripAndReplaceLongerContent)
{
    // The explicit length keeps the bytes after the embedded NUL, so the round trip covers
    // non-text data.
    std::string data("bin\0ary\xff data", 14);
    ASSERT_EQ(0, Run({share_, "put", "dir/new.bin"}, data).status);
    EXPECT_EQ(data, smbd_test::ReadFile(share_ + "/dir/new.bin"));
    Result r = Run({share_, "get", "dir/new.bin"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(data, r.out);

    // Writing "xy" over the longer content must leave exactly "xy", so put truncates the file
    // rather than writing over its start.
    ASSERT_EQ(0, Run({share_, "put", "dir/new.bin"}, "xy").status);
    EXPECT_EQ("xy", smbd_test::ReadFile(share_ + "/dir/new.bin"));
}

TEST_F(SmbstreamTest, RenameRemoveAndTimes)
{
    ASSERT_EQ(0, Run({share_, "mv", "a.txt", "dir/b.txt"}).status);
    EXPECT_FALSE(fs::exists(share_ + "/a.txt"));
    EXPECT_EQ("hello", smbd_test::ReadFile(share_ + "/dir/b.txt"));

    // The first time is the modification time and the second the access time. For 1000000000.25
    // the fraction .25 becomes 250000000 ns.
    ASSERT_EQ(0, Run({share_, "touch", "dir/b.txt", "1000000000.25", "999"}).status);
    struct stat st;
    ASSERT_EQ(0, stat((share_ + "/dir/b.txt").c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtim.tv_sec);
    EXPECT_EQ(250000000, st.st_mtim.tv_nsec);
    EXPECT_EQ(999, st.st_atim.tv_sec);

    ASSERT_EQ(0, Run({share_, "rm", "dir/b.txt"}).status);
    EXPECT_FALSE(fs::exists(share_ + "/dir/b.txt"));
    ASSERT_EQ(0, Run({share_, "rmdir", "dir"}).status);
    EXPECT_FALSE(fs::exists(share_ + "/dir"));
}

struct ErrorCase {
    std::vector<std::string> args; // after the share folder
    int status;
    std::string err; // exact standard error
};

// Operation errors exit 1 and print the path with strerror text; bad arguments exit 2. A stream
// that is missing gives ENOENT, while an unknown stream type after `$` gives EINVAL.
TEST_F(SmbstreamTest, OperatorErrors)
{
    // This file makes dir non-empty, so `rm dir` and `rmdir dir` fail instead of succeeding.
    smbd_test::WriteFile(share_ + "/dir/inner", "x");
    const ErrorCase cases[] = {
        {{"stat", "nope"}, 1, "smbstream: nope: No such file or directory\n"},
        {{"stat", "a.txt:foo"}, 1, "smbstream: a.txt:foo: No such file or directory\n"},
        {{"get", "a.txt:foo:$DATA"}, 1, "smbstream: a.txt:foo:$DATA: No such file or directory\n"},
        {{"stat", "a.txt:foo:$BAD"}, 1, "smbstream: a.txt:foo:$BAD: Invalid argument\n"},
        {{"mv", "nope", "x"}, 1, "smbstream: nope -> x: No such file or directory\n"},
        {{"rm", "dir"}, 1, "smbstream: dir: Is a directory\n"},
        {{"rmdir", "dir"}, 1, "smbstream: dir: Directory not empty\n"},
        {{"rmdir", "a.txt"}, 1, "smbstream: a.txt: Not a directory\n"},
        {{"touch", "a.txt", "soon"}, 2, "smbstream: invalid time: soon\n"},
        {{"frobnicate", "a.txt"}, 2, "smbstream: unknown command: frobnicate\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{share_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Run(args);
        // Every case has at least two arguments, so args[1] is always valid here.
        EXPECT_EQ(c.status, r.status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(c.err, r.err) << c.args[0] << " " << c.args[1];
    }
    // Nothing was changed by the failures.
    EXPECT_EQ("hello", smbd_test::ReadFile(share_ + "/a.txt"));
    EXPECT_TRUE(fs::exists(share_ + "/dir/inner"));
}

TEST_F(SmbstreamTest, UsageAndShareErrors)
{
    // Exits 2 with no arguments, when stat has no path, and for this `-t fat` call.
    EXPECT_EQ(2, Run({}).status);
    EXPECT_EQ(2, Run({share_, "stat"}).status);
    EXPECT_EQ(2, Run({"-t", "fat", share_, "caps"}).status);

    // A share that cannot be opened exits 3, as module load errors also do.
    Result r = Run({root_ + "/nonexistent", "stat", "a"});
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("smbstream: share path " + root_ + "/nonexistent: No such file or directory"));

    r = Run({"-m", "missing", "-M", SMBD_TEST_MODDIR, share_, "caps"});
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.err.find("smbstream: vfs module [missing] not found in " SMBD_TEST_MODDIR));

    r = Run({"-m", "badversion", "-M", SMBD_TEST_MODDIR, share_, "caps"});
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.err.find("interface version 33; this server provides version 34"));
}

TEST_F(SmbstreamTest, ModulesFromTheCommandLineJoinTheChain)
{
    // rec_b sits above the bottom module. Its 42-byte stream is listed before the bottom's
    // ::$DATA, and with -l its calls are logged as REC lines.
    Result r = Run({"-m", "rec_b", "-M", SMBD_TEST_MODDIR, "-l", root_ + "/log", share_, "ls", "a.txt"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("          42         4096 :rec:$DATA\n           5         4096 ::$DATA\n", r.out);
    EXPECT_NE(std::string::npos, smbd_test::ReadFile(root_ + "/log").find("REC rec_b:streaminfo"));

    // named-streams shows up only when rec_b is in the chain.
    r = Run({"-m", "rec_b", "-M", SMBD_TEST_MODDIR, share_, "caps"});
    EXPECT_NE(std::string::npos, r.out.find("named-streams"));
    r = Run({share_, "caps"});
    EXPECT_EQ(std::string::npos, r.out.find("named-streams"));
}

TEST_F(SmbstreamTest, PosixPathNamesTakeTheColonAsPartOfTheName)
{
    // With -P the colon does not start a stream name, so the file x:y is created on disk.
    ASSERT_EQ(0, Run({"-P", share_, "put", "x:y"}, "c").status);
    EXPECT_EQ("c", smbd_test::ReadFile(share_ + "/x:y"));
}

TEST_F(SmbstreamTest, UserIdsApplyToTheOperation)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch ids";
    // The share stays owned by root with no write bit for others. User 65534 can still stat a.txt
    // but cannot create a file, and nothing is left behind.
    ASSERT_EQ(0, chmod(share_.c_str(), 0755));
    Result r = Run({"-u", "65534:65534", share_, "put", "denied"}, "x");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("smbstream: denied: Permission denied\n", r.err);
    EXPECT_FALSE(fs::exists(share_ + "/denied"));
    EXPECT_EQ(0, Run({"-u", "65534:65534", share_, "stat", "a.txt"}).status);
}

} // namespace
