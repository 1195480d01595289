// UPDTRemoveStagedFiles: take every staged name off the data volume (after a
// failed staging and in the rollback), including what an earlier update left.
#include "updater/staging.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "updater/settings.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

void RemoveFile(const char *name)
{
    const std::string path = std::string(gUpdateSettings.volume) + "/" + name;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        VLIBC_LOG_ERR("unlink %s fail [%m]", path.c_str());
}

void RemoveTree(const char *name)
{
    const std::string path = std::string(gUpdateSettings.volume) + "/" + name;
    if (access(path.c_str(), F_OK) != 0)
        return;
    // No shell: the volume comes from the command line. rm stays in our
    // working directory, as unlink() above does: a relative volume must name
    // the same folder for both.
    if (VLIBCExecl("/bin/rm", VLIBC_FORK_DEFAULT & ~VLIBC_FORK_CHDIR_ROOT, "-rf", "--", path.c_str(),
                   static_cast<char *>(nullptr)) != 0)
        VLIBC_LOG_ERR("remove %s fail [%m]", path.c_str());
}

} // namespace

void UPDTRemoveStagedFiles()
{
    RemoveFile("TarqUpgrade.tar");
    RemoveFile("TarqUpgrade.tar.gz");
    RemoveTree("TarqUpgradePackages");
    RemoveFile("TarqUpgradeIndexdb.txz");
    RemoveFile("TarqUpgradeTarqhdpackImg.txz");
    RemoveTree("sas_fw_upgrade_tool");
}
