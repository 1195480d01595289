// Version records of the system and of the patch, and the upgrade path gate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "log_capture.h"
#include "private_mounts.h"
#include "scratch.h"
#include "updater/report.h"
#include "updater/version.h"

namespace fs = std::filesystem;

namespace {

using Keys = std::map<std::string, std::string>;

// Writes each pair as a key="value" line, creating missing parent folders first. Because Keys is a
// std::map, the lines come out sorted by key.
void WriteKeys(const fs::path &path, const Keys &keys)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    for (const auto &[k, v] : keys)
        out << k << "=\"" << v << "\"\n";
}

using tarq::test::ReadFile;

// A scratch folder seen as a path.
class TempDir {
public:
    // Hands out the scratch folder's path. The folder belongs to dir_, so the path is only usable
    // while this TempDir lives.
    fs::path path() const { return dir_.path(); }

private:
    tarq::test::ScratchDir dir_{"ver"};
};

// Baseline of a valid system record that each table case edits. The version number follows
// major*100 + minor%100, so 6.2 gives 602.
const Keys kSystemVersion = {{"majorversion", "6"},
                             {"minorversion", "2"},
                             {"buildphase", "3"},
                             {"productversion", "6.2"},
                             {"buildnumber", "25556"}};
const Keys kTarqInfo = {{"unique", "tarq_x86_nvx1018"}, {"os_name", "NVX"}};

// Each case changes keys of a valid system record; the value kRemove drops the key.
const std::string kRemove = "<remove>";

// Applies one case's edits: kRemove erases the key (a no-op if it is absent), and any other value
// adds or overwrites it.
void Apply(Keys &keys, const Keys &changes)
{
    for (const auto &[k, v] : changes) {
        if (v == kRemove)
            keys.erase(k);
        else
            keys[k] = v;
    }
}

TEST(SystemVersionInfo, TableOfRecords)
{
    // ret is the return value, result is the out code, and logged is a substring the log must
    // contain (nullptr skips that check).
    struct Case {
        const char *name;
        Keys version; // changes to VERSION
        Keys info;    // changes to tarqinfo.conf
        int ret;
        int result;
        const char *logged;
    };
    const Case cases[] = {
        {"valid", {}, {}, 0, 0, nullptr},
        {"1.9 is 109 and valid", {{"majorversion", "1"}, {"minorversion", "9"}}, {}, 0, 0, nullptr},
        {"no unique", {}, {{"unique", kRemove}}, -1, 8, "fail to read unique in"},
        {"no major", {{"majorversion", kRemove}}, {}, -1, 6, "fail to read major version in"},
        {"major too long", {{"majorversion", "10000"}}, {}, -1, 6, "fail to read major version in"},
        {"no minor", {{"minorversion", kRemove}}, {}, -1, 6, "fail to read minor version in"},
        {"no phase", {{"buildphase", kRemove}}, {}, -1, 6, "fail to read buildphase in"},
        {"no build", {{"buildnumber", kRemove}}, {}, -1, 6, "fail to read buildnumber in"},
        {"build of nine characters", {{"buildnumber", "123456789"}}, {}, -1, 6, "fail to read buildnumber in"},
        {"build 0", {{"buildnumber", "0"}}, {}, -1, 6, "bad buildnumber or version of system in ["},
        {"no product version is fine", {{"productversion", kRemove}}, {}, 0, 0, nullptr},
        {"product version too long",
         {{"productversion", std::string(33, 'p')}},
         {},
         0,
         0,
         "fail to read porduct version in"},
        {"os_name too long is fine", {}, {{"os_name", "LONGNAME9"}}, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        // A fresh folder for every case, so files from one case never leak into the next.
        TempDir root;
        Keys version = kSystemVersion, info = kTarqInfo;
        Apply(version, c.version);
        Apply(info, c.info);
        WriteKeys(root.path() / "etc.defaults/VERSION", version);
        WriteKeys(root.path() / "etc.defaults/tarqinfo.conf", info);

        tarq::test::LogCapture log;
        SystemVersionInfo rec{};
        int result = 0;
        // The records are read from <root>/etc.defaults/VERSION and
        // <root>/etc.defaults/tarqinfo.conf.
        EXPECT_EQ(UPDTGetSystemInfo(root.path().c_str(), &rec, &result), c.ret) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.Dump();
        }
        // osName is "NVX" even when os_name is LONGNAME9, and in the next test it is "NVX" with no
        // os_name key at all.
        if (c.ret == 0) {
            EXPECT_STREQ(rec.osName, "NVX") << c.name;
        }
    }
}

