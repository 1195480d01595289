// The bootable boot disk and its boot check (tarq/boot_disk.h).
//
// Sections: the kit (kernel fetched once, ramdisks built per build name);
// the loader files; the disk in a fixture; booting in QEMU.
#include "tarq/boot_disk.h"

#include "internal.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <filesystem>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <unistd.h>

#ifndef TARQ_BOOT_CACHE_DIR
// Default cache folder of the kit, holding the unpacked kernel package and the per-build ramdisks
// and kernels; a compile definition can replace it, and a non-empty folder passed to
// PrepareBootKit overrides both.
#define TARQ_BOOT_CACHE_DIR "/var/tmp/tarq-boot-kit"
#endif

namespace fs = std::filesystem;

namespace tarq::sandbox {
namespace {

using detail::Errno;
using detail::ReadWholeFile;
using detail::RunCommand;
using detail::WriteWholeFile;

// Folder of the legacy GRUB stage files: AddBootPartitions copies stage1, e2fs_stage1_5 and stage2
// from here, and BootUnavailable checks that e2fs_stage1_5 exists.
constexpr const char *kGrubFiles = "/usr/lib/grub/x86_64-pc";
// CloudKernelPackage reads this metapackage's "Depends: linux-image-..." line to choose the
// versioned kernel package to download.
constexpr const char *kCloudMeta = "linux-image-cloud-amd64";

// In load order: each needs the ones before it.
constexpr const char *kModules[] = {"virtio_ring",           "virtio",     "virtio_pci_modern_dev",
                                    "virtio_pci_legacy_dev", "virtio_pci", "virtio_blk"};

// The stand-in system on the ramdisk. It needs the disk only to mark a boot
// from partition 2 good; a factory boot leaves the saved default alone, so
// the appliance keeps starting the factory copy until partition 2 is fixed.
constexpr const char *kInit = R"sh(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
part=unknown
for a in $(cat /proc/cmdline); do
  case "$a" in tarq_boot=*) part="${a#tarq_boot=}" ;; esac
done
echo "booted build $(cat /etc/tarq-build) from boot partition $part"
if [ "$part" = 2 ]; then
  for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk; do
    insmod /lib/modules/$m.ko
  done
  i=0
  while [ ! -b /dev/vda1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  g=/mnt/boot/grub
  if mount -t ext2 /dev/vda1 /mnt && cp /etc/grub-default $g/default.new && sync &&
     mv $g/default.new $g/default && umount /mnt; then
    echo "boot marked good"
  else
    echo "boot not marked good"
  fi
fi
poweroff -f
)sh";

// ---- the kit ------------------------------------------------------------------

// One member of a "newc" cpio archive.
void CpioMember(std::string *out, const std::string &name, unsigned mode, const std::string &data,
                unsigned devMajor = 0, unsigned devMinor = 0)
{
    // One counter serves every archive this process builds, so each member gets a new inode
    // number; the extra byte of head holds snprintf's terminating NUL after the 110-character
    // header.
    static unsigned ino = 1;
    char head[111];
    // After the "070701" magic come thirteen 8-digit hex fields: inode, mode, uid 0, gid 0, nlink
    // 1, mtime 0, data size, two device fields, the rdev major and minor, the name size counting
    // its NUL, and checksum 0.
    snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ino++, mode, 0u, 0u, 1u,
             0u, data.size(), 0u, 0u, devMajor, devMinor, name.size() + 1, 0u);
    out->append(head, 110);
    out->append(name);
    out->push_back('\0');
    // Every earlier member ends on a 4-byte boundary, so this pads header plus name as newc
    // requires; a first member "." takes 110 + 2 = 112 bytes and gets no padding, while "init"
    // takes 115 bytes and gets 1.
    out->append((4 - out->size() % 4) % 4, '\0');
    out->append(data);
    // The same padding after the data, so the next header also starts on a 4-byte boundary.
    out->append((4 - out->size() % 4) % 4, '\0');
}

