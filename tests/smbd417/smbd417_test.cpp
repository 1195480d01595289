// The stream module inside Debian's smbd 4.17, driven by real clients over
// loopback: smbclient for the scenarios, smbtorture's smb2.streams for
// conformance (compared subtest by subtest with the server's stock streams
// module in the same run). What the clients did is then checked on disk with
// our own readers of the EA store and of AppleDouble data.
//
// One smbd for the whole program: private configuration and state in a
// scratch folder, 127.0.0.1 and a spare port, our module placed in the
// server's module folder for the run and removed afterwards. smbd is stopped
// by its process id on every path. Where it cannot run (not root, packages
// missing, another server version, module folder not ours to write) every
// test is skipped with the reason.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "as_user.h"
#include "scratch.h"
#include "tarq/adouble.h"
#include "tarq/eastore.h"
#include "vlibc/proc.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::ReadFile;

constexpr const char *kSmbd = "/usr/sbin/smbd";
constexpr const char *kSmbclient = "/usr/bin/smbclient";
constexpr const char *kSmbtorture = "/usr/bin/smbtorture";
constexpr const char *kVersionLine = "Version 4.17.12-Debian";

struct Outcome {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out; // stdout and stderr together
};

// Runs argv[0] (an absolute path) with stdout and stderr into one file,
// and stdin from inPath when one is named.
Outcome RunProgram(const std::vector<std::string> &args, const std::string &outPath, unsigned timeoutSec = 300,
                   const std::string &inPath = "")
{
    Outcome r;
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return r;
    const int in = inPath.empty() ? -1 : open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t pid = VLIBCProcFork(0);
    if (pid == 0) {
        if (in >= 0)
            dup2(in, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        alarm(timeoutSec);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    if (in >= 0)
        close(in);
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    r.out = ReadFile(outPath);
    return r;
}

int SparePort()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

bool Accepts(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

void WriteFile(const std::string &path, const std::string &data) { std::ofstream(path, std::ios::binary) << data; }

// The server under test and everything it needs, for the whole program.
class Server {
public:
    static Server &Get()
    {
        static Server s;
        return s;
    }
    const std::string &skip() const { return skip_; }
    const std::string &dir() const { return scratch_.path(); }
    std::string share() const { return scratch_.Path("share"); }
    int port() const { return port_; }

    // smbclient with one command line on a share; the output of the run.
    Outcome Client(const std::string &commands, const std::string &outName = "client.out",
                   const std::string &shareName = "streams")
    {
        return RunProgram({kSmbclient, "-N", "-p", std::to_string(port_), "-s", scratch_.Path("client.conf"),
                           "//127.0.0.1/" + shareName, "-c", commands},
                          scratch_.Path(outName));
    }
    // The same as a user of the server's password database.
    Outcome ClientAs(const std::string &user, const std::string &password, const std::string &shareName,
                     const std::string &commands, const std::string &outName = "client.out")
    {
        return RunProgram({kSmbclient, "-U", user + "%" + password, "-p", std::to_string(port_), "-s",
                           scratch_.Path("client.conf"), "//127.0.0.1/" + shareName, "-c", commands},
                          scratch_.Path(outName));
    }
    // Runs a program of the machine (absolute path) with stdin text.
    Outcome Admin(const std::vector<std::string> &args, const std::string &input = "")
    {
        const std::string in = scratch_.Path("admin.in");
        WriteFile(in, input);
        return RunProgram(args, scratch_.Path("admin.out"), 60, in);
    }
    std::string Config() const { return scratch_.Path("smb.conf"); }
    Outcome Torture(const std::string &shareName, const std::string &test)
    {
        return RunProgram({kSmbtorture, "//127.0.0.1/" + shareName, "-p", std::to_string(port_), "-U%", "-s",
                           scratch_.Path("client.conf"), test},
                          scratch_.Path("torture.out"));
    }
    std::string Log() const { return ReadFile(scratch_.Path("smbd.log")); }

    ~Server() { Stop(); }

private:
    Server() : scratch_("smbd417") { Start(); }

    void Start()
    {
        if (geteuid() != 0) {
            skip_ = "smbd needs root here";
            return;
        }
        for (const char *p : {kSmbd, kSmbclient, kSmbtorture})
            if (access(p, X_OK) != 0) {
                skip_ = std::string(p) + " missing (make deps installs samba, smbclient, samba-testsuite)";
                return;
            }
        if (scratch_.path().empty()) {
            skip_ = "no scratch folder";
            return;
        }
        const Outcome v = RunProgram({kSmbd, "-V"}, scratch_.Path("version.out"));
        if (v.out.find(kVersionLine) == std::string::npos) {
            skip_ = "smbd is not 4.17.12-Debian, the server the adapter was written for: " + v.out;
            return;
        }
        const Outcome b = RunProgram({kSmbd, "-b"}, scratch_.Path("build.out"));
        const size_t at = b.out.find("MODULESDIR: ");
        if (at == std::string::npos) {
            skip_ = "smbd -b names no MODULESDIR";
            return;
        }
        const size_t from = at + strlen("MODULESDIR: ");
        vfsDir_ = b.out.substr(from, b.out.find('\n', from) - from) + "/vfs";
        if (!InstallModule())
            return;
        port_ = SparePort();
        if (port_ <= 0) {
            skip_ = "no spare port on 127.0.0.1";
            return;
        }
        WriteConfig();
        // smbd's own children outlive it by a moment when it stops; as their
        // subreaper this program collects them instead of leaving zombies.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        const int logFd = open(scratch_.Path("smbd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // smbd signals its whole process group when it stops: a session of
        // its own keeps this program (and whatever shares our group) out.
        // It is made here, so smbd is told not to make one itself.
        pid_ = VLIBCProcFork(VLIBC_FORK_SETSID);
        if (pid_ == 0) {
            // Should this program die without stopping it, smbd stops too.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(logFd, STDOUT_FILENO);
            dup2(logFd, STDERR_FILENO);
            const std::string conf = scratch_.Path("smb.conf");
            execl(kSmbd, kSmbd, "-F", "--no-process-group", "--debug-stdout", "-d", "1", "-s", conf.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        if (logFd >= 0)
            close(logFd);
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (Accepts(port_))
                return;
            usleep(50 * 1000);
        }
        skip_ = "smbd did not start: " + Log();
        Stop();
    }

    bool InstallModule()
    {
        std::error_code ec;
        if (!fs::exists(vfsDir_, ec)) {
            if (!fs::create_directories(vfsDir_, ec)) {
                skip_ = "cannot make " + vfsDir_;
                return false;
            }
            madeVfsDir_ = true;
        }
        modulePath_ = vfsDir_ + "/tarqvfs_stream.so";
        // Never replace a module someone installed: the run needs its own.
        const int out = open(modulePath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) {
            skip_ = modulePath_ + " exists already (" + strerror(errno) + "); not replacing it";
            modulePath_.clear();
            return false;
        }
        const std::string data = ReadFile(TARQ417_MODULE);
        const bool ok = !data.empty() && write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        close(out);
        if (!ok) {
            skip_ = std::string("cannot copy ") + TARQ417_MODULE;
            return false;
        }
        return true;
    }

    // A share of our module: guests (as root) or user accounts only; with
    // the lock settings the README asks for, or the server's defaults.
    static std::string ModuleShare(const std::string &name, const std::string &path, bool guests, bool readmeLocks)
    {
        std::string s = "[" + name + "]\n  path = " + path + "\n  read only = no\n";
        if (guests)
            s += "  guest ok = yes\n";
        s += "  vfs objects = tarqvfs_stream\n  veto files = /@eaDir/\n  delete veto files = yes\n";
        if (readmeLocks)
            s += "  posix locking = no\n  kernel oplocks = no\n  kernel share modes = no\n";
        return s;
    }

    void WriteConfig()
    {
        const std::string d = scratch_.path();
        for (const char *sub : {"share", "stock", "depot", "posixlocks", "open777", "open755", "lock", "state", "cache",
                                "pid", "private", "ncalrpc"})
            fs::create_directories(d + "/" + sub);
        // Shares of folders that every user may write, or only root, used
        // by real user accounts (SharedFolders); the scratch folder above
        // must let them through.
        chmod(d.c_str(), 0711);
        chmod((d + "/open777").c_str(), 0777);
        chmod((d + "/open755").c_str(), 0755);
        std::ostringstream c;
        c << "[global]\n"
          << "  server role = standalone server\n"
          << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
          << "  smb ports = " << port_ << "\n"
          << "  lock directory = " << d << "/lock\n"
          << "  state directory = " << d << "/state\n"
          << "  cache directory = " << d << "/cache\n"
          << "  pid directory = " << d << "/pid\n"
          << "  private dir = " << d << "/private\n"
          << "  ncalrpc dir = " << d << "/ncalrpc\n"
          << "  log file = " << d << "/smbd.%m\n"
          << "  map to guest = Bad User\n  guest account = root\n"
          << "  load printers = no\n  printcap name = /dev/null\n  disable spoolss = yes\n"
          << "  server min protocol = SMB2_02\n"
          // The settings a share with per-file containers needs (README).
          << ModuleShare("streams", d + "/share", true, true)
          // The same with the server's defaults for locks: byte-range locks
          // then reach the module chain too.
          << ModuleShare("posixlocks", d + "/posixlocks", true, false)
          // Shares for user accounts: a folder every user may write, and
          // one only root may (files handed to the users by the test).
          << ModuleShare("open777", d + "/open777", false, true)
          << ModuleShare("open755", d + "/open755", false, true)
          // The server's own streams module, the peer of the conformance run.
          << "[stock]\n  path = " << d << "/stock\n  read only = no\n  guest ok = yes\n"
          << "  vfs objects = streams_xattr\n"
          // The server's other streams module, which keeps streams as files.
          << "[depot]\n  path = " << d << "/depot\n  read only = no\n  guest ok = yes\n"
          << "  vfs objects = streams_depot\n";
        WriteFile(scratch_.Path("smb.conf"), c.str());
        WriteFile(scratch_.Path("client.conf"), "[global]\n  client min protocol = SMB2_02\n  lock directory = " + d +
                                                    "/lock\n  state directory = " + d + "/state\n  cache directory = " +
                                                    d + "/cache\n  private dir = " + d + "/private\n");
    }

    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
                usleep(50 * 1000);
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
            pid_ = -1;
            for (int i = 0; i < 40; ++i) {
                while (waitpid(-1, &st, WNOHANG) > 0) {
                }
                if (errno == ECHILD)
                    break;
                usleep(50 * 1000);
            }
        }
        if (!modulePath_.empty()) {
            unlink(modulePath_.c_str());
            modulePath_.clear();
        }
        if (madeVfsDir_) {
            rmdir(vfsDir_.c_str());
            madeVfsDir_ = false;
        }
    }

    tarq::test::ScratchDir scratch_;
    std::string skip_;
    std::string vfsDir_;
    std::string modulePath_;
    bool madeVfsDir_ = false;
    int port_ = -1;
    pid_t pid_ = -1;
};

// Stream name -> size, from smbclient's allinfo.
std::map<std::string, long> Streams(const std::string &allinfo)
{
    std::map<std::string, long> m;
    std::istringstream in(allinfo);
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find("stream: [");
        if (a == std::string::npos)
            continue;
        const size_t b = line.find("], ", a);
        m[line.substr(a + 9, b - a - 9)] = std::stol(line.substr(b + 3));
    }
    return m;
}

// Our reader of the EA store: the data of entry `name` of the file's
// stream container, or nullopt-like {false, ""}.
std::pair<bool, std::string> ContainerEntry(const std::string &file, const std::string &name)
{
    const int fd = TARQEAOpen(TARQEA_KIND_STREAM, file.c_str(), TARQEA_NAME_STREAM, O_RDONLY, TARQEA_FLAVOUR_PLAIN);
    if (fd < 0)
        return {false, ""};
    std::pair<bool, std::string> r{false, ""};
    if (TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_READ)) {
        const int idx = TARQEASSearch(h, name.c_str());
        if (idx >= 0) {
            std::string buf(h->entries[idx].dataLen, '\0');
            const ssize_t n = TARQEASRead(h, name.c_str(), buf.data(), buf.size(), 0);
            r = {n == static_cast<ssize_t>(buf.size()), buf};
        }
        (void)TARQEASClose(h);
    }
    close(fd);
    return r;
}

