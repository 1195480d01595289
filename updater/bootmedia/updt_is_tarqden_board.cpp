// UPDTIsTarqdenBoard: whether the DMI product name is that of the Tarqden board.
#include <cstdio>
#include <cstring>

#include "updater/boot.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

int UPDTIsTarqdenBoard()
{
    static constexpr const char *kProductName = "/sys/class/dmi/id/product_name";
    FILE *fp = fopen(kProductName, "re");
    if (!fp) {
        VLIBC_LOG_ERR("File not exist: %s", kProductName);
        return 0;
    }
    char name[15] = "";
    if (!fgets(name, sizeof name, fp))
        name[0] = '\0';
    fclose(fp);
    VLIBCStrTrimSpace(name, nullptr);
    return strcmp(name, "Tarqden") == 0 ? 1 : 0;
}