// Sets kit->kernel to a boot/vmlinuz-* file and kit->modulesDir to lib/modules/<version>/kernel;
// with several matches the last one the iterator yields wins, and a missing folder only sets ec
// and yields nothing.
bool FindKernelIn(const std::string &pkgDir, BootKit *kit)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(pkgDir + "/boot", ec))
        if (e.path().filename().string().rfind("vmlinuz-", 0) == 0)
            kit->kernel = e.path().string();
    for (const auto &e : fs::directory_iterator(pkgDir + "/lib/modules", ec))
        kit->modulesDir = e.path().string() + "/kernel";
    return !kit->kernel.empty() && !kit->modulesDir.empty();
}

// The unpacked kernel package already in the cache, if any.
bool FindCachedKernel(BootKit *kit)
{
    std::error_code ec;
    // Names containing ".tmp" are skipped because FetchKernel unpacks into "<pkg>.tmp" and renames
    // the tree only once it is complete, so a tree from an interrupted fetch is never used.
    for (const auto &e : fs::directory_iterator(kit->cacheDir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() && name.rfind("linux-image-", 0) == 0 && name.find(".tmp") == std::string::npos &&
            FindKernelIn(e.path().string(), kit))
            return true;
    }
    return false;
}

// The versioned kernel package the distribution's cloud metapackage names.
bool CloudKernelPackage(std::string *pkg, std::string *why)
{
    std::string out;
    if (RunCommand({"apt-cache", "depends", kCloudMeta}, &out) != 0) {
        *why = std::string("apt-cache knows no ") + kCloudMeta + " (run apt-get update): " + out;
        return false;
    }
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto at = line.find("Depends: linux-image-");
        if (at != std::string::npos) {
            *pkg = line.substr(at + 9);
            return true;
        }
    }
    *why = std::string("no kernel package among the dependencies of ") + kCloudMeta;
    return false;
}

bool FetchKernel(BootKit *kit, std::string *why)
{
    std::string pkg;
    if (!CloudKernelPackage(&pkg, why))
        return false;
    const std::string dir = kit->cacheDir + "/" + pkg, tmp = dir + ".tmp";
    std::string out;
    std::error_code ec;
    // Removes a temporary tree that an earlier, interrupted fetch may have left.
    fs::remove_all(tmp, ec);
    // Downloaded and unpacked, never installed: installing would pull the
    // initramfs tools into this machine.
    if (RunCommand({"/bin/sh", "-c", "cd \"$1\" && exec apt-get download -q -- \"$2\"", "sh", kit->cacheDir, pkg},
                   &out) != 0) {
        *why = "apt-get download " + pkg + " failed: " + out;
        return false;
    }
    std::string deb;
    // Debian names the file "<pkg>_<version>_<arch>.deb", so the prefix "<pkg>_" finds it without
    // knowing the version.
    for (const auto &e : fs::directory_iterator(kit->cacheDir, ec))
        if (e.path().filename().string().rfind(pkg + "_", 0) == 0 && e.path().extension() == ".deb")
            deb = e.path().string();
    const bool unpacked = !deb.empty() && RunCommand({"dpkg-deb", "-x", deb, tmp}, &out) == 0;
    // The .deb is deleted whether or not unpacking worked; only the unpacked tree stays in the
    // cache.
    if (!deb.empty())
        unlink(deb.c_str());
    if (!unpacked || rename(tmp.c_str(), dir.c_str()) != 0 || !FindKernelIn(dir, kit)) {
        *why = "cannot unpack " + pkg + ": " + out;
        fs::remove_all(tmp, ec);
        return false;
    }
    return true;
}

// Walks the whole module tree and returns the first "<name>.ko" in iteration order, or "" when
// none matches; errors go to ec, so nothing throws.
std::string ModulePath(const BootKit &kit, const std::string &name)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kit.modulesDir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name + ".ko")
            return it->path().string();
    return "";
}

