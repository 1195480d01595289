// TARQEnclosureModuleSNGet: the module serial number of an expander.
#include <cstdio>
#include <cstring>

#include "storage/enclosure.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

extern "C" int TARQEnclosureModuleSNGet(const char *devName, char *buffer, int size)
{
    if (!devName || !buffer) {
        VLIBC_LOG_ERR("Bad parameters");
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (size < 33) {
        VLIBC_LOG_ERR("Serial number buffer is too small");
        VLIBC_SET_ERR(VLIBC_ERR_BUF_SMALL);
        return -1;
    }
    char device[64];
    char command[128];
    snprintf(device, sizeof device, "/dev/%s", devName);
    snprintf(command, sizeof command, "%s --page sn %s", TARQ_ENCLOSURE_VPD_TOOL, device);

    // Arguments go straight to the tool (no shell), so a device name cannot
    // change what runs.
    FILE *out = VLIBCPopenl(TARQ_ENCLOSURE_VPD_TOOL, "r", "--page", "sn", device, static_cast<const char *>(nullptr));
    if (!out) {
        VLIBC_LOG_ERR("Popen failed. Command = %s", command);
        return -1;
    }
    char line[512];
    int found = 0;
    while (fgets(line, sizeof line, out)) {
        // Two leading spaces exactly: the line is what sg_vpd prints for the
        // unit serial number page; deeper-indented lines belong to others.
        char word[256];
        if (strncmp(line, "  Unit serial number: ", 22) == 0 && sscanf(line + 22, "%255s", word) == 1) {
            if (strlen(word) >= static_cast<size_t>(size)) {
                VLIBC_LOG_ERR("Serial number buffer is too small");
                break;
            }
            strcpy(buffer, word);
            found = 1;
            break;
        }
    }
    // The answer is the serial number in the output; the tool's exit status
    // adds nothing to it.
    (void)VLIBCPclose(out);
    if (!found) {
        VLIBC_LOG_ERR("Can't find the module sn. Command = %s", command);
        return -1;
    }
    return 0;
}
