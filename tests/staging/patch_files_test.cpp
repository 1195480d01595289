// The system patch file list of the migration backup and the move routine,
// on a real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "updater/staging.h"

namespace fs = std::filesystem;

namespace {

class PatchFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps concurrent test processes apart, and remove_all clears
        // leftovers from an earlier run.
        dir_ = fs::temp_directory_path() / ("stg_patch_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "packages");
        fs::create_directories(dir_ / "sas_fw_upgrade_tool");
        // The tests below expect none of these names, nor the packages folder or the link, in the
        // routine's results.
        for (const char *name :
             {"hda1.tgz", "indexdb.txz", "tarqhdpack_img.txz", "checksum.tarq", "Tarquell.sig", "updater_manutil",
              "createvolume", "SkipCheckPackingMatch", "RedBoot.msys", "configupdate"})
            Touch(name);
        // A dangling link during SetUp. It resolves once a test creates zImage, and is still left
        // out.
        fs::create_symlink("zImage", dir_ / "link");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Touch(const std::string &name) { std::ofstream(dir_ / name) << "x"; }
    // Names the routine returned, in its order, or its result when not 0.
    int List(size_t slots, std::vector<std::string> *names)
    {
        // The 0x7f fill keeps an unwritten slot from reading as an empty name. Each name is read
        // as a C string from the start of its slot, so the routine must end every name in its
        // slot.
        std::vector<char> buf(slots * kPatchFileSlot, '\x7f');
        // -1 means no names are read if the routine never sets the count.
        int count = -1;
        const int ret = UPDTGetSystemPatchFiles(dir_.c_str(), buf.data(), buf.size(), &count);
        for (int i = 0; i < count; ++i)
            names->push_back(buf.data() + i * kPatchFileSlot);
        return ret;
    }
    fs::path dir_;
};

TEST_F(PatchFiles, KeepsRegularFilesAndTheSasToolOnly)
{
    for (const char *name : {"zImage", "rd.gz", "VERSION", "updater"})
        Touch(name);
    std::vector<std::string> names;
    ASSERT_EQ(List(8, &names), 0);
    // In byte order, whatever order the folder lists them in.
    EXPECT_EQ(names, (std::vector<std::string>{"VERSION", "rd.gz", "sas_fw_upgrade_tool", "updater", "zImage"}));
}

TEST_F(PatchFiles, SlotLimitIsExact)
{
    // 32 files plus the SAS tool: 33 names.
    for (int i = 0; i < 32; ++i)
        Touch("file" + std::to_string(i));
    struct Case {
        size_t slots;
        int result;
    };
    // 32 files plus the SAS tool need 33 slots: 32 must fail with -7 and log the message, while 33
    // must fit exactly.
    for (const Case c : {Case{32, -7}, Case{33, 0}}) {
        tarq::test::LogCapture log;
        std::vector<std::string> names;
        EXPECT_EQ(List(c.slots, &names), c.result) << c.slots;
        EXPECT_EQ(log.Contains("not enough space for rgszPathInfo[][]"), c.result == -7);
        // checksum.tarq is never listed, whether the call fails or succeeds.
        EXPECT_EQ(std::count(names.begin(), names.end(), "checksum.tarq"), 0);
        if (c.result == 0) {
            EXPECT_EQ(names.size(), 33u);
        }
    }
}

TEST_F(PatchFiles, BadArgumentsAndMissingFolder)
{
    char buf[kPatchFileSlot];
    int count = 0;
    // Each null or zero argument must give -1.
    EXPECT_EQ(UPDTGetSystemPatchFiles(nullptr, buf, sizeof buf, &count), -1);
    EXPECT_EQ(UPDTGetSystemPatchFiles(dir_.c_str(), nullptr, sizeof buf, &count), -1);
    EXPECT_EQ(UPDTGetSystemPatchFiles(dir_.c_str(), buf, 0, &count), -1);
    EXPECT_EQ(UPDTGetSystemPatchFiles(dir_.c_str(), buf, sizeof buf, nullptr), -1);
    tarq::test::LogCapture log;
    // A missing folder gives -5 and logs the failed open.
    EXPECT_EQ(UPDTGetSystemPatchFiles((dir_ / "none").c_str(), buf, sizeof buf, &count), -5);
    EXPECT_TRUE(log.Contains("failed to open")) << log.Dump();
}

TEST_F(PatchFiles, MoveFileMovesOrReports)
{
    Touch("a");
    EXPECT_EQ(UPDTMoveFile((dir_ / "a").c_str(), (dir_ / "packages/b").c_str()), 0);
    EXPECT_TRUE(fs::exists(dir_ / "packages/b"));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    tarq::test::LogCapture log;
    // The first move already took "a" away, so this move fails and its log line names the source
    // path.
    EXPECT_EQ(UPDTMoveFile((dir_ / "a").c_str(), (dir_ / "c").c_str()), -1);
    EXPECT_TRUE(log.Contains("mv " + (dir_ / "a").string())) << log.Dump();
}

} // namespace