// Build names become parts of cache file names and text on the ramdisk, so only 1 to 32 letters,
// digits, '.', '-' and '_' pass; "" and "a/b" are refused.
bool ValidBuildName(const std::string &build)
{
    if (build.empty() || build.size() > 32)
        return false;
    for (char c : build)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

// A held flock on the cache folder: one process fetches, the others wait.
class CacheLock {
public:
    // O_NOFOLLOW refuses a symlink at .lock. flock is retried only when a signal interrupts it,
    // and Held tests only whether the file opened.
    explicit CacheLock(const std::string &dir)
        : fd_(open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644))
    {
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    // Closing the descriptor drops the flock; O_CLOEXEC keeps commands started in the meantime
    // from inheriting it and holding the lock on.
    ~CacheLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Held() const { return fd_ >= 0; }

private:
    int fd_;
};

// ---- booting in QEMU ------------------------------------------------------------

// A standard KVM runs the guest natively; the paravirtual variant some hosts
// offer cannot start a stock kernel, so only then is TCG not the choice.
std::string Accelerator()
{
    // A loaded kvm_pvm forces TCG. Otherwise KVM needs kvm_intel or kvm_amd loaded and /dev/kvm
    // openable read-write, and "kvm:tcg" lets QEMU fall back to TCG if KVM still fails; for
    // example, kvm_intel loaded but /dev/kvm not writable gives "tcg".
    struct stat st;
    if (stat("/sys/module/kvm_pvm", &st) == 0)
        return "tcg";
    const bool standard = stat("/sys/module/kvm_intel", &st) == 0 || stat("/sys/module/kvm_amd", &st) == 0;
    const int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return standard && fd >= 0 ? "kvm:tcg" : "tcg";
}

std::vector<std::string> QemuArgs(const std::string &image, const std::string &serial, unsigned memoryMiB)
{
    // -nodefaults and -no-user-config leave only the devices named here: one serial port (a file
    // for the check, stdio for BootCommand), one raw virtio disk, and no network, display or
    // monitor. -no-reboot makes a guest reboot end QEMU, so with panic=1 a kernel panic also ends
    // the run.
    return {"qemu-system-x86_64",
            "-machine",
            "pc,accel=" + Accelerator(),
            "-m",
            std::to_string(memoryMiB),
            "-nodefaults",
            "-no-user-config",
            "-display",
            "none",
            "-monitor",
            "none",
            "-net",
            "none",
            "-serial",
            serial,
            "-drive",
            "file=" + image + ",format=raw,if=virtio",
            "-no-reboot"};
}

// Runs QEMU with its output in `log`; false when it had to be killed at the
// deadline (a hung guest) or could not start.
bool RunQemu(const std::vector<std::string> &argv, const std::string &log, int timeoutSeconds, std::string *error)
{
    // QEMU's own stdout and stderr go to this log, while the guest console goes to the serial file
    // named in argv.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = Errno("cannot create " + log);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(out);
        *error = Errno("fork");
        return false;
    }
    if (pid == 0) {
        // Stdin comes from /dev/null so QEMU never reads the caller's terminal, and PATH is fixed
        // so execvp looks for qemu-system-x86_64 in the system folders.
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        execvp(args[0], args.data());
        // Status 127 tells the parent that exec failed; it is checked after the wait.
        _exit(127);
    }
    close(out);
    // The child is polled every 20 ms with WNOHANG, which keeps the deadline without a timer or
    // signal handler.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int st = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR) {
            *error = Errno("waitpid");
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A blocking wait after SIGKILL reaps the child. Returning true lets the caller judge
            // the console, where a hang shows up as the lack of a "booted build" line.
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return true; // a hang: the console tells the rest
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 127) {
        *error = "qemu-system-x86_64 could not be started";
        return false;
    }
    return true;
}

