// updater-demo: one real update in the appliance sandbox, shown the way an
// operator would follow it.
//
//   updater-demo [SCENARIO]      (default: success; "list" names them all)
//
// Builds a patch with the patch builder (new kernel, ramdisk, loader, system
// archive, packages, the real updater), puts it unpacked at
// "/volume1/upd@te" of an appliance whose boot partitions hold build 25556,
// and runs "/volume1/upd@te/updater -v /volume1" there, as the update
// environment does. While it runs, a progress bar follows
// "/tmp/update.progress" and new journal lines are printed as they appear;
// afterwards the result, boot partition 2 with its checksum list (checked by
// the updater's own list check), the factory partition's loader version,
// the staged files on the volume and the system log.
//
// Exit status: 0 when the story ran (the updater's own exit status is shown
// under "result"), 2 when the appliance or the patch could not be built.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tarq/boot_disk.h"
#include "tarq/sandbox.h"
#include "update_appliance.h"
#include "vlibc/proc.h"

namespace {

using tarq::test::UpdateAppliance;

struct Story {
    const char *name;
    const char *what;
    std::function<bool(UpdateAppliance &, std::string *why)> setup;
};

// One byte of the signed patch's kernel changed, as a damaged download or a
// forger would leave it.
bool ChangeKernelByte(const std::string &dir, std::string *why)
{
    const std::string path = dir + "/zImage";
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    if (!f) {
        *why = "cannot open " + path;
        return false;
    }
    const bool ok = std::fseek(f, 1000, SEEK_SET) == 0 && std::fputc('k', f) != EOF;
    if (std::fclose(f) != 0 || !ok) {
        *why = "cannot change " + path;
        return false;
    }
    return true;
}

const Story kStories[] = {
    {"success",
     "a normal update of build 25556 to 42218 that succeeds: the patch is signed by the key the appliance "
     "trusts and verifies first; the board's BIOS 210 is flashed to 212",
     [](UpdateAppliance &a, std::string *why) {
         a.biosBoardVersion = "210";
         return a.SignAndTrust(why);
     }},
    {"tampered",
     "the patch is signed by the trusted key, but one byte of its kernel was changed afterwards: refused "
     "with 30 before anything is written, boot partition 2 unchanged",
     [](UpdateAppliance &a, std::string *why) {
         if (!a.SignAndTrust(why))
             return false;
         a.afterSign.push_back(ChangeKernelByte);
         return true;
     }},
    {"verify-fails",
     "the patch's kernel does not match its checksum list: five install-and-verify attempts, 5 s apart, "
     "then the rollback restores the old boot images",
     [](UpdateAppliance &a, std::string *) {
         a.BreakKernel();
         return true;
     }},
    {"staging-fails",
     "the system archive cannot be decompressed onto the volume (-x): the staging fails after the boot "
     "images were replaced, and the rollback restores them",
     [](UpdateAppliance &a, std::string *) {
         a.BreakSystemArchive();
         return true;
     }},
    {"refused",
     "the installed system (build 7000) is too old for this patch: the analysis refuses the update and "
     "leaves the message file for the user interface",
     [](UpdateAppliance &a, std::string *) {
         a.SetSystemBuild("7000");
         return true;
     }},
    {"downgrade", "the patch (build 20000) is older than the installed system (25556): refused",
     [](UpdateAppliance &a, std::string *) {
         a.patch.version = UpdateAppliance::PatchVersion(tarq::test::kApplianceModel, 20000);
         return true;
     }},
};

// Runs inside the appliance. $1: the updater command line (already quoted).
constexpr const char *kWatch = R"SH(
# On a terminal the bar is redrawn in place; otherwise one line per entry.
if [ -t 1 ]; then cr='\r'; nl=''; else cr=''; nl='\n'; fi
drawn=""
bar() {
    entry=$(head -c 12 /tmp/update.progress 2>/dev/null | cut -d: -f1,2)
    [ -n "$entry" ] && [ "$entry" != "$drawn" ] || return 0
    drawn=$entry
    stage=${entry%%:*}; value=${entry#*:}
    case $stage in
        A) what="analysis"; base=0; span=10 ;;
        P) what="boot media"; base=10; span=50 ;;
        C) what="staging, post-actions"; base=60; span=40 ;;
        R|S) what="done"; base=100; span=0 ;;
        *) what="?"; base=0; span=0 ;;
    esac
    if [ "$value" -lt 0 ] 2>/dev/null; then
        what="FAILED (code $((-value)))"; pct=$base
    else
        pct=$((base + span * value / 100))
    fi
    filled=$((pct * 40 / 100))
    hashes=$(printf '%*s' "$filled" '' | tr ' ' '#')
    dots=$(printf '%*s' "$((40 - filled))" '' | tr ' ' '.')
    printf "${cr}  [%s%s] %3d%%  %-9s %-26s${nl}" "$hashes" "$dots" "$pct" "$entry" "$what"
}
journal() {
    [ -f /var/log/tarqupdate.log ] || return 0
    total=$(wc -l < /var/log/tarqupdate.log)
    if [ "$total" -gt "$shown" ]; then
        [ -z "$drawn" ] || [ -z "$cr" ] || printf '\r%78s\r' ''
        tail -n "$((total - shown))" /var/log/tarqupdate.log | sed 's/^/  journal | /'
        shown=$total
        drawn=
    fi
}
shown=0
[ -f /var/log/tarqupdate.log ] && shown=$(wc -l < /var/log/tarqupdate.log)
if ls /etc/tarq/patch-keys/*.pub > /dev/null 2>&1; then
    echo "== trusted patch keys: $(cd /etc/tarq/patch-keys && echo *.pub); the patch carries" \
         "$(ls /volume1/upd@te/sha256sums.tarq* 2>/dev/null | sed 's|.*/||' | tr '\n' ' ')"
