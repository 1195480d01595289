// The system archive (or any patch file) against its line in the patch's
// "checksum.tarq", on real files and lines written by the list writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "log_capture.h"
#include "patch_builder.h"
#include "scratch.h"
#include "updater/patch_trust.h"
#include "updater/settings.h"
#include "updater/staging.h"

namespace fs = std::filesystem;

namespace {

using tarq::test::ReadFile;

// Overwrites `path` with `content` in binary mode. The ASSERT returns only from this helper, so a
// failed open marks the test failed while the caller carries on.
void Write(const std::string &path, const std::string &content)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

// Adds 1 to the last field (the sample sum) of `name`'s line.
void BumpSampleSum(const std::string &dir, const std::string &name)
{
    std::string out;
    for (const auto &line : tarq::test::ReadListLines(dir)) {
        std::string l = line;
        // The spaces on both sides make the match land on the name field only, not on a longer
        // name that contains it.
        if (l.find(" " + name + " ") != std::string::npos) {
            // Everything after the last space is the sample sum: a line ending in " 1234" becomes
            // " 1235".
            const size_t sp = l.rfind(' ');
            l = l.substr(0, sp + 1) + std::to_string(std::stoll(l.substr(sp + 1)) + 1);
        }
        out += l + "\n";
    }
    // Rewrites the whole list, keeping every other line as it was read.
    Write(dir + "/checksum.tarq", out);
}

struct Case {
    const char *name;
    const char *file;                                // the file checked
    // nullptr leaves the patch exactly as BuildPatch wrote it.
    std::function<void(const std::string &)> damage; // applied after the list was written
    // The value expected from UPDTCheckPatchArchive: 0 when the file matches its line, -1
    // otherwise.
    int result;
    const char *log; // nullptr: nothing logged
};

// Each case gets a freshly built patch, so damage done in one case never reaches the next.
const Case kCases[] = {
    {"intact archive", "hda1.tgz", nullptr, 0, nullptr},
    {"three-byte file (sample of all its bytes)", "tiny", nullptr, 0, nullptr},
    {"empty file", "empty", nullptr, 0, nullptr},
    {"archive cut by 16 bytes", "hda1.tgz",
     [](const std::string &d) { fs::resize_file(d + "/hda1.tgz", fs::file_size(d + "/hda1.tgz") - 16); }, -1,
     "size differs"},
    {"one byte changed", "hda1.tgz",
     [](const std::string &d) {
         std::string bytes = ReadFile(d + "/hda1.tgz");
         // Flips one bit of the middle byte while keeping the size, so only the CRC can tell the
         // file changed.
         bytes[bytes.size() / 2] ^= 0x20;
         Write(d + "/hda1.tgz", bytes);
     },
     -1, "CRC differs"},
    {"sample sum off by one", "hda1.tgz", [](const std::string &d) { BumpSampleSum(d, "hda1.tgz"); }, -1,
     "sample differs"},
    {"no line in the list", "hda1.tgz", [](const std::string &d) { Write(d + "/checksum.tarq", "1 2 zImage 3 4\n"); },
     -1, "hda1.tgz has no line in"},
    {"no list", "hda1.tgz", [](const std::string &d) { fs::remove(d + "/checksum.tarq"); }, -1, "has no line"},
    {"archive replaced by a link", "hda1.tgz",
     [](const std::string &d) {
         // The link resolves to the same bytes the list was written for, so the rejection comes
         // from the name being a link, not from its content.
         fs::rename(d + "/hda1.tgz", d + "/real.tgz");
         fs::create_symlink("real.tgz", d + "/hda1.tgz");
     },
     -1, "is not a readable regular file"},
};

TEST(CheckPatchArchive, AgainstItsListLine)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // A new scratch folder per case, with the list written from the undamaged files.
        tarq::test::ScratchDir dir("patch_archive");
        tarq::test::PatchDescription d;
        // 64 << 10 is 65536 bytes.
        d.hda1UnpackedSize = 64 << 10;
        d.files = {{"tiny", "abc"}, {"empty", ""}};
        std::string why;
        ASSERT_TRUE(tarq::test::BuildPatch(dir.path(), d, &why)) << why;
        if (c.damage)
            c.damage(dir.path());
        // UPDTCheckPatchArchive gets only a file name, so the folder comes from this setting.
        // snprintf truncates a path longer than patchDir.
        std::snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", dir.path().c_str());
        // Started after the damage step, so only the check's own log lines are captured.
        tarq::test::LogCapture log;
        EXPECT_EQ(UPDTCheckPatchArchive(c.file), c.result) << log.Dump();
        if (c.log)
            EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
        else
            EXPECT_EQ(log.Dump(), "");
    }
}

// Bytes this process has read through read() and its kind so far.
long long BytesRead()
{
    // Each /proc/self/io entry is a "key:" word followed by a number. rchar counts bytes returned
    // by read-like calls, including reads served from the page cache.
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "rchar:")
            return value;
    }
    // -1 when the file is missing or has no rchar entry.
    return -1;
}

