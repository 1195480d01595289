// Building, running and tearing down the appliance.
//
// Processes (host view):
//
//   caller ── Run(): builds images, attaches loop devices, reads the outcome
//     └─ supervisor  new mount, IPC and UTS namespaces; builds the tmpfs root,
//        │           serves /dev/log and the install-flag file; snapshots the
//        │           root afterwards
//        └─ init     clone(NEWPID|NEWNS): pid 1 of the appliance; mounts proc,
//           │        /proc/sys/kernel and the volumes, pivots into the root
//           └─ command
//
// Everything mounted lives in the supervisor's and init's namespaces, so it
// vanishes with them, whatever way they end (the supervisor and init die with
// their parent through PR_SET_PDEATHSIG). Loop devices are auto-clear; Run()
// waits for them to detach before it returns.
//
// Sections: the plan (what the root holds, built from the fixture); init;
// the supervisor; Run (images, loop devices, the outcome).
#include "internal.h"
#include "tarq/write_log.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARQ_SANDBOX_TOOLS_DIR
// Empty unless the build defines it; Run uses it only when RunOptions leaves toolsDir empty.
#define TARQ_SANDBOX_TOOLS_DIR ""
#endif

namespace tarq::sandbox {

using namespace detail;

namespace {

// ---- the plan: what the root holds, built from the fixture ------------------

struct Node {
    // Relative to /dev and may contain '/'; the supervisor creates parent folders for it.
    std::string name; // under /dev
    dev_t dev;
};

// Stand-in tools and the appliance paths where they must appear.
const struct {
    // binary is a file name inside the tools folder; path is where it must appear in the
    // appliance, resolved through the host's top-level links by ResolveTop.
    const char *binary, *path;
} kTools[] = {
    {"cksum", "/usr/bin/cksum"},
    {"get_key_value", "/bin/get_key_value"},
    {"sfdisk", "/sbin/sfdisk"},
};

// Host top-level folders mirrored into the root: each is recreated as the same symlink, overlaid
// with tools, or bind-mounted read-only.
const char *const kTopDirs[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr"};

// The supervisor and init get copies of the plan through fork and clone; fx and opt point into the
// caller's objects, which stay readable in those copies.
struct Plan {
    const Fixture *fx;
    const RunOptions *opt;
    std::vector<std::string> argv;
    // work is the run's folder, root the mount point of the appliance's tmpfs, and ovl a second
    // tmpfs holding the overlay upper and work folders.
    std::string work, root, ovl;
    // kernelFiles are written by init once its tmpfs covers /proc/sys/kernel; rootFiles are
    // written by the supervisor.
    std::vector<FileSpec> rootFiles, kernelFiles;
    std::vector<Node> nodes;
    // The caller's loop descriptors, which the supervisor closes in its own copy.
    std::vector<int> loopFds;
    // Both stay -1 in interactive runs.
    int outFd = -1, errFd = -1;
};

// Where a location lives: "" for the root, a partition name, or "@<index>"
// for a volume; `inner` gets the path inside it.
std::string Classify(const Fixture &fx, const std::string &location, std::string *inner)
{
    // Examples: "data:/a" gives "data" with inner "/a"; "/volume1/x" with volume 0 at "/volume1"
    // gives "@0" with "/x"; "/etc/x" gives "" with "/etc/x".
    auto colon = location.find(':');
    // The leading '/' check keeps a root path that contains ':' from being taken as a partition
    // name.
    if (colon != std::string::npos && location[0] != '/') {
        *inner = location.substr(colon + 1);
        return location.substr(0, colon);
    }
    for (size_t i = 0; i < fx.volumes.size(); ++i) {
        const std::string &mp = fx.volumes[i].mountPoint;
        // The trailing "/" in the prefix means a location equal to the mount point itself falls
        // through to the root.
        if (location.rfind(mp + "/", 0) == 0) {
            *inner = location.substr(mp.size());
            return "@" + std::to_string(i);
        }
    }
    *inner = location;
    return "";
}

bool MaterializeFile(const std::string &base, const FileSpec &f, const std::string &inner, std::string *error)
{
    std::string path = base + inner;
    auto slash = path.rfind('/');
    // Parent folders are made 0755 whatever the file's own mode is.
    if (!MakeDirs(path.substr(0, slash), 0755, error))
        return false;
    if (f.directory) {
        if (!MakeDirs(path, f.mode, error))
            return false;
        // chmod applies the mode even when the folder already existed or umask narrowed it.
        chmod(path.c_str(), f.mode);
        return true;
    }
    if (!f.linkTarget.empty()) {
        // An existing file at the path is unlinked first, because symlink does not replace one.
        unlink(path.c_str());
        if (symlink(f.linkTarget.c_str(), path.c_str()) != 0) {
            *error = Errno("cannot create link " + inner);
            return false;
        }
        return true;
    }
    std::string content = f.content;
    // A host source overrides the inline content.
    if (!f.hostSource.empty() && !ReadWholeFile(f.hostSource, &content)) {
        *error = Errno("cannot read host file " + f.hostSource);
        return false;
    }
    return WriteWholeFile(path, content, f.mode, error);
}

// Each pair becomes one quoted line: {"a", "1"} gives a="1" followed by a line feed.
std::string KeyValueText(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string s;
    for (const auto &[k, v] : pairs)
        s += k + "=\"" + v + "\"\n";
    return s;
}

[[noreturn]] void Die(int fd, const std::string &msg)
{
    // The "error" line reaches Run through the report pipes, and Run keeps only the first one as
    // the setup error. _exit skips the destructors and atexit handlers that belong to the parent.
    std::string line = "error " + msg + "\n";
    (void)!write(fd, line.data(), line.size());
    _exit(1);
}

void MustMount(int report, const char *src, const std::string &target, const char *type, unsigned long flags,
               const std::string &data)
{
    // An empty data string is passed as null instead of an empty option string.
    if (mount(src, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        Die(report, Errno(std::string("cannot mount ") + type + " on " + target));
}

void MustDirs(int report, const std::string &path, mode_t mode)
{
    std::string err;
    if (!MakeDirs(path, mode, &err))
        Die(report, err);
    // chmod sets the exact mode, which umask or an existing folder would otherwise leave
    // different.
    chmod(path.c_str(), mode);
}

// Host top-level folder D: its symlink target when it is one, else "".
std::string HostLink(const std::string &d)
{
    char buf[PATH_MAX];
    // One byte is kept free for the terminator that readlink does not write.
    ssize_t n = readlink(("/" + d).c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = 0;
    std::string t = buf;
    // An absolute target is made relative to the root: "/usr/bin" gives "usr/bin", while "usr/bin"
    // stays as it is.
    return t[0] == '/' ? t.substr(1) : t;
}

// The appliance path as the host lays it out: "/bin/x" -> "usr/bin/x" when
// /bin is a link to usr/bin.
std::string ResolveTop(const std::string &path)
{
    // Example: "/sbin/sfdisk" gives "usr/sbin/sfdisk" when /sbin links to usr/sbin, else
    // "sbin/sfdisk". The path needs a second '/', which every kTools entry has.
    std::string rel = path.substr(1);
    auto slash = rel.find('/');
    std::string top = rel.substr(0, slash);
    std::string link = HostLink(top);
    return link.empty() ? rel : link + rel.substr(slash);
}

// ---- init: pid 1 of the appliance -------------------------------------------

// pid 1 of the appliance.
[[noreturn]] void InitMain(Plan &p, int report, int fuseFd)
{
    // Init is killed if the supervisor dies, so the appliance never outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string &R = p.root;
    // The clone gave init a new mount namespace; making it private stops its mounts from
    // propagating back to the supervisor's.
    MustMount(report, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    // proc is mounted inside the new PID namespace, so it lists only the appliance's processes.
    MustMount(report, "proc", R + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    std::string kernel = R + "/proc/sys/kernel";
    // The tmpfs hides the host's kernel settings. The empty install-flag file exists only as a
    // mount point, since FUSE with a regular-file root mounts onto a file.
    MustMount(report, "tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV, "mode=555,size=1m");
    std::string err;
    if (!WriteWholeFile(kernel + "/tarq_hw_version", "", 0644, &err) ||
        !WriteWholeFile(kernel + "/tarq_install_flag", "", 0644, &err))
        Die(report, err);
    for (const auto &f : p.kernelFiles)
        if (!MaterializeFile(R, f, f.location, &err))
            Die(report, err);
    // fd= hands the supervisor's /dev/fuse descriptor to the kernel. rootmode=100644 matches the
    // S_IFREG|0644 attributes InstallFlagServer reports, and allow_other lets any user in the
    // appliance open it.
    MustMount(report, "tarq_install_flag", kernel + "/tarq_install_flag", "fuse", MS_NOSUID | MS_NODEV,
              "fd=" + std::to_string(fuseFd) + ",rootmode=100644,user_id=0,group_id=0,allow_other");
    // Init no longer needs the FUSE descriptor; the supervisor holds its own copy.
    close(fuseFd);
    // The supervisor may read the FUSE device only once it is mounted (before
    // that, reads fail with EPERM).
    (void)!write(report, "mounted\n", 8);

    // Each step must succeed in order. After the pivot, the old root is detached lazily and its
    // folder removed, so the host is reachable only through the bind mounts and overlays.
    if (chdir(R.c_str()) != 0 || mkdir(".oldroot", 0700) != 0 || syscall(SYS_pivot_root, ".", ".oldroot") != 0 ||
        chdir("/") != 0 || umount2("/.oldroot", MNT_DETACH) != 0 || rmdir("/.oldroot") != 0)
        Die(report, Errno("cannot enter the appliance root"));

    // Volumes are mounted after the pivot, by appliance paths. The nodes /dev/tarqvolN are
    // numbered from 1 in the same order Run attached them.
    for (size_t i = 0; i < p.fx->volumes.size(); ++i) {
        const VolumeSpec &v = p.fx->volumes[i];
        MustDirs(report, v.mountPoint, 0755);
        MustMount(report, ("/dev/tarqvol" + std::to_string(i + 1)).c_str(), v.mountPoint, v.fs.c_str(),
                  v.readOnly ? MS_RDONLY : 0, "");
    }
    if (chdir(p.opt->cwd.c_str()) != 0)
        Die(report, Errno("cannot enter " + p.opt->cwd));

    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C", "SHELL=/bin/sh"};
    if (const char *term = getenv("TERM"))
        env.push_back(std::string("TERM=") + term);
    env.insert(env.end(), p.opt->env.begin(), p.opt->env.end());

    // The command runs as a child so that init stays pid 1 and can reap every orphan.
    pid_t cmd = fork();
    if (cmd < 0)
        Die(report, Errno("cannot start the command"));
    if (cmd == 0) {
        // An ignored SIGPIPE would survive execvpe, so the default is restored for the command.
        signal(SIGPIPE, SIG_DFL);
        // stdin comes from /dev/null. dup2 gives the new descriptors no close-on-exec flag, so the
        // O_CLOEXEC output files reach the command as stdout and stderr.
        if (!p.opt->interactive) {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(p.outFd, 1);
            dup2(p.errFd, 2);
        }
        std::vector<char *> args, envp;
        for (auto &a : p.argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execvpe(args[0], args.data(), envp.data());
        fprintf(stderr, "tarq-sandbox: cannot run %s: %s\n", args[0], strerror(errno));
        // 127 follows the shell convention for a command that could not run; the message goes to
        // whatever stderr the command would have had.
        _exit(127);
    }
    // Reap everything; when the command ends, end whatever it left behind.
    int status = 0;
    // Other processes reaped here are orphans inherited by pid 1. If waitpid fails with anything
    // but EINTR, the loop ends and status stays 0.
    for (;;) {
        int st;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid == cmd) {
            status = st;
            break;
        }
        if (pid < 0 && errno != EINTR)
            break;
    }
    // Sent from pid 1, kill(-1) reaches every other process in the namespace; the loop then reaps
    // them until waitpid reports no children.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    // The raw wait status is sent; Run decodes it into an exit status and a signal.
    std::string line = "status " + std::to_string(status) + "\n";
    (void)!write(report, line.data(), line.size());
    _exit(0);
}

// ---- the supervisor ---------------------------------------------------------

[[noreturn]] void SupervisorMain(Plan &p, int report)
{
    // The supervisor is killed if the caller dies, which also takes init and the namespaces down.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only the caller's descriptors keep the loop devices open, so auto-clear can detach them once
    // LoopRelease closes them.
    for (int fd : p.loopFds)
        close(fd);
    // The hostname set below changes only the new UTS namespace.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS) != 0)
        Die(report, Errno("cannot create namespaces"));
    // Private propagation keeps every mount below out of the host's namespace.
    MustMount(report, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    sethostname("tarq-appliance", 14);
    const std::string &R = p.root;
    MustMount(report, "tmpfs", R, "tmpfs", 0, "mode=755");
    MustMount(report, "tmpfs", p.ovl, "tmpfs", 0, "mode=700");

    // Host system folders: symlinks as the host has them; /usr (and any real
    // /bin, /sbin holding a tool) as an overlay with the tools on top.
    std::string err;
    // Host folders that are missing are skipped. Host symlinks are copied with the same target, so
    // merged layouts such as /bin -> usr/bin resolve into the overlaid /usr.
    for (const char *d : kTopDirs) {
        std::string host = std::string("/") + d, target = R + "/" + d;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            ssize_t n = readlink(host.c_str(), buf, sizeof buf - 1);
            buf[n > 0 ? n : 0] = 0;
            if (symlink(buf, target.c_str()) != 0)
                Die(report, Errno("cannot link " + target));
            continue;
        }
        // /usr is always overlaid, and any other real folder is overlaid when a tool resolves into
        // it: with a real /sbin, "sbin/sfdisk" makes sbin an overlay.
        bool overlay = std::string(d) == "usr";
        for (const auto &t : kTools)
            overlay |= ResolveTop(t.path).rfind(std::string(d) + "/", 0) == 0;
        MustDirs(report, target, 0755);
        if (overlay) {
            std::string upper = p.ovl + "/" + d + "/upper", work = p.ovl + "/" + d + "/work";
            MustDirs(report, upper, 0755);
            MustDirs(report, work, 0755);
            for (const auto &t : kTools) {
                std::string rel = ResolveTop(t.path);
                if (rel.rfind(std::string(d) + "/", 0) != 0)
                    continue;
                std::string src = p.opt->toolsDir + "/" + t.binary;
                if (access(src.c_str(), X_OK) != 0)
                    continue; // not built: the host's tool (if any) stays visible
                FileSpec f;
                // The location is the resolved path minus the folder name: "usr/bin/cksum" becomes
                // "/bin/cksum" inside the upper folder.
                f.location = rel.substr(strlen(d));
                f.hostSource = src;
                f.mode = 0755;
                if (!MaterializeFile(upper, f, f.location, &err))
                    Die(report, err);
            }
            // The host folder is the lower layer, so its content stays visible under the tools,
            // and writes land in the ovl tmpfs instead of the host.
            MustMount(report, "overlay", target, "overlay", 0,
                      "lowerdir=" + host + ",upperdir=" + upper + ",workdir=" + work);
        } else {
            // A bind mount ignores MS_RDONLY when first made, so read-only takes a second remount.
            MustMount(report, host.c_str(), target, nullptr, MS_BIND | MS_REC, "");
            MustMount(report, nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, "");
        }
    }

    for (const char *d : {"etc", "etc.defaults", "proc", "sys", "dev", "run", "var/log", "var/lib", "root", "mnt"})
        MustDirs(report, R + "/" + d, 0755);
    // /tmp gets the sticky, world-writable mode.
    MustDirs(report, R + "/tmp", 01777);
    // /dev and /sys are separate tmpfs mounts, which the final-root copy skips.
    MustMount(report, "tmpfs", R + "/dev", "tmpfs", MS_NOSUID, "mode=755");
    MustMount(report, "tmpfs", R + "/sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755");
    const struct {
        const char *name;
        unsigned maj, min;
    } chars[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    // chmod after mknod gives 0666 whatever umask removed.
    for (const auto &c : chars)
        if (mknod((R + "/dev/" + c.name).c_str(), S_IFCHR | 0666, makedev(c.maj, c.min)) != 0 ||
            chmod((R + "/dev/" + c.name).c_str(), 0666) != 0)
            Die(report, Errno(std::string("cannot create /dev/") + c.name));
    // These links resolve inside the appliance through init's /proc; their failures are ignored.
    symlink("/proc/self/fd", (R + "/dev/fd").c_str());
    symlink("/proc/self/fd/0", (R + "/dev/stdin").c_str());
    symlink("/proc/self/fd/1", (R + "/dev/stdout").c_str());
    symlink("/proc/self/fd/2", (R + "/dev/stderr").c_str());
    MustDirs(report, R + "/dev/shm", 01777);
    MustMount(report, "tmpfs", R + "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // One block node per attached loop device, named by partition, disk or tarqvolN. Names
    // containing '/' get their parent folders first.
    for (const auto &n : p.nodes) {
        std::string path = R + "/dev/" + n.name;
        MustDirs(report, path.substr(0, path.rfind('/')), 0755);
        if (mknod(path.c_str(), S_IFBLK | 0660, n.dev) != 0)
            Die(report, Errno("cannot create /dev/" + n.name));
    }

    // Basic /etc the host tools expect, then the fixture's files.
    std::string ldCache;
    // The host's loader cache is copied so host binaries find their libraries; a missing cache
    // leaves an empty file.
    ReadWholeFile("/etc/ld.so.cache", &ldCache);
    const std::pair<const char *, std::string> etc[] = {
        {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
        {"/etc/group", "root:x:0:\n"},
        {"/etc/hosts", "127.0.0.1 localhost tarq-appliance\n"},
        {"/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n"},
        {"/etc/ld.so.cache", ldCache}};
    for (const auto &[path, text] : etc)
        if (!WriteWholeFile(R + path, text, 0644, &err))
            Die(report, err);
    symlink("../proc/self/mounts", (R + "/etc/mtab").c_str());
    // Debian reaches awk, editor and friends through /etc/alternatives.
    if (access("/etc/alternatives", F_OK) == 0) {
        MustDirs(report, R + "/etc/alternatives", 0755);
        MustMount(report, "/etc/alternatives", R + "/etc/alternatives", nullptr, MS_BIND, "");
        MustMount(report, nullptr, R + "/etc/alternatives", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
    }
    // Fixture files come after the defaults, so a fixture file such as /etc/passwd replaces the
    // default one.
    for (const auto &f : p.rootFiles)
        if (!MaterializeFile(R, f, f.location, &err))
            Die(report, err);
    for (const auto &b : p.fx->binds) {
        struct stat st;
        if (stat(b.hostPath.c_str(), &st) != 0)
            Die(report, Errno("cannot bind " + b.hostPath));
        std::string target = R + b.path;
        // The mount point is created to match the source's type, a folder or an empty file,
        // because a bind mount needs a target of the same kind.
        if (S_ISDIR(st.st_mode)) {
            MustDirs(report, target, 0755);
        } else {
            MustDirs(report, target.substr(0, target.rfind('/')), 0755);
            if (!WriteWholeFile(target, "", 0644, &err))
                Die(report, err);
        }
        MustMount(report, b.hostPath.c_str(), target, nullptr, MS_BIND | MS_REC, "");
        if (b.readOnly)
            MustMount(report, nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, "");
    }

    // /dev/log, served from here.
    int logSock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string logPath = R + "/dev/log";
    if (logPath.size() >= sizeof addr.sun_path)
        Die(report, "work folder path too long for the /dev/log socket");
    // The socket is bound at its host path, which init's pivot makes /dev/log in the appliance;
    // 0666 lets any user send to it.
    strcpy(addr.sun_path, logPath.c_str());
    if (logSock < 0 || bind(logSock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(logPath.c_str(), 0666) != 0)
        Die(report, Errno("cannot serve /dev/log"));
    // The log lands in the work folder, outside the root, and Run parses it afterwards.
    int logFile = open((p.work + "/syslog").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // /dev/fuse is opened before the clone, so init inherits the descriptor it names in the fd=
    // mount option.
    int fuseFd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (logFile < 0 || fuseFd < 0)
        Die(report, Errno("cannot open the log file or /dev/fuse"));

    // Init writes "mounted", then a "status" or "error" line, on this pipe. Once init ends and the
    // read end reaches EOF, the supervisor's loop stops.
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0)
        Die(report, Errno("pipe"));
    // The raw clone with no stack acts like fork and adds a new PID and mount namespace, so the
    // child is pid 1 of the appliance; SIGCHLD lets waitpid reap it.
    pid_t init = pid_t(syscall(SYS_clone, SIGCHLD | CLONE_NEWPID | CLONE_NEWNS, 0, 0, 0, 0));
    if (init < 0)
        Die(report, Errno("cannot create the PID namespace"));
    if (init == 0) {
        close(status[0]);
        // Only the supervisor reads log datagrams.
        close(logSock);
        InitMain(p, status[1], fuseFd);
    }
    close(status[1]);

    InstallFlagServer flag(fuseFd);
    std::string initReport;
    auto drainLog = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(logSock, buf, sizeof buf, 0)) > 0) {
            std::string line = FormatLogLine(ParseSyslogDatagram(std::string(buf, size_t(n))));
            (void)!write(logFile, line.data(), line.size());
        }
    };
    bool fuseOpen = true, initOpen = true;
    while (initOpen) {
        // The FUSE descriptor is polled only after init reports the mount; a -1 entry makes poll
        // ignore it.
        bool fuseArmed = fuseOpen && initReport.find("mounted\n") != std::string::npos;
        pollfd fds[3] = {{status[0], POLLIN, 0}, {logSock, POLLIN, 0}, {fuseArmed ? fuseFd : -1, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A false return, for example after FUSE_DESTROY, stops the descriptor from being polled
        // again.
        if (fds[2].revents & (POLLIN | POLLERR | POLLHUP))
            fuseOpen = flag.HandleOne();
        if (fds[1].revents & POLLIN)
            drainLog();
        // EOF or an error on the status pipe ends the loop; reads interrupted by a signal are
        // retried.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(status[0], buf, sizeof buf);
            if (n > 0)
                initReport.append(buf, size_t(n));
            else if (n == 0 || errno != EINTR)
                initOpen = false;
        }
    }
    // Datagrams sent just before init ended are drained after it is reaped.
    waitpid(init, nullptr, 0);
    drainLog();
    close(fuseFd);

    // Keep the final root for the caller: only the root tmpfs itself
    // (not /dev, /sys, /usr or the volumes, which are other file systems).
    RunCommand({"cp", "-a", "--one-file-system", R + "/.", p.work + "/final-root"});
    // Init killed before it wrote anything still yields an error line, so Run has a reason.
    if (initReport.empty())
        initReport = "error the appliance's init ended without a report\n";
    // The final install-flag count is appended to init's lines; Run reads it as "flag N".
    initReport += "flag " + std::to_string(flag.Count()) + "\n";
    (void)!write(report, initReport.data(), initReport.size());
    _exit(0);
}

std::string DefaultToolsDir() { return TARQ_SANDBOX_TOOLS_DIR; }

} // namespace

// ---- Run: images, loop devices, outcome -------------------------------------

std::string Unavailable()
{
    // Checks run in order and the first failure names the reason; an empty string means the
    // sandbox can run.
    if (geteuid() != 0)
        return "the appliance sandbox needs root";
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no loop devices (/dev/loop-control)";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "no /dev/fuse for the install-flag file";
    std::string fs;
    // The tab and line feed match the overlay line of /proc/filesystems exactly.
    if (!ReadWholeFile("/proc/filesystems", &fs) || fs.find("\toverlay\n") == std::string::npos)
        return "the kernel offers no overlayfs";
    if (RunCommand({"mke2fs", "-V"}) != 0 || RunCommand({"debugfs", "-V"}) != 0)
        return "e2fsprogs (mke2fs, debugfs) is not installed";
    return "";
}

Result Run(const Fixture &fx, const std::vector<std::string> &argv, const RunOptions &optIn)
{
    Result r;
    RunOptions opt = optIn;
    // The build's default tools folder applies only when the caller leaves toolsDir empty.
    if (opt.toolsDir.empty())
        opt.toolsDir = DefaultToolsDir();
    std::string why = Unavailable();
    if (!why.empty()) {
        r.setupError_ = why;
        return r;
    }
    // The work folder ends up in the overlay mount options, where ',' separates options and ':'
    // separates lower folders.
    if (argv.empty() || opt.workParent.find_first_of(",:") != std::string::npos) {
        r.setupError_ = "no command, or a work folder name with ',' or ':'";
        return r;
    }
    std::string tmpl = opt.workParent + "/tarq-sandbox-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the created folder's path.
    if (!mkdtemp(tmpl.data())) {
        r.setupError_ = Errno("cannot create a work folder under " + opt.workParent);
        return r;
    }
    // From here the result owns the folder, and its destructor removes it unless the folder is
    // kept.
    r.work_ = tmpl;
    r.keep_ = opt.keepWork;

    Plan p;
    p.fx = &fx;
    p.opt = &opt;
    p.argv = argv;
    p.work = r.work_;
    p.root = p.work + "/root";
    p.ovl = p.work + "/ovl";
    std::vector<LoopDevice> loops;
    Recorder recorder;
    // Releases every loop device attached so far and stops the recorder, which is idempotent. The
    // work folder is left for the result's destructor.
    auto fail = [&](const std::string &msg) -> Result {
        for (auto &l : loops) {
            std::string e;
            LoopRelease(&l, &e);
        }
        std::string e;
        RecorderStop(&recorder, &e);
        r.setupError_ = msg;
        return std::move(r);
    };
    std::string err;
    for (const char *d : {"/root", "/ovl", "/stage", "/img"})
        if (!MakeDirs(p.work + d, 0700, &err))
            return fail(err);

    // Sort the files: root, /proc/sys/kernel, partition and volume images.
    std::map<std::string, const PartitionSpec *> byName;
    for (const auto &part : fx.partitions) {
        // Names become file names under stage and img, so empty names, names containing ".." and
        // repeated names are refused.
        if (part.name.empty() || part.name.find("..") != std::string::npos || !byName.emplace(part.name, &part).second)
            return fail("partition name '" + part.name + "' is empty, repeated or unsafe");
        if (!MakeDirs(p.work + "/stage/" + part.name, 0755, &err))
            return fail(err);
    }
    for (size_t i = 0; i < fx.volumes.size(); ++i) {
        const auto &mp = fx.volumes[i].mountPoint;
        // "/volume1" passes, while "/", "volume1" and "/volume1/" are refused.
        if (mp.size() < 2 || mp[0] != '/' || mp.back() == '/')
            return fail("volume mount point '" + mp + "' must be an absolute path");
        if (!MakeDirs(p.work + "/stage/@" + std::to_string(i), 0755, &err))
            return fail(err);
    }
    // The key-value files go first, so a fixture file at the same root location is written after
    // them and wins.
    std::vector<FileSpec> all;
    auto addKv = [&](const char *path, const std::vector<std::pair<std::string, std::string>> &kv) {
        if (!kv.empty()) {
            FileSpec f;
            f.location = path;
            f.content = KeyValueText(kv);
            all.push_back(f);
        }
    };
    addKv("/etc.defaults/tarqinfo.conf", fx.conf);
    addKv("/etc.defaults/VERSION", fx.version);
    addKv("/etc/tarqinfo.conf", fx.settings);
    all.insert(all.end(), fx.files.begin(), fx.files.end());
    for (const auto &f : all) {
        std::string inner;
        std::string where = Classify(fx, f.location, &inner);
        // "data:etc" (no leading '/') and "/a/../b" are refused.
        if (inner.empty() || inner[0] != '/' || inner.find("/../") != std::string::npos)
            return fail("bad location '" + f.location + "'");
        if (where.empty()) {
            (inner.rfind("/proc/sys/kernel/", 0) == 0 ? p.kernelFiles : p.rootFiles).push_back(f);
            if (inner.rfind("/proc/", 0) == 0 && inner.rfind("/proc/sys/kernel/", 0) != 0)
                return fail("only /proc/sys/kernel/ can hold fixture files, not " + inner);
        } else if (where[0] != '@' && !byName.count(where)) {
            return fail("file " + f.location + " names an unknown partition '" + where + "'");
        } else if (!MaterializeFile(p.work + "/stage/" + where, f, inner, &err)) {
            return fail(err);
        }
    }

    // Images: stand-alone partitions, disks with their partitions, volumes.
    // An image from the host (a disk state to boot from) takes no fixture files.
    auto fromHost = [&](const std::string &host, const std::string &stage, const std::string &img) {
        std::string listing;
        if (RunCommand({"ls", "-A", stage}, &listing) != 0 || !listing.empty()) {
            err = "files placed into an image given from the host";
            return false;
        }
        return CopyImage(host, img, &err);
    };
    for (const auto &part : fx.partitions) {
        // Partitions of a disk are built in the disk loop below.
        if (!part.disk.empty()) {
            if (part.record || !part.image.empty())
                return fail("partition " + part.name + ": record and image take stand-alone partitions only");
            continue;
        }
        // A partition with neither size nor image was only referenced, never declared.
        if (part.sizeKiB == 0 && part.image.empty())
            return fail("partition " + part.name + " was never declared (record or image of an unknown name)");
        std::string img = p.work + "/img/" + part.name + ".img";
        if (part.image.empty() ? !MakeFsImage(img, part.fs, part.sizeKiB, p.work + "/stage/" + part.name, &err)
                               : !fromHost(part.image, p.work + "/stage/" + part.name, img))
            return fail("partition " + part.name + ": " + err);
        // Offset and size 0 mean the whole file.
        r.images_[part.name] = {img, 0, 0};
    }
    for (const auto &disk : fx.disks) {
        std::vector<const PartitionSpec *> parts;
        std::vector<std::string> partImages;
        for (const auto &part : fx.partitions) {
            if (part.disk != disk.name)
                continue;
            std::string img;
            // A raw partition gets no image, and its empty entry keeps partImages aligned with
            // parts.
            if (part.fs != "raw") {
                img = p.work + "/img/" + part.name + ".part";
                // Sectors are 512 bytes, so 2048 sectors give 1024 KiB.
                if (!MakeFsImage(img, part.fs, part.sizeSectors / 2, p.work + "/stage/" + part.name, &err))
                    return fail("partition " + part.name + ": " + err);
            }
            parts.push_back(&part);
            partImages.push_back(img);
        }
        std::string img = p.work + "/img/" + disk.name + ".img";
        if (!MakeDiskImage(img, disk, parts, partImages, &err) || (disk.grub && !InstallGrub(img, p.work, &err)))
            return fail("disk " + disk.name + ": " + err);
        // The partition images are removed once they are placed in the disk image.
        for (const auto &pi : partImages)
            if (!pi.empty())
                unlink(pi.c_str());
        r.images_[disk.name] = {img, 0, 0};
        // A disk partition maps to the disk image at its byte range: start sector 2048 gives
        // offset 1048576.
        for (const auto *part : parts)
            r.images_[part->name] = {img, part->startSector * 512, part->sizeSectors * 512};
    }
    // A partition whose disk is not among the fixture's disks never received an image entry.
    for (const auto &part : fx.partitions)
        if (!part.disk.empty() && !r.images_.count(part.name))
            return fail("partition " + part.name + " names an unknown disk '" + part.disk + "'");
    for (size_t i = 0; i < fx.volumes.size(); ++i) {
        const auto &v = fx.volumes[i];
        std::string img = p.work + "/img/volume" + std::to_string(i + 1) + ".img";
        const std::string stage = p.work + "/stage/@" + std::to_string(i);
        // sizeMiB << 10 gives KiB: 2 MiB becomes 2048.
        if (v.image.empty() ? !MakeFsImage(img, v.fs, v.sizeMiB << 10, stage, &err) : !fromHost(v.image, stage, img))
            return fail("volume " + v.mountPoint + ": " + err);
        r.images_[v.mountPoint] = {img, 0, 0};
    }

    // Recorded images: a copy of each as it is now, then the recorder serves
    // them and their loop devices are bound to the served files.
    std::map<std::string, std::string> servedAt; // image path -> served file
    std::vector<std::pair<std::string, std::string>> recorded;
    // Only stand-alone partitions and volumes are recorded, since disk partitions with record were
    // refused above.
    for (const auto &part : fx.partitions)
        if (part.record && part.disk.empty())
            recorded.emplace_back(part.name, r.images_[part.name].path);
    for (const auto &v : fx.volumes)
        if (v.record)
            recorded.emplace_back(v.mountPoint, r.images_[v.mountPoint].path);
    if (!recorded.empty()) {
        const std::string dir = p.work + "/record";
        if (!MakeDirs(dir, 0700, &err))
            return fail(err);
        // The base copies are taken before the recorder starts, so base plus every logged write
        // gives the final image.
        for (const auto &[name, path] : recorded)
            if (!CopyImage(path, dir + "/" + RecordFileName(name) + ".base", &err))
                return fail(err);
        if (!RecorderStart(dir, recorded, &recorder, &err))
            return fail(err);
        // recorder.paths follows the order of recorded, so index i names the same image in both.
        for (size_t i = 0; i < recorded.size(); ++i)
            servedAt[recorded[i].second] = recorder.paths[i];
        r.recorded_ = true;
    }

    // Loop devices and the nodes that name them.
    auto attach = [&](const std::string &node, const Result::Image &img) {
        LoopDevice l;
        auto served = servedAt.find(img.path);
        // A disk partition's offset and size become the loop device's slice, and the work folder
        // serves as the fallback folder for device nodes.
        if (!LoopAttach(served == servedAt.end() ? img.path : served->second, img.offset, img.size, p.work, &l, &err))
            return false;
        loops.push_back(l);
        p.loopFds.push_back(l.fd);
        p.nodes.push_back({node, l.dev});
        return true;
    };
    // Order: stand-alone partitions, then each disk followed by its partitions, then volumes named
    // tarqvol1 onwards, the names init mounts.
    for (const auto &part : fx.partitions)
        if (part.disk.empty() && !attach(part.name, r.images_[part.name]))
            return fail("partition " + part.name + ": " + err);
    for (const auto &disk : fx.disks) {
        if (!attach(disk.name, r.images_[disk.name]))
            return fail("disk " + disk.name + ": " + err);
        for (const auto &part : fx.partitions)
            if (part.disk == disk.name && !attach(part.name, r.images_[part.name]))
                return fail("partition " + part.name + ": " + err);
    }
    for (size_t i = 0; i < fx.volumes.size(); ++i)
        if (!attach("tarqvol" + std::to_string(i + 1), r.images_[fx.volumes[i].mountPoint]))
            return fail("volume " + fx.volumes[i].mountPoint + ": " + err);

    // Interactive runs skip the output files, and the command keeps the caller's terminal.
    if (!opt.interactive) {
        p.outFd = open((p.work + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        p.errFd = open((p.work + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (p.outFd < 0 || p.errFd < 0)
            return fail(Errno("cannot create the output files"));
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return fail(Errno("pipe"));
    pid_t sup = fork();
    if (sup < 0)
        return fail(Errno("fork"));
    if (sup == 0) {
        close(report[0]);
        SupervisorMain(p, report[1]);
    }
    // The caller closes its write end, so the read below reaches EOF only when every remaining
    // holder has ended; the output files are closed here because the children hold their own
    // copies.
    close(report[1]);
    if (p.outFd >= 0)
        close(p.outFd);
    if (p.errFd >= 0)
        close(p.errFd);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads until EOF, retrying after EINTR.
    while ((n = read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, size_t(n));
    close(report[0]);
    int supStatus = 0;
    while (waitpid(sup, &supStatus, 0) < 0 && errno == EINTR) {
    }

    // Teardown: every loop device, whatever happened above.
    for (auto &l : loops) {
        std::string e;
        if (!LoopRelease(&l, &e))
            r.teardownError_ += e + "\n";
    }
    // The recorder goes last: a loop device still writes back while it detaches.
    if (std::string e; !RecorderStop(&recorder, &e))
        r.teardownError_ += e + "\n";

    // Each line is parsed by its prefix; other lines, such as "mounted", are ignored.
    size_t pos = 0;
    bool gotStatus = false;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (line.rfind("status ", 0) == 0) {
            int st = atoi(line.c_str() + 7);
            gotStatus = true;
            // A raw status of a command that exited with 3 gives exit status 3 and signal 0; one
            // killed by SIGKILL gives exit status -1 and signal 9.
            r.exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            r.termSignal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        } else if (line.rfind("flag ", 0) == 0) {
            r.installFlag_ = atoi(line.c_str() + 5);
        } else if (line.rfind("error ", 0) == 0 && r.setupError_.empty()) {
            r.setupError_ = line.substr(6);
        }
    }
    // With neither a status nor an error, the supervisor's own wait status is reported.
    if (!gotStatus && r.setupError_.empty())
        r.setupError_ = "the sandbox supervisor ended without a report (status " + std::to_string(supStatus) + ")";
    ReadWholeFile(p.work + "/stdout", &r.out_);
    ReadWholeFile(p.work + "/stderr", &r.err_);
    std::string logText;
    ReadWholeFile(p.work + "/syslog", &logText);
    for (size_t at = 0; at < logText.size();) {
        size_t eol = logText.find('\n', at);
        if (eol == std::string::npos)
            eol = logText.size();
        LogLine l;
        // Lines that fail to parse are dropped; once at passes the end, the loop ends.
        if (ParseLogFileLine(logText.substr(at, eol - at), &l))
            r.log_.push_back(l);
        at = eol + 1;
    }
    return r;
}

} // namespace tarq::sandbox
