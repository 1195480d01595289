// The system archive (or any patch file) against its line in the patch's
// "checksum.tarq", on real files and lines written by the list writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "log_capture.h"
#include "patch_builder.h"
#include "scratch.h"
#include "updater/settings.h"
#include "updater/staging.h"

namespace fs = std::filesystem;

namespace {

using tarq::test::ReadFile;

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
        if (l.find(" " + name + " ") != std::string::npos) {
            const size_t sp = l.rfind(' ');
            l = l.substr(0, sp + 1) + std::to_string(std::stoll(l.substr(sp + 1)) + 1);
        }
        out += l + "\n";
    }
    Write(dir + "/checksum.tarq", out);
}

struct Case {
    const char *name;
    const char *file;                                // the file checked
    std::function<void(const std::string &)> damage; // applied after the list was written
    int result;
    const char *log; // nullptr: nothing logged
};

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
         fs::rename(d + "/hda1.tgz", d + "/real.tgz");
         fs::create_symlink("real.tgz", d + "/hda1.tgz");
     },
     -1, "is not a readable regular file"},
};

TEST(CheckPatchArchive, AgainstItsListLine)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        tarq::test::ScratchDir dir("patch_archive");
        tarq::test::PatchDescription d;
        d.hda1UnpackedSize = 64 << 10;
        d.files = {{"tiny", "abc"}, {"empty", ""}};
        std::string why;
        ASSERT_TRUE(tarq::test::BuildPatch(dir.path(), d, &why)) << why;
        if (c.damage)
            c.damage(dir.path());
        std::snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", dir.path().c_str());
        tarq::test::LogCapture log;
        EXPECT_EQ(UPDTCheckPatchArchive(c.file), c.result) << log.Dump();
        if (c.log)
            EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
        else
            EXPECT_EQ(log.Dump(), "");
    }
}

} // namespace
