// `veto files`: names of a share that clients can neither see nor reach.
//
// The list is the SMB server's form: patterns separated by '/', for example
// "/@eaDir/.DS_Store/*.tmp/". A pattern matches a whole path component; '*'
// stands for any run of characters (none included), '?' for exactly one;
// case is ignored as strcasecmp_m ignores it. Empty patterns are skipped.
#include <cstring>

#include "internal.h"

namespace smbd {

namespace {

constexpr int32_t kStar = '*';
constexpr int32_t kQuestion = '?';

// Glob match of one pattern against one name, both as upper-cased
// characters. Iterative with one back-track point: O(len(p) * len(n)).
bool glob(const std::vector<int32_t> &p, const std::vector<int32_t> &n)
{
    size_t pi = 0, ni = 0, star = SIZE_MAX, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == kQuestion || (p[pi] != kStar && p[pi] == n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == kStar) {
            star = pi++;
            mark = ni;
        } else if (star != SIZE_MAX) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == kStar)
        ++pi;
    return pi == p.size();
}

} // namespace

VetoList parse_veto_list(const char *list)
{
    VetoList out;
    if (list == nullptr)
        return out;
    const char *p = list;
    while (*p != '\0') {
        const char *slash = std::strchr(p, '/');
        const size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
        if (len > 0)
            out.push_back(upper_chars(p, len));
        p += len;
        if (*p == '/')
            ++p;
    }
    return out;
}

bool veto_matches(const VetoList &veto, const char *name, size_t n)
{
    if (veto.empty() || n == 0)
        return false;
    const std::vector<int32_t> chars = upper_chars(name, n);
    for (const auto &pattern : veto)
        if (glob(pattern, chars))
            return true;
    return false;
}

} // namespace smbd
