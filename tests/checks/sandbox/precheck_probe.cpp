// Runs the compatibility check inside the appliance sandbox:
//   precheck_probe <program path> [language]
// prints "precheck\t<result>".
#include <cstdio>

#include "updater/precheck.h"
#include "updater/settings.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <program path> [language]\n", argv[0]);
        return 2;
    }
    snprintf(gUpdateSettings.programPath, sizeof gUpdateSettings.programPath, "%s", argv[1]);
    if (argc > 2)
        snprintf(gUpdateSettings.language, sizeof gUpdateSettings.language, "%s", argv[2]);
    printf("precheck\t%d\n", UPDTPreCheck());
    return 0;
}
