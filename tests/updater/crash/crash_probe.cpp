// Runs inside the appliance sandbox between a killed update and its retry and
// answers the two questions a shell cannot: does a folder verify against its
// checksum.tarq (the same check the updater runs), and what value does the
// boot lock semaphore hold.
//
//   crash_probe verify <dir>   prints the check's result code in hex (0x0 when it verifies)
//   crash_probe semval         prints the semaphore value, or "none" when the set does not exist
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "storage/cksum.h"

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "verify") == 0) {
        std::printf("0x%X\n", cksum_check_dir(argv[2]));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "semval") == 0) {
        // The boot lock's key; no IPC_CREAT: asking must not create the set.
        const int id = semget(0x09335808, 1, 0);
        if (id < 0) {
            std::printf("none\n");
            return 0;
        }
        std::printf("%d\n", semctl(id, 0, GETVAL));
        return 0;
    }
    std::fprintf(stderr, "usage: crash_probe verify <dir> | semval\n");
    return 2;
}
