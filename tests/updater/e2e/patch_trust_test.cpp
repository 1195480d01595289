// The real updater with trusted patch keys installed, in the appliance
// sandbox: one row per way a patch can be (or fail to be) the one a trusted
// key signed. Every refused row must end with 30 ("A:-30", the message file,
// a log line naming the file or the reason) and leave boot partitions 1 and
// 2, the system partition, the volume and the configuration byte for byte as
// they were: the command snapshots them (raw devices, file trees with modes,
// owners, sizes, times and contents) before and after the updater runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "patch_builder.h"
#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace fs = std::filesystem;

namespace {

using tarq::sandbox::Result;
using tarq::test::PatchKey;
using tarq::test::UpdateAppliance;

constexpr int kNotVerified = 30;
constexpr const char *kNotVerifiedText =
    "The update patch is damaged or is not signed by a trusted key. Please download the patch again.";
constexpr const char *kManifest = "sha256sums.tarq";
constexpr const char *kSignature = "sha256sums.tarq.minisig";

// Every kind of file the update reads from a patch, present in every row's
// patch (the tools do nothing but succeed).
void FullPatch(UpdateAppliance &a)
{
    const std::string ok = "#!/bin/sh\nexit 0\n";
    a.patch.vender = "vendor data of build 42218\n";
    a.patch.files.push_back({"texts/enu/strings", "[update]\nok=\"done\"\n"});
    a.patch.files.push_back({"updater_manutil", ok});
    a.patch.files.push_back({"uboot_do_upd.sh", ok});
    a.patch.files.push_back({"tarqfwupgrade", ok});
    a.patch.files.push_back({"tarq_sas_exp_fw/sg_vpd", ok});
    a.patch.files.push_back({"boot/grub/grub.conf", "default 0\ntimeout 3\n"});
}

std::string ReadHost(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool WriteHost(const std::string &path, const std::string &content, std::string *why)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out)
        *why = "cannot write " + path;
    return static_cast<bool>(out);
}

using Edit = std::function<bool(const std::string &dir, std::string *why)>;

// One byte of `name` changed (the middle one; the last one of the program,
// where only its section table lies, so that it still starts).
Edit FlipByte(const std::string &name)
{
    return [name](const std::string &dir, std::string *why) {
        std::string bytes = ReadHost(dir + "/" + name);
        if (bytes.empty()) {
            *why = name + " is empty or missing";
            return false;
        }
        const size_t at = name == "updater" ? bytes.size() - 1 : bytes.size() / 2;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return WriteHost(dir + "/" + name, bytes, why);
    };
}

Edit Remove(const std::string &name)
{
    return [name](const std::string &dir, std::string *why) {
        std::error_code ec;
        if (!fs::remove(dir + "/" + name, ec)) {
            *why = "cannot remove " + name;
            return false;
        }
        return true;
    };
}

Edit AddFolder(const std::string &name)
{
    return [name](const std::string &dir, std::string *why) {
        std::error_code ec;
        if (!fs::create_directories(dir + "/" + name, ec)) {
            *why = "cannot make the folder " + name;
            return false;
        }
        return true;
    };
}

Edit Add(const std::string &name, const std::string &content)
{
    return
        [name, content](const std::string &dir, std::string *why) { return WriteHost(dir + "/" + name, content, why); };
}

// Rewrites the manifest with `change` and signs it again with the patch's
// key: the signature holds, the manifest's content is what is wrong.
Edit Resign(const UpdateAppliance &a, std::function<std::string(std::string)> change)
{
    return [&a, change](const std::string &dir, std::string *why) {
        const std::string path = dir + "/" + kManifest;
        return WriteHost(path, change(ReadHost(path)), why) && tarq::test::SignManifest(dir, *a.signingKey, why);
    };
}

std::string DropLastLine(std::string text)
{
    text.pop_back();
    text.resize(text.rfind('\n') + 1);
    return text;
}

// Adds a line for `name` (hash of the empty file) where it sorts.
std::string WithLine(std::string text, const std::string &name)
{
    const std::string line = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  " + name + "\n";
    std::istringstream in(text);
    std::string out, l;
    bool placed = false;
    while (std::getline(in, l)) {
        if (!placed && l.substr(66) > name) {
            out += line;
            placed = true;
        }
        out += l + "\n";
    }
    return placed ? out : out + line;
}

