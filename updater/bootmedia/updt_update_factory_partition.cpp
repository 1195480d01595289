// UPDTUpdateFactoryPartition: the boot-loader update with up to five
// attempts, each replacement checked against its list. Nothing written to
// the factory partition is undone between attempts: a repeated attempt
// finds the new version file there and replaces the loader again only when
// the build rule asks for it.
#include "updater/boot_loader.h"

#include "storage/boot_lock.h"
#include "updater/settings.h"
#include "vlibc/log.h"

namespace {
constexpr int kAttempts = 5;
constexpr int kFailed = 21;
} // namespace

int UPDTUpdateFactoryPartition(int *stop)
{
    if (!stop) {
        VLIBC_LOG_ERR("Error parameter");
        return kFailed;
    }
    *stop = 0;
    int result = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int ret = UPDTUpdateBootLoader();
        if (ret == 0)
            return 0;
        if (ret < 0) {
            VLIBC_LOG_INFO("failed to update factory partition, retry %d", attempt);
            result = ret;
            continue;
        }
        if (TARQFactoryMount() != 0) {
            VLIBC_LOG_ERR("Failed to mount factory partition");
            result = kFailed;
            continue;
        }
        const bool verified = TARQFactoryVerifyPatch(1) == 0;
        TARQFactoryUmount();
        if (verified)
            return 0;
        VLIBC_LOG_ERR("failed to verify images, retry %d", attempt);
        if (gUpdateSettings.groupUpdate) {
            // A group update cannot be rolled back member by member: stop
            // the whole update here.
            *stop = 1;
            return kFailed;
        }
        result = kFailed;
    }
    return result;
}