// Console text to lines: escape sequences of the loader's menu and carriage
// returns removed, empty lines dropped.
std::vector<std::string> ConsoleLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An ESC starts a sequence: for ESC "[2J" the inner loop stops on the final letter 'J',
        // and i = j followed by the for-loop's ++i steps past it; an ESC without '[' drops only
        // itself and the next character.
        if (c == '\x1b') {
            size_t j = i + 1;
            if (j < text.size() && text[j] == '[')
                for (++j; j < text.size() && !isalpha(static_cast<unsigned char>(text[j])); ++j) {
                }
            i = j;
        } else if (c == '\n') {
            // Only lines made entirely of spaces count as empty, so a line holding just a tab is
            // kept.
            if (cur.find_first_not_of(' ') != std::string::npos)
                lines.push_back(cur);
            cur.clear();
        } else if (c != '\r' && (static_cast<unsigned char>(c) >= 0x20 || c == '\t')) {
            cur.push_back(c);
        }
    }
    if (cur.find_first_not_of(' ') != std::string::npos)
        lines.push_back(cur);
    return lines;
}

// Takes the first line that starts with "booted build " and contains " from boot partition "; for
// example "booted build b7 from boot partition 2" gives build "b7" and partition 2, while
// "unknown" (no tarq_boot on the command line) gives 0 through atoi.
void Judge(const std::string &console, BootOutcome *o)
{
    const auto lines = ConsoleLines(console);
    static const std::string kPrefix = "booted build ", kFrom = " from boot partition ";
    for (const auto &l : lines) {
        if (l.rfind(kPrefix, 0) != 0)
            continue;
        const auto from = l.find(kFrom);
        if (from == std::string::npos)
            continue;
        o->booted = true;
        o->line = l;
        o->build = l.substr(kPrefix.size(), from - kPrefix.size());
        o->partition = atoi(l.c_str() + from + kFrom.size());
        break;
    }
    // The last eight non-empty lines are kept whether or not a boot was found; Describe shows them
    // when there was none.
    const size_t keep = 8;
    o->tail.assign(lines.size() > keep ? lines.end() - keep : lines.begin(), lines.end());
}

} // namespace

std::string BootKit::Ramdisk(const std::string &build, std::string *why) const
{
    if (!ValidBuildName(build)) {
        *why = "bad build name for a ramdisk: '" + build + "'";
        return "";
    }
    // The name carries a digest of /init, so a changed script never meets a
    // ramdisk cached by an older build of this file.
    char digest[17];
    // Only the first 8 of the 16 hex digits go into the name, for example ramdisk-b7-<8
    // digits>.gz.
    snprintf(digest, sizeof digest, "%016zx", std::hash<std::string_view>{}(kInit));
    const std::string path = cacheDir + "/ramdisk-" + build + "-" + std::string(digest, 8) + ".gz";
    struct stat st;
    // An existing file counts as complete, because files appear under this name only through the
    // rename below.
    if (stat(path.c_str(), &st) == 0)
        return path;
    std::string cpio, bytes;
    // Each folder is listed before the files inside it; "." is the root, and 040755 is a directory
    // with mode 755.
    CpioMember(&cpio, ".", 040755, "");
    for (const char *d : {"bin", "dev", "etc", "lib", "lib/modules", "mnt", "proc", "sys"})
        CpioMember(&cpio, d, 040755, "");
    // Character device 5,1 with mode 020600 gives the kernel a console before /init mounts
    // devtmpfs.
    CpioMember(&cpio, "dev/console", 020600, "", 5, 1);
    if (!ReadWholeFile(busybox, &bytes)) {
        *why = Errno("cannot read " + busybox);
        return "";
    }
    CpioMember(&cpio, "bin/busybox", 0100755, bytes);
    for (const char *m : kModules) {
        const std::string ko = ModulePath(*this, m);
        if (ko.empty() || !ReadWholeFile(ko, &bytes)) {
            *why = std::string("the kernel package has no module ") + m;
            return "";
        }
        CpioMember(&cpio, std::string("lib/modules/") + m + ".ko", 0100644, bytes);
    }
    CpioMember(&cpio, "etc/tarq-build", 0100644, build + "\n");
    // /init copies this file over boot/grub/default after a good boot from partition 2, which puts
    // entry 0 back as the saved default.
    CpioMember(&cpio, "etc/grub-default", 0100644, GrubDefaultFile(0));
    CpioMember(&cpio, "init", 0100755, kInit);
    // "TRAILER!!!" ends a newc archive.
    CpioMember(&cpio, "TRAILER!!!", 0, "");
    // Built beside its final name and renamed: a process that finds the
    // name finds the whole file.
    const std::string tmp = path + "." + std::to_string(getpid()) + ".cpio";
    std::string out;
    // gzip -n leaves the name and time stamp out of the header, so the same archive always
    // compresses to the same bytes; -f replaces tmp with tmp.gz.
    if (!WriteWholeFile(tmp, cpio, 0644, why) || RunCommand({"gzip", "-n", "-9", "-f", "--", tmp}, &out) != 0 ||
        rename((tmp + ".gz").c_str(), path.c_str()) != 0) {
        *why = "cannot build the ramdisk " + path + ": " + (out.empty() ? strerror(errno) : out);
        unlink(tmp.c_str());
        unlink((tmp + ".gz").c_str());
        return "";
    }
    return path;
}

