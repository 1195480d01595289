// tarq-boot-check: boots a copy of a boot disk image in QEMU and says what
// came up, start by start (the copy keeps what a start changed, so a second
// start shows the loader's fallback).
//
//   tarq-boot-check [--starts N] [--timeout SECONDS] [--console FILE] IMAGE
//
// Exit status: 0 when the last start booted, 1 when it did not ("no boot"
// with the last console lines), 2 when the check itself could not run.
#include "tarq/boot_disk.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    tarq::sandbox::BootOptions opt;
    int starts = 1;
    std::string image;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--starts" || a == "--timeout" || a == "--console") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--console")
                opt.consoleLog = v;
            else
                (a == "--starts" ? starts : opt.timeoutSeconds) = atoi(v.c_str());
        } else if (image.empty() && !a.empty() && a[0] != '-') {
            image = a;
        } else {
            image.clear();
            break;
        }
    }
    if (image.empty() || starts < 1 || opt.timeoutSeconds < 1) {
        fprintf(stderr, "usage: tarq-boot-check [--starts N] [--timeout SECONDS] [--console FILE] IMAGE\n");
        return 2;
    }
    const std::string missing = tarq::sandbox::BootUnavailable();
    if (!missing.empty()) {
        fprintf(stderr, "tarq-boot-check: %s\n", missing.c_str());
        return 2;
    }
    const auto outcomes = tarq::sandbox::BootDisk(image, starts, opt);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const auto &o = outcomes[i];
        if (!o.error.empty()) {
            fprintf(stderr, "tarq-boot-check: %s\n", o.error.c_str());
            return 2;
        }
        printf("start %zu (%.1f s): %s\n", i + 1, o.seconds, o.Describe().c_str());
    }
    return outcomes.back().booted ? 0 : 1;
}
