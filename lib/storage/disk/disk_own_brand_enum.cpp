// TARQDiskOwnBrandEnum: the installed drives that carry the maker's brand.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "disk_sysfs.h"
#include "storage/disk_compat.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace tarq::storage {

// Rejects empty, ".", ".." and any name holding '/', so the name stays one entry directly under
// /sys/block.
bool IsPlainDeviceName(const char *name)
{
    if (!name || !*name || !strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    return strchr(name, '/') == nullptr;
}

bool ReadSysBlockAttr(const char *device, const char *attr, std::string *value)
{
    std::string path = std::string("/sys/block/") + device + "/device/" + attr;
    const vlibc::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok())
        return false;
    char buf[256];
    // A single read of at most 255 bytes; a longer value is cut, and an empty read gives an empty
    // value with success.
    const ssize_t n = vlibc::ReadSome(fd.get(), buf, sizeof buf - 1);
    if (n < 0)
        return false;
    std::string_view v(buf, static_cast<size_t>(n));
    constexpr std::string_view kBlank = " \t\r\n";
    const size_t first = v.find_first_not_of(kBlank);
    // An all-blank value also gives an empty string and still succeeds.
    if (first == std::string_view::npos) {
        value->clear();
        return true;
    }
    // Trims both ends, e.g. "TARQUELL    \n" becomes "TARQUELL".
    v = v.substr(first, v.find_last_not_of(kBlank) - first + 1);
    value->assign(v);
    return true;
}

} // namespace tarq::storage

namespace {

constexpr const char *kBrand = "TARQUELL";

// The vendor must equal the brand ignoring case; otherwise the model's first word must, so
// "tarquell X1" matches and "TARQUELLX1" does not.
bool IsOwnBrand(const std::string &vendor, const std::string &model)
{
    if (strcasecmp(vendor.c_str(), kBrand) == 0)
        return true;
    const std::string firstWord = model.substr(0, model.find_first_of(" \t"));
    return strcasecmp(firstWord.c_str(), kBrand) == 0;
}

} // namespace

extern "C" int TARQDiskOwnBrandEnum(SzList **list)
{
    // The list must already exist: the names are appended to it.
    if (!list || !*list) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    DIR *dir = opendir("/sys/block");
    if (!dir) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string vendor, model;
        // A device lacking either attribute is skipped without an error.
        if (!tarq::storage::ReadSysBlockAttr(e->d_name, "vendor", &vendor) ||
            !tarq::storage::ReadSysBlockAttr(e->d_name, "model", &model))
            continue;
        if (IsOwnBrand(vendor, model))
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    // Shorter names first, then by text, so "sdz" comes before "sdaa".
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto &n : names)
        if (VLIBCSzListPush(list, n.c_str()) < 0)
            return -1;
    // On success, the number of names added.
    return static_cast<int>(names.size());
}
