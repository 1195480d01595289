// UPDTCheckUpgradePath: whether the installed release may go straight to the
// patch's.
#include <cstdio>

#include "updater/report.h"
#include "updater/version.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

constexpr int kLowestMajor = 2;
constexpr int kLastBuildNeedingIntermediate = 7320;

// The intermediate release a too-old system must install first.
const char *IntermediateRelease(const SystemVersionInfo &system)
{
    // The first matching threshold wins. For example, versionNumber 401 gets the 4.3 message, and
    // versionNumber 600 with build 5000 gets the 5.2-5565 message.
    if (system.versionNumber <= 200)
        return "Please upgrade to NVX 2.1 first.";
    if (system.versionNumber <= 402)
        return "Please upgrade to NVX 4.3 first.";
    if (system.versionNumber <= 499)
        return "Please upgrade to NVX 5.0 first.";
    if (system.buildNumber <= 5564)
        return "Please upgrade to NVX 5.2-5565 first.";
    return "Please upgrade to NVX 6.0-7321 first.";
}

} // namespace

// On acceptance, writes one journal line and returns 0. On refusal, stores 13, 20 or 10 in *result
// and returns -1. Null arguments return -1 without touching *result.
int UPDTCheckUpgradePath(const SystemVersionInfo *system, const PatchVersionInfo *patch, bool networkInstall,
                         bool fromDisk, int *result)
{
    if (!system || !patch || !result) {
        VLIBC_LOG_ERR("bad parameters");
        return -1;
    }
    // A major version below 2 on either side refuses the update with 13.
    if (system->major < kLowestMajor || patch->major < kLowestMajor) {
        VLIBC_LOG_ERR("orgMajorVersion=%d, patch version: %d", system->major, patch->major);
        *result = 13;
        return -1;
    }
    // Only checked outside a network install: a build at or below 7320 writes the
    // intermediate-release message and refuses with 20.
    if (!networkInstall && system->buildNumber <= kLastBuildNeedingIntermediate) {
        VLIBC_LOG_ERR("orgNVXVersion=%d", system->versionNumber);
        if (writeMessage(IntermediateRelease(*system)) < 0)
            VLIBC_LOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        *result = 20;
        return -1;
    }
    // A reinstall of the same build is allowed from the installation
    // environment and when checking the system on disk.
    const bool acceptable = (networkInstall || fromDisk) ? patch->buildNumber >= system->buildNumber
                                                         : patch->buildNumber > system->buildNumber;
    VLIBC_LOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", system->buildNumber, patch->buildNumber);
    // For example, with system and patch both at build 7321, a normal update is refused with 10,
    // while a network install or a check of the system on disk accepts it.
    if (!acceptable) {
        *result = 10;
        return -1;
    }
    char line[1024];
    // When productVersion is empty, the journal uses the numeric form
    // major.minor.buildPhase.buildNumber; snprintf cuts the line at 1023 characters.
    if (system->productVersion[0])
        snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", system->productVersion,
                 system->buildNumber, patch->productVersion, patch->buildNumber);
    else
        snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", system->major, system->minor,
                 system->buildPhase, system->buildNumber, patch->productVersion, patch->buildNumber);
    writeJournal(line);
    return 0;
}
