// A patch made with tarq-patch alone, applied by the real updater in the
// appliance sandbox: the images are plain files in a folder (the patch
// builder writes no list, manifest or signature), `tarq-patch keygen` makes
// the key the appliance trusts and `tarq-patch release` lists, manifests and
// signs. Before the update the list is checked, as written, by the
// appliance's own recovery-copy check (`updater -a`, on a copy of the patch
// in "<root>/.tarq/patch"); then the normal update must verify the signature,
// install the images with their lines from that list and stage the archive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_run.h"
#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace fs = std::filesystem;

namespace {

using tarq::test::UpdateAppliance;

std::string ReadHost(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs tarq-patch with `words` (fixed words and our own scratch paths, each
// quoted); output in *out.
int Tool(const std::vector<std::string> &words, std::string *out)
{
    std::string cmd = tarq::test::Q(TARQ_PATCH_BIN);
    for (const auto &w : words)
        cmd += " " + tarq::test::Q(w);
    const tarq::test::ShResult r = tarq::test::Sh(cmd);
    *out = r.out;
    return r.status;
}

TEST(ReleaseTool, PatchMadeOnlyWithTarqPatchIsInstalled)
{
    const std::string why0 = tarq::sandbox::Unavailable();
    if (!why0.empty())
        GTEST_SKIP() << why0;
    char keys[] = "/tmp/release-keys-XXXXXX";
    ASSERT_NE(mkdtemp(keys), nullptr);
    const std::string pub = std::string(keys) + "/release.pub", key = std::string(keys) + "/release.key";
    std::string out;
    ASSERT_EQ(Tool({"keygen", "-W", "-p", pub, "-s", key}, &out), 0) << out;

    UpdateAppliance a;
    a.patch.writeList = false; // images only: the list is tarq-patch's
    a.trustedKeys.push_back({"release.pub", ReadHost(pub)});
    std::string hostList;
    a.afterSign.push_back([&](const std::string &dir, std::string *why) {
        std::string said;
        if (Tool({"release", dir, "-s", key, "-t", "release 42218"}, &said) != 0) {
            *why = "tarq-patch release failed: " + said;
            return false;
        }
        hostList = ReadHost(dir + "/checksum.tarq");
        return true;
    });
    std::string why;
    ASSERT_TRUE(a.Build(&why)) << why;
    fs::remove_all(keys);

    const std::string script = "mkdir -p /tmp/check/.tarq && cp -a /volume1/upd@te /tmp/check/.tarq/patch\n"
                               "/volume1/upd@te/updater -a /tmp/check; echo $? > /tmp/a.status\n"
                               "/volume1/upd@te/updater -v /volume1\n";
    const tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script});
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    // The list reached the appliance byte for byte and its check accepts it.
    EXPECT_EQ(r.ReadFile("/volume1/upd@te/checksum.tarq").value_or("<none>"), hostList);
    EXPECT_EQ(r.ReadFile("/tmp/a.status").value_or("<none>"), "0\n") << log;

    EXPECT_EQ(r.ExitStatus(), 0) << log << r.Stderr();
    EXPECT_TRUE(r.LogContains("patch verified: ")) << log;
    EXPECT_EQ(r.ReadFile("/tmp/update.progress").value_or("<none>").substr(0, 4), "R:0:") << log;
    EXPECT_EQ(r.ReadFile("tarqboot2:/zImage"), a.patch.zImage);
    EXPECT_EQ(r.ReadFile("tarqboot2:/rd.gz"), a.patch.rdGz);
    // Boot partition 2's list is made of the tool's lines for its images.
    const auto bootList = tarq::test::SplitLines(r.ReadFile("tarqboot2:/checksum.tarq").value_or(""));
    ASSERT_EQ(bootList.size(), 3u);
    for (const auto &line : bootList)
        EXPECT_NE(hostList.find(line + "\n"), std::string::npos) << line << "\nnot in\n" << hostList;
    EXPECT_TRUE(r.ReadFile("/volume1/TarqUpgrade.tar.gz"));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
