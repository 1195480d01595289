// The manifest "sha256sums.tarq": strict parser, writer, and the listing of a
// patch folder's files that the writer and `tarq-patch verify` share.
//
// The format is exactly what `sha256sum` prints for names it need not escape:
//   <64 lowercase hex>  <name>\n
// Names that sha256sum would escape (backslash, line feed, carriage return)
// are refused on both sides, so a manifest always reads the same to
// `sha256sum -c` as to us.
#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "patchsig_internal.h"

namespace patchsig {

using namespace detail;

namespace {

// Sixty-four hex digits encode the 32 digest bytes, and the same value is the column where a
// manifest line's two-space separator must start.
constexpr size_t kHexLen = 64;

// Returns 0 to 15 for a lowercase hex digit and -1 for anything else, so ParseManifest refuses
// uppercase digits.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1; // uppercase too: sha256sum prints lowercase
}

// Line numbers count from 1, matching the loop in ParseManifest.
std::string LineHead(size_t lineNo) { return "manifest line " + std::to_string(lineNo) + ": "; }

// Lists the regular files below dirFd into *names; *found counts them (a
// folder whose walk finds none holds nothing a manifest can list).
int Walk(int dirFd, const std::string &prefix, int depth, const PatchObjectCheck &check,
         std::vector<std::string> *names, size_t *found, std::string *why)
{
    // ListPatchFiles starts at depth 0, so a folder at exactly kMaxFolderDepth is still listed and
    // only the next level down is refused.
    if (depth > kMaxFolderDepth) {
        *why = prefix + ": folders nested deeper than " + std::to_string(kMaxFolderDepth) + " levels";
        return -1;
    }
    // The folder stream takes a duplicate of its own; until fdopendir has
    // taken it, the owner closes it on the failure path.
    vlibc::Fd dupFd(dup(dirFd));
    // When dup fails, d stays null and errno still holds dup's error for the message below.
    DIR *d = dupFd.ok() ? fdopendir(dupFd.get()) : nullptr;
    if (d == nullptr) {
        *why = (prefix.empty() ? std::string(".") : prefix) + ": cannot read the folder: " + strerror(errno);
        return -1;
    }
    (void)dupFd.release(); // the folder stream owns it now
    // The duplicate shares its offset with dirFd, which an earlier listing
    // of the same descriptor left at the end.
    rewinddir(d);
    // All names are gathered and the stream is closed before any recursion, so each level keeps
    // only its own folder descriptor open.
    std::vector<std::string> entries;
    // readdir returns null both at the end and on error; errno is cleared before each call so that
    // only a real error leaves it set.
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..")
            entries.emplace_back(n);
        errno = 0;
    }
    const int readErr = errno;
    closedir(d);
    if (readErr != 0) {
        *why = (prefix.empty() ? std::string(".") : prefix) + ": cannot read the folder: " + strerror(readErr);
        return -1;
    }
    *found = 0;
    for (const std::string &n : entries) {
        // Only the top folder's manifest and signature names are exempt; the same names inside a
        // subfolder are ordinary entries that must pass every check.
        const bool signatureFile = prefix.empty() && (n == kManifestName || n == kSignatureName);
        const std::string rel = prefix.empty() ? n : prefix + "/" + n;
        std::string reason;
        // The whole relative path is checked, so the length limit applies to the full path, not to
        // one component.
        if (!signatureFile && !IsValidName(rel, &reason)) {
            *why = rel + ": " + reason;
            return -1;
        }
        struct stat st;
        // AT_SYMLINK_NOFOLLOW describes the link itself, so the type test below can refuse it.
        if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *why = rel + ": " + strerror(errno);
            return -1;
        }
        if (!signatureFile && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            *why = rel + (S_ISLNK(st.st_mode) ? ": is a symbolic link" : ": not a regular file or folder");
            return -1;
        }
        // The check is also called for folders and for the two signature files, not only for files
        // that get listed.
        if (check && !check(rel, st, &reason)) {
            *why = rel + ": " + reason;
            return -1;
        }
        if (signatureFile)
            continue; // read and checked on their own by VerifyPatch
        if (S_ISREG(st.st_mode)) {
            names->push_back(rel);
            ++*found;
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW refuses the open if the entry became a link after fstatat looked at it.
            Fd sub(openat(dirFd, n.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
            if (!sub.ok()) {
                *why = rel + ": cannot open the folder: " + strerror(errno);
                return -1;
            }
            size_t below = 0;
            if (Walk(sub.get(), rel, depth + 1, check, names, &below, why) != 0)
                return -1;
            // A folder whose subtree holds no regular file is an error, even when it contains only
            // empty folders; the deepest empty one is named.
            if (below == 0) {
                *why = rel + ": folder holds no file";
                return -1;
            }
            *found += below;
        }
    }
    return 0;
}

} // namespace

bool IsValidName(std::string_view name, std::string *why)
{
    // why may be null, so callers that only need the yes or no can pass nullptr.
    auto fail = [&](const char *reason) {
        if (why != nullptr)
            *why = reason;
        return false;
    };
    if (name.empty())
        return fail("empty name");
    if (name.size() > kMaxNameBytes)
        return fail("name too long");
    if (name.front() == '/')
        return fail("absolute name");
    // The explicit length 4 puts the NUL into the set; a view built from the bare literal would
    // stop before it.
    if (name.find_first_of(std::string_view("\\\n\r\0", 4)) != std::string_view::npos)
        return fail("name holds a backslash, line break or NUL");
    size_t pos = 0;
    // Splits on "/": "dir/file" yields "dir" and then "file" and returns true, while "a//b" or a
    // trailing "a/" yields an empty part and fails.
    for (;;) {
        const size_t slash = name.find('/', pos);
        const std::string_view part =
            name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (part.empty())
            return fail("empty name component");
        if (part == "..")
            return fail("name leaves the patch folder");
        if (part == ".")
            return fail("name with a \".\" component");
        if (slash == std::string_view::npos)
            return true;
        pos = slash + 1;
    }
}

