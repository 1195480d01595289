// The order in which the install writes boot partition 2, seen at the disk:
// the partition is put behind the sandbox's write recorder, and every state
// the disk passes through (the base image plus each prefix of the writes, in
// the order the kernel issued them) is read back. Beside the old set, every
// such state holds one whole set, old or new; in place (no room for both),
// the images' data is flushed before the list that names them is written;
// and at every flush the partition is one a boot's `e2fsck -p` repairs alone.
// Side files a killed run left (a cut copy, an old image's second name) go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "patch_builder.h"
#include "probe_run.h"
#include "tarq/write_log.h"

namespace {

using tarq::sandbox::Fixture;
using tarq::sandbox::WriteLog;
using tarq::test::PatchDescription;
using updt::test::RunProbe;

const char *kPatchVersion = "unique=\"tarq_x86_test\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
                            "productversion=\"7.1\"\nbuildnumber=\"42218\"\nextractsize=\"1\"\n"
                            "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\ntarqhdpackimgextractsize=\"1\"\n";
const char *kOldList = "1 10 zImage 10 1\n2 10 rd.gz 10 1\n3 10 grub_cksum.tarq 10 1\n";

std::string Run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A file of an ext2 image, read without mounting it ("" when missing).
std::string DebugfsCat(const std::string &image, const std::string &name)
{
    return Run("debugfs -R 'cat /" + name + "' '" + image + "' 2>/dev/null");
}

struct Set {
    std::string zImage, rdGz, grub, list;
};

std::string Classify(const std::string &image, const Set &oldSet, const Set &newSet)
{
    const Set now = {DebugfsCat(image, "zImage"), DebugfsCat(image, "rd.gz"), DebugfsCat(image, "grub_cksum.tarq"),
                     DebugfsCat(image, "checksum.tarq")};
    auto same = [&](const Set &s) {
        return now.zImage == s.zImage && now.rdGz == s.rdGz && now.grub == s.grub && now.list == s.list;
    };
    return same(oldSet) ? "old" : same(newSet) ? "new" : "neither";
}

TEST(InstallOrder, EveryDiskStateHoldsOneWholeSetWhenThereIsRoom)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        uint64_t bootKiB;
        size_t oldKernelBytes;
        bool beside; // room for both sets
    } cases[] = {
        {"room for both sets", 4096, 10, true},
        {"no room for both: in place", 1200, 700000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PatchDescription d;
        d.zImage = std::string(300000, 'K') + "new kernel";
        d.rdGz = std::string(200000, 'R') + "new ramdisk";
        d.grubCksum = "new grub checksum\n";
        d.version = kPatchVersion;
        char tmpl[] = "/tmp/install-order-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        const std::string patchDir = tmpl;
        std::string why;
        ASSERT_TRUE(tarq::test::BuildPatch(patchDir, d, &why)) << why;

        const Set oldSet = {std::string(c.oldKernelBytes - 10, 'k') + "old kernel", "old ramdisk", "old grub",
                            kOldList};
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test");
        fx.Version("majorversion", "6").Version("minorversion", "2").Version("buildphase", "0");
        fx.Version("productversion", "6.2").Version("buildnumber", "25556");
        fx.Partition("tarqboot2", c.bootKiB).Record("tarqboot2");
        fx.File("tarqboot2:/zImage", oldSet.zImage).File("tarqboot2:/rd.gz", oldSet.rdGz);
        fx.File("tarqboot2:/grub_cksum.tarq", oldSet.grub).File("tarqboot2:/checksum.tarq", oldSet.list);
        fx.File("tarqboot2:/.zImage.new", "cut copy").File("tarqboot2:/.rd.gz.old", "old ramdisk");
        fx.File("/usr/tarq/sbin/tarq_system_dump", "#!/bin/sh\nexit 0\n", 0755);
        fx.Bind(patchDir, "/patch");
        auto run = RunProbe(fx, {"cd:/patch", "boot-mount", "init", "install", "boot-umount", "boot-mount",
                                 "verify:/tmp/bootmnt", "boot-umount"});
        std::filesystem::remove_all(patchDir);
        ASSERT_BUILT(run);
        ASSERT_EQ(run.Step("install"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("verify:/tmp/bootmnt"), "0") << run.result.LogDump();
        EXPECT_EQ(run.result.LogContains("the safe order is not possible"), !c.beside) << run.result.LogDump();
        EXPECT_TRUE(run.result.LogContains("checksum file updated by [/bin/cp -f -- '/tmp/checksum.tarq.tmp' "
                                           "'/tmp/bootmnt/checksum.tarq']"))
            << run.result.LogDump();
        const auto newList = run.result.ReadFile("tarqboot2:/checksum.tarq");
        ASSERT_TRUE(newList);
        const Set newSet = {*d.zImage, *d.rdGz, *d.grubCksum, *newList};
        // No temporary copy stays behind.
        const auto names = run.result.ListDir("tarqboot2:/");
        ASSERT_TRUE(names);
        for (const auto &n : *names)
            EXPECT_TRUE(n.find(".new") == std::string::npos && n.find(".old") == std::string::npos) << n;

        WriteLog log;
        ASSERT_TRUE(tarq::sandbox::ReadWriteLog(run.result.RecordDir(), &log, &why)) << why;
        std::vector<size_t> writes;
        for (size_t i = 0; i < log.records.size(); ++i)
            if (log.records[i].kind == 'W')
                writes.push_back(i);
        ASSERT_FALSE(writes.empty());

        // The images' data is flushed before any write carrying the new list.
        const std::string firstLine = newList->substr(0, newList->find('\n'));
        size_t lastImageData = 0, firstList = SIZE_MAX, flushBetween = 0;
        for (size_t i = 0; i < log.records.size(); ++i) {
            const auto &r = log.records[i];
            if (r.kind == 'W' &&
                (r.data.find("new kernel") != std::string::npos || r.data.find("new ramdisk") != std::string::npos))
                lastImageData = i;
            if (r.kind == 'W' && firstList == SIZE_MAX && r.data.find(firstLine) != std::string::npos)
                firstList = i;
        }
        ASSERT_NE(firstList, SIZE_MAX) << "the new list never reached the disk";
        for (size_t i = lastImageData; i < firstList; ++i)
            flushBetween += log.records[i].kind == 'F';
        EXPECT_LT(lastImageData, firstList);
        EXPECT_GT(flushBetween, 0u) << "no flush between the images' data and their list";

        // At every flush the disk holds what was written before it: a boot's
        // `e2fsck -p` must repair that alone (exit below 4).
        for (size_t j = 0; j < log.records.size(); ++j) {
            if (log.records[j].kind != 'F')
                continue;
            std::vector<size_t> kept;
            for (size_t w : writes)
                if (w < j)
                    kept.push_back(w);
            const std::string image = run.result.WorkDir() + "/flush.img";
            ASSERT_TRUE(tarq::sandbox::RebuildImage(run.result.RecordDir(), log, 0, kept, image, &why)) << why;
            const int st = std::system(("/sbin/e2fsck -p '" + image + "' >/dev/null 2>&1").c_str());
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) < 4)
                << "e2fsck -p exit " << WEXITSTATUS(st) << " at the flush after " << kept.size() << " writes";
        }

        // Every prefix of the writes, as a disk that writes in order keeps it.
        const std::string image = run.result.WorkDir() + "/prefix.img";
        std::vector<std::string> seen;
        int neither = 0;
        for (size_t k = 0; k <= writes.size(); ++k) {
            std::vector<size_t> kept(writes.begin(), writes.begin() + long(k));
            ASSERT_TRUE(tarq::sandbox::RebuildImage(run.result.RecordDir(), log, 0, kept, image, &why)) << why;
            const std::string kind = Classify(image, oldSet, newSet);
            neither += kind == "neither";
            if (seen.empty() || seen.back() != kind)
                seen.push_back(kind);
        }
        EXPECT_EQ(seen.front(), "old");
        EXPECT_EQ(seen.back(), "new");
        if (c.beside)
            EXPECT_EQ(seen, (std::vector<std::string>{"old", "new"})) << neither << " states hold neither set";
        else
            EXPECT_GT(neither, 0) << "in place, the images are rewritten one by one";
    }
}

} // namespace
