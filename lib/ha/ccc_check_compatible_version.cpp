// CCCCheckCompatibleVersion: whether the running system is recent enough for
// the virtualization cluster of the new release.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/trusted_path.h"
#include "vlibc/fd.h"

namespace {

// The oldest running system the cluster of the new release accepts.
constexpr long kBaselineBuild = 23527;
constexpr long kBaselineSmallFix = 0;

// The override (a quality-check aid) counts only when it holds both keys and
// is a file root made: it sits in "/tmp", where any user could otherwise make
// an incompatible cluster look compatible.
void Baseline(long *build, long *smallFix)
{
    *build = kBaselineBuild;
    *smallFix = kBaselineSmallFix;
    const vlibc::Fd fd(VLIBCTrustedOpen(CCC_COMPAT_OVERRIDE, VLIBC_TRUSTED_FILE));
    if (!fd.ok())
        return;
    char path[64];
    // 64 bytes always hold "/proc/self/fd/<int>": the call cannot fail here.
    (void)VLIBCTrustedFdPath(fd.get(), path, sizeof path);
    char ver[64] = "", crit[16] = "";
    if (VLIBCFileGetKeyValue(path, "vernum_compatible", ver, sizeof ver, 0) <= 0 ||
        VLIBCFileGetKeyValue(path, "critnum_compatible", crit, sizeof crit, 0) <= 0)
        return;
    *build = strtol(ver, nullptr, 10);
    *smallFix = strtol(crit, nullptr, 10);
    VLIBC_LOG_ERR("use compatibility.record.overwrite.qc %d:%d", static_cast<int>(*build), static_cast<int>(*smallFix));
}

} // namespace

extern "C" int CCCCheckCompatibleVersion(void)
{
    char build[64] = "", smallFix[16] = "";
    if (VLIBCFileGetKeyValue(ccc::kVersionFile, "buildnumber", build, sizeof build, 0) < 0) {
        VLIBC_LOG_ERR("Get buildnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return 1;
    }
    if (VLIBCFileGetKeyValue(ccc::kVersionFile, "smallfixnumber", smallFix, sizeof smallFix, 0) < 0)
        VLIBC_LOG_ERR("Get smallfixnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);

    long baseBuild = 0, baseSmallFix = 0;
    Baseline(&baseBuild, &baseSmallFix);
    const long runBuild = strtol(build, nullptr, 10), runSmallFix = strtol(smallFix, nullptr, 10);
    if (runBuild < baseBuild || (runBuild == baseBuild && runSmallFix < baseSmallFix))
        return 2;
    return 0;
}
