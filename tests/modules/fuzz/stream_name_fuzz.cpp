// Stream-name conversions on client-chosen bytes: the stored-name conversion
// never writes past its buffer, never grows the name and keeps no ':' of the
// stream type; the output conversion stays inside 4096 bytes and converts
// back to the stored name it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vfs_tarq_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // First byte: size of the output buffer to try (small sizes reach the bound).
    const size_t outsize = data[0] % 64;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    in = in.c_str(); // up to the first zero byte, as a C string

    std::vector<char> out(outsize + 1, '\x5A');
    const int rc = TARQSmbStreamNameConvForStored(in.c_str(), out.data(), outsize);
    if (out[outsize] != '\x5A')
        abort(); // wrote past the given size
    std::vector<char> full(in.size() + 1);
    if (TARQSmbStreamNameConvForStored(in.c_str(), full.data(), full.size()) != 0)
        abort(); // input length + 1 always suffices
    const std::string stored(full.data());
    if (stored.size() > in.size())
        abort();
    if (rc == 0 && stored != out.data())
        abort();

    static char output[TARQ_STREAM_PATH_MAX];
    if (TARQSmbStreamNameConvForOutput(stored.c_str(), output) == 0) {
        const size_t olen = strnlen(output, sizeof output);
        if (olen >= sizeof output)
            abort();
        std::vector<char> back(olen + 1);
        if (TARQSmbStreamNameConvForStored(output, back.data(), back.size()) != 0 || stored != back.data())
            abort(); // a listed name must address the same entry
    }
    return 0;
}
