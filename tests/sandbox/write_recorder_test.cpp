// The write-recording disk: what the recorder logs is what the kernel sent to
// the disk, in order, and the log rebuilds the disk as it was at any flush.
#include "sandbox_fixture.h"
#include "tarq/write_log.h"

#include <fstream>
#include <sstream>

namespace {

using tarq::sandbox::WriteLog;
using tarq::test::SandboxTest;

std::string ReadHost(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Index of the first write record of `file` that carries `marker`, or npos.
size_t WriteWith(const WriteLog &log, int file, const std::string &marker)
{
    for (size_t i = 0; i < log.records.size(); ++i)
        if (log.records[i].kind == 'W' && log.records[i].file == file &&
            log.records[i].data.find(marker) != std::string::npos)
            return i;
    return std::string::npos;
}

size_t NextFsync(const WriteLog &log, int file, size_t from)
{
    for (size_t i = from; i < log.records.size(); ++i)
        if (log.records[i].kind == 'F' && log.records[i].file == file)
            return i;
    return std::string::npos;
}

// A file written and fsynced reaches the disk before the flush that the fsync
// causes; a file written afterwards (not synced until the unmount) comes
// after that flush. Only tarqboot2 is recorded; its sibling is not.
TEST_F(SandboxTest, RecorderSeesAWriteThenItsFlushInOrder)
{
    auto fx = BaseAppliance();
    fx.Record("tarqboot2");
    auto r = Sh(fx, "set -e; mkdir -p /m; mount -t ext2 /dev/tarqboot2 /m;"
                    "printf first-marker-0123 > /m/a; sync /m/a;"
                    "printf second-marker-4567 > /m/b; umount /m;"
                    "mount -t ext2 /dev/tarqboot1 /m; printf not-recorded-89 > /m/c; umount /m");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    ASSERT_FALSE(r.RecordDir().empty());
    WriteLog log;
    std::string err;
    ASSERT_TRUE(tarq::sandbox::ReadWriteLog(r.RecordDir(), &log, &err)) << err;
    ASSERT_EQ(log.files, std::vector<std::string>{"tarqboot2"});

    const size_t first = WriteWith(log, 0, "first-marker-0123");
    ASSERT_NE(first, std::string::npos);
    const size_t flush = NextFsync(log, 0, first);
    ASSERT_NE(flush, std::string::npos) << "no flush after the fsynced write";
    const size_t second = WriteWith(log, 0, "second-marker-4567");
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(flush, second);
    EXPECT_NE(NextFsync(log, 0, second), std::string::npos) << "the unmount flushed nothing";
    EXPECT_EQ(WriteWith(log, 0, "not-recorded-89"), std::string::npos);
    for (size_t i = 1; i < log.records.size(); ++i)
        EXPECT_LE(log.records[i - 1].timeNs, log.records[i].timeNs);
}

// The device read back at a flush point equals the base image plus the writes
// logged before that flush; base plus every write equals the final image; and
// a rebuilt state boots as an image of its own.
TEST_F(SandboxTest, StateRebuiltFromTheLogEqualsTheImageAtThatPoint)
{
    auto fx = BaseAppliance();
    fx.Record("tarqboot2");
    auto r = Sh(fx, "set -e; mkdir -p /m; mount -t ext2 /dev/tarqboot2 /m; printf early-state > /m/a; umount /m;"
                    "blockdev --flushbufs /dev/tarqboot2; dd if=/dev/tarqboot2 of=/tmp/snap bs=64k 2>/dev/null;"
                    "mount -t ext2 /dev/tarqboot2 /m; printf late-state > /m/b; rm /m/zImage; umount /m");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    WriteLog log;
    std::string err;
    ASSERT_TRUE(tarq::sandbox::ReadWriteLog(r.RecordDir(), &log, &err)) << err;
    const auto snap = r.ReadFile("/tmp/snap");
    ASSERT_TRUE(snap.has_value());
    const std::string finalImage = ReadHost(r.WorkDir() + "/img/tarqboot2.img");
    ASSERT_EQ(snap->size(), finalImage.size());
    ASSERT_NE(*snap, finalImage);

    const std::string out = r.WorkDir() + "/rebuilt.img";
    std::vector<size_t> before;
    bool sawSnapshot = false;
    for (size_t i = 0; i < log.records.size() && !sawSnapshot; ++i) {
        if (log.records[i].kind == 'W')
            before.push_back(i);
        if (log.records[i].kind != 'F')
            continue;
        ASSERT_TRUE(tarq::sandbox::RebuildImage(r.RecordDir(), log, 0, before, out, &err)) << err;
        sawSnapshot = ReadHost(out) == *snap;
    }
    EXPECT_TRUE(sawSnapshot) << "no flush point rebuilds the device as read back";

    std::vector<size_t> all;
    for (size_t i = 0; i < log.records.size(); ++i)
        all.push_back(i);
    ASSERT_TRUE(tarq::sandbox::RebuildImage(r.RecordDir(), log, 0, all, out, &err)) << err;
    EXPECT_TRUE(ReadHost(out) == finalImage) << "base plus every write is not the final image";

    // The early state as a disk to boot from: a holds its data, b is absent.
    const std::string early = tarq::test::RunHost("mktemp /tmp/recorder-state-XXXXXX");
    const std::string earlyPath = early.substr(0, early.find('\n'));
    std::ofstream(earlyPath, std::ios::binary) << *snap;
    tarq::sandbox::Fixture boot;
    boot.Conf("unique", "tarquell_zevuroro_mk-70").Partition("tarqboot2", 8 << 10).Image("tarqboot2", earlyPath);
    auto b = Sh(boot, "mkdir -p /m; mount -t ext2 /dev/tarqboot2 /m; cat /m/a; ls /m; umount /m");
    unlink(earlyPath.c_str());
    EXPECT_EQ(b.Stdout(), "early-statea\nlost+found\nzImage\n");
}

// A name that no partition or volume carries is refused, not ignored.
TEST_F(SandboxTest, RecordingAnUnknownNameIsRefused)
{
    auto fx = BaseAppliance();
    fx.Record("tarqboot9");
    auto r = tarq::sandbox::Run(fx, {"/bin/true"});
    EXPECT_NE(r.SetupError().find("tarqboot9"), std::string::npos) << r.SetupError();
}

} // namespace