TEST(SystemVersionInfo, FieldsAreParsedLikeStrtol)
{
    TempDir root;
    // Numbers parse like strtol. " +5" gives 5, "7321x" gives 7321, and "rc" gives 0. The version
    // number is 5*100 + 123%100 = 523, not 623.
    WriteKeys(root.path() / "etc.defaults/VERSION",
              {{"majorversion", " +5"}, {"minorversion", "123"}, {"buildphase", "rc"}, {"buildnumber", "7321x"}});
    WriteKeys(root.path() / "etc.defaults/tarqinfo.conf", {{"unique", "model"}});
    SystemVersionInfo rec{};
    // -7 is a sentinel: on success UPDTGetSystemInfo must not write the result.
    int result = -7;
    ASSERT_EQ(UPDTGetSystemInfo(root.path().c_str(), &rec, &result), 0);
    EXPECT_EQ(result, -7) << "success leaves the result untouched";
    EXPECT_EQ(rec.major, 5);
    EXPECT_EQ(rec.minor, 123);
    EXPECT_EQ(rec.versionNumber, 523);
    EXPECT_EQ(rec.buildPhase, 0);
    EXPECT_EQ(rec.buildNumber, 7321);
    EXPECT_STREQ(rec.osName, "NVX");
    EXPECT_STREQ(rec.unique, "model");
    // With no productversion key the field stays an empty string.
    EXPECT_STREQ(rec.productVersion, "");
}

TEST(SystemVersionInfo, Version099IsInvalidAndTheUniqueFailureComesBeforeVersion)
{
    TempDir root;
    // Version 0.99 gives version number 99. The call fails with result 6, and the logged values
    // end in build 5 and version 99.
    WriteKeys(root.path() / "etc.defaults/VERSION",
              {{"majorversion", "0"}, {"minorversion", "99"}, {"buildphase", "1"}, {"buildnumber", "5"}});
    WriteKeys(root.path() / "etc.defaults/tarqinfo.conf", {{"unique", "m"}});
    tarq::test::LogCapture log;
    SystemVersionInfo rec{};
    int result = 0;
    EXPECT_EQ(UPDTGetSystemInfo(root.path().c_str(), &rec, &result), -1);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(rec.versionNumber, 99);
    EXPECT_TRUE(log.Contains("bad buildnumber or version of system in [" + root.path().string() + "]: 5, 0, 99"))
        << log.Dump();

    // Without tarqinfo.conf the VERSION file is never looked at.
    fs::remove(root.path() / "etc.defaults/tarqinfo.conf");
    fs::remove(root.path() / "etc.defaults/VERSION");
    EXPECT_EQ(UPDTGetSystemInfo(root.path().c_str(), &rec, &result), -1);
    EXPECT_EQ(result, 8);
}

TEST(SystemVersionInfo, NullArgumentsLeaveTheResultAlone)
{
    tarq::test::LogCapture log;
    SystemVersionInfo rec{};
    PatchVersionInfo patch{};
    int result = 42;
    // Each null argument on its own makes the call fail with -1, log "bad parameters", and leave
    // result at 42.
    EXPECT_EQ(UPDTGetSystemInfo(nullptr, &rec, &result), -1);
    EXPECT_EQ(UPDTGetSystemInfo("/", nullptr, &result), -1);
    EXPECT_EQ(UPDTGetSystemInfo("/", &rec, nullptr), -1);
    EXPECT_EQ(UPDTGetPatchInfo(nullptr, &patch, &result), -1);
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(log.Contains("bad parameters"));
}

