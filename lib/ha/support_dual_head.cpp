// support_dual_head: whether the model has two controllers in one enclosure.
#include <unistd.h>

#include "ha/ha.h"
#include "ha_internal.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {
constexpr const char *kDualHeadMarker = "/tmp/.dualhead";
constexpr const char *kNotDualHeadMarker = "/tmp/.not.dualhead";
} // namespace

extern "C" int support_dual_head(void)
{
    // Computed once per process; the markers carry the answer across processes.
    static const int answer = [] {
        if (ha::MarkerPresent(kDualHeadMarker))
            return 1;
        if (ha::MarkerPresent(kNotDualHeadMarker))
            return 0;
        const int yes = ha::KeyIsYes(ha::kDefaultsConf, "support_dual_head") ? 1 : 0;
        const char *marker = yes ? kDualHeadMarker : kNotDualHeadMarker;
        if (!ha::TouchMarker(marker))
            VLIBC_LOG_ERR("Failed to touch '%s'", marker);
        return yes;
    }();
    return answer;
}