struct Case {
    const char *name;
    std::function<bool(UpdateAppliance &, std::string *)> setup;
    int exitStatus;
    std::string log;                                     // a log text that must appear (the file or the reason)
    std::function<void(UpdateAppliance &)> afterBuild{}; // fixture edits over what Build() added
    std::vector<std::string> args{};                     // other run mode than the normal update
    std::vector<std::string> env{};                      // extra environment of the updater
    std::string before{};                                // shell commands in the appliance before the run
};

constexpr const char *kReleaseKey = "/etc/tarq/patch-keys/release.pub";

// libcrypto's CPU feature mask "0:0" leaves its SHA-256 no SHA or vector
// instructions (patchsig.sha256_test runs the other masks on the library).
const std::string kNoExtensions = "OPENSSL_ia32cap=0:0";

// What the verification log line names as the hashing code when nothing is
// masked: the SHA extensions where the CPU has them (the static updater runs
// libcrypto's fastest code, not a fallback).
std::string UnmaskedHashLog()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) == 0 && (line + " ").find(" sha_ni ") != std::string::npos)
            return "(SHA-256 by SHA-NI)";
    }
    return "patch verified: ";
}

bool Signed(UpdateAppliance &a, std::string *why) { return a.SignAndTrust(why); }

// Signed, trusted, then `edit` applied to the signed patch.
std::function<bool(UpdateAppliance &, std::string *)> Tampered(std::function<Edit(const UpdateAppliance &)> edit)
{
    return [edit](UpdateAppliance &a, std::string *why) {
        if (!a.SignAndTrust(why))
            return false;
        a.afterSign.push_back(edit(a));
        return true;
    };
}

std::function<bool(UpdateAppliance &, std::string *)> TamperedFile(const std::string &name)
{
    return Tampered([name](const UpdateAppliance &) { return FlipByte(name); });
}