else
    echo "== no trusted patch keys installed: the patch is not checked for a signature"
fi
boot2_before=$(sha256sum < /dev/tarqboot2)
echo "== running: $1"
sh -c "$1" > /tmp/updater.out 2>&1 &
pid=$!
while kill -0 $pid 2>/dev/null; do journal; bar; sleep 0.1; done
wait $pid; rc=$?
journal; bar; [ -z "$cr" ] || echo

echo
echo "== result"
echo "  exit status:      $rc"
echo "  progress file:    $(cat /tmp/update.progress)"
if [ -f /tmp/update.message ]; then
    echo "  message file:     $(cat /tmp/update.message)"
else
    echo "  message file:     (none)"
fi

echo
echo "== boot partition 2 (/dev/tarqboot2)"
if [ "$(sha256sum < /dev/tarqboot2)" = "$boot2_before" ]; then
    echo "  -- byte for byte as before the update (sha256 of the whole device)"
else
    echo "  -- written during the update (files and list below)"
fi
mkdir -p /tmp/look /tmp/check/.tarq/patch
mount -o ro /dev/tarqboot2 /tmp/look
ls -l /tmp/look | sed 's/^/  /'
echo "  -- checksum.tarq (CRC, size, name, sample key, sample sum):"
sed 's/^/  /' /tmp/look/checksum.tarq
cp -a /tmp/look/. /tmp/check/.tarq/patch/
umount /tmp/look
if /volume1/upd@te/updater -a /tmp/check > /dev/null 2>&1; then
    echo "  -- every listed file verified against its line (updater -a, the product's own list check)"
else
    echo "  -- the list does NOT verify against the files (updater -a failed)"
fi

echo
if [ -f /tmp/bios/flashed ]; then
    echo "== BIOS: board version $(cat /tmp/bios/board), image $(cat /tmp/bios/flashed) flashed by the vendor tool"
else
    echo "== BIOS: board version $(cat /tmp/bios/board), nothing flashed"
fi

echo
echo "== boot partition 1 (/dev/tarqboot1, factory): loader version"
mount -o ro /dev/tarqboot1 /tmp/look
echo "  $(cat /tmp/look/GRUB_VER)   stage2: $(wc -c < /tmp/look/boot/grub/stage2) bytes," \
     "sha256 $(sha256sum < /tmp/look/boot/grub/stage2 | cut -c1-16)..."
umount /tmp/look

echo
echo "== staged on /volume1 (for the configuration update at the next boot)"
ls -l /volume1 | grep -v -e 'lost+found' -e '^total' | sed 's/^/  /'
if [ -f /volume1/checksum.tarq ]; then
    echo "  -- /volume1/checksum.tarq: $(cat /volume1/checksum.tarq)"
fi
exit $rc
)SH";

// Keeps the disk the update left beside the program and starts it once in
// QEMU: the console shows which build of which partition came up.
void BootTheDisk(const tarq::sandbox::Result &r, const std::string &story, const char *argv0)
{
    std::string dir = argv0;
    dir = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/'));
    char real[4096];
    if (realpath(dir.c_str(), real))
        dir = real;
    const std::string image = dir + "/boot-disk-" + story + ".img";
    std::string why;
    if (!tarq::sandbox::CopyDiskImage(r.ImagePath(tarq::sandbox::kBootDiskName), image, &why)) {
        std::printf("\n== boot: the disk image could not be kept: %s\n", why.c_str());
        return;
    }
    std::printf("\n== booting the boot disk the update left (QEMU, GRUB 0.97, serial console) ...\n");
    std::fflush(stdout);
    const auto starts = tarq::sandbox::BootDisk(image, 1);
    const auto &o = starts.front();
    if (!o.error.empty()) {
        std::printf("  the boot check could not run: %s\n", o.error.c_str());
    } else {
        for (const auto &line : o.tail)
            std::printf("  console | %s\n", line.c_str());
        std::printf("  => %s (%.1f s)\n", o.booted ? o.line.c_str() : "no boot", o.seconds);
    }
    std::printf("\n== the disk image is kept at %s; boot it again by hand (console here, it powers off by "
                "itself):\n  %s\n",
                image.c_str(), tarq::sandbox::BootCommand(image).c_str());
}

} // namespace