// A patch VERSION carries the model's unique key and the extraction sizes along with the version.
// Here 7.1 gives version number 701.
const Keys kPatchVersion = {{"unique", "tarq_x86_nvx1018"}, {"majorversion", "7"},
                            {"minorversion", "1"},          {"buildphase", "0"},
                            {"productversion", "7.1"},      {"buildnumber", "42218"},
                            {"extractsize", "2097152"},     {"packageextractsize", "1024"},
                            {"indexdbextractsize", "2048"}, {"tarqhdpackimgextractsize", "4096"}};

TEST(PatchVersionInfo, TableOfRecords)
{
    struct Case {
        const char *key;
        const char *value; // nullptr removes the key
        int ret;
        int result;
        const char *logged;
    };
    // A missing unique gives result 9, and every other patch failure gives 7. The 33-character
    // product version is logged but accepted. Major 0 is rejected as a bad version.
    const Case cases[] = {
        {"buildphase", "0", 0, 0, nullptr},
        {"unique", nullptr, -1, 9, nullptr},
        {"majorversion", nullptr, -1, 7, "Fail to read new major version"},
        {"minorversion", nullptr, -1, 7, "Fail to read new minor version"},
        {"buildphase", nullptr, -1, 7, "Fail to read new build phase"},
        {"productversion", nullptr, 0, 0, nullptr},
        {"productversion", "012345678901234567890123456789012", 0, 0, "Fail to read new product version"},
        {"buildnumber", nullptr, -1, 7, "Fail to read new build number"},
        {"extractsize", nullptr, -1, 7, "Fail to get patch size"},
        {"packageextractsize", nullptr, -1, 7, "Fail to get package size"},
        {"indexdbextractsize", nullptr, -1, 7, "Fail to get indexdb size"},
        {"tarqhdpackimgextractsize", nullptr, -1, 7, "Fail to get tarqhdpack size"},
        {"majorversion", "0", -1, 7, "bad buildnumber or version of patch in ["},
    };
    for (const auto &c : cases) {
        TempDir dir;
        Keys keys = kPatchVersion;
        // A nullptr value removes the key; any other value overrides the baseline.
        if (c.value)
            keys[c.key] = c.value;
        else
            keys.erase(c.key);
        WriteKeys(dir.path() / "VERSION", keys);
        tarq::test::LogCapture log;
        PatchVersionInfo rec{};
        int result = 0;
        EXPECT_EQ(UPDTGetPatchInfo(dir.path().c_str(), &rec, &result), c.ret) << c.key;
        EXPECT_EQ(result, c.result) << c.key;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.key << "\n" << log.Dump();
        }
        // A case that passes with no expected log line must leave the log completely empty.
        if (!c.logged && c.ret == 0) {
            EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        }
    }
}

TEST(PatchVersionInfo, SizesAreSixtyFourBit)
{
    TempDir dir;
    Keys keys = kPatchVersion;
    // 8589934592 is 2^33, which does not fit in 32 bits. The other sizes must still come through
    // unchanged.
    keys["extractsize"] = "8589934592";
    WriteKeys(dir.path() / "VERSION", keys);
    PatchVersionInfo rec{};
    int result = 0;
    ASSERT_EQ(UPDTGetPatchInfo(dir.path().c_str(), &rec, &result), 0);
    EXPECT_EQ(rec.extractSize, 8589934592LL);
    EXPECT_EQ(rec.packageExtractSize, 1024);
    EXPECT_EQ(rec.indexdbExtractSize, 2048);
    EXPECT_EQ(rec.hdpackImgExtractSize, 4096);
    EXPECT_EQ(rec.versionNumber, 701);
    EXPECT_EQ(rec.buildNumber, 42218);
}

