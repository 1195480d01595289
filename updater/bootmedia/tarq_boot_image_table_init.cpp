// TARQBootImageTableInit: the table of boot images an update replaces.
#include <algorithm>

#include "updater/boot_image.h"

void TARQBootImageTableInit(TARQBootImage *table)
{
    if (table)
        std::copy(kBootImageTemplate, kBootImageTemplate + kBootImageCount, table);
}