// What a release engineer runs for the same patch: the builder writes its
// list, manifest and signature with the library tarq-patch uses. The check
// runs for real on the built patch, so a story that breaks an image after
// the list shows the file the appliance will refuse.
void ShowReleaseCommands(const UpdateAppliance &a)
{
    const std::string tool = TARQ_PATCH_BIN, dir = a.HostPatchDir();
    std::printf("== the same patch by a release engineer (man -l docs/tarq-patch.1), T=%s:\n", tool.c_str());
    if (a.signingKey) {
        std::printf("  $T keygen -p release.pub -s release.key      # once\n"
                    "  $T release %s -s release.key -t \"release 42218\"   # list, manifest, sign\n"
                    "  $T verify %s -p release.pub\n"
                    "  install -D -m 644 release.pub /etc/tarq/patch-keys/release.pub   # on the appliance\n",
                    dir.c_str(), dir.c_str());
    } else {
        std::printf("  $T list %s      # checksum.tarq (no keys on this appliance: no signature)\n", dir.c_str());
    }
    std::printf("  $T check %s      # the appliance's own list check; here it says:\n", dir.c_str());
    std::fflush(stdout);
    // Its complaints go to standard error: folded in by a shell that takes
    // the program and the folder as arguments, never as command text.
    FILE *out = VLIBCPopenl("/bin/sh", "r", "-c", "exec \"$0\" check \"$1\" 2>&1", tool.c_str(), dir.c_str(), nullptr);
    if (out == nullptr) {
        std::printf("    (cannot run %s)\n", tool.c_str());
        return;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, out))
        std::printf("    %s", line);
    // The tool's own lines above say whether the check passed; its exit
    // status adds nothing to what the demo shows.
    (void)VLIBCPclose(out);
}

int main(int argc, char **argv)
{
    const std::string wanted = argc > 1 && argv[1][0] ? argv[1] : "success";
    const Story *story = nullptr;
    for (const Story &s : kStories)
        if (wanted == s.name)
            story = &s;
    if (!story) {
        std::fprintf(wanted == "list" ? stdout : stderr, "scenarios (make demo SCENARIO=<name>):\n");
        for (const Story &s : kStories)
            std::fprintf(wanted == "list" ? stdout : stderr, "  %-14s %s\n", s.name, s.what);
        return wanted == "list" ? 0 : 2;
    }
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "updater-demo: the appliance sandbox cannot run here: %s\n", why.c_str());
        return 2;
    }

    std::printf("== scenario %s: %s\n", story->name, story->what);
    UpdateAppliance a;
    std::string err;
    // The appliance boots for real when this machine can boot it (the first
    // run fetches the kernel); otherwise the story runs on plain partitions.
    tarq::sandbox::BootKit kit;
    std::printf("== preparing the boot disk (GRUB, kernel, ramdisks) ...\n");
    std::fflush(stdout);
    const bool bootable = tarq::sandbox::PrepareBootKit(&kit, &err) && a.MakeBootable(kit, &err);
    if (!bootable)
        std::printf("== no boot at the end: %s\n", err.c_str());
    if (!story->setup(a, &err) || !a.Build(&err)) {
        std::fprintf(stderr, "updater-demo: cannot build the patch: %s\n", err.c_str());
        return 2;
    }
    std::printf("== patch built at %s (by the patch builder), unpacked on the appliance at %s\n",
                a.HostPatchDir().c_str(), tarq::test::kPatchDir);
    ShowReleaseCommands(a);

    std::string cmd;
    for (const auto &word : a.Command())
        cmd += (cmd.empty() ? "" : " ") + word;
    tarq::sandbox::RunOptions options;
    options.interactive = true; // live output
    std::fflush(stdout);
    tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", kWatch, "watch", cmd}, options);
    if (!r.SetupError().empty()) {
        std::fprintf(stderr, "updater-demo: %s\n", r.SetupError().c_str());
        return 2;
    }

    std::printf("\n== system log of the update (the updater's lines)\n");
    bool first = true;
    for (const auto &line : r.Log()) {
        // The run of the list check above starts with its own start line.
        if (!first && line.text.find("Start of the updater...") != std::string::npos)
            break;
        first = false;
        std::printf("  %s\n", line.text.c_str());
    }
    std::printf("\n== the updater exited with %d\n", r.ExitStatus());
    if (bootable)
        BootTheDisk(r, story->name, argv[0]);
    return 0;
}