class Smbd417 : public ::testing::Test {
protected:
    void SetUp() override
    {
        Server &s = Server::Get();
        if (!s.skip().empty())
            GTEST_SKIP() << s.skip();
        srv_ = &s;
        // A folder per test keeps the cases apart on the one share.
        folder_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(srv_->share() + "/" + folder_);
        local_ = srv_->dir() + "/" + folder_ + ".local";
        fs::create_directories(local_);
    }
    std::string Remote(const std::string &name) const { return folder_ + "/" + name; }
    std::string OnDisk(const std::string &name) const { return srv_->share() + "/" + folder_ + "/" + name; }
    std::string Local(const std::string &name) const { return local_ + "/" + name; }
    // Puts data as a remote name through a local file.
    void Put(const std::string &remote, const std::string &data)
    {
        static int n = 0;
        const std::string src = Local("put" + std::to_string(++n));
        WriteFile(src, data);
        const Outcome r = srv_->Client("put \"" + src + "\" \"" + Remote(remote) + "\"");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // The content of a remote name, or the client's failure text.
    std::string Get(const std::string &remote)
    {
        const std::string dst = Local("get");
        unlink(dst.c_str());
        const Outcome r = srv_->Client("get \"" + Remote(remote) + "\" \"" + dst + "\"");
        return r.status == 0 && r.out.find("NT_STATUS") == std::string::npos ? ReadFile(dst) : "FAILED: " + r.out;
    }
    std::map<std::string, long> AllInfo(const std::string &remote)
    {
        return Streams(srv_->Client("allinfo \"" + Remote(remote) + "\"").out);
    }
    Outcome Do(const std::string &commands) { return srv_->Client(commands); }

    Server *srv_ = nullptr;
    std::string folder_;
    std::string local_;
};

TEST_F(Smbd417, NamedStreamLifecycle)
{
    Put("f.txt", "base data");
    Put("f.txt:s1", "first stream");
    Put("f.txt:two words", std::string(70000, 'x')); // more than one SMB write
    EXPECT_EQ(Get("f.txt:s1"), "first stream");
    EXPECT_EQ(Get("f.txt:two words"), std::string(70000, 'x'));
    EXPECT_EQ(Get("f.txt"), "base data");
    EXPECT_EQ(AllInfo("f.txt"),
              (std::map<std::string, long>{{"::$DATA", 9}, {":s1:$DATA", 12}, {":two words:$DATA", 70000}}));
    // What the client wrote is in the file's container, nowhere else.
    EXPECT_EQ(ContainerEntry(OnDisk("f.txt"), "s1"), std::make_pair(true, std::string("first stream")));

    // Overwriting with less leaves no tail of the old content.
    Put("f.txt:s1", "short");
    EXPECT_EQ(Get("f.txt:s1"), "short");

    ASSERT_EQ(Do("rename \"" + Remote("f.txt:s1") + "\" \"" + Remote("f.txt:s2") + "\"").status, 0);
    EXPECT_EQ(Get("f.txt:s2"), "short");
    EXPECT_NE(Get("f.txt:s1").rfind("FAILED", 0), std::string::npos);
    EXPECT_FALSE(ContainerEntry(OnDisk("f.txt"), "s1").first);

    // smbclient cannot delete a stream by name (its del lists a mask);
    // smbtorture's smb2.streams.delete does (SmbtortureConformance).
}

TEST_F(Smbd417, MacStreamsLandInAppleDouble)
{
    Put("mac.bin", "data fork");
    std::string afp(60, '\0');
    memcpy(afp.data(), "AFP\0\0\1\0\0", 8);
    const std::string finder = "TEXTttxt" + std::string(8, '\x01') + std::string(16, '\x7f');
    afp.replace(16, 32, finder);
    std::string rsrc;
    for (int i = 0; i < 5000; ++i)
        rsrc.push_back(static_cast<char>(i * 7));
    Put("mac.bin:AFP_AfpInfo", afp);
    Put("mac.bin:AFP_Resource", rsrc);

    const std::string back = Get("mac.bin:AFP_AfpInfo");
    ASSERT_EQ(back.size(), 60u) << back;
    EXPECT_EQ(back.substr(16, 32), finder);
    EXPECT_EQ(Get("mac.bin:AFP_Resource"), rsrc);
    const auto streams = AllInfo("mac.bin");
    EXPECT_EQ(streams.at(":AFP_AfpInfo:$DATA"), 60);
    EXPECT_EQ(streams.at(":AFP_Resource:$DATA"), 5000);

    // Our AppleDouble reader sees the Finder information and the fork.
    struct adouble ad;
    memset(&ad, 0, sizeof ad);
    TarqADInit(&ad, 0, -1);
    ASSERT_EQ(ad_open(&ad, OnDisk("mac.bin").c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777), 0);
    ASSERT_EQ(ad_getentrylen(&ad, ADEID_FINDERI), 32u);
    EXPECT_EQ(std::string(ad_entry(&ad, ADEID_FINDERI), 32), finder);
    std::string fork(rsrc.size(), '\0');
    EXPECT_EQ(ad_read(&ad, ADEID_RFORK, 0, fork.data(), fork.size()), static_cast<ssize_t>(rsrc.size()));
    EXPECT_EQ(fork, rsrc);
    ad_close(&ad, ADFLAGS_HF | ADFLAGS_RF);
    // Neither of them is a container entry.
    EXPECT_FALSE(ContainerEntry(OnDisk("mac.bin"), "AFP_AfpInfo").first);
}

TEST_F(Smbd417, BaseFileRenamedAndDeletedWithItsStreams)
{
    Put("old.txt", "base");
    Put("old.txt:keep", "stream data");
    Put("old.txt:AFP_Resource", "fork");
    ASSERT_EQ(Do("rename \"" + Remote("old.txt") + "\" \"" + Remote("new.txt") + "\"").status, 0);
    EXPECT_EQ(Get("new.txt:keep"), "stream data");
    EXPECT_EQ(Get("new.txt:AFP_Resource"), "fork");
    EXPECT_FALSE(fs::exists(OnDisk("@eaDir/old.txt")));
    EXPECT_EQ(ContainerEntry(OnDisk("new.txt"), "keep"), std::make_pair(true, std::string("stream data")));

    const Outcome del = Do("del \"" + Remote("new.txt") + "\"");
    EXPECT_EQ(del.out.find("NT_STATUS"), std::string::npos) << del.out;
    EXPECT_FALSE(fs::exists(OnDisk("new.txt")));
    EXPECT_FALSE(fs::exists(OnDisk("@eaDir/new.txt")));
}

TEST_F(Smbd417, FolderWithStreamsRemoved)
{
    ASSERT_EQ(Do("mkdir \"" + Remote("d") + "\"").status, 0);
    Put("d:folder stream", "on the folder");
    Put("d/inner.txt", "inner");
    Put("d/inner.txt:s", "inner stream");
    EXPECT_EQ(Get("d:folder stream"), "on the folder");
    EXPECT_EQ(AllInfo("d").count(":folder stream:$DATA"), 1u);
    ASSERT_TRUE(fs::exists(OnDisk("d/@eaDir")));

    // The store's folders are vetoed: clients never list them.
    const Outcome ls = Do("ls \"" + Remote("d/*") + "\"");
    EXPECT_EQ(ls.out.find("@eaDir"), std::string::npos) << ls.out;

    const Outcome rm = Do("del \"" + Remote("d/inner.txt") + "\"; rmdir \"" + Remote("d") + "\"");
    EXPECT_EQ(rm.out.find("NT_STATUS"), std::string::npos) << rm.out;
    EXPECT_FALSE(fs::exists(OnDisk("d")));
    EXPECT_FALSE(fs::exists(OnDisk("@eaDir/d")));
}

// Clients at once, each with a server process of its own, write streams of
// one file: the container keeps every one of them whole.
TEST_F(Smbd417, ConcurrentClientsOnStreamsOfOneFile)
{
    Put("shared.bin", "base");
    constexpr int kClients = 4;
    std::vector<std::string> data(kClients);
    std::vector<Outcome> runs(kClients);
    for (int i = 0; i < kClients; ++i) {
        for (int k = 0; k < 300000; ++k)
            data[i].push_back(static_cast<char>('a' + (k * (i + 3)) % 26));
        WriteFile(Local("c" + std::to_string(i)), data[i]);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            runs[i] = srv_->Client("put \"" + Local("c" + n) + "\" \"" + Remote("shared.bin:s" + n) + "\"",
                                   "client" + n + ".out");
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].status, 0) << runs[i].out;
        const auto entry = ContainerEntry(OnDisk("shared.bin"), "s" + std::to_string(i));
        EXPECT_TRUE(entry.first);
        EXPECT_TRUE(entry.second == data[i]) << "stream s" << i << " differs";
    }
    EXPECT_EQ(AllInfo("shared.bin").size(), static_cast<size_t>(kClients + 1));
}

