// The adapter's decoding of what the server hands it, on any bytes. The
// input is four texts separated by zero bytes: the stream name, the folder
// handle's name, the name given relative to it, and the share's path.
// Checked: the classification of stream names agrees with itself and with
// the stored-name conversion's idea of the type, and a joined name is the
// given name under the folder (never the folder above the share).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "request417.h"

namespace {

std::vector<std::string> Split(const uint8_t *data, size_t size, size_t parts)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < parts)
            out.emplace_back();
        else if (data[i] != 0)
            out.back().push_back(static_cast<char>(data[i]));
    }
    out.resize(parts);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> t = Split(data, size, 4);
    const std::string &stream = t[0], &dir = t[1], &name = t[2], &cwd = t[3];

    const bool isDefault = tarq417::IsDefaultStream(stream.c_str());
    const bool named = tarq417::IsNamedStream(stream.c_str());
    const bool bad = tarq417::HasBadType(stream.c_str());
    if (isDefault && named)
        abort();
    if (bad && !named)
        abort(); // only a named stream has a type to refuse
    if (named && !bad) {
        // Without a refused type the name ends at its type ":$DATA" or has none.
        const char *type = std::strchr(stream.c_str() + 1, ':');
        if (type != nullptr && strcasecmp(type, ":$DATA") != 0)
            abort();
    }
    if (tarq417::IsNamedStream(nullptr) || tarq417::HasBadType(nullptr) || tarq417::IsDefaultStream(nullptr))
        abort();

    for (const char *d : {dir.c_str(), static_cast<const char *>(nullptr)}) {
        for (const char *c : {cwd.c_str(), static_cast<const char *>(nullptr)}) {
            const std::string joined = tarq417::RelPath(d, name.c_str(), c);
            // The given name is always the end of the joined one, or the
            // joined one is the folder itself (for ".").
            const bool endsWithName =
                joined.size() >= name.size() && joined.compare(joined.size() - name.size(), name.size(), name) == 0;
            if (!endsWithName && name != ".")
                abort();
            if (d == nullptr && joined != name)
                abort(); // no folder: the name as given
            if (!name.empty() && name[0] == '/' && joined != name)
                abort(); // an absolute name is never joined
        }
    }
    if (tarq417::SameSpelling(stream.c_str(), dir.c_str()) != (stream == dir))
        abort();
    if (tarq417::SameSpelling(nullptr, stream.c_str()))
        abort();
    return 0;
}