const std::vector<Case> &Cases()
{
    static const std::vector<Case> cases = {
        {"signed_valid", Signed, 0, UnmaskedHashLog()},
        // The same verdicts whichever code libcrypto's SHA-256 runs.
        {"signed_valid_no_cpu_extensions", Signed, 0, "(SHA-256 by x86-64)", {}, {}, {kNoExtensions}},
        {"changed_system_archive_no_cpu_extensions",
         TamperedFile("hda1.tgz"),
         kNotVerified,
         "hda1.tgz: content does not match",
         {},
         {},
         {kNoExtensions}},
        {"signed_valid_legacy_signature",
         [](UpdateAppliance &a, std::string *why) {
             a.legacySignature = true;
             return a.SignAndTrust(why);
         },
         0, "patch verified"},
        {"damaged_key_next_to_a_good_one",
         [](UpdateAppliance &a, std::string *why) {
             a.trustedKeys.push_back({"broken.pub", "untrusted comment: minisign public key\nnot base64!\n"});
             return a.SignAndTrust(why);
         },
         0, "trusted patch key skipped: /etc/tarq/patch-keys/broken.pub"},
        {"only_damaged_keys",
         [](UpdateAppliance &a, std::string *why) {
             if (!a.SignAndTrust(why))
                 return false;
             a.trustedKeys = {{"broken.pub", "untrusted comment: minisign public key\nnot base64!\n"}};
             return true;
         },
         kNotVerified, "no trusted key in /etc/tarq/patch-keys can be read"},
        // One byte changed, for each kind of file the update reads.
        {"changed_kernel", TamperedFile("zImage"), kNotVerified, "zImage"},
        {"changed_ramdisk", TamperedFile("rd.gz"), kNotVerified, "rd.gz"},
        {"changed_vendor_image", TamperedFile("vender"), kNotVerified, "vender"},
        {"changed_grub_cksum", TamperedFile("grub_cksum.tarq"), kNotVerified, "grub_cksum.tarq"},
        {"changed_system_archive", TamperedFile("hda1.tgz"), kNotVerified, "hda1.tgz"},
        {"changed_program", TamperedFile("updater"), kNotVerified, "updater"},
        {"changed_version_record", TamperedFile("VERSION"), kNotVerified, "VERSION"},
        {"changed_checksum_list", TamperedFile("checksum.tarq"), kNotVerified, "checksum.tarq"},
        {"changed_texts", TamperedFile("texts/enu/strings"), kNotVerified, "texts/enu/strings"},
        {"changed_package", TamperedFile("packages/base.tpk"), kNotVerified, "packages/base.tpk"},
        {"changed_index_archive", TamperedFile("indexdb.txz"), kNotVerified, "indexdb.txz"},
        {"changed_hdpack_archive", TamperedFile("tarqhdpack_img.txz"), kNotVerified, "tarqhdpack_img.txz"},
        {"changed_loader_version", TamperedFile("GRUB_VER"), kNotVerified, "GRUB_VER"},
        {"changed_loader", TamperedFile("stage2"), kNotVerified, "stage2"},
        {"changed_loader_conf", TamperedFile("boot/grub/grub.conf"), kNotVerified, "boot/grub/grub.conf"},
        {"changed_bios_image", TamperedFile("bios.ROM"), kNotVerified, "bios.ROM"},
        {"changed_bios_tool", TamperedFile("afulnx_26_64"), kNotVerified, "afulnx_26_64"},
        {"changed_bios_driver", TamperedFile("amifldrv_mod64.o"), kNotVerified, "amifldrv_mod64.o"},
        {"changed_patch_utility", TamperedFile("updater_manutil"), kNotVerified, "updater_manutil"},
        {"changed_loader_script", TamperedFile("uboot_do_upd.sh"), kNotVerified, "uboot_do_upd.sh"},
        {"changed_firmware_tool", TamperedFile("tarqfwupgrade"), kNotVerified, "tarqfwupgrade"},
        {"changed_expansion_firmware", TamperedFile("tarq_sas_exp_fw/sg_vpd"), kNotVerified, "tarq_sas_exp_fw/sg_vpd"},
        // Trusted key files that others can change vouch for nothing: skipped
        // with the reason, and with no key left the patch is refused.
        {"key_writable_by_others",
         Signed,
         kNotVerified,
         "trusted patch key skipped: /etc/tarq/patch-keys/release.pub: may be written by group or others",
         {},
         {},
         {},
         std::string("chmod 0666 ") + kReleaseKey + "; "},
        {"key_writable_by_its_group",
         Signed,
         kNotVerified,
         "trusted patch key skipped: /etc/tarq/patch-keys/release.pub: may be written by group or others",
         {},
         {},
         {},
         std::string("chmod 0664 ") + kReleaseKey + "; "},
        {"key_of_another_user",
         Signed,
         kNotVerified,
         "trusted patch key skipped: /etc/tarq/patch-keys/release.pub: belongs to uid 65534, not to root",
         {},
         {},
         {},
         std::string("chown 65534:65534 ") + kReleaseKey + "; "},
        {"key_is_a_link",
         Signed,
         kNotVerified,
         "trusted patch key skipped: /etc/tarq/patch-keys/release.pub: is a symbolic link",
         {},
         {},
         {},
         std::string("mv ") + kReleaseKey + " /etc/release.pub && ln -s /etc/release.pub " + kReleaseKey + "; "},
        // A folder is covered only on the way to a listed file: an empty one
        // made after signing, named like a marker, would change what the
        // update does (skip every boot image, or the factory partition).
        {"empty_folder_as_flash_marker", Tampered([](const UpdateAppliance &) { return AddFolder("noflashupdate"); }),
         kNotVerified, "noflashupdate: folder holds no file"},
        {"empty_folder_as_factory_marker",
         Tampered([](const UpdateAppliance &) { return AddFolder(".update_tarqboot1"); }), kNotVerified,
         ".update_tarqboot1: folder holds no file"},
        {"empty_folders_below_a_listed_folder",
         Tampered([](const UpdateAppliance &) { return AddFolder("boot/grub/old/older"); }), kNotVerified,
         "boot/grub/old/older: folder holds no file"},
        // A signed folder with a marker's name is not the marker: the boot
        // images are installed.
        {"signed_folder_named_like_the_flash_marker",
         [](UpdateAppliance &a, std::string *why) {
             a.patch.files.push_back({"noflashupdate/readme", "a folder, not the marker\n"});
             return a.SignAndTrust(why);
         },
         0, "==== Start flash update ===="},
        // One depth limit for the tool that writes the manifest and the updater.
        {"signed_folders_twenty_deep",
         [](UpdateAppliance &a, std::string *why) {
             std::string name;
             for (int i = 0; i < 20; ++i)
                 name += "d" + std::to_string(i) + "/";
             a.patch.files.push_back({name + "notes", "deep\n"});
             return a.SignAndTrust(why);
         },
         0, "patch verified"},
        // Files missing or added.
        {"missing_file", Tampered([](const UpdateAppliance &) { return Remove("rd.gz"); }), kNotVerified, "rd.gz"},
        {"unlisted_marker", Tampered([](const UpdateAppliance &) { return Add("noflashupdate", ""); }), kNotVerified,
         "noflashupdate: not listed in sha256sums.tarq"},
        {"unlisted_tool",
         Tampered([](const UpdateAppliance &) { return Add("tarq_sas_exp_fw/sg_vpd2", "#!/bin/sh\n"); }), kNotVerified,
         "tarq_sas_exp_fw/sg_vpd2: not listed in sha256sums.tarq"},
        // The manifest.
        {"truncated_manifest", Tampered([](const UpdateAppliance &) {
             return Edit([](const std::string &dir, std::string *why) {
                 const std::string text = ReadHost(dir + "/" + kManifest);
                 return WriteHost(dir + "/" + kManifest, text.substr(0, text.size() / 2), why);
             });
         }),
         kNotVerified, "signature"},
        {"truncated_manifest_signed", Tampered([](const UpdateAppliance &a) { return Resign(a, DropLastLine); }),
         kNotVerified, "not listed in sha256sums.tarq"},
        {"manifest_name_leaves_folder", Tampered([](const UpdateAppliance &a) {
             return Resign(a, [](std::string t) { return WithLine(t, "../x"); });
         }),
         kNotVerified, "manifest line"},
        {"manifest_name_absolute", Tampered([](const UpdateAppliance &a) {
             return Resign(a, [](std::string t) {
                 return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  /etc/passwd\n" + t;
             });
         }),
         kNotVerified, "manifest line 1"},
        {"manifest_name_duplicate", Tampered([](const UpdateAppliance &a) {
             return Resign(a, [](std::string t) {
                 const std::string first = t.substr(0, t.find('\n') + 1);
                 return first + t;
             });
         }),
         kNotVerified, "manifest line 2"},
        // The signature.
        {"no_signature", Tampered([](const UpdateAppliance &) { return Remove(kSignature); }), kNotVerified,
         kSignature},
        {"signed_by_another_key", Tampered([](const UpdateAppliance &) {
             return Edit([](const std::string &dir, std::string *why) {
                 PatchKey other;
                 return tarq::test::MakePatchKey(&other, why) && tarq::test::SignManifest(dir, other, why);
             });
         }),
         kNotVerified, "unknown key"},
        {"signature_of_another_manifest", Tampered([](const UpdateAppliance &a) {
             return Edit([&a](const std::string &dir, std::string *why) {
                 // The same key's signature of an older manifest of this patch.
                 const std::string manifest = ReadHost(dir + "/" + kManifest);
                 return WriteHost(dir + "/" + kManifest, DropLastLine(manifest), why) &&
                        tarq::test::SignManifest(dir, *a.signingKey, why) &&
                        WriteHost(dir + "/" + kManifest, manifest, why);
             });
         }),
         kNotVerified, "signature does not match"},
        {"trusted_comment_altered", Tampered([](const UpdateAppliance &) {
             return Edit([](const std::string &dir, std::string *why) {
                 std::string sig = ReadHost(dir + "/" + kSignature);
                 // The line after the signature ("untrusted comment: " heads the file).
                 const size_t at = sig.find("\ntrusted comment: ");
                 if (at == std::string::npos) {
                     *why = "no trusted comment";
                     return false;
                 }
                 sig.insert(at + 18, "x");
                 return WriteHost(dir + "/" + kSignature, sig, why);
             });
         }),
         kNotVerified, "trusted comment"},
        // Who can write the patch.
        {"patch_file_writable_by_others", Signed, kNotVerified, "indexdb.txz: can be written by others than root",
         [](UpdateAppliance &a) {
             for (auto &f : a.fx.files)
                 if (f.location == "/volume1/upd@te/indexdb.txz")
                     f.mode = 0666;
         }},
        {"patch_link_out_of_the_folder", Signed, kNotVerified, "notes: is a symbolic link",
         [](UpdateAppliance &a) { a.fx.Symlink("/volume1/upd@te/notes", "/etc.defaults/VERSION"); }},
        // The BIOS-only and factory-only runs start the patch's tools too.
        {"bios_only_changed_tool",
         TamperedFile("afulnx_26_64"),
         kNotVerified,
         "afulnx_26_64",
         {},
         {"-b", "/volume1/upd@te"}},
        {"factory_only_changed_loader", TamperedFile("stage2"), kNotVerified, "stage2", {}, {"-f", "/volume1/upd@te"}},
        // The compatibility check reads the texts and unpacks the database
        // archive of the patch: verified first too.
        {"compatibility_check_changed_texts",
         TamperedFile("texts/enu/strings"),
         kNotVerified,
         "texts/enu/strings",
         {},
         {"-p"}},
        {"compatibility_check_empty_folder",
         Tampered([](const UpdateAppliance &) { return AddFolder("disk-compatibility"); }),
         kNotVerified,
         "disk-compatibility: folder holds no file",
         {},
         {"-p"}},
    };
    return cases;
}

