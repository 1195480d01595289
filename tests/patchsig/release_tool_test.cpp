// tarq-patch's list, check and release commands as whole processes: the list
// it writes is the one the appliance's own list check accepts as it is (the
// check run in-process with the stand-in at /usr/bin/cksum, as on the
// appliance), its CRC and size fields are what coreutils' cksum prints, check
// names each file that fails, and release lists, manifests and signs in that
// order or puts the three files back as they were.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"
#include "shell_run.h"
#include "standin_env.h"
#include "storage/cksum.h"

namespace fs = std::filesystem;

namespace {

using tarq::test::ReadFile;

const std::string kTool = TARQ_PATCH_BIN;

using Result = tarq::test::ShResult;
using tarq::test::Q;
using tarq::test::Sh;

void Put(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        f.push_back(w);
    return f;
}

bool g_ready = false;
std::string g_why;

class ReleaseTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The appliance's check runs "/usr/bin/cksum -o 3": the stand-in goes
        // there (and a private /tmp) for this process only; the host's cksum
        // is kept aside as the peer that the CRC and size must agree with.
        g_ready = tarq::test::UseStandinCksum(TARQ_CKSUM_STANDIN, &g_why, "/tmp/gnu-cksum");
    }
    void SetUp() override
    {
        if (!g_ready)
            GTEST_SKIP() << g_why;
        dir_ = scratch_.path() + "/patch";
        // A patch as a release engineer has it before the tool runs: images,
        // a sub-folder, an empty file, a name that looks like an option, and
        // a manifest pair from an earlier release (never listed).
        Put(dir_ + "/zImage", std::string(300000, 'K') + "kernel\n");
        Put(dir_ + "/rd.gz", std::string(70000, 'R'));
        Put(dir_ + "/grub_cksum.tarq", "grub checksum\n");
        Put(dir_ + "/VERSION", "buildnumber=\"42218\"\n");
        Put(dir_ + "/packages/base.tpk", std::string(5000, 'p'));
        Put(dir_ + "/-n", "x");
        Put(dir_ + "/empty", "");
        Put(dir_ + "/sha256sums.tarq", "stale manifest\n");
        Put(dir_ + "/sha256sums.tarq.minisig", "stale signature\n");
    }
    Result Tool(const std::string &args) { return Sh(kTool + " " + args); }
    std::string List() { return ReadFile(dir_ + "/checksum.tarq"); }

    tarq::test::ScratchDir scratch_{"release_tool"};
    std::string dir_;
};

const std::vector<std::string> kListed = {"-n",    "VERSION", "empty", "grub_cksum.tarq", "packages/base.tpk",
                                          "rd.gz", "zImage"};

TEST_F(ReleaseTool, ListIsAcceptedAsWrittenByTheApplianceCheck)
{
    for (const bool trailer : {false, true}) {
        SCOPED_TRACE(trailer ? "with trailer" : "without trailer");
        const Result r = Tool("list " + Q(dir_) + (trailer ? " -t" : ""));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<std::string> lines = Lines(List());
        ASSERT_EQ(lines.size(), kListed.size() + (trailer ? 1 : 0)) << List();
        long long sizes = 0, keys = 0, sums = 0;
        for (size_t i = 0; i < kListed.size(); i++) {
            const auto f = Fields(lines[i]);
            ASSERT_EQ(f.size(), 5u) << lines[i];
            EXPECT_EQ(f[2], kListed[i]);
            // CRC and size as the host's own cksum prints them.
            const Result gnu = Sh("cd " + Q(dir_) + " && /tmp/gnu-cksum -- " + Q(kListed[i]));
            ASSERT_EQ(gnu.status, 0) << gnu.out;
            EXPECT_EQ(Fields(gnu.out), std::vector<std::string>(f.begin(), f.begin() + 3)) << lines[i];
            sizes += std::stoll(f[1]);
            keys += std::stoll(f[3]);
            sums += std::stoll(f[4]);
        }
        if (trailer) {
            EXPECT_EQ(lines.back(),
                      "# Tarqcksum " + std::to_string(sizes) + " " + std::to_string(keys) + " " + std::to_string(sums));
        }
        // The appliance's own check, on the list exactly as written.
        EXPECT_EQ(cksum_check_dir(dir_.c_str()), 0) << List();
        const Result c = Tool("check " + Q(dir_));
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_NE(c.out.find(": 7 files match checksum.tarq"), std::string::npos) << c.out;
    }
}

