// ChecksumListNames and WriteChecksumList: the patch's own checksum list.
#include "patchsig/checksum_list.h"

#include <algorithm>

#include "patchsig/patchsig.h"
#include "storage/cksum_list.h"

namespace patchsig {

int ChecksumListNames(int dirFd, std::vector<std::string> *names, std::string *why)
{
    std::vector<std::string> found;
    if (ListPatchFiles(dirFd, &found, why) < 0)
        return -1;
    // Names are relative, so only the top-level list is dropped; a "sub/checksum.tarq" stays
    // listed.
    found.erase(std::remove(found.begin(), found.end(), kChecksumListName), found.end());
    *names = std::move(found);
    return static_cast<int>(names->size());
}

int WriteChecksumList(int dirFd, const char *cksumPath, bool trailer, std::string *why)
{
    std::vector<std::string> names;
    if (ChecksumListNames(dirFd, &names, why) < 0)
        return -1;
    // An empty folder is refused rather than given an empty list.
    if (names.empty()) {
        *why = "the folder holds no files to list";
        return -1;
    }
    std::string text, failed;
    // With failed set, the reason names that file, e.g. "a.bin: no list line (with /bin/cksum,
    // which must take "-o 3")".
    if (TARQCksumListText(dirFd, names, cksumPath, trailer, &text, &failed) != 0) {
        *why = (failed.empty() ? std::string("cannot enter the folder") : failed + ": no list line") + " (with " +
               cksumPath + ", which must take \"-o 3\")";
        return -1;
    }
    // The list replaces the old one only after every line was made, so on any failure above the
    // folder is untouched.
    if (ReplaceFileAt(dirFd, kChecksumListName, text, 0644, why) != 0)
        return -1;
    return static_cast<int>(names.size());
}

} // namespace patchsig
