// UPDTGetSystemInfo: the version record of an installed system.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/version.h"
#include "version_internal.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

// Fills info from tarqinfo.conf and VERSION under root's etc.defaults and returns 0. On failure it
// returns -1, setting *result to 8 when unique is missing from the conf file and 6 for VERSION
// problems; null arguments leave *result unset.
int UPDTGetSystemInfo(const char *root, SystemVersionInfo *info, int *result)
{
    if (!root || !info || !result) {
        VLIBC_LOG_ERR("bad parameters");
        return -1;
    }
    char confPath[128];
    char versionPath[128];
    snprintf(confPath, sizeof confPath, "%s/%s", root, "etc.defaults/tarqinfo.conf");
    snprintf(versionPath, sizeof versionPath, "%s/%s", root, "etc.defaults/VERSION");

    char unique[129] = "", osName[9] = "", major[5] = "", minor[5] = "", phase[17] = "", product[33] = "",
         build[9] = "";
    if (!updt::ReadKey(confPath, "unique", unique)) {
        VLIBC_LOG_ERR("fail to read unique in %s", confPath);
        *result = 8;
        return -1;
    }
    // os_name is optional: when it cannot be read, the record gets NVX instead of failing.
    if (!updt::ReadKey(confPath, "os_name", osName))
        strcpy(osName, "NVX");
    // Every VERSION key except productversion is required; a productversion reader error is only
    // logged, and product stays empty.
    if (!updt::ReadKey(versionPath, "majorversion", major)) {
        VLIBC_LOG_ERR("fail to read major version in %s", versionPath);
        *result = 6;
        return -1;
    }
    if (!updt::ReadKey(versionPath, "minorversion", minor)) {
        VLIBC_LOG_ERR("fail to read minor version in %s", versionPath);
        *result = 6;
        return -1;
    }
    if (!updt::ReadKey(versionPath, "buildphase", phase)) {
        VLIBC_LOG_ERR("fail to read buildphase in %s", versionPath);
        *result = 6;
        return -1;
    }
    if (updt::ReadOptionalKey(versionPath, "productversion", product) < 0)
        VLIBC_LOG_ERR("fail to read porduct version in %s", versionPath);
    if (!updt::ReadKey(versionPath, "buildnumber", build)) {
        VLIBC_LOG_ERR("fail to read buildnumber in %s", versionPath);
        *result = 6;
        return -1;
    }

    // Numeric fields go through strtol, so a non-numeric buildnumber becomes 0 and is rejected
    // below. versionNumber uses the parsed major and minor, for example 5 and 1 give 501.
    info->major = updt::ParseInt(major);
    info->minor = updt::ParseInt(minor);
    info->buildPhase = updt::ParseInt(phase);
    info->buildNumber = updt::ParseInt(build);
    info->versionNumber = updt::VersionNumber(info->major, info->minor);
    updt::CopyText(info->productVersion, product);
    updt::CopyText(info->unique, unique);
    updt::CopyText(info->osName, osName);

    // Rejects a build number of 0 and any version below 100, that is major 0 with minor 0 to 99.
    if (info->buildNumber == 0 || info->versionNumber < 100) {
        VLIBC_LOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
        *result = 6;
        return -1;
    }
    return 0;
}