TEST_F(Smbd417, LookupsCreateNothing)
{
    Put("plain.txt", "no streams");
    // The server opens a stream to look its name up; a missing one stays
    // missing, with no container and no AppleDouble data made for it.
    for (const char *name : {"plain.txt:missing", "plain.txt:AFP_AfpInfo", "plain.txt:AFP_Resource"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(Get(name).find("NT_STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(OnDisk("@eaDir/plain.txt")));
    EXPECT_EQ(AllInfo("plain.txt"), (std::map<std::string, long>{{"::$DATA", 10}}));
}

// The answers match the server's stock streams module: a type other than
// $DATA is refused, and $DATA in any case names the stream.
TEST_F(Smbd417, StreamTypesOtherThanDataAreRefused)
{
    Put("t.txt", "base");
    Put("t.txt:s", "stream");
    EXPECT_EQ(Get("t.txt:s:$DATA"), "stream");
    EXPECT_EQ(Get("t.txt:S:$data"), "stream");
    struct Case {
        const char *name;
        const char *status;
    } const cases[] = {
        {"t.txt:s:$FOO", "NT_STATUS_INVALID_PARAMETER"},
        {"t.txt:missing:$FOO", "NT_STATUS_INVALID_PARAMETER"},
        {"t.txt:s:", "NT_STATUS_OBJECT_NAME_INVALID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = Do("allinfo \"" + Remote(c.name) + "\"");
        EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out;
    }
    EXPECT_FALSE(ContainerEntry(OnDisk("t.txt"), "missing").first);
}

// The status a client gets for a stream name: what the stock module's share
// answers is what ours must answer.
std::string StatusOf(const Outcome &r)
{
    const size_t at = r.out.find("NT_STATUS_");
    if (at == std::string::npos)
        return r.status == 0 ? "OK" : "exit " + std::to_string(r.status);
    size_t end = at;
    while (end < r.out.size() && (isalnum(static_cast<unsigned char>(r.out[end])) || r.out[end] == '_'))
        ++end;
    return r.out.substr(at, end - at);
}

// Stream names end at 255 characters, as Windows counts them. A longer name
// is refused when it is opened, with the status the server's streams_depot
// module gives for a name it cannot store (streams_xattr answers "not
// found"); neither stock module reaches 255 (their names carry a prefix
// and must fit in 255 bytes), so for names that fit ours is the only one.
TEST_F(Smbd417, StreamNamesEndAt255Characters)
{
    fs::create_directories(srv_->dir() + "/depot/" + folder_);
    WriteFile(Local("data"), "stream data");
    for (const char *share : {"streams", "depot"}) {
        SCOPED_TRACE(share);
        const Outcome base = srv_->Client("put \"" + Local("data") + "\" \"" + Remote("f.txt") + "\"", "c.out", share);
        ASSERT_EQ(base.status, 0) << base.out;
    }
    const std::string n255(255, 'n'), n256(256, 'n');
    const auto put = [&](const std::string &stream, const char *share) {
        return StatusOf(
            srv_->Client("put \"" + Local("data") + "\" \"" + Remote("f.txt:" + stream) + "\"", "c.out", share));
    };
    EXPECT_EQ(put(n255, "streams"), "OK");
    EXPECT_EQ(Get("f.txt:" + n255), "stream data");
    const std::string refused = put(n256, "depot");
    EXPECT_EQ(refused, "NT_STATUS_OBJECT_NAME_INVALID");
    EXPECT_EQ(put(n256, "streams"), refused);
    EXPECT_FALSE(ContainerEntry(OnDisk("f.txt"), n256).first);
    // Characters, not bytes: 255 two-byte characters are a valid name, 256
    // are not.
    std::string e255;
    for (int i = 0; i < 255; ++i)
        e255 += "\xC3\xA9";
    EXPECT_EQ(put(e255, "streams"), "OK");
    EXPECT_EQ(Get("f.txt:" + e255), "stream data");
    EXPECT_EQ(put(e255 + "\xC3\xA9", "streams"), refused);
    EXPECT_FALSE(ContainerEntry(OnDisk("f.txt"), e255 + "\xC3\xA9").first);
    EXPECT_EQ(AllInfo("f.txt").size(), 3u);
}

// A stream opened in other letter case reports the spelling it was stored
// with (smbtorture's normalized-name test, on our share and the stock one).
TEST_F(Smbd417, NormalizedNameIsTheStoredSpelling)
{
    for (const char *share : {"streams", "stock"}) {
        SCOPED_TRACE(share);
        const Outcome r = srv_->Torture(share, "smb2.getinfo.normalized");
        EXPECT_NE(r.out.find("success: normalized"), std::string::npos) << r.out;
    }
    Put("n.txt", "base");
    Put("n.txt:sTrEaM3", "x");
    EXPECT_EQ(Get("n.txt:stream3"), "x");
    EXPECT_EQ(AllInfo("n.txt").count(":sTrEaM3:$DATA"), 1u);
}

// Streams of the share's own folder stay inside the share, in the store's
// folder that clients can neither list nor open.
TEST_F(Smbd417, ShareFolderStreamsStayInsideTheShare)
{
    WriteFile(Local("root"), "on the share folder");
    const Outcome put = Do("put \"" + Local("root") + "\" \":rootstream\"");
    ASSERT_EQ(StatusOf(put), "OK") << put.out;
    const std::string dst = Local("back");
    unlink(dst.c_str());
    const Outcome get = Do("get \":rootstream\" \"" + dst + "\"");
    EXPECT_EQ(StatusOf(get), "OK") << get.out;
    EXPECT_EQ(ReadFile(dst), "on the share folder");
    EXPECT_EQ(ContainerEntry(srv_->share(), "rootstream").first, false)
        << "the share folder's EA data is no longer in the folder above it";
    EXPECT_FALSE(fs::exists(srv_->dir() + "/@eaDir/share"));
    EXPECT_TRUE(fs::exists(srv_->share() + "/@eaDir/@eaDir/TarqEAStream"));
    const Outcome ls = Do("ls");
    EXPECT_EQ(ls.out.find("@eaDir"), std::string::npos) << ls.out;
    for (const char *path : {"@eaDir/@eaDir/TarqEAStream", "@eaDir\\@eaDir\\TarqEAStream"}) {
        SCOPED_TRACE(path);
        const Outcome sneak = Do("get \"" + std::string(path) + "\" \"" + dst + "\"");
        EXPECT_NE(StatusOf(sneak), "OK") << sneak.out;
    }
}

// Runs `check` as an ordinary local user (uid/gid 65534) in a child
// process; its exit status is the result.
int AsLocalUser(const std::function<int()> &check) { return tarq::test::AsUser(65534, 65534, check); }

// The store of a file written through the server (umask 0) allows a local
// user what the file allows: nothing for a file they cannot read or change,
// reading and writing for their own file. Stores made wide by older builds
// are narrowed when next written.
TEST_F(Smbd417, LocalUsersReachStreamsOnlyAsTheyReachTheFile)
{
    Put("private.txt", "secret base");
    ASSERT_EQ(chmod(OnDisk("private.txt").c_str(), 0600), 0);
    Put("private.txt:s", "secret stream");
    Put("mine.txt", "user's base");
    ASSERT_EQ(chown(OnDisk("mine.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(OnDisk("mine.txt").c_str(), 0640), 0);
    Put("mine.txt:s", "user's stream");

    const std::string priv = OnDisk("@eaDir/private.txt/TarqEAStream");
    const std::string mine = OnDisk("@eaDir/mine.txt/TarqEAStream");
    struct stat st;
    ASSERT_EQ(lstat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(lstat(OnDisk("@eaDir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u) << std::oct << st.st_mode;

    // The scratch folder above the share is private; let the user through
    // to the share, as a real share's parents would.
    for (std::string p = srv_->share(); p.size() > 1; p = fs::path(p).parent_path().string()) {
        if (lstat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
            ASSERT_EQ(chmod(p.c_str(), st.st_mode | 0001), 0) << p;
        }
        if (p == "/tmp")
            break;
    }
    EXPECT_EQ(AsLocalUser([&] {
                  // Neither read nor write of another user's private stream.
                  if (open(priv.c_str(), O_RDONLY) >= 0 || open(priv.c_str(), O_WRONLY) >= 0)
                      return 1;
                  // Reading and changing their own file's stream works.
                  const int fd = open(mine.c_str(), O_RDWR);
                  if (fd < 0)
                      return 2;
                  char b[1];
                  const bool ok = pread(fd, b, 1, 0) == 1 && pwrite(fd, b, 1, 0) == 1;
                  close(fd);
                  return ok ? 0 : 3;
              }),
              0);

    // An older store: everything 0777/0666. The next write narrows it.
    ASSERT_EQ(chmod(OnDisk("@eaDir/private.txt").c_str(), 0777), 0);
    ASSERT_EQ(chmod(priv.c_str(), 0666), 0);
    EXPECT_EQ(AsLocalUser([&] { return open(priv.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
    Put("private.txt:s", "new secret");
    ASSERT_EQ(lstat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(OnDisk("@eaDir/private.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(AsLocalUser([&] { return open(priv.c_str(), O_RDONLY) >= 0 ? 1 : 0; }), 0);
    EXPECT_EQ(Get("private.txt:s"), "new secret");
}

// Two user accounts of the machine, made for one test with unique names
// and in the server's password database; removed again on every way out.
class TwoUsers {
public:
    explicit TwoUsers(Server &srv) : srv_(srv)
    {
        for (const char *suffix : {"a", "b"}) {
            const std::string name = "tq" + std::to_string(getpid()) + suffix + std::to_string(time(nullptr) % 100000);
            const Outcome add = srv_.Admin({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "--", name});
            if (add.status != 0) {
                error_ = "useradd " + name + ": " + add.out;
                return;
            }
            names_.push_back(name);
            const Outcome pw = srv_.Admin({"/usr/bin/smbpasswd", "-c", srv_.Config(), "-s", "-a", name},
                                          password_ + "\n" + password_ + "\n");
            if (pw.status != 0) {
                error_ = "smbpasswd -a " + name + ": " + pw.out;
                return;
            }
            const struct passwd *p = getpwnam(name.c_str());
            if (p == nullptr) {
                error_ = "no passwd entry for " + name;
                return;
            }
            uids_.push_back(p->pw_uid);
        }
    }
    ~TwoUsers()
    {
        for (const std::string &n : names_)
            (void)srv_.Admin({"/usr/sbin/userdel", "--", n});
    }
    TwoUsers(const TwoUsers &) = delete;
    TwoUsers &operator=(const TwoUsers &) = delete;
    const std::string &error() const { return error_; }
    const std::string &name(int i) const { return names_[i]; }
    uid_t uid(int i) const { return uids_[i]; }
    Outcome Client(int i, const std::string &share, const std::string &commands)
    {
        return srv_.ClientAs(names_[i], password_, share, commands, "user" + std::to_string(i) + ".out");
    }

private:
    Server &srv_;
    std::vector<std::string> names_;
    std::vector<uid_t> uids_;
    const std::string password_ = "Pw-" + std::to_string(getpid()) + "-x";
    std::string error_;
};

// Mac clients write Finder information and resource forks to every file
// they touch. Two users of a share whose folder every user may write, and
// of one only root may write (files handed to the users), each keep those
// streams on their own files whichever of them comes first; neither reads
// nor changes the other's streams of a file the other keeps private; and a
// chmod of a file counts for its streams at once.
TEST_F(Smbd417, SharedFolders)
{
    TwoUsers users(*srv_);
    ASSERT_EQ(users.error(), "");
    std::string afp[2], rsrc[2];
    for (int u = 0; u < 2; ++u) {
        afp[u].assign(60, '\0');
        memcpy(afp[u].data(), "AFP\0\0\1\0\0", 8);
        afp[u].replace(16, 8, u == 0 ? "TEXTaaaa" : "TEXTbbbb");
        for (int i = 0; i < 3000 + 1000 * u; ++i)
            rsrc[u].push_back(static_cast<char>(i * (5 + u)));
        WriteFile(Local("afp" + std::to_string(u)), afp[u]);
        WriteFile(Local("rsrc" + std::to_string(u)), rsrc[u]);
        WriteFile(Local("base" + std::to_string(u)), "base of user " + std::to_string(u));
    }
    const auto put = [&](int u, const std::string &share, const std::string &file) {
        const std::string n = std::to_string(u);
        return users.Client(u, share,
                            "put \"" + Local("afp" + n) + "\" \"" + file + ":AFP_AfpInfo\"; put \"" +
                                Local("rsrc" + n) + "\" \"" + file + ":AFP_Resource\"");
    };
    const auto get = [&](int u, const std::string &share, const std::string &remote) {
        const std::string dst = Local("got" + std::to_string(u));
        unlink(dst.c_str());
        const Outcome r = users.Client(u, share, "get \"" + remote + "\" \"" + dst + "\"");
        return StatusOf(r) == "OK" ? ReadFile(dst) : StatusOf(r);
    };
    for (const char *share : {"open777", "open755"}) {
        const bool open = std::string(share) == "open777";
        const std::string root = srv_->dir() + "/" + share;
        for (const bool aFirst : {true, false}) {
            SCOPED_TRACE(std::string(share) + (aFirst ? ", user a first" : ", user b first"));
            // A folder of the share's kind per order, so each starts without
            // a store.
            const std::string folder = aFirst ? "ab" : "ba";
            ASSERT_EQ(mkdir((root + "/" + folder).c_str(), 0700), 0);
            ASSERT_EQ(chmod((root + "/" + folder).c_str(), open ? 0777 : 0755), 0);
            std::string file[2];
            for (int u = 0; u < 2; ++u) {
                file[u] = folder + "/f" + std::to_string(u) + ".txt";
                if (open) {
                    const Outcome b =
                        users.Client(u, share, "put \"" + Local("base" + std::to_string(u)) + "\" \"" + file[u] + "\"");
                    ASSERT_EQ(StatusOf(b), "OK") << b.out;
                } else {
                    WriteFile(root + "/" + file[u], "base");
                    ASSERT_EQ(chown((root + "/" + file[u]).c_str(), users.uid(u), users.uid(u)), 0);
                    ASSERT_EQ(chmod((root + "/" + file[u]).c_str(), 0644), 0);
                }
            }
            for (const int u : aFirst ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
                const Outcome w = put(u, share, file[u]);
                EXPECT_EQ(StatusOf(w), "OK") << w.out;
            }
            for (int u = 0; u < 2; ++u) {
                EXPECT_EQ(get(u, share, file[u] + ":AFP_AfpInfo").substr(16, 8), afp[u].substr(16, 8));
                const std::string fork = get(u, share, file[u] + ":AFP_Resource");
                EXPECT_TRUE(fork == rsrc[u]) << "user " << u << "'s resource fork: " << fork.substr(0, 40);
            }
            struct stat st;
            ASSERT_EQ(lstat((root + "/" + folder + "/@eaDir").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, open ? 01777u : 0755u);
            for (int u = 0; u < 2; ++u) {
                ASSERT_EQ(lstat((root + "/" + folder + "/@eaDir/f" + std::to_string(u) + ".txt").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, users.uid(u));
            }

            // User a keeps f0 private: user b neither reads nor changes its
            // streams, at once.
            const Outcome before = users.Client(1, share, "get \"" + file[0] + ":AFP_Resource\" /dev/null");
            EXPECT_EQ(StatusOf(before), "OK") << before.out;
            ASSERT_EQ(chmod((root + "/" + file[0]).c_str(), 0600), 0);
            EXPECT_FALSE(get(1, share, file[0] + ":AFP_Resource") == rsrc[0]) << "read by the other user";
            EXPECT_NE(get(1, share, file[0] + ":AFP_AfpInfo").substr(16, 8), afp[0].substr(16, 8));
            const Outcome change = put(1, share, file[0]);
            EXPECT_NE(StatusOf(change), "OK") << change.out;
            EXPECT_TRUE(get(0, share, file[0] + ":AFP_Resource") == rsrc[0]) << "changed by the other user";
            EXPECT_EQ(get(0, share, file[0] + ":AFP_AfpInfo").substr(16, 8), afp[0].substr(16, 8));
        }
    }
}

// smbtorture suites on our shares and on the stock streams module's share,
// run side by side: every subtest passes on ours that passes on the stock
// one, and what fails on ours fails the same way there (the server's own
// known failures). smb2.lock on the share with POSIX locks shows that calls
// the module leaves alone reach the next module intact.
TEST_F(Smbd417, SmbtortureConformance)
{
    auto results = [&](const std::string &shareName, const std::string &suite) {
        const Outcome r = srv_->Torture(shareName, suite);
        std::map<std::string, std::string> m;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            for (const char *kind : {"success: ", "failure: ", "error: ", "skip: "}) {
                if (line.rfind(kind, 0) == 0) {
                    std::string name = line.substr(strlen(kind));
                    name = name.substr(0, name.find(' '));
                    m[name] = std::string(kind, strlen(kind) - 2);
                }
            }
        }
        return std::make_pair(m, r.out);
    };
    struct Case {
        const char *suite;
        const char *share;
        const char *probe; // a subtest the stock module passes
    } const cases[] = {
        {"smb2.streams", "streams", "io"},
        {"smb2.streams", "posixlocks", "io"},
        {"smb2.lock", "posixlocks", "contend"},
        // Stream names in queries (the stored spelling of a name given in
        // other letter case) and in creates of every kind.
        {"smb2.getinfo", "streams", "normalized"},
        {"smb2.create", "streams", "multi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.suite) + " on " + c.share);
        const auto [ours, oursOut] = results(c.share, c.suite);
        const auto [stock, stockOut] = results("stock", c.suite);
        // The peer must really run.
        ASSERT_EQ(stock.count(c.probe), 1u) << stockOut;
        ASSERT_EQ(stock.at(c.probe), "success") << "the stock streams module (samba-vfs-modules) does not run\n"
                                                << stockOut;
        std::string table;
        for (const auto &[name, result] : stock) {
            const std::string mine = ours.count(name) ? ours.at(name) : "missing";
            table += std::string(c.suite) + "." + name + " on " + c.share + ": " + mine + " (stock: " + result + ")\n";
            if (result == "success") {
                EXPECT_EQ(mine, "success") << name << "\n" << oursOut;
            }
        }
        for (const auto &[name, result] : ours) {
            EXPECT_TRUE(result == "success" || (stock.count(name) && stock.at(name) == result))
                << name << ": " << result << "\n"
                << oursOut;
        }
        std::cout << table;
    }
}

} // namespace
