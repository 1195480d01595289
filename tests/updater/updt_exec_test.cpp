// Shell-command helpers of the update driver, with real shells, real mounts
// in a private mount namespace, and the system-log lines they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "log_capture.h"
#include "scratch.h"
#include "updater/settings.h"
#include "updater/updt_exec.h"

namespace {

using tarq::test::ReadFile;

using UpdtExecTest = tarq::test::ScratchCwdTest;

TEST_F(UpdtExecTest, ExecuteSucceedsOnlyOnExitZeroAndLogsFailures)
{
    std::ofstream("here.txt") << "x";
    const struct {
        const char *cmd;
        int result;
        const char *loggedRet; // nullptr: nothing logged
    } cases[] = {
        {"exit 0", 0, nullptr},      {"test -f here.txt", 0, nullptr}, // runs in the caller's directory
        {"exit 1", -1, "1"},         {"exit 3", -1, "3"},
        {"kill -KILL $$", -1, "-1"}, {"/nonexistent/tool --flag", -1, "127"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        tarq::test::LogCapture log;
        EXPECT_EQ(UPDTExecute(c.cmd), c.result);
        const auto lines = log.Lines();
        if (!c.loggedRet) {
            EXPECT_TRUE(lines.empty()) << log.Dump();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << log.Dump();
        EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_ERR);
        const std::regex expected(std::string(R"(updt_execute\.cpp:\d+ UPDTExecute\(\d+\): failed to execute cmd=\[)") +
                                  std::regex_replace(c.cmd, std::regex(R"([$.\-/\\])"), R"(\$&)") + R"(\], ret = )" +
                                  c.loggedRet);
        EXPECT_TRUE(std::regex_match(lines[0].text, expected)) << lines[0].text;
    }
}

// ---------------------------------------------------------------------------
// UPDTUmount. Runs in a forked child that has a private mount namespace, so
// nothing it mounts is seen by the host. The child sends back a description
// of what went wrong, or nothing.

std::string RunInPrivateNamespace(const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string why;
        if (unshare(CLONE_NEWNS) != 0)
            why = "SKIP unshare: " + std::string(strerror(errno));
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = "SKIP make-rprivate: " + std::string(strerror(errno));
        else
            why = body();
        if (write(fds[1], why.data(), why.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += " (child ended abnormally)";
    return out;
}

bool IsMountPoint(const std::string &path)
{
    struct stat self {
    }, parent{};
    return stat(path.c_str(), &self) == 0 && stat((path + "/..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// A mount point whose name runs "touch injected" when it reaches the shell
// bare, wrapped in single quotes, or wrapped in double quotes.
const char *kHostileName = "mnt x'; touch injected; echo 'y $(touch injected)";

TEST_F(UpdtExecTest, UmountUnmountsAHostileMountPointAndRunsNothingElse)
{
    const std::string mnt = dir_ + "/" + kHostileName;
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string why = RunInPrivateNamespace([&]() -> std::string {
        for (const bool network : {false, true}) {
            gUpdateSettings.networkInstall = network;
            if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
                return "SKIP tmpfs mount: " + std::string(strerror(errno));
            if (!IsMountPoint(mnt))
                return "tmpfs not mounted";
            const int ret = UPDTUmount(mnt.c_str());
            if (ret != 0)
                return "UPDTUmount returned " + std::to_string(ret);
            if (IsMountPoint(mnt))
                return std::string("still mounted, network=") + (network ? "1" : "0");
            if (access("injected", F_OK) == 0)
                return "the mount point's name ran a command";
        }
        // Nothing mounted any more: umount fails and its status comes back.
        const int ret = UPDTUmount(mnt.c_str());
        if (ret <= 0)
            return "unmounting a plain folder returned " + std::to_string(ret);
        return "";
    });
    if (why.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << why;
    EXPECT_EQ(why, "");
    EXPECT_NE(access((dir_ + "/injected").c_str(), F_OK), 0);
}

// The exact command line: a stand-in umount (bind-mounted over the real one
// inside the private namespace) records its arguments and exits with 7.
TEST_F(UpdtExecTest, UmountPassesModeFlagAndPathAsOneArgument)
{
    const std::string stub = dir_ + "/umount-stub";
    const std::string record = dir_ + "/args";
    std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> " << record << "; done\necho >> "
                        << record << "\nexit 7\n";
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    const std::string mnt = dir_ + "/" + kHostileName;

    const std::string why = RunInPrivateNamespace([&]() -> std::string {
        if (mount(stub.c_str(), "/bin/umount", nullptr, MS_BIND, nullptr) != 0)
            return "SKIP bind mount over /bin/umount: " + std::string(strerror(errno));
        for (const bool network : {false, true}) {
            gUpdateSettings.networkInstall = network;
            const int ret = UPDTUmount(mnt.c_str());
            if (ret != 7)
                return "UPDTUmount returned " + std::to_string(ret);
        }
        return "";
    });
    if (why.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << why;
    EXPECT_EQ(why, "");
    EXPECT_EQ(ReadFile(record), "-R|" + mnt + "|\n-f|" + mnt + "|\n");
}

} // namespace
