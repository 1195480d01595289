// BIOS update through the board vendors' Linux flash tools. Both routines
// run from the patch directory (their current directory), which holds the
// image "bios.ROM", the vendor tool and its drivers.
//
// AMI boards: tool afulnx_26_64 / afulnx_26_32, driver amifldrv_mod*.o
// reached through the link "amifldrv_mod.o". Tarqden (EFI) boards: tool
// H2OFFT-Lx64 with the kernel drivers isfl_drv and lfdd_drv.
//
// On dual-head models the HA manager is told when the upgrade starts and
// ends; the end notice follows every path, failures included.
#pragma once

// 1 when a BIOS was flashed, 0 when nothing was done (no newer image of the
// same board family, an excluded model, a skip condition), -1 on failure
// (missing tool or driver, device node, a tool that keeps failing, a failed
// HA start notice). Tarqden boards take UPDTUpgradeBiosInsyde, whose 0 / -1
// is returned as is. The files the run creates in the patch directory
// (old_bios_ver, new_bios_ver, the driver links) are removed on every path.
[[nodiscard]] int UPDTUpgradeBios();

// The Insyde path: 0 when flashed (tool status 0, 5 or 7) or when the patch
// has no image, -1 on failure (any other tool status also records 0x2A00 in
// the error record). Both drivers are unloaded on every path.
[[nodiscard]] int UPDTUpgradeBiosInsyde();
