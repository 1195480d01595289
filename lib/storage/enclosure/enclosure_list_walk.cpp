// Walking the enclosures in cabling order, and finding one by identifier.
//
// The head of the chain is the first enclosure with an expander whose input
// port is cabled to the host (its upstream address belongs to no enumerated
// expander). The enclosure after a given one is the first other enclosure
// with an expander cabled to one of the given enclosure's expanders.
#include <string>

#include "enclosure_internal.h"
#include "storage/enclosure.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

namespace {

bool IsExpanderAddress(const TARQ_ENCLOSURE_LIST *list, uint64_t addr)
{
    for (; list; list = list->next)
        for (const TARQ_EXPANDER_INFO *e = list->enc.expanderInfoList; e; e = e->next)
            if (e->sasAddr == addr)
                return true;
    return false;
}

} // namespace

extern "C" int TARQEnclosurePortCountGet(const TARQ_ENCLOSURE_LIST *list, const TARQ_ENCLOSURE_INFO *enc, int *count)
{
    if (!enc || !count) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    int n = 0;
    for (const TARQ_EXPANDER_INFO *e = enc->expanderInfoList; e; e = e->next) {
        const std::string path = std::string(TARQ_SYSFS_SAS_EXPANDER) + e->sysfsName + "/upstream_sas_address";
        auto text = tarq::enclosure::ReadAttr(path, 64);
        if (!text)
            continue; // no attribute: the input port is not cabled
        auto addr = tarq::enclosure::ReadHexAttr(path);
        if (!addr) {
            VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
            return -1;
        }
        if (*addr != 0 && !IsExpanderAddress(list, *addr))
            ++n;
    }
    *count = n;
    return 0;
}

extern "C" TARQ_ENCLOSURE_LIST *TARQEnclosureListHeadGet(TARQ_ENCLOSURE_LIST *list, int reserved)
{
    (void)reserved;
    for (TARQ_ENCLOSURE_LIST *node = list; node; node = node->next) {
        int ports = 0;
        if (TARQEnclosurePortCountGet(list, &node->enc, &ports) != 0) {
            VLIBC_LOG_ERR("Fail to TARQEnclosurePortCountGet().");
            return nullptr;
        }
        if (ports > 0)
            return node;
    }
    return nullptr;
}

extern "C" TARQ_ENCLOSURE_LIST *TARQEnclosureListNextGet(TARQ_ENCLOSURE_LIST *list, TARQ_ENCLOSURE_LIST *current,
                                                         TARQ_ENCLOSURE_LIST *head)
{
    if (!list || !current)
        return nullptr;
    for (TARQ_ENCLOSURE_LIST *node = list; node; node = node->next) {
        // Cabling that loops back to the head (or to the unit itself) ends
        // the chain instead of walking it forever.
        if (node == current || node == head)
            continue;
        for (const TARQ_EXPANDER_INFO *e = node->enc.expanderInfoList; e; e = e->next) {
            if (e->upstreamAddr == 0)
                continue;
            for (const TARQ_EXPANDER_INFO *up = current->enc.expanderInfoList; up; up = up->next)
                if (up->sasAddr == e->upstreamAddr)
                    return node;
        }
    }
    return nullptr;
}

extern "C" int TARQEnclosureGet(TARQ_ENCLOSURE_LIST *list, TARQ_ENCLOSURE_INFO **enc, uint64_t unique)
{
    if (!list || !enc || unique == 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    *enc = nullptr;
    for (; list; list = list->next) {
        if (list->enc.unique == unique) {
            *enc = &list->enc;
            break;
        }
    }
    return 0;
}