TEST(PatchVersionInfo, UnusableFileIsRefusedBeforeAnyKey)
{
    // As root the 0200 case still expects -1, because the refusal rests on the mode bits rather
    // than on whether the file can be read.
    if (geteuid() == 0)
        GTEST_LOG_(INFO) << "root reads files of mode 0200: the check is on the mode bit, not on access()";
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
    };
    // A missing file, an empty file, a write-only file and a folder are all refused with result 7.
    // The log names the VERSION path in each case.
    const Case cases[] = {
        {"missing", [](const fs::path &) {}},
        {"empty", [](const fs::path &p) { std::ofstream(p / "VERSION"); }},
        {"mode 0200",
         [](const fs::path &p) {
             WriteKeys(p / "VERSION", kPatchVersion);
             chmod((p / "VERSION").c_str(), 0200);
         }},
        {"a folder", [](const fs::path &p) { fs::create_directory(p / "VERSION"); }},
    };
    for (const auto &c : cases) {
        TempDir dir;
        c.make(dir.path());
        tarq::test::LogCapture log;
        PatchVersionInfo rec{};
        int result = 0;
        EXPECT_EQ(UPDTGetPatchInfo(dir.path().c_str(), &rec, &result), -1) << c.name;
        EXPECT_EQ(result, 7) << c.name;
        EXPECT_TRUE(log.Contains("the file [" + (dir.path() / "VERSION").string() + "]")) << c.name;
    }
}

// The gate writes the journal and the message file on their real paths, so
// it runs with /tmp and /var/log as private tmpfs folders.
class UpgradeGate : public ::testing::Test {
protected:
    // Runs once per suite. It enters a private mount namespace and makes /var/log scratch. A
    // failure is kept in skip_, so every test then skips with the reason.
    static void SetUpTestSuite()
    {
        std::string why;
        if (!tarq::test::EnterPrivateMountNamespace(&why) || !tarq::test::MakeScratch("/var/log", &why))
            skip_ = why;
    }
    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        // Clears the message and journal files so that output from an earlier test cannot satisfy
        // this one.
        fs::remove(updt::kMessagePath);
        fs::remove(updt::kJournalPath);
    }
    static inline std::string skip_;
};

// Builds a system record without files. versionNumber uses major*100 + minor%100, so System(5, 2,
// 5565) gives 502. snprintf truncates the product to the field's size.
SystemVersionInfo System(int major, int minor, int build, const char *product = "", int phase = 0)
{
    SystemVersionInfo s{};
    s.major = major;
    s.minor = minor;
    s.versionNumber = major * 100 + minor % 100;
    s.buildNumber = build;
    s.buildPhase = phase;
    snprintf(s.productVersion, sizeof s.productVersion, "%s", product);
    return s;
}

// Only major, build and product are set. Minor and versionNumber stay zero.
PatchVersionInfo Patch(int major, int build, const char *product = "7.1")
{
    PatchVersionInfo p{};
    p.major = major;
    p.buildNumber = build;
    snprintf(p.productVersion, sizeof p.productVersion, "%s", product);
    return p;
}

