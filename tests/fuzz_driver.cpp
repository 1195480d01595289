// Replays fuzz inputs without libFuzzer: every regular file named on the
// command line (folders are walked) is passed once to LLVMFuzzerTestOneInput.
// A crash or sanitizer report fails the CTest entry; an empty corpus is an
// error so that a mistyped corpus path cannot pass silently.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    size_t ran = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (!fs::exists(argv[i])) {
            std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
            return 1;
        }
        if (fs::is_directory(argv[i])) {
            for (const auto &e : fs::recursive_directory_iterator(argv[i]))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto &f : files) {
            std::ifstream in(f, std::ios::binary);
            // A listed input that can no longer be read (a target that hid
            // it, say) must fail the run, not replay as an empty input.
            if (!in) {
                std::fprintf(stderr, "cannot read input: %s\n", f.c_str());
                return 1;
            }
            std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(buf.data(), buf.size());
            ++ran;
        }
    }
    std::printf("replayed %zu inputs\n", ran);
    return ran ? 0 : 1;
}
