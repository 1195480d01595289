// Test helper: prints the code libcrypto's SHA-256 runs in this process
// (patchsig::Sha256Path), then "<hex>  <name>" for each file named on the
// command line (relative to the current folder), hashed by HashFile. Run
// with OPENSSL_ia32cap set, it shows what a masked CPU computes.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "patchsig/patchsig.h"

int main(int argc, char **argv)
{
    printf("%s\n", patchsig::Sha256Path());
    for (int i = 1; i < argc; i++) {
        patchsig::Sha256 d{};
        std::string why;
        if (patchsig::HashFile(AT_FDCWD, argv[i], &d, nullptr, &why) != 0) {
            fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        for (uint8_t b : d)
            printf("%02x", b);
        printf("  %s\n", argv[i]);
    }
    return 0;
}
