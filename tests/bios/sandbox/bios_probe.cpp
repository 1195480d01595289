// A probe that runs inside the appliance sandbox and calls the BIOS routines,
// so that tests can drive them with vendor-tool doubles in a real patch
// directory, real device nodes and real child processes.
//
// Every argument is one step; each step prints "<step>\t<result>\n":
//   uname:<machine>:<release>   the kernel the routines see from now on
//   uname-fail                  uname fails (EFAULT)
//   mknod-fail:<path>           mknod of that path fails with EPERM
//   group  network              set groupUpdate / networkInstall
//   bios  bios-insyde           UPDTUpgradeBios / UPDTUpgradeBiosInsyde
//   err                         "0x%04X <file>" of the error record
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/utsname.h>

#include "updater/bios.h"
#include "updater/settings.h"
#include "vlibc/error.h"
#include "vlibc/sys_seam.h"

namespace {

std::string gMachine, gRelease, gFailNode;

int FakeUname(struct utsname *buf)
{
    memset(buf, 0, sizeof *buf);
    snprintf(buf->machine, sizeof buf->machine, "%s", gMachine.c_str());
    snprintf(buf->release, sizeof buf->release, "%s", gRelease.c_str());
    snprintf(buf->sysname, sizeof buf->sysname, "Linux");
    return 0;
}

int FailingUname(struct utsname *)
{
    errno = EFAULT;
    return -1;
}

int (*gRealMknod)(const char *, mode_t, dev_t) = nullptr;

int SelectiveMknod(const char *path, mode_t mode, dev_t dev)
{
    if (gFailNode == path) {
        errno = EPERM;
        return -1;
    }
    return gRealMknod(path, mode, dev);
}

std::string Step(const std::string &step)
{
    if (step.rfind("uname:", 0) == 0) {
        const size_t colon = step.find(':', 6);
        gMachine = step.substr(6, colon - 6);
        gRelease = step.substr(colon + 1);
        vlibcSys.uname = FakeUname;
        return "0";
    }
    if (step == "uname-fail") {
        vlibcSys.uname = FailingUname;
        return "0";
    }
    if (step.rfind("mknod-fail:", 0) == 0) {
        gFailNode = step.substr(11);
        gRealMknod = vlibcSys.mknod;
        vlibcSys.mknod = SelectiveMknod;
        return "0";
    }
    if (step == "group") {
        gUpdateSettings.groupUpdate = true;
        return "0";
    }
    if (step == "network") {
        gUpdateSettings.networkInstall = true;
        return "0";
    }
    if (step == "bios")
        return std::to_string(UPDTUpgradeBios());
    if (step == "bios-insyde")
        return std::to_string(UPDTUpgradeBiosInsyde());
    if (step == "err") {
        char text[64];
        const char *file = VLIBCErrorGetFile();
        snprintf(text, sizeof text, "0x%04X %s", VLIBCErrGet(), file ? file : "-");
        return text;
    }
    return "unknown-step";
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string result = Step(argv[i]);
        std::cout << argv[i] << '\t' << result << std::endl;
        if (result == "unknown-step")
            return 2;
    }
    return 0;
}
