// TARQEnclosureRunFolderCreate: the run-time folder for personalised images.
#include <cerrno>
#include <sys/stat.h>

#include "storage/enclosure.h"
#include "vlibc/log.h"

extern "C" int TARQEnclosureRunFolderCreate(void)
{
    struct stat st;
    if (stat(TARQ_ENCLOSURE_RUN_FOLDER, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    if (mkdir(TARQ_ENCLOSURE_RUN_FOLDER, 0755) != 0) {
        // EEXIST is fine only when what exists (made by a racing caller) is a
        // folder: a file of that name would make every copy under it fail.
        if (errno != EEXIST || stat(TARQ_ENCLOSURE_RUN_FOLDER, &st) != 0 || !S_ISDIR(st.st_mode)) {
            VLIBC_LOG_ERR("Fail to mkdir %s. err=%m", TARQ_ENCLOSURE_RUN_FOLDER);
            return -1;
        }
    }
    return 0;
}
