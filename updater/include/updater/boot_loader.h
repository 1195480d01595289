// The boot loader on boot partition 1 (the factory partition) and its
// update. Both routines run from the patch directory with nothing mounted
// at /tmp/bootmnt.
//
// Boot partition 1 keeps the loader under "boot/grub/" (legacy GRUB boards:
// "stage2") or "EFI/boot/" (Tarqden EFI boards: "TarqBootLoader.efi"), each
// folder with its own checksum.tarq, and the loader version in "GRUB_VER"
// (key GRUB_VERSION, 1..99) at its root. The models "MK-20" and "MK-90" take
// the patch's "grub.oldmodel", installed as "stage2".
#pragma once

// 1 when the loader was replaced, 0 when nothing had to be done or the
// decision could not be made (no hardware model, no build number), -1 on
// failure. Boot partition 1 is unmounted again on every return.
[[nodiscard]] int UPDTUpdateBootLoader();

// With boot partition 1 mounted: checks the loader folder (flags bit 0) and,
// for flags above 1, the partition root against their lists. 0 or -1.
[[nodiscard]] int TARQFactoryVerifyPatch(int flags);

// Up to five boot-loader updates, each replacement verified. 0 on success;
// otherwise 21, or the last boot-loader result (-1). *stop is set to 1 when
// the update must end at once without rollback (a failed verification in a
// group update). A null stop logs and gives 21.
// The name is the appliance's own and misleads: this is the boot-loader
// update (of the loader kept on the factory partition), not an update of
// the factory partition's system; that one is
// UPDTSpecialUpdateFactoryPartition below. Its log line "fail to upgrade
// factory partition" reports a failed boot-loader update in the same way.
[[nodiscard]] int UPDTUpdateFactoryPartition(int *stop);

// Special factory update of a group update: copies the kernel, the ramdisk
// and the loader configuration from the patch directory (the current
// directory) onto boot partition 1, up to five attempts. 0 or 21.
[[nodiscard]] int UPDTSpecialUpdateFactoryPartition();

// The boot-loader script "uboot_do_upd.sh" of the patch, run through the
// shell ("-g" with a group update). 0, also when the script is missing or
// fails; -1 only when the shell could not be started. ("RedBoot" and
// "uboot" in the names are the appliance's: the script serves whatever
// loader the board has.)
[[nodiscard]] int TARQRedBootUpdCheckAndApply(bool groupUpdate);
