/*
 * Checks the volumes and raw disks a fixture can carry. Volumes are ext4 file systems of the
 * requested size, mounted read-only when asked. A disk built from single MBR entries is listed by
 * sfdisk, and its partition nodes hold the disk's bytes at their offsets.
 */
#include "sandbox_fixture.h"

#include <cstdlib>

namespace {

using tarq::test::SandboxTest;

TEST_F(SandboxTest, VolumesHaveRealSizeMountsAndAccess)
{
    auto fx = BaseAppliance();
    fx.Volume("/volume1", 64).Volume("/volume2", 16, true).File("/volume2/share/readme", "hello\n");
    auto r = Sh(fx, "df -k /volume1 | awk 'NR==2 {print $2}'; grep ' /volume' /proc/mounts | cut -d' ' -f1-3;"
                    "grep -c ' /volume2 ext4 ro' /proc/mounts; cat /volume2/share/readme;"
                    "echo x > /volume2/new 2>/dev/null || echo read-only;"
                    "mkdir /volume1/@tmp && echo staged > /volume1/@tmp/TarqUpgrade.tar");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    std::string out = r.Stdout();
    // atol stops at the first newline, so it reads only df's total in 1K blocks.
    long totalKiB = atol(out.c_str());
    EXPECT_GT(totalKiB, 50 * 1024); // 64 MiB less the file system's own metadata
    EXPECT_LE(totalKiB, 64 * 1024);
    std::string rest = out.substr(out.find('\n') + 1);
    EXPECT_EQ(rest, "/dev/tarqvol1 /volume1 ext4\n/dev/tarqvol2 /volume2 ext4\n1\nhello\nread-only\n");
    EXPECT_EQ(r.ReadFile("/volume1/@tmp/TarqUpgrade.tar"), "staged\n");
    EXPECT_EQ(r.ReadFile("/volume2/new"), std::nullopt);
}

// A disk with an MBR written byte by byte: the partition lister reads it, and
// the partition nodes are the same bytes as the disk at their offsets.
TEST_F(SandboxTest, DiskPartitionsAndSystemDevice)
{
    tarq::sandbox::Fixture fx = BaseAppliance();
    // Partition 2 has type 0x05, an extended partition holding logical partitions 5 and 6; number
    // 4 is never defined.
    fx.Disk("sda", 6000000)
        .DiskPartition("sda", 1, 2048, 530082, 0xfd)
        .DiskPartition("sda", 2, 540672, 500000, 0x05)
        .DiskPartition("sda", 5, 542720, 16384, 0x83, "ext2")
        .DiskPartition("sda", 6, 561152, 8192, 0x82)
        .DiskPartition("sda", 3, 4980480, 1000000, 0xfd)
        .File("sda5:/VERSION", "buildnumber=\"7277\"\n")
        .Partition("md0", 2 << 20, "raw");
    auto r = Sh(fx, "for n in 1 2 3 5 6; do sfdisk -l -uS -N$n /dev/sda; done; sfdisk -l -uS -N4 /dev/sda 2>&1;"
                    "blockdev --getsize64 /dev/md0 /dev/sda1 /dev/sda5;"
                    "mkdir /tmpRoot && mount /dev/sda5 /tmpRoot && get_key_value /tmpRoot/VERSION buildnumber;"
                    "echo new > /tmpRoot/marker; umount /tmpRoot;"
                    "dd if=/dev/sda bs=512 skip=542720 count=2 2>/dev/null | cmp -s - /dev/sda5 -n 1024 && echo same");
    // Each end is start plus size minus one, e.g. 2048 + 530082 - 1 = 532129. blockdev sizes are
    // sectors times 512, e.g. 530082 × 512 = 271401984. md0's 2 << 20 KiB is 2147483648 bytes.
    EXPECT_EQ(r.Stdout(), "/dev/sda1 2048 532129 530082 fd\n"
                          "/dev/sda2 540672 1040671 500000 5\n"
                          "/dev/sda3 4980480 5980479 1000000 fd\n"
                          "/dev/sda5 542720 559103 16384 83\n"
                          "/dev/sda6 561152 569343 8192 82\n"
                          "sfdisk: /dev/sda: partition 4 is empty\n"
                          "2147483648\n271401984\n8388608\n7277\nsame\n")
        << r.Stderr();
    // The marker written through the sda5 node is read back from the disk's partition 5.
    EXPECT_EQ(r.ReadFile("sda5:/marker"), "new\n");
}

} // namespace