std::string BootKit::Kernel(const std::string &build, std::string *why) const
{
    if (!ValidBuildName(build)) {
        *why = "bad build name for a kernel: '" + build + "'";
        return "";
    }
    const std::string path = cacheDir + "/kernel-" + build;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return path;
    // The boot protocol loads what the header describes; the tail only
    // makes each build's image its own, as two real builds would be.
    std::string bytes;
    if (!ReadWholeFile(kernel, &bytes)) {
        *why = Errno("cannot read " + kernel);
        return "";
    }
    std::string tail = "kernel image of build " + build + "\n";
    // Build names are at most 32 characters, so the text always fits, and the zero padding makes
    // the tail exactly 512 bytes.
    tail.resize(512, '\0');
    const std::string tmp = path + "." + std::to_string(getpid());
    if (!WriteWholeFile(tmp, bytes + tail, 0644, why) || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        if (why->empty())
            *why = Errno("cannot create " + path);
        return "";
    }
    return path;
}

// Host tools are checked first and the cache folder is created before the lock. The lock covers
// both the search and the fetch, so a second process waits and then finds the tree the first one
// unpacked.
bool PrepareBootKit(BootKit *kit, std::string *why, const std::string &cacheDir)
{
    const std::string missing = BootUnavailable();
    if (!missing.empty()) {
        *why = missing;
        return false;
    }
    kit->cacheDir = cacheDir.empty() ? TARQ_BOOT_CACHE_DIR : cacheDir;
    kit->grubDir = kGrubFiles;
    kit->busybox = "/bin/busybox";
    std::error_code ec;
    fs::create_directories(kit->cacheDir, ec);
    CacheLock lock(kit->cacheDir);
    if (!lock.Held()) {
        *why = Errno("cannot lock the boot kit cache " + kit->cacheDir);
        return false;
    }
    return FindCachedKernel(kit) || FetchKernel(kit, why);
}