// The state a refused update must not touch: boot partitions and the system
// partition as raw bytes, the volume and the configuration as trees.
constexpr const char *kSnapshot =
    "snap() { sha256sum /dev/tarqboot1 /dev/tarqboot2 /dev/md0; "
    "find /volume1 /etc /etc.defaults /usr/tarq /var/lib -xdev -printf '%p %y %m %U %G %s %T@ %l\\n' 2>/dev/null | sort; "
    "find /volume1 /etc /etc.defaults /usr/tarq /var/lib -xdev -type f -exec sha256sum {} + 2>/dev/null | sort; }; ";

void RunCase(const Case &c)
{
    const std::string unavailable = tarq::sandbox::Unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    UpdateAppliance a;
    FullPatch(a);
    std::string err;
    ASSERT_TRUE(c.setup(a, &err)) << err;
    if (!c.args.empty())
        a.args = c.args;
    ASSERT_TRUE(a.Build(&err)) << err;
    if (c.afterBuild)
        c.afterBuild(a);
    std::string cmd;
    for (const auto &word : a.Command())
        cmd += " '" + word + "'";
    const std::string script = c.before + std::string(kSnapshot) + "snap > /tmp/snap.before; " + cmd.substr(1) +
                               "; rc=$?; snap > /tmp/snap.after; exit $rc";
    tarq::sandbox::RunOptions options;
    options.env = c.env;
    Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script}, options);
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    EXPECT_EQ(r.ExitStatus(), c.exitStatus) << log << r.Stderr();
    EXPECT_TRUE(r.LogContains(c.log)) << "missing: " << c.log << "\n" << log;
    const auto progress = r.ReadFile("/tmp/update.progress").value_or("<none>");
    const auto message = r.ReadFile("/tmp/update.message");
    if (c.exitStatus == kNotVerified) {
        if (c.args.empty()) { // the other run modes keep no progress of their own
            EXPECT_EQ(progress.substr(0, 5), "A:-30") << progress;
        }
        EXPECT_EQ(message, "extramsg=\"" + std::string(kNotVerifiedText) + "\"\n");
        EXPECT_TRUE(r.LogContains("patch not verified: ")) << log;
        EXPECT_FALSE(r.LogContains("==== Start flash update ====")) << log;
        const auto before = r.ReadFile("/tmp/snap.before"), after = r.ReadFile("/tmp/snap.after");
        ASSERT_TRUE(before && after);
        EXPECT_NE(before->find("/dev/tarqboot2"), std::string::npos) << *before;
        EXPECT_NE(before->find("/volume1/upd@te/zImage"), std::string::npos) << *before;
        EXPECT_EQ(*before, *after);
    } else {
        EXPECT_EQ(progress.substr(0, 4), "R:0:") << progress;
        EXPECT_EQ(message, std::nullopt);
        EXPECT_TRUE(r.LogContains("patch verified: ")) << log;
        EXPECT_EQ(r.ReadFile("tarqboot2:/zImage"), a.patch.zImage);
        EXPECT_TRUE(r.ReadFile("/volume1/TarqUpgrade.tar.gz"));
    }
}