int ParseManifest(std::string_view text, std::vector<ManifestEntry> *out, std::string *why)
{
    // out is cleared first and is filled only on full success, so a failed parse leaves it empty.
    out->clear();
    if (text.empty()) {
        *why = "manifest is empty";
        return -1;
    }
    if (text.size() > kMaxManifestBytes) {
        *why = "manifest larger than " + std::to_string(kMaxManifestBytes) + " bytes";
        return -1;
    }
    std::vector<ManifestEntry> entries;
    size_t pos = 0;
    // Every line must end in a line feed, so a well-formed text ends with pos exactly at
    // text.size().
    for (size_t lineNo = 1; pos < text.size(); lineNo++) {
        const size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            *why = LineHead(lineNo) + "no line feed at its end (manifest cut short?)";
            return -1;
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) {
            *why = LineHead(lineNo) + "empty line";
            return -1;
        }
        if (line.front() == '\\') {
            *why = LineHead(lineNo) + "escaped name (backslash or line break in a name)";
            return -1;
        }
        // 67 bytes is the shortest possible line: 64 digits, two spaces and a one-byte name.
        if (line.size() < kHexLen + 3 || line.substr(kHexLen, 2) != "  ") {
            *why = LineHead(lineNo) + (line.size() > kHexLen + 1 && line.substr(kHexLen, 2) == " *"
                                           ? "binary-mode marker \"*\" (expected two spaces)"
                                           : "not \"<64 hex digits>  <name>\"");
            return -1;
        }
        ManifestEntry e;
        // Two digits make one byte, high nibble first; "a5" gives 0xa5.
        for (size_t i = 0; i < kHexLen; i += 2) {
            const int hi = HexValue(line[i]), lo = HexValue(line[i + 1]);
            if (hi < 0 || lo < 0) {
                *why = LineHead(lineNo) + "the checksum is not 64 lowercase hex digits";
                return -1;
            }
            e.sha256[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
        }
        // Everything after the separator is the name, including any spaces it contains.
        e.name = line.substr(kHexLen + 2);
        std::string reason;
        if (!IsValidName(e.name, &reason)) {
            *why = LineHead(lineNo) + "name \"" + e.name + "\": " + reason;
            return -1;
        }
        // Comparing only with the previous entry is enough because names must rise strictly in
        // byte order, the order that ListPatchFiles produces.
        if (!entries.empty()) {
            if (e.name == entries.back().name) {
                *why = LineHead(lineNo) + "duplicate name \"" + e.name + "\"";
                return -1;
            }
            if (e.name < entries.back().name) {
                *why = LineHead(lineNo) + "names not sorted (\"" + e.name + "\" after \"" + entries.back().name + "\")";
                return -1;
            }
        }
        entries.push_back(std::move(e));
    }
    *out = std::move(entries);
    return 0;
}

// Names are written as given, without checks, so only names that pass IsValidName read back
// through ParseManifest.
std::string FormatManifest(const std::vector<ManifestEntry> &entries)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (const ManifestEntry &e : entries) {
        for (uint8_t b : e.sha256) {
            // Each byte gives two lowercase digits; 0xa5 gives "a" then "5".
            s += kHex[b >> 4];
            s += kHex[b & 15];
        }
        s += "  ";
        s += e.name;
        s += '\n';
    }
    return s;
}

int ListPatchFiles(int dirFd, std::vector<std::string> *names, std::string *why, const PatchObjectCheck &check)
{
    std::vector<std::string> found;
    size_t count = 0;
    // No check is passed here, so the caller's default applies; the top-level prefix is empty.
    if (Walk(dirFd, "", 0, check, &found, &count, why) != 0)
        return -1;
    // std::string compares bytes as unsigned char: the order of `LC_ALL=C sort`.
    std::sort(found.begin(), found.end());
    *names = std::move(found);
    return static_cast<int>(names->size());
}

int WriteManifest(int dirFd, std::string *why)
{
    std::vector<std::string> names;
    if (ListPatchFiles(dirFd, &names, why) < 0)
        return -1;
    // An empty top folder passes Walk, which only refuses empty subfolders, so it is refused here
    // instead.
    if (names.empty()) {
        *why = "the folder holds no files";
        return -1;
    }
    std::vector<ManifestEntry> entries(names.size());
    for (size_t i = 0; i < names.size(); i++) {
        entries[i].name = names[i];
        // Each file is hashed in the sorted order, and the first failure aborts before anything is
        // written.
        if (HashFile(dirFd, names[i], &entries[i].sha256, nullptr, why) != 0)
            return -1;
    }
    const std::string text = FormatManifest(entries);

    // The old manifest is never in the list, so it is never hashed into the new one. Returns the
    // number of entries written.
    if (ReplaceFileAt(dirFd, kManifestName, text, 0644, why) != 0)
        return -1;
    return static_cast<int>(entries.size());
}

} // namespace patchsig