// Returns "" when everything is present; otherwise it lists each missing path with its package,
// for example "no boot check here: missing /usr/sbin/grub (grub-legacy)".
std::string BootUnavailable()
{
    std::string missing;
    struct stat st;
    for (const auto &[path, pkg] :
         {std::pair<std::string, std::string>{"/usr/bin/qemu-system-x86_64", "qemu-system-x86"},
          {"/usr/sbin/grub", "grub-legacy"},
          {std::string(kGrubFiles) + "/e2fs_stage1_5", "grub-legacy"},
          {"/bin/busybox", "busybox-static"}})
        if (stat(path.c_str(), &st) != 0)
            missing += (missing.empty() ? "" : ", ") + path + " (" + pkg + ")";
    // Checked only once busybox exists, because /init needs busybox insmod to load the virtio
    // modules before it can mount partition 1.
    if (missing.empty() && RunCommand({"/bin/sh", "-c", "/bin/busybox --list | grep -qx insmod"}) != 0)
        missing = "/bin/busybox has no insmod (busybox-static)";
    return missing.empty() ? "" : "no boot check here: missing " + missing;
}

// ---- the loader files ---------------------------------------------------------

std::string GrubConf()
{
    // "default saved" boots the entry number in boot/grub/default, starting at 0 (partition 2).
    // "savedefault fallback" stores entry 1 before that kernel runs, and /init stores 0 again
    // after a good start; the tarq_boot argument tells /init which entry it came from.
    return "# Boots partition 2 once: its system sets the saved default back to 0\n"
           "# when it is up, so after a start that never came up the factory copy\n"
           "# boots. A missing kernel on partition 2 falls back at once.\n"
           "default saved\n"
           "timeout 0\n"
           "fallback 1\n"
           "hiddenmenu\n"
           "serial --unit=0 --speed=115200\n"
           "terminal serial\n"
           "\n"
           "title boot partition 2\n"
           "root (hd0,1)\n"
           "kernel /zImage console=ttyS0,115200 panic=1 quiet tarq_boot=2\n"
           "initrd /rd.gz\n"
           "savedefault fallback\n"
           "\n"
           "title factory copy\n"
           "root (hd0,0)\n"
           "kernel /zImage console=ttyS0,115200 panic=1 quiet tarq_boot=1\n"
           "initrd /rd.gz\n";
}

// For example, GrubDefaultFile(1) yields "1\n", then ten "#\n" lines, then the three warning
// lines.
std::string GrubDefaultFile(int entry)
{
    // The loader overwrites the number in place and never changes the file's
    // size, so the padding lines of grub-set-default stay.
    std::string text = std::to_string(entry) + "\n";
    for (int i = 0; i < 10; ++i)
        text += "#\n";
    return text + "# WARNING: If you want to edit this file directly, do not remove any line\n"
                  "# from this file, including this warning. Using `grub-set-default' is\n"
                  "# strongly recommended.\n";
}

// ---- the disk in a fixture ------------------------------------------------------

bool AddBootPartitions(Fixture &fx, const BootKit &kit, std::string *why, const std::string &factoryBuild,
                       uint64_t boot1MiB, uint64_t boot2MiB)
{
    // The ramdisk and kernel are built, or found in the cache, before any partition is added, so a
    // failure returns with fx unchanged.
    const std::string ramdisk = kit.Ramdisk(factoryBuild, why), kernel = kit.Kernel(factoryBuild, why);
    if (ramdisk.empty() || kernel.empty())
        return false;
    // << 10 turns MiB into KiB, so 16 MiB becomes 16384.
    fx.Partition("tarqboot1", boot1MiB << 10).Partition("tarqboot2", boot2MiB << 10);
    // The three stages go in boot/grub on partition 1, where the embedded stage 1.5 looks for
    // stage2 through ext2.
    for (const char *f : {"stage1", "e2fs_stage1_5", "stage2"})
        fx.FileFromHost(std::string("tarqboot1:/boot/grub/") + f, kit.grubDir + "/" + f, 0644);
    fx.File("tarqboot1:/boot/grub/grub.conf", GrubConf());
    // The loader looks for menu.lst; the appliance's name for it is grub.conf.
    fx.Symlink("tarqboot1:/boot/grub/menu.lst", "grub.conf");
    fx.File("tarqboot1:/boot/grub/default", GrubDefaultFile(0));
    // Only partition 1 gets zImage and rd.gz, so entry 0 finds no kernel on partition 2 and falls
    // back to the factory copy at once.
    fx.FileFromHost("tarqboot1:/zImage", kernel, 0644);
    fx.FileFromHost("tarqboot1:/rd.gz", ramdisk, 0644);
    return true;
}