// The patch's disk compatibility database archive, made by GNU tar on the
// host: a newer database whose members claim another owner and mode 0666,
// and a version file that is a link to a file of the system.
bool DatabaseArchive(std::string *bytes, std::string *why)
{
    char tmpl[] = "/tmp/diskdb-archive-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "mkdtemp failed";
        return false;
    }
    const std::string dir = tmpl;
    std::error_code ec;
    fs::create_directories(dir + "/disk-compatibility", ec);
    const bool made = WriteHost(dir + "/disk-compatibility/disk.version", "8\n", why) &&
                      WriteHost(dir + "/disk-compatibility/disk.db", "TARQ-DISK-COMPAT 1\nEND 1\n", why) &&
                      WriteHost(dir + "/disk-compatibility/other.db", "TARQ-DISK-COMPAT 1\nEND 1\n", why);
    fs::create_symlink("/etc/shadow", dir + "/disk-compatibility/other.version", ec);
    const std::string cmd =
        "/bin/tar --owner=1000 --group=1000 --mode=0666 -cf '" + dir + "/db.tar' -C '" + dir + "' disk-compatibility";
    const bool packed = made && !ec && std::system(cmd.c_str()) == 0;
    if (packed)
        *bytes = ReadHost(dir + "/db.tar");
    fs::remove_all(dir, ec);
    if (!packed && why->empty())
        *why = "cannot pack the database archive";
    return packed && !bytes->empty();
}

