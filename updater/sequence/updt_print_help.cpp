// UPDTPrintHelp: the command line summary.
#include <cstdio>

#include "updater/sequence.h"

void UPDTPrintHelp()
{
    // The build date in the compiler's form ("Dec 14 2026") tells support
    // which build of the program a patch carries.
    std::printf("updater of the appliance system update (built %s)\n", __DATE__);
    std::fputs("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
               " -g: for group update\n"
               " -v: specify an avaible volume for upgrade task.\n"
               " -x: decompress hda1.tgz to TarqUpgrade.tar, default to mv hda1.tgz to TarqUpgrade.tar.gz\n"
               " -d: specify an upd@ter path and check version of system on disk.\n"
               " -a: check the recover patch is available or not.\n"
               " -k: execute pre/post hook\n"
               " -f: update factory partition.\n"
               " -b: update bios.\n",
               stdout);
    std::fflush(stdout);
}