bool AddBootDisk(Fixture &fx, const BootKit &kit, std::string *why, const std::string &factoryBuild, uint64_t boot1MiB,
                 uint64_t boot2MiB)
{
    if (!AddBootPartitions(fx, kit, why, factoryBuild, boot1MiB, boot2MiB))
        return false;
    // The same two partitions, now on the disk.
    std::erase_if(fx.partitions, [](const PartitionSpec &p) {
        return p.disk.empty() && (p.name == "tarqboot1" || p.name == "tarqboot2");
    });
    // Sectors are 512 bytes, so 1 MiB is 2048 sectors. Partition 1 starts at 1 MiB, partition 2
    // right after it, and 2048 spare sectors end the disk; for sizes 16 and 32 MiB, start2 = 2048
    // + 32768 = 34816, size2 = 65536, and the disk has 102400 sectors.
    const uint64_t start1 = 2048, size1 = boot1MiB * 2048, start2 = start1 + size1, size2 = boot2MiB * 2048;
    fx.Disk(kBootDiskName, start2 + size2 + 2048, true);
    // MBR type 0x83 is a Linux partition.
    fx.DiskPartition(kBootDiskName, 1, start1, size1, 0x83, "ext2");
    fx.DiskPartition(kBootDiskName, 2, start2, size2, 0x83, "ext2");
    return true;
}

// Builds out as a copy of reference with its first two partitions replaced by boot1 and boot2;
// each image must be exactly the size its MBR entry gives.
bool AssembleBootDisk(const std::string &reference, const std::string &boot1, const std::string &boot2,
                      const std::string &out, std::string *why)
{
    unsigned char mbr[512];
    const int ref = open(reference.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = ref >= 0 && pread(ref, mbr, sizeof mbr, 0) == ssize_t(sizeof mbr);
    if (ref >= 0)
        close(ref);
    if (!read) {
        *why = Errno("cannot read the table of " + reference);
        return false;
    }
    if (!detail::CopyImage(reference, out, why))
        return false;
    const std::string parts[] = {boot1, boot2};
    for (int i = 0; i < 2; ++i) {
        const unsigned char *e = mbr + 446 + 16 * i;
        // MBR entries start at byte 446 and are 16 bytes each; the start LBA is in bytes 8 to 11
        // and the sector count in bytes 12 to 15, both little-endian.
        const uint64_t start = uint64_t(e[8]) | uint64_t(e[9]) << 8 | uint64_t(e[10]) << 16 | uint64_t(e[11]) << 24;
        const uint64_t size = uint64_t(e[12]) | uint64_t(e[13]) << 8 | uint64_t(e[14]) << 16 | uint64_t(e[15]) << 24;
        struct stat st;
        if (stat(parts[i].c_str(), &st) != 0 || uint64_t(st.st_size) != size * 512) {
            *why = parts[i] + " is not the size of partition " + std::to_string(i + 1) + " of " + reference;
            return false;
        }
        // The reference's own partition goes first: where the image has
        // holes, the disk must read zeros, not the reference's blocks.
        const int fd = open(out.c_str(), O_RDWR | O_CLOEXEC);
        // PUNCH_HOLE needs KEEP_SIZE and leaves the file length as it was; where the file system
        // cannot punch holes, assembly stops here.
        const bool punched = fd >= 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(start * 512),
                                                  off_t(size * 512)) == 0;
        if (fd >= 0)
            close(fd);
        if (!punched) {
            *why = Errno("cannot clear partition " + std::to_string(i + 1) + " of " + out);
            return false;
        }
        if (!detail::PlaceImage(parts[i], out, start * 512, why))
            return false;
    }
    return true;
}

