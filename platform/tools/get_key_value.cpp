// get_key_value FILE KEY: prints the value of KEY in the key/value file FILE
// on the first output line, using the core library's reader (so quoting,
// comment and whitespace rules are exactly the product's). Exit status 0 when
// found, 1 when the key is absent, 2 on a read error or bad usage.
#include "vlibc/error.h"
#include "vlibc/file.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: get_key_value <file> <key>\n");
        return 2;
    }
    static char value[8192];
    int rc = VLIBCFileGetKeyValue(argv[1], argv[2], value, int(sizeof value), 0);
    if (rc > 0) {
        printf("%s\n", value);
        return fflush(stdout) == 0 ? 0 : 2;
    }
    if (rc == 0)
        return 1;
    fprintf(stderr, "get_key_value: cannot read %s from %s [0x%04X]\n", argv[2], argv[1], unsigned(VLIBCErrGet()));
    return 2;
}