// The compatibility check with trusted keys verifies the patch, unpacks the
// archive away from the patch folder and installs root's 0644 files only;
// the normal update of the same signed patch then verifies and succeeds.
TEST(CompatibilityCheck, ThenTheUpdateOfTheSameSignedPatchSucceeds)
{
    const std::string unavailable = tarq::sandbox::Unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    UpdateAppliance a;
    FullPatch(a);
    std::string archive, err;
    ASSERT_TRUE(DatabaseArchive(&archive, &err)) << err;
    a.patch.files.push_back({"DiskCompatibilityDB.tar", archive});
    a.fx.File("/var/lib/disk-compatibility/disk.version", "7\n").File("/var/lib/disk-compatibility/disk.db", "old\n");
    ASSERT_TRUE(a.SignAndTrust(&err)) << err;
    ASSERT_TRUE(a.Build(&err)) << err;
    const std::string updater = a.Command()[0];
    const std::string script = "find /volume1/upd@te | sort > /tmp/patch.before; " + updater +
                               " -p; echo $? > /tmp/check.status; " +
                               "find /volume1/upd@te | sort > /tmp/patch.after; "
                               "stat -c '%n %U:%G %a %F' /var/lib/disk-compatibility/* > /tmp/installed; "
                               "ls /tmp | grep -c '^diskdb' > /tmp/scratch.left; " +
                               updater + " -v /volume1; echo $? > /tmp/update.status";
    Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script});
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    const std::string checkStatus = r.ReadFile("/tmp/check.status").value_or("");
    EXPECT_TRUE(checkStatus == "0\n" || checkStatus == "62\n") << checkStatus << log;
    EXPECT_EQ(r.ReadFile("/var/lib/disk-compatibility/disk.version"), "8\n") << log;
    EXPECT_EQ(r.ReadFile("/var/lib/disk-compatibility/disk.db"), "TARQ-DISK-COMPAT 1\nEND 1\n");
    EXPECT_EQ(r.ReadFile("/tmp/installed"), "/var/lib/disk-compatibility/disk.db root:root 644 regular file\n"
                                            "/var/lib/disk-compatibility/disk.version root:root 644 regular file\n");
    EXPECT_TRUE(r.LogContains("disk-compatibility/other.version is not a regular file of the archive")) << log;
    EXPECT_EQ(r.ReadFile("/tmp/patch.after"), r.ReadFile("/tmp/patch.before"));
    EXPECT_EQ(r.ReadFile("/tmp/scratch.left"), "0\n");

    EXPECT_EQ(r.ReadFile("/tmp/update.status"), "0\n") << log;
    int verified = 0;
    for (const auto &l : r.Log())
        verified += l.text.find("patch verified: ") != std::string::npos;
    EXPECT_EQ(verified, 2) << log;
    EXPECT_TRUE(r.ReadFile("tarqboot2:/zImage") == a.patch.zImage) << "boot partition 2 does not hold the new kernel";
}

class TrustTest : public ::testing::Test {
public:
    explicit TrustTest(const Case &c) : c_(c) {}
    void TestBody() override { RunCase(c_); }

private:
    const Case &c_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (const Case &c : Cases())
        ::testing::RegisterTest("PatchTrust", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> ::testing::Test * { return new TrustTest(c); });
    return RUN_ALL_TESTS();
}
