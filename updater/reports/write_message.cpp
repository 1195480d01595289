// writeMessage: the message the user interface shows after the update.
#include <unistd.h>

#include "updater/report.h"
#include "vlibc/file.h"
#include "vlibc/scratch_file.h"
#include "vlibc/fd.h"

int writeMessage(const char *message)
{
    // The key/value writer reads the existing file and renames a new one over
    // it. "/tmp" is everyone's, so the name is first made a file of ours (a
    // sound one is kept with its other keys); from then on no other user can
    // put anything at it, and the writer neither reads nor replaces a planted
    // link or FIFO.
    if (!vlibc::Fd(VLIBCScratchFileOpen(updt::kMessagePath, VLIBC_SCRATCH_KEEP, 0644)).ok())
        return -1;
    return VLIBCFileSetKeyValue(updt::kMessagePath, updt::kMessageKey, message, updt::kMessageFormat);
}
