// The expander model table, and the lookups by model name and by type code.
//
// One row per expander model of the units this system drives. The target
// version is the firmware revision (product_rev read as hexadecimal) that the
// release's images carry; 0 marks a model whose firmware is left alone
// (older units whose images the release does not ship).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "enclosure_internal.h"
#include "storage/enclosure.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

namespace {

constexpr TARQ_EXPANDER_SPEC kExpanderTable[] = {
    {1, "TARQ    -EU0401", 4, 0, 0},         {2, "TARQ    -EU0501", 5, 0, 0},
    {3, "TARQ    -EU0801", 8, 0, 0},         {4, "TARQ    -EU1201", 12, 0, 0},
    {5, "TARQ    -EU1202", 12, 0, 0},        {6, "TARQ    -EU1501", 15, 0, 0},
    {7, "TARQ    -EU1601", 16, 0, 0},        {8, "TARQ    -EU1210", 12, 0, 0x209},
    {9, "TARQ    -EU1610", 16, 0, 0x209},    {10, "TARQ    -EU2410A", 12, 0, 0x209},
    {11, "TARQ    -EU2410B", 12, 12, 0x209}, {12, "TARQ    -EU6010A", 30, 0, 0},
    {13, "TARQ    -EU6010B", 30, 30, 0},     {14, "TARQ    -EJ0402", 4, 0, 0x209},
    {15, "TARQ    -EJ0802", 8, 0, 0x209},    {16, "TARQ    -EJ1202", 12, 0, 0},
    {17, "TARQ    -EU1220", 12, 0, 0},       {18, "TARQ    -EJ1602", 16, 0, 0},
    {19, "TARQ    -EJ2402A", 12, 0, 0},      {20, "TARQ    -EJ2402B", 12, 12, 0},
    {21, "TARQ    -EU1620", 16, 0, 0},       {22, "TARQ    -EU2420A", 12, 0, 0},
    {23, "TARQ    -EU2420B", 12, 12, 0},
};

static_assert(sizeof kExpanderTable / sizeof kExpanderTable[0] == TARQ_EXPANDER_TYPE_MAX);

} // namespace

extern "C" int TARQEnclosureExpanderTypeGet(const char *modelName)
{
    if (!modelName)
        return 0;
    for (const auto &row : kExpanderTable)
        if (strcmp(row.model, modelName) == 0)
            return row.type;
    return 0;
}

extern "C" int TARQEnclosureExpanderSpecGet(int type, TARQ_EXPANDER_SPEC *spec)
{
    if (!spec) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    for (const auto &row : kExpanderTable) {
        if (row.type == type) {
            *spec = row;
            return 0;
        }
    }
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
    return -1;
}

extern "C" int TARQEnclosureExpanderFirmwareVersionGet(const char *sysfsName, uint64_t *revision)
{
    if (!sysfsName || !*sysfsName || !revision) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    char path[512];
    snprintf(path, sizeof path, "%s%s/%s", TARQ_SYSFS_SAS_EXPANDER, sysfsName, "product_rev");
    // Only the first eight bytes count: revisions are at most eight
    // hexadecimal digits, whatever padding the device adds after them.
    auto text = tarq::enclosure::ReadAttr(path, 8);
    if (!text) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }
    std::string t = tarq::enclosure::TrimRight(*text);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(t.c_str(), &end, 16);
    if (t.empty() || end == t.c_str() || errno != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
        return -1;
    }
    *revision = v;
    return 0;
}
