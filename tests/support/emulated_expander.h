// An emulated SAS expander at the one place the kernel would answer a SCSI
// command: the SG_IO ioctl.
//
// A program linked with the object library `tarq_emulated_expander` (which
// adds -Wl,--wrap=ioctl) sends every ioctl through __wrap_ioctl. SG_IO on a
// descriptor of a REGULAR file is answered here; a real sg device is a
// character device and goes to the kernel untouched. Since sg3_utils is
// linked statically, its own ioctl call is wrapped too: the product and the
// library run unchanged.
//
// The device is named by the file's base name ("sg3" for "/dev/sg3"); its
// state lives in a folder ($TARQ_EMU_DIR, default "/emu"):
//   <name>.answer   optional words, the n-th answering the n-th command and
//                   the last one every later command: good (default),
//                   not-ready, illegal-request, unit-attention,
//                   invalid-opcode, aborted-command, medium-error
//   <name>.log      one line per command received: the CDB in hexadecimal,
//                   the data length, the answer given
//   <name>.<n>.data the data of the n-th command (counted from 1)
// Like a real device, the emulation refuses a CDB whose parameter-list
// length differs from the data it is given (illegal request) and an
// operation code other than WRITE BUFFER (invalid operation code).
#pragma once

#include <string>
#include <vector>

namespace tarq::test {

struct EmulatedCommand {
    std::string cdbHex; // "3b0e000000000000100000"-style, lower case
    size_t length = 0;  // data bytes received
    std::string answer; // the answer given
};

// Commands received by the device named `name`, read back from its log.
std::vector<EmulatedCommand> EmulatedCommands(const std::string &dir, const std::string &name);

} // namespace tarq::test