TEST_F(UpgradeGate, TableOfDecisions)
{
    struct Case {
        const char *name;
        SystemVersionInfo system;
        PatchVersionInfo patch;
        bool networkInstall, fromDisk;
        int ret, result;
        const char *message; // expected extramsg, nullptr: no message file
        bool journal;
    };
    // Result 20 means the path is too old, and the message names the next stop: 5.2-5565 goes to
    // 6.0-7321, 5.2-5564 goes to 5.2-5565, and 4.2 goes to 4.3. Result 10 means the build is the
    // same or older; a same-build install passes only over the network or from disk. Result 13
    // means a major version of 1 on either side. The journal appears only when a case passes.
    const Case cases[] = {
        {"5.2-5565 too old", System(5, 2, 5565), Patch(7, 42218), false, false, -1, 20,
         "Please upgrade to NVX 6.0-7321 first.", false},
        {"5.2-5564 too old", System(5, 2, 5564), Patch(7, 42218), false, false, -1, 20,
         "Please upgrade to NVX 5.2-5565 first.", false},
        {"4.2", System(4, 2, 3000), Patch(7, 42218), false, false, -1, 20, "Please upgrade to NVX 4.3 first.", false},
        {"4.3", System(4, 3, 3000), Patch(7, 42218), false, false, -1, 20, "Please upgrade to NVX 5.0 first.", false},
        {"2.0", System(2, 0, 100), Patch(7, 42218), false, false, -1, 20, "Please upgrade to NVX 2.1 first.", false},
        {"same build installed", System(6, 0, 7321), Patch(7, 7321), false, false, -1, 10, nullptr, false},
        {"same build network", System(6, 0, 7321), Patch(7, 7321), true, false, 0, 0, nullptr, true},
        {"same build from disk", System(6, 0, 7321), Patch(7, 7321), false, true, 0, 0, nullptr, true},
        {"network: 7000 not too old", System(5, 2, 7000), Patch(7, 42218), true, false, 0, 0, nullptr, true},
        {"older patch", System(7, 0, 42000), Patch(7, 41000), true, true, -1, 10, nullptr, false},
        {"major 1 system", System(1, 0, 50000), Patch(7, 60000), false, false, -1, 13, nullptr, false},
        {"major 1 patch", System(6, 2, 25556), Patch(1, 60000), false, false, -1, 13, nullptr, false},
    };
    for (const auto &c : cases) {
        // Cases share the suite's real paths, so each case clears both files before calling the
        // gate.
        fs::remove(updt::kMessagePath);
        fs::remove(updt::kJournalPath);
        int result = 0;
        EXPECT_EQ(UPDTCheckUpgradePath(&c.system, &c.patch, c.networkInstall, c.fromDisk, &result), c.ret) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        if (c.message) {
            EXPECT_EQ(ReadFile(updt::kMessagePath), std::string("extramsg=\"") + c.message + "\"\n") << c.name;
        } else
            EXPECT_FALSE(fs::exists(updt::kMessagePath)) << c.name;
        EXPECT_EQ(fs::exists(updt::kJournalPath), c.journal) << c.name;
    }
}

TEST_F(UpgradeGate, JournalLineForms)
{
    int result = 0;
    const SystemVersionInfo withProduct = System(6, 2, 25556, "6.2");
    const PatchVersionInfo patch = Patch(7, 42218, "7.1");
    // The two passing calls append to the same journal, so it holds two lines in call order.
    ASSERT_EQ(UPDTCheckUpgradePath(&withProduct, &patch, false, false, &result), 0);
    const SystemVersionInfo without = System(6, 2, 25556, "", 0);
    ASSERT_EQ(UPDTCheckUpgradePath(&without, &patch, false, false, &result), 0);

    std::istringstream journal(ReadFile(updt::kJournalPath));
    std::string line1, line2;
    std::getline(journal, line1);
    std::getline(journal, line2);
    // Checks the length first, because substr(19) on a shorter line would throw rather than fail
    // the expectation.
    ASSERT_GT(line1.size(), 20u);
    // Each line has a 19-character prefix and then a tab. A system with a product version shows as
    // "6.2.25556". Without one it shows as major.minor.phase.build, here "6.2.0.25556".
    EXPECT_EQ(line1.substr(19), "\tUpgrade from version 6.2.25556 to version 7.1.42218");
    EXPECT_EQ(line2.substr(19), "\tUpgrade from version 6.2.0.25556 to version 7.1.42218");
}

TEST_F(UpgradeGate, MessageReplacesAnEarlierOneAndKeepsOtherLines)
{
    {
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the gate runs.
        std::ofstream(updt::kMessagePath) << "other=\"x\"\nextramsg=\"old\"\n";
    }
    const SystemVersionInfo system = System(4, 2, 3000);
    const PatchVersionInfo patch = Patch(7, 42218);
    int result = 0;
    EXPECT_EQ(UPDTCheckUpgradePath(&system, &patch, false, false, &result), -1);
    // The old extramsg line is replaced with the new message. Other lines stay where they were.
    EXPECT_EQ(ReadFile(updt::kMessagePath), "other=\"x\"\nextramsg=\"Please upgrade to NVX 4.3 first.\"\n");
}

} // namespace
