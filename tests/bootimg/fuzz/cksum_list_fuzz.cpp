// Fuzz target of the checksum-list reader: each input is written as the list
// of a fixed folder built at start-up (regular files of 0, 3, 4 and 4096
// bytes, a FIFO, a character device, links inside and outside, a
// subfolder, a sibling folder), then the folder is checked. The check must
// return one of its codes and never read outside the folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "../standin_env.h"
#include "storage/cksum.h"

namespace {

const char *kDir = "/tmp/fz/d";

void Put(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        abort();
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

bool Setup()
{
    std::string why;
    // Only the fixture folder is private: the corpus may live elsewhere in
    // "/tmp", and a tmpfs over all of it would hide the corpus mid-run.
    if (!tarq::test::UseStandinCksum(TARQ_CKSUM_STANDIN, &why, {}, "/tmp/fz")) {
        fprintf(stderr, "cksum_list_fuzz: %s\n", why.c_str());
        abort();
    }
    mkdir(kDir, 0755);
    mkdir("/tmp/fz/d/sub", 0755);
    mkdir("/tmp/fz/d2", 0755);
    Put("/tmp/fz/d/empty", "");
    Put("/tmp/fz/d/abc", "abc");
    Put("/tmp/fz/d/four", "wxyz");
    Put("/tmp/fz/d/sub/big", std::string(4096, 'b'));
    Put("/tmp/fz/d2/x", "abc");
    Put("/tmp/fz/secret", "outside");
    mkfifo("/tmp/fz/d/fifo", 0600);
    mknod("/tmp/fz/d/null", S_IFCHR | 0600, makedev(1, 3));
    symlink("abc", "/tmp/fz/d/in");
    symlink("../secret", "/tmp/fz/d/out");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    Put(std::string(kDir) + "/checksum.tarq", std::string(reinterpret_cast<const char *>(data), size));
    const int rc = cksum_check_dir(kDir);
    switch (rc) {
    case CKSUM_OK:
    case CKSUM_ERR_OPEN:
    case CKSUM_ERR_READ:
    case CKSUM_ERR_WRITE:
    case CKSUM_ERR_SEEK:
    case CKSUM_ERR_STAT:
    case CKSUM_ERR_NEG_OFFSET:
    case CKSUM_ERR_MISMATCH:
    case CKSUM_ERR_CKSUM:
        break;
    default:
        fprintf(stderr, "unexpected result 0x%04X\n", rc);
        abort();
    }
    return 0;
}