// ---- booting ----------------------------------------------------------------------

std::string BootOutcome::Describe() const
{
    // An error outranks everything else; a found boot line comes next, and the console tail is
    // shown last.
    if (!error.empty())
        return "boot check failed: " + error;
    if (booted)
        return line;
    std::string text = "no boot; last console lines:";
    for (const auto &l : tail)
        text += "\n  " + l;
    return text;
}

std::vector<BootOutcome> BootDisk(const std::string &image, int starts, const BootOptions &opt)
{
    std::vector<BootOutcome> outcomes;
    // Every start boots the same private copy, so the writes /init makes to boot/grub/default
    // carry over and decide which entry the next start boots.
    char tmpl[] = "/tmp/tarq-boot-XXXXXX";
    if (!mkdtemp(tmpl)) {
        BootOutcome o;
        o.error = Errno("mkdtemp");
        outcomes.push_back(o);
        return outcomes;
    }
    const std::string dir = tmpl, copy = dir + "/disk.img", console = dir + "/console.log", qlog = dir + "/qemu.log";
    std::string err;
    if (!detail::CopyImage(image, copy, &err)) {
        BootOutcome o;
        o.error = err;
        outcomes.push_back(o);
        // Setting starts to 0 skips the loop, so the result holds only the one error outcome.
        starts = 0;
    }
    for (int i = 0; i < starts; ++i) {
        BootOutcome o;
        // Removed before each start so that text left by an earlier start is never judged as this
        // one's.
        unlink(console.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        if (RunQemu(QemuArgs(copy, "file:" + console, opt.memoryMiB), qlog, opt.timeoutSeconds, &o.error)) {
            std::string text, qemuSays;
            ReadWholeFile(console, &text);
            Judge(text, &o);
            // An empty console together with QEMU output means QEMU itself failed, for example on
            // an option it rejects; its message becomes the error, which ends the loop.
            if (!o.booted && text.empty() && ReadWholeFile(qlog, &qemuSays) && !qemuSays.empty())
                o.error = "qemu: " + qemuSays;
            if (!opt.consoleLog.empty()) {
                const int fd = open(opt.consoleLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    const std::string head = "==== start " + std::to_string(i + 1) + "\n";
                    (void)!write(fd, head.data(), head.size());
                    (void)!write(fd, text.data(), text.size());
                    close(fd);
                }
            }
        }
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        outcomes.push_back(o);
        // Stops at the first error, or at the first boot when untilBooted is set; otherwise all
        // starts run.
        if (!outcomes.back().error.empty() || (opt.untilBooted && outcomes.back().booted))
            break;
    }
    std::error_code ec;
    // Removes the folder with the disk copy and both logs; only opt.consoleLog keeps console text.
    fs::remove_all(dir, ec);
    return outcomes;
}

// An empty source path gets its own message instead of an error from CopyImage.
bool CopyDiskImage(const std::string &from, const std::string &to, std::string *why)
{
    if (from.empty()) {
        *why = "no disk image";
        return false;
    }
    return detail::CopyImage(from, to, why);
}

// Builds a shell command that boots the image interactively with the console on stdio and 256 MiB
// of memory. An argument made only of the listed characters goes in bare; any other is wrapped in
// single quotes, with each ' written as '\'' (so "it's" becomes 'it'\''s').
std::string BootCommand(const std::string &image)
{
    std::string cmd;
    for (const auto &a : QemuArgs(image, "stdio", 256)) {
        const bool plain =
            a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_=.,/:@+") ==
            std::string::npos;
        std::string q = "'";
        for (char c : a)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += (cmd.empty() ? "" : " ") + (plain ? a : q + "'");
    }
    return cmd;
}

} // namespace tarq::sandbox
