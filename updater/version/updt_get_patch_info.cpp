// UPDTGetPatchInfo: the version record of a patch folder.
#include <cstdio>
#include <sys/stat.h>

#include "updater/version.h"
#include "version_internal.h"
#include "vlibc/log.h"

// Fills info from the VERSION file inside patchDir and returns 0. On failure it returns -1 and
// sets *result to 9 when the unique key is missing and 7 for every other problem; null arguments
// leave *result unset.
int UPDTGetPatchInfo(const char *patchDir, PatchVersionInfo *info, int *result)
{
    if (!patchDir || !info || !result) {
        VLIBC_LOG_ERR("bad parameters");
        return -1;
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s", patchDir, "VERSION");
    struct stat st;
    // The file must exist, be a regular file, be non-empty and have the owner-read bit set; only
    // that mode bit is checked, not whether this process can actually open it.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || !(st.st_mode & S_IRUSR)) {
        VLIBC_LOG_ERR("the file [%s]", path);
        *result = 7;
        return -1;
    }

    char unique[129] = "", major[5] = "", minor[5] = "", phase[17] = "", product[33] = "", build[9] = "",
         extract[128] = "", package[128] = "", indexdb[128] = "", hdpack[128] = "";
    if (!updt::ReadKey(path, "unique", unique)) {
        *result = 9;
        return -1;
    }
    // Each required key logs its own line, so the log points at the key.
#define UPDT_REQUIRE(key, buf, message)   \
    if (!updt::ReadKey(path, key, buf)) { \
        VLIBC_LOG_ERR(message);           \
        *result = 7;                      \
        return -1;                        \
    }
    // Required keys are read in this order, and the first missing one stops with *result 7.
    // productversion is optional: only a negative reader return is logged, and product is left
    // empty either way.
    UPDT_REQUIRE("majorversion", major, "Fail to read new major version")
    UPDT_REQUIRE("minorversion", minor, "Fail to read new minor version")
    UPDT_REQUIRE("buildphase", phase, "Fail to read new build phase")
    if (updt::ReadOptionalKey(path, "productversion", product) < 0)
        VLIBC_LOG_ERR("Fail to read new product version");
    UPDT_REQUIRE("buildnumber", build, "Fail to read new build number")
    UPDT_REQUIRE("extractsize", extract, "Fail to get patch size")
    UPDT_REQUIRE("packageextractsize", package, "Fail to get package size")
    UPDT_REQUIRE("indexdbextractsize", indexdb, "Fail to get indexdb size")
    UPDT_REQUIRE("tarqhdpackimgextractsize", hdpack, "Fail to get tarqhdpack size")
#undef UPDT_REQUIRE

    updt::CopyText(info->unique, unique);
    updt::CopyText(info->productVersion, product);
    info->major = updt::ParseInt(major);
    info->minor = updt::ParseInt(minor);
    info->buildPhase = updt::ParseInt(phase);
    info->buildNumber = updt::ParseInt(build);
    // Computed only after major and minor are parsed: major 4, minor 5 gives 405, and minor is
    // reduced modulo 100, so minor 105 also gives 405.
    info->versionNumber = updt::VersionNumber(info->major, info->minor);
    info->extractSize = updt::ParseInt64(extract);
    info->packageExtractSize = updt::ParseInt64(package);
    info->indexdbExtractSize = updt::ParseInt64(indexdb);
    info->hdpackImgExtractSize = updt::ParseInt64(hdpack);

    // A build number of 0 covers a non-numeric value, since ParseInt then yields 0; a version
    // below 100 means, for example, major 0 with minor 99, giving 99.
    if (info->buildNumber == 0 || info->versionNumber < 100) {
        VLIBC_LOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
        *result = 7;
        return -1;
    }
    return 0;
}
