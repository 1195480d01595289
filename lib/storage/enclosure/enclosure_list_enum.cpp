// Enumeration of the enclosures and their expanders from sysfs.
//
// Enclosures come from "/sys/class/enclosure/<name>" (attribute "id": the
// enclosure identifier; "device/vendor" and "device/model": its SCSI
// identification). Expanders come from "/sys/class/sas_expander/<name>" and
// belong to the enclosure whose identifier their "enclosure_identifier"
// names. Both folders are read in version order of the names (expander-0:2
// before expander-0:10), so the list order does not depend on readdir.
// The full layout is in docs/design-notes.md.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "enclosure_internal.h"
#include "storage/enclosure.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

using tarq::enclosure::CopyCut;
using tarq::enclosure::ReadAttr;
using tarq::enclosure::ReadHexAttr;

namespace {

// Entry names of a folder (no dot entries), in version order; empty when the
// folder does not exist. False when it exists but cannot be read.
bool ListNames(const char *dir, std::vector<std::string> &names)
{
    names.clear();
    DIR *d = opendir(dir);
    if (!d)
        return errno == ENOENT || errno == ENOTDIR;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
    return true;
}

// "sgN" under the expander's "scsi_generic" folder; empty when there is none.
std::string GenericDevice(const std::string &expanderDir)
{
    std::vector<std::string> names;
    if (!ListNames((expanderDir + "/scsi_generic").c_str(), names))
        return {};
    for (const auto &n : names)
        if (n.size() < 32 && n.find('/') == std::string::npos)
            return n;
    return {};
}

struct ExpanderFound {
    TARQ_EXPANDER_INFO info;
    uint64_t enclosure;
};

void FreeExpanders(TARQ_EXPANDER_INFO *e)
{
    while (e) {
        TARQ_EXPANDER_INFO *next = e->next;
        delete e;
        e = next;
    }
}

} // namespace

extern "C" void TARQEnclosureListFree(TARQ_ENCLOSURE_LIST *list)
{
    while (list) {
        TARQ_ENCLOSURE_LIST *next = list->next;
        FreeExpanders(list->enc.expanderInfoList);
        delete list;
        list = next;
    }
}

extern "C" int TARQEnclosureListEnum(TARQ_ENCLOSURE_LIST **list)
{
    if (!list) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    *list = nullptr;
    std::vector<std::string> names;
    std::vector<ExpanderFound> expanders;
    if (!ListNames(TARQ_SYSFS_SAS_EXPANDER, names)) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        VLIBC_LOG_ERR("Failed to read %s " VLIBC_ERR_FMT, TARQ_SYSFS_SAS_EXPANDER, VLIBC_ERR_ARGS);
        return -1;
    }
    for (const auto &name : names) {
        const std::string dir = TARQ_SYSFS_SAS_EXPANDER + name;
        auto addr = ReadHexAttr(dir + "/sas_address");
        auto encId = ReadHexAttr(dir + "/enclosure_identifier");
        auto vendor = ReadAttr(dir + "/vendor_id");
        auto product = ReadAttr(dir + "/product_id");
        if (!addr || !encId || !vendor || !product || name.size() >= sizeof(TARQ_EXPANDER_INFO::sysfsName)) {
            // An expander whose identity cannot be read cannot be updated
            // safely; leave it out rather than guess.
            VLIBC_LOG_ERR("Skip expander %s: incomplete sysfs attributes", name.c_str());
            continue;
        }
        ExpanderFound f{};
        f.enclosure = *encId;
        f.info.sasAddr = *addr;
        CopyCut(f.info.sysfsName, sizeof f.info.sysfsName, name);
        CopyCut(f.info.devName, sizeof f.info.devName, GenericDevice(dir));
        CopyCut(f.info.modelName, sizeof f.info.modelName, tarq::enclosure::ModelName(*vendor, *product));
        f.info.type = TARQEnclosureExpanderTypeGet(f.info.modelName);
        // Parsed leniently here: the strict reading (a port count that
        // cannot be read) belongs to TARQEnclosurePortCountGet.
        f.info.upstreamAddr = ReadHexAttr(dir + "/upstream_sas_address").value_or(0);
        expanders.push_back(f);
    }

    if (!ListNames(TARQ_SYSFS_ENCLOSURE, names)) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        VLIBC_LOG_ERR("Failed to read %s " VLIBC_ERR_FMT, TARQ_SYSFS_ENCLOSURE, VLIBC_ERR_ARGS);
        return -1;
    }
    TARQ_ENCLOSURE_LIST *head = nullptr, **tail = &head;
    for (const auto &name : names) {
        const std::string dir = TARQ_SYSFS_ENCLOSURE + name;
        auto id = ReadHexAttr(dir + "/id");
        if (!id || *id == 0) {
            VLIBC_LOG_ERR("Skip enclosure %s: no identifier", name.c_str());
            continue;
        }
        auto *node = new (std::nothrow) TARQ_ENCLOSURE_LIST{};
        if (!node) {
            VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
            TARQEnclosureListFree(head);
            return -1;
        }
        *tail = node;
        tail = &node->next;
        node->enc.unique = *id;
        CopyCut(node->enc.sysfsName, sizeof node->enc.sysfsName, name);
        CopyCut(node->enc.modelName, sizeof node->enc.modelName,
                tarq::enclosure::ModelName(ReadAttr(dir + "/device/vendor").value_or(""),
                                           ReadAttr(dir + "/device/model").value_or("")));
        TARQ_EXPANDER_INFO **etail = &node->enc.expanderInfoList;
        for (const auto &f : expanders) {
            if (f.enclosure != *id)
                continue;
            auto *e = new (std::nothrow) TARQ_EXPANDER_INFO(f.info);
            if (!e) {
                VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
                TARQEnclosureListFree(head);
                return -1;
            }
            *etail = e;
            etail = &e->next;
        }
        node->enc.noExpander = node->enc.expanderInfoList ? 0 : 1;
    }
    *list = head;
    return 0;
}