TEST_F(ReleaseTool, CheckNamesEveryFileThatFails)
{
    ASSERT_EQ(Tool("list " + Q(dir_)).status, 0);
    // One byte of the kernel changed (same size), the ramdisk gone, a file
    // the list does not name added.
    std::string kernel = ReadFile(dir_ + "/zImage");
    kernel[1000] = 'k';
    Put(dir_ + "/zImage", kernel);
    fs::remove(dir_ + "/rd.gz");
    Put(dir_ + "/extra", "not listed\n");
    ASSERT_NE(cksum_check_dir(dir_.c_str()), 0);

    const Result r = Tool("check " + Q(dir_));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(dir_ + ": zImage: does not match its list line 7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir_ + ": rd.gz: missing (list line 6)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("warning: " + dir_ + ": extra: not listed in checksum.tarq"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 of the list's lines fail the check"), std::string::npos) << r.out;
    for (const char *good : {"VERSION:", "grub_cksum.tarq:", "packages/base.tpk:", "empty:"})
        EXPECT_EQ(r.out.find(good), std::string::npos) << good << " was named\n" << r.out;
}

TEST_F(ReleaseTool, CheckRefusesABrokenList)
{
    struct Case {
        const char *what;
        const char *list; // nullptr: no list at all
        const char *says;
    };
    ASSERT_EQ(Tool("list " + Q(dir_) + " -t").status, 0);
    const std::string good = List();
    const std::string wrongTrailer = good.substr(0, good.rfind('#')) + "# Tarqcksum 1 2 3\n";
    const Case cases[] = {
        {"trailer totals wrong", wrongTrailer.c_str(),
         "checksum.tarq line 8: neither a file line nor a trailer with the right totals"},
        {"line with three fields", "1 2 zImage\n", "zImage: does not match its list line 1"},
        {"no list", nullptr, "/checksum.tarq: cannot be opened"},
        {"empty list", "", "/checksum.tarq: names no file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.list)
            Put(dir_ + "/checksum.tarq", c.list);
        else
            fs::remove(dir_ + "/checksum.tarq");
        const Result r = Tool("check " + Q(dir_));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

TEST_F(ReleaseTool, ReleaseListsThenManifestsThenSigns)
{
    const std::string pub = scratch_.path() + "/release.pub", key = scratch_.path() + "/release.key";
    ASSERT_EQ(Tool("keygen -W -p " + Q(pub) + " -s " + Q(key)).status, 0);
    const Result r = Tool("release " + Q(dir_) + " -s " + Q(key) + " -T -t 'release 42218'");
    ASSERT_EQ(r.status, 0) << r.out;
    // The manifest names the new list (so the signature covers it) and
    // neither half of the manifest pair.
    const std::string manifest = ReadFile(dir_ + "/sha256sums.tarq");
    EXPECT_NE(manifest.find("  checksum.tarq\n"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("sha256sums"), std::string::npos) << manifest;
    EXPECT_EQ(Lines(manifest).size(), kListed.size() + 1);
    EXPECT_EQ(Lines(List()).back().rfind("# Tarqcksum ", 0), 0u) << List();
    EXPECT_EQ(cksum_check_dir(dir_.c_str()), 0);
    const Result v = Tool("verify " + Q(dir_) + " -p " + Q(pub));
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("trusted comment: release 42218"), std::string::npos) << v.out;
    const Result sums = Sh("cd " + Q(dir_) + " && sha256sum --quiet -c sha256sums.tarq");
    EXPECT_EQ(sums.status, 0) << sums.out;
    if (access("/usr/bin/minisign", X_OK) == 0) {
        const Result ms = Sh("/usr/bin/minisign -V -p " + Q(pub) + " -m " + Q(dir_ + "/sha256sums.tarq"));
        EXPECT_EQ(ms.status, 0) << ms.out;
    }
}

TEST_F(ReleaseTool, FailedReleaseLeavesTheThreeFilesAsTheyWere)
{
    const std::string pub = scratch_.path() + "/release.pub", key = scratch_.path() + "/release.key";
    ASSERT_EQ(Tool("keygen -W -p " + Q(pub) + " -s " + Q(key)).status, 0);
    const char *kept[] = {"checksum.tarq", "sha256sums.tarq", "sha256sums.tarq.minisig"};
    // Before any release (only the stale manifest pair), and after a good one.
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "after a release" : "before any release");
        if (released) {
            ASSERT_EQ(Tool("release " + Q(dir_) + " -s " + Q(key)).status, 0);
        }
        std::vector<std::string> before;
        for (const char *n : kept)
            before.push_back(fs::exists(dir_ + "/" + n) ? ReadFile(dir_ + "/" + n) : "<none>");
        Put(dir_ + "/zImage", "a kernel of the next build\n");
        // A trusted comment of two lines is refused by the signing step,
        // after the list and the manifest were written.
        const Result r = Tool("release " + Q(dir_) + " -s " + Q(key) + " -t \"$(printf 'a\\nb')\"");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("checksum.tarq: 7 files"), std::string::npos) << "the list step did not run\n" << r.out;
        EXPECT_NE(r.out.find("release failed"), std::string::npos) << r.out;
        for (size_t i = 0; i < std::size(kept); i++) {
            const std::string p = dir_ + "/" + kept[i];
            EXPECT_EQ(fs::exists(p) ? ReadFile(p) : "<none>", before[i]) << kept[i];
        }
        // Nothing else was left behind (no temporary files of the rewrites).
        for (const auto &e : fs::directory_iterator(dir_))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

TEST_F(ReleaseTool, ExitStatusAndWhatAFailedListLeaves)
{
    struct Case {
        std::string args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {"list", 2, "list needs DIR"},
        {"check", 2, "check needs DIR"},
        {"release " + Q(dir_), 2, "release needs DIR and -s SECRET_KEY"},
        {"list " + Q(dir_) + " -k /bin/false", 1, "-n: no list line (with "},
        {"list " + Q(dir_) + " -k " + Q(scratch_.path() + "/none"), 1, "not a program we can run"},
        {"list " + Q(scratch_.path() + "/none"), 1, "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir_ + "/checksum.tarq"));
    }
    // A link in the folder: the list would describe what the appliance
    // refuses, so none is written.
    fs::create_symlink("zImage", dir_ + "/kernel");
    const Result r = Tool("list " + Q(dir_));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("kernel"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ + "/checksum.tarq"));
}

} // namespace