// With trusted keys, the trust check's hashing pass also measures the system
// archive for its list line: staging then checks it without a second read of
// the archive, unless the file by that name is no longer the one measured.
struct OneReadCase {
    const char *name;
    bool signedPatch;                                    // a trusted key installed and the patch signed
    std::function<void(const std::string &)> afterTrust; // applied between the trust check and staging's
    int result;
    // True when the check must read at least the archive's size again.
    bool archiveReadAgain;
    const char *log; // nullptr: the check logs nothing
};

void Rewrite(const std::string &path, const std::string &bytes)
{
    // Truncates first, so a shorter `bytes` leaves no old tail behind.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const OneReadCase kOneReadCases[] = {
    {"signed patch: the archive is read once", true, nullptr, 0, false, nullptr},
    {"no trusted key: staging reads the archive itself", false, nullptr, 0, true, nullptr},
    {"archive replaced by another file of the same size", true,
     [](const std::string &d) {
         std::string bytes = ReadFile(d + "/hda1.tgz");
         bytes[bytes.size() / 3] ^= 0x01;
         // The copy differs in one bit and has the same size.
         Rewrite(d + "/other.tgz", bytes);
         // The rename puts a different file under the archive's name after the trust check
         // measured the old one.
         fs::rename(d + "/other.tgz", d + "/hda1.tgz");
     },
     -1, true, "CRC differs"},
    {"archive changed in place, its times put back", true,
     [](const std::string &d) {
         const std::string path = d + "/hda1.tgz";
         struct stat st {};
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // Changes two bytes at offset 4096 without changing the size.
         ASSERT_EQ(pwrite(fd, "\x5a\xa5", 2, 4096), 2);
         close(fd);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         // Restores the access and modification times read before the write, so size and times
         // both look unchanged. The check is still expected to read the file again and catch the
         // new bytes.
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     },
     -1, true, "CRC differs"},
};

TEST(CheckPatchArchive, SignedPatchArchiveIsReadOnceWhileItStaysTheSameFile)
{
    // 8 MiB (8388608 bytes), large enough that a full re-read stands clearly apart from the 64 KiB
    // bound below.
    constexpr size_t kArchive = 8u << 20;
    tarq::test::PatchKey key;
    std::string why;
    ASSERT_TRUE(tarq::test::MakePatchKey(&key, &why)) << why;
    // A fixed seed makes the archive the same bytes on every run.
    std::mt19937_64 rng(37);
    std::string archive(kArchive, '\0');
    for (char &c : archive)
        c = static_cast<char>(rng());
    for (const OneReadCase &c : kOneReadCases) {
        SCOPED_TRACE(c.name);
        tarq::test::ScratchDir dir("patch_archive_once"), keys("patch_keys");
        tarq::test::PatchDescription d;
        d.files = {{"hda1.tgz", archive}};
        ASSERT_TRUE(tarq::test::BuildPatch(dir.path(), d, &why)) << why;
        if (c.signedPatch) {
            ASSERT_TRUE(tarq::test::SignPatch(dir.path(), key, &why)) << why;
            // Only signed cases get a public key, so unsigned cases run the trust check with an
            // empty keys folder.
            Rewrite(keys.path() + "/release.pub", key.publicText);
        }
        std::snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", dir.path().c_str());
        tarq::test::LogCapture log;
        const long long before = BytesRead();
        // Both signed and unsigned patches must pass the trust check before staging runs.
        ASSERT_EQ(UPDTCheckPatchTrust(dir.path().c_str(), keys.path().c_str()), 0) << log.Dump();
        const long long afterTrust = BytesRead();
        if (c.signedPatch) {
            ASSERT_TRUE(log.Contains("patch verified: ")) << log.Dump();
            // The trust check read at least the whole archive, which shows it hashed it.
            EXPECT_GE(afterTrust - before, static_cast<long long>(kArchive));
        }
        if (c.afterTrust)
            c.afterTrust(dir.path());
        tarq::test::LogCapture checkLog;
        const long long beforeCheck = BytesRead();
        EXPECT_EQ(UPDTCheckPatchArchive("hda1.tgz"), c.result) << checkLog.Dump();
        const long long checkRead = BytesRead() - beforeCheck;
        if (c.archiveReadAgain) {
            EXPECT_GE(checkRead, static_cast<long long>(kArchive));
        } else {
            // 64 << 10 is 65536 bytes, far below the 8 MiB archive.
            EXPECT_LT(checkRead, 64 << 10); // the list line and /proc only
        }
        if (c.log) {
            EXPECT_TRUE(checkLog.Contains(c.log)) << checkLog.Dump();
        } else {
            EXPECT_EQ(checkLog.Dump(), "");
        }
    }
}

} // namespace
