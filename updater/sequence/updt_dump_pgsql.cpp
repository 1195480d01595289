// UPDTDumpPgsqlIfNeeded: systems before build 5874 keep their database in a
// format the new system cannot read, so it is dumped as SQL text before the
// configuration update at the next boot. Nothing here ends the update.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "updater/sequence.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"
#include "vlibc/fd.h"

namespace {

constexpr const char *kScriptPath = "/tmp/.@DDPGDUMP.sh";
constexpr const char *kSystemVersion = "/etc.defaults/VERSION";
constexpr long kLastBuildToDump = 5873;

// The script is written at a fixed name under /tmp as root: whatever another
// user left there (a link, a FIFO) is replaced by a new file of ours, never
// written through.
bool WriteScript()
{
    vlibc::Fd fd(VLIBCScratchFileOpen(kScriptPath, 0, 0700));
    if (!fd.ok()) {
        VLIBC_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    const size_t length = std::strlen(kUPDTPgsqlDumpScript);
    bool ok =
        VLIBCProcWrite(fd.get(), kUPDTPgsqlDumpScript, length) == static_cast<ssize_t>(length) && fsync(fd.get()) == 0;
    const int err = errno;
    if (fd.Close() != 0)
        ok = false;
    if (!ok) {
        errno = err;
        VLIBC_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
    }
    return ok;
}

} // namespace

// One command per line, each line ending with a space: 431 bytes.
const char kUPDTPgsqlDumpScript[] = "#!/bin/sh \n"
                                    "_PGDATA=/var/services/pgsql \n"
                                    "PGDATA=`/usr/bin/readlink ${_PGDATA}` \n"
                                    "if [ -f \"/usr/tarq/etc.defaults/rc.sysv/S20pgsql.sh\" ]; then "
                                    "PGSQL_SCRIPT=\"/usr/tarq/etc.defaults/rc.sysv/S20pgsql.sh\"; else "
                                    "PGSQL_SCRIPT=\"/usr/tarq/etc.defaults/rc.sysv/pgsql.sh\"; fi \n"
                                    "\"${PGSQL_SCRIPT}\" start \n"
                                    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
                                    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
                                    "\"${PGSQL_SCRIPT}\" stop \n";

static_assert(sizeof kUPDTPgsqlDumpScript - 1 == 431);

void UPDTDumpPgsqlIfNeeded()
{
    char build[256] = "";
    if (VLIBCFileGetKeyValue(kSystemVersion, "buildnumber", build, sizeof build, 0) <= 0) {
        VLIBC_LOG_ERR("Failed to get build number");
        unlink(kScriptPath);
        VLIBC_LOG_ERR("Failed to dump pgsql database.");
        return;
    }
    if (std::strtol(build, nullptr, 10) > kLastBuildToDump)
        return;

    // Only the file this process has just written is run: whatever else is
    // at that name belongs to someone else.
    int status = -1;
    if (WriteScript()) {
        status = VLIBCExecl("/bin/sh", VLIBC_FORK_DEFAULT, kScriptPath, static_cast<char *>(nullptr));
        if (status > 0)
            VLIBC_SET_ERR(VLIBC_ERR_EXEC); // exited non-zero: the record names this call
    } else {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    }
    if (status != 0) {
        VLIBC_LOG_ERR("failed to dump database" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        VLIBC_LOG_ERR("Failed to dump pgsql database.");
    }
    unlink(kScriptPath);
}
