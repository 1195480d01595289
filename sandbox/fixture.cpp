// Fixture builder and its text form. One directive per line:
//
//   conf KEY VALUE...          tarqinfo.conf line   KEY="VALUE"
//   version KEY VALUE...       /etc.defaults/VERSION line
//   setting KEY VALUE...       /etc/tarqinfo.conf line
//   partition NAME SIZE [FS]   stand-alone partition image, /dev/NAME
//   disk NAME SIZE [grub]      disk image with an MBR table, /dev/NAME; "grub":
//                              GRUB 0.97 set up in it from partition 1's
//                              "/boot/grub/" (stage1, e2fs_stage1_5, stage2)
//   part DISK N start=S size=Z type=HEX [fs=FS]   partition N of DISK (sectors)
//   volume MOUNTPOINT SIZE [ro|rw]
//   file LOCATION [mode=OCT] [size=N [seed=N]] [text=REST OF LINE]
//   file LOCATION [mode=OCT] <<TAG      ... lines ...      TAG
//   hostfile LOCATION HOSTPATH [mode=OCT]
//   dir LOCATION [mode=OCT]
//   symlink LOCATION TARGET
//   bind HOSTPATH PATH [rw]
//   record NAME|MOUNTPOINT     put a partition or volume behind the write recorder
//   image NAME|MOUNTPOINT HOSTPATH   start a partition or volume from a host image
//
// SIZE takes K, M or G suffixes (bytes otherwise). Blank lines and lines
// starting with '#' are ignored. "size=N" makes N pseudo-random bytes from
// the seed, for boot images whose content does not matter.
//
// Sections: builder calls (Conf ... Bind); the text form (parsing helpers,
// Parse, Load).
#include "tarq/sandbox.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace tarq::sandbox {

// ---- builder calls ----------------------------------------------------------

Fixture &Fixture::Conf(const std::string &k, const std::string &v)
{
    // Appends without replacing, so a key given twice yields two entries, kept in the order of the
    // calls.
    conf.emplace_back(k, v);
    return *this;
}
Fixture &Fixture::Version(const std::string &k, const std::string &v)
{
    version.emplace_back(k, v);
    return *this;
}
Fixture &Fixture::Setting(const std::string &k, const std::string &v)
{
    settings.emplace_back(k, v);
    return *this;
}
Fixture &Fixture::File(const std::string &location, const std::string &content, mode_t mode)
{
    // Only location, content and mode are set; hostSource and linkTarget stay empty and directory
    // stays false, so this is a plain file with literal bytes.
    FileSpec f;
    f.location = location;
    f.content = content;
    f.mode = mode;
    files.push_back(std::move(f));
    return *this;
}
Fixture &Fixture::TrustedPatchKey(const std::string &name, const std::string &publicKeyText)
{
    // The name is appended as it is, so "release.pub" gives "/etc/tarq/patch-keys/release.pub"; no
    // check for a repeated location is made.
    return File("/etc/tarq/patch-keys/" + name, publicKeyText, 0644);
}
Fixture &Fixture::FileFromHost(const std::string &location, const std::string &hostPath, mode_t mode)
{
    FileSpec f;
    f.location = location;
    f.hostSource = hostPath;
    f.mode = mode;
    files.push_back(std::move(f));
    return *this;
}
Fixture &Fixture::Dir(const std::string &location, mode_t mode)
{
    FileSpec f;
    f.location = location;
    f.directory = true;
    f.mode = mode;
    files.push_back(std::move(f));
    return *this;
}
Fixture &Fixture::Symlink(const std::string &location, const std::string &target)
{
    FileSpec f;
    f.location = location;
    f.linkTarget = target;
    // Mode is left at the FileSpec default of 0644 and content stays empty.
    files.push_back(std::move(f));
    return *this;
}
Fixture &Fixture::Partition(const std::string &name, uint64_t sizeKiB, const std::string &fs)
{
    PartitionSpec p;
    p.name = name;
    p.sizeKiB = sizeKiB;
    p.fs = fs;
    partitions.push_back(std::move(p));
    return *this;
}
Fixture &Fixture::Disk(const std::string &name, uint64_t sizeSectors, bool grub)
{
    // Aggregate order is name, sizeSectors, grub, matching DiskSpec's field order.
    disks.push_back({name, sizeSectors, grub});
    return *this;
}
Fixture &Fixture::DiskPartition(const std::string &disk, int number, uint64_t startSector, uint64_t sizeSectors,
                                unsigned type, const std::string &fs)
{
    PartitionSpec p;
    // The device name is the disk name with the number appended: "sda" and 1 give "sda1", and 10
    // gives "sda10".
    p.name = disk + std::to_string(number);
    // Sectors are 512 bytes, so halving gives KiB; an odd count truncates, e.g. 2049 sectors give
    // 1024 KiB.
    p.sizeKiB = sizeSectors / 2;
    p.fs = fs;
    p.disk = disk;
    p.number = number;
    p.startSector = startSector;
    p.sizeSectors = sizeSectors;
    p.type = type;
    partitions.push_back(std::move(p));
    return *this;
}
Fixture &Fixture::Volume(const std::string &mountPoint, uint64_t sizeMiB, bool readOnly)
{
    VolumeSpec v;
    v.mountPoint = mountPoint;
    v.sizeMiB = sizeMiB;
    v.readOnly = readOnly;
    volumes.push_back(std::move(v));
    return *this;
}
Fixture &Fixture::Bind(const std::string &hostPath, const std::string &path, bool readOnly)
{
    binds.push_back({hostPath, path, readOnly});
    return *this;
}
// Unknown names are kept as a partition with size 0, which Run() refuses
// with the name, so a typo cannot pass silently.
Fixture &Fixture::Record(const std::string &target)
{
    // Volumes are searched before partitions and only the first match is marked, so a name that is
    // both a mount point and a partition name marks the volume; the target must be declared before
    // this call, or a separate entry is added.
    for (auto &v : volumes)
        if (v.mountPoint == target)
            return v.record = true, *this;
    for (auto &p : partitions)
        if (p.name == target)
            return p.record = true, *this;
    PartitionSpec p;
    p.name = target;
    p.record = true;
    partitions.push_back(std::move(p));
    return *this;
}
Fixture &Fixture::Image(const std::string &target, const std::string &hostImage)
{
    for (auto &v : volumes)
        if (v.mountPoint == target)
            return v.image = hostImage, *this;
    for (auto &p : partitions)
        if (p.name == target)
            return p.image = hostImage, *this;
    // As in Record, an unmatched target becomes a new partition with size 0 and the default fs
    // "ext2", carrying only the image path.
    PartitionSpec p;
    p.name = target;
    p.image = hostImage;
    partitions.push_back(std::move(p));
    return *this;
}

namespace {

// ---- the text form: parsing helpers, Parse, Load ----------------------------

bool ParseSize(const std::string &text, uint64_t *bytes)
{
    char *end = nullptr;
    // Base 10 only, so "0x10" stops after "0" and leaves suffix "x10", which is rejected.
    unsigned long long n = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str())
        return false;
    // The suffix must be exactly one of the listed letters: "16M" gives 16 << 20 = 16777216 bytes,
    // while "16MB" or "1.5G" fail.
    std::string suffix = end;
    if (suffix == "")
        *bytes = n;
    else if (suffix == "K" || suffix == "k")
        *bytes = n << 10;
    else if (suffix == "M" || suffix == "m")
        *bytes = n << 20;
    else if (suffix == "G" || suffix == "g")
        *bytes = n << 30;
    else
        return false;
    return true;
}

bool ParseNumber(const std::string &text, int base, uint64_t *out)
{
    // Needed because strtoull on an empty string leaves end at the terminating NUL, which the
    // final check would otherwise accept as 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    *out = strtoull(text.c_str(), &end, base);
    // The whole text must be consumed: with base 8, "755" and "0755" both give 493, "7a" fails;
    // with base 16, "83" and "0x83" both give 131.
    return *end == '\0';
}

std::string RandomBytes(uint64_t n, uint64_t seed)
{
    // Seeded generator, so the same n and seed always give the same bytes; each byte is the low 8
    // bits of one 64-bit draw.
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Splits off the first `count` words; the rest of the line stays in `rest`.
std::vector<std::string> Words(const std::string &line, size_t count, std::string *rest)
{
    std::vector<std::string> words;
    size_t i = 0;
    // Stops early when the line runs out, so fewer than `count` words can come back; callers check
    // the size. Example: Words("a b  c d ", 2) gives {"a", "b"} and rest "c d".
    while (words.size() < count) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size())
            break;
        size_t j = i;
        while (j < line.size() && !isspace(static_cast<unsigned char>(line[j])))
            ++j;
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
        ++i;
    *rest = line.substr(i);
    // The rest is trimmed at both ends, so callers can test it with empty() and attribute loops
    // never start on blank space.
    while (!rest->empty() && isspace(static_cast<unsigned char>(rest->back())))
        rest->pop_back();
    return words;
}

} // namespace

bool Fixture::Parse(const std::string &text, Fixture *out, std::string *error)
{
    // Directives are appended to *out without clearing it; after a failure *out keeps what the
    // lines before the bad one added, and *error is written only on failure.
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string &why) {
        *error = "fixture line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    Fixture &fx = *out;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string rest;
        auto w = Words(line, 1, &rest);
        // w[0] is known to be non-empty here. Only a first word starting with '#' makes a comment,
        // so "conf a b # x" stores the value "b # x".
        if (w.empty() || w[0][0] == '#')
            continue;
        const std::string &cmd = w[0];
        if (cmd == "conf" || cmd == "version" || cmd == "setting") {
            std::string value;
            // The value is everything after the key, spaces included: "conf unique tarquell x"
            // gives key "unique" and value "tarquell x"; with no value it is empty.
            auto kv = Words(rest, 1, &value);
            if (kv.empty())
                return fail(cmd + " needs a key");
            auto &list = cmd == "conf" ? fx.conf : cmd == "version" ? fx.version : fx.settings;
            list.emplace_back(kv[0], value);
        } else if (cmd == "partition") {
            std::string more;
            // Reading one word more than the grammar allows lets a stray extra word land in
            // `more`, which is then rejected.
            auto a = Words(rest, 3, &more);
            uint64_t bytes;
            if (a.size() < 2 || !more.empty() || !ParseSize(a[1], &bytes))
                return fail("expected: partition NAME SIZE [ext2|ext4|raw]");
            // Bytes are truncated to KiB, so "1500" gives 1 KiB. The file system word defaults to
            // "ext2" and is passed on without checking it against the names in the message.
            fx.Partition(a[0], bytes >> 10, a.size() > 2 ? a[2] : "ext2");
        } else if (cmd == "disk") {
            std::string more;
            auto a = Words(rest, 3, &more);
            uint64_t bytes;
            if (a.size() < 2 || !more.empty() || !ParseSize(a[1], &bytes) || (a.size() == 3 && a[2] != "grub"))
                return fail("expected: disk NAME SIZE [grub]");
            // Bytes become 512-byte sectors: "disk sda 64M" gives 131072 sectors; grub is on only
            // when the third word is "grub".
            fx.Disk(a[0], bytes / 512, a.size() == 3);
        } else if (cmd == "part") {
            std::string more;
            // Reads DISK, N and at most six attributes.
            auto a = Words(rest, 8, &more);
            // The type defaults to 0x83 and fs to "raw", unlike the stand-alone partition default
            // of "ext2".
            uint64_t number = 0, start = 0, size = 0, type = 0x83;
            std::string fs = "raw";
            bool haveStart = false, haveSize = false;
            if (a.size() < 2 || !ParseNumber(a[1], 10, &number))
                return fail("expected: part DISK N start=S size=Z [type=HEX] [fs=FS]");
            for (size_t i = 2; i < a.size(); ++i) {
                auto eq = a[i].find('=');
                std::string k = a[i].substr(0, eq), v = eq == std::string::npos ? "" : a[i].substr(eq + 1);
                bool ok = true;
                if (k == "start")
                    ok = haveStart = ParseNumber(v, 10, &start);
                else if (k == "size")
                    ok = haveSize = ParseNumber(v, 10, &size);
                else if (k == "type")
                    ok = ParseNumber(v, 16, &type) && type <= 0xff;
                else if (k == "fs")
                    fs = v;
                else
                    ok = false;
                if (!ok)
                    return fail("bad part attribute '" + a[i] + "'");
            }
            if (!haveStart || !haveSize)
                return fail("part needs start= and size= (sectors)");
            fx.DiskPartition(a[0], int(number), start, size, unsigned(type), fs);
        } else if (cmd == "volume") {
            std::string more;
            auto a = Words(rest, 3, &more);
            uint64_t bytes;
            if (a.size() < 2 || !more.empty() || !ParseSize(a[1], &bytes) ||
                (a.size() == 3 && a[2] != "ro" && a[2] != "rw"))
                return fail("expected: volume MOUNTPOINT SIZE [ro|rw]");
            // Bytes are truncated to MiB, so "512K" gives 0 MiB; "rw" or no third word leaves the
            // volume writable.
            fx.Volume(a[0], bytes >> 20, a.size() == 3 && a[2] == "ro");
        } else if (cmd == "record" || cmd == "image") {
            std::string more;
            auto a = Words(rest, cmd == "record" ? 1 : 2, &more);
            if (a.size() != (cmd == "record" ? 1u : 2u) || !more.empty())
                return fail(cmd == "record" ? "expected: record NAME|MOUNTPOINT"
                                            : "expected: image NAME|MOUNTPOINT HOSTPATH");
            if (cmd == "record")
                fx.Record(a[0]);
            else
                fx.Image(a[0], a[1]);
        } else if (cmd == "file" || cmd == "dir" || cmd == "hostfile") {
            std::string attrs;
            // hostfile takes LOCATION and HOSTPATH as words; file and dir take only LOCATION, and
            // the rest becomes attributes.
            auto a = Words(rest, cmd == "hostfile" ? 2 : 1, &attrs);
            if (a.size() != (cmd == "hostfile" ? 2u : 1u))
                return fail(cmd + " needs a location");
            FileSpec f;
            f.location = a[0];
            f.directory = cmd == "dir";
            f.mode = f.directory ? 0755 : cmd == "hostfile" ? 0755 : 0644;
            if (cmd == "hostfile")
                f.hostSource = a[1];
            uint64_t size = 0, seed = 1;
            bool haveSize = false;
            while (!attrs.empty()) {
                // text= and << consume the rest of the line, so they must come last: "mode=600
                // text=hi there" gives content "hi there\n" and mode 0600, while "text=a mode=600"
                // gives content "a mode=600\n".
                if (attrs.rfind("text=", 0) == 0) {
                    f.content = attrs.substr(5) + "\n";
                    break;
                }
                if (attrs.rfind("<<", 0) == 0) {
                    // The tag is the trimmed rest after "<<"; a body line closes the document only
                    // when it equals the tag exactly, so an indented tag does not. Body lines are
                    // not parsed as directives, and lineNo keeps counting so later errors name the
                    // right line.
                    std::string tag = attrs.substr(2), body, l;
                    bool closed = false;
                    while (std::getline(in, l)) {
                        ++lineNo;
                        if (l == tag) {
                            closed = true;
                            break;
                        }
                        body += l + "\n";
                    }
                    if (!closed)
                        return fail("here-document not closed by '" + tag + "'");
                    f.content = body;
                    break;
                }
                std::string tail;
                auto kv = Words(attrs, 1, &tail);
                // kv cannot be empty: attrs is non-empty and trimmed, so it holds at least one
                // word.
                auto eq = kv[0].find('=');
                std::string k = kv[0].substr(0, eq), v = eq == std::string::npos ? "" : kv[0].substr(eq + 1);
                uint64_t n;
                if (k == "mode" && ParseNumber(v, 8, &n))
                    f.mode = mode_t(n);
                else if (k == "size" && ParseSize(v, &size))
                    haveSize = true;
                else if (k == "seed" && ParseNumber(v, 10, &n))
                    seed = n;
                else
                    return fail("bad " + cmd + " attribute '" + kv[0] + "'");
                attrs = tail;
            }
            // Applied after the loop, so size= replaces any text= or here-document content;
            // "size=10 text=x" yields 10 pseudo-random bytes.
            if (haveSize)
                f.content = RandomBytes(size, seed);
            // Pushed directly rather than through File, Dir or FileFromHost, so one entry can
            // carry a hostSource together with content.
            fx.files.push_back(std::move(f));
        } else if (cmd == "symlink") {
            std::string more;
            auto a = Words(rest, 2, &more);
            if (a.size() != 2 || !more.empty())
                return fail("expected: symlink LOCATION TARGET");
            fx.Symlink(a[0], a[1]);
        } else if (cmd == "bind") {
            std::string more;
            auto a = Words(rest, 3, &more);
            if (a.size() < 2 || !more.empty() || (a.size() == 3 && a[2] != "rw"))
                return fail("expected: bind HOSTPATH PATH [rw]");
            // The third word, when present, can only be "rw", so readOnly is true exactly when it
            // is absent.
            fx.Bind(a[0], a[1], a.size() != 3);
        } else {
            return fail("unknown directive '" + cmd + "'");
        }
    }
    return true;
}

bool Fixture::Load(const std::string &path, Fixture *out, std::string *error)
{
    // Only the open failure is reported here; parse errors name the line within the file's text.
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read fixture " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return Parse(ss.str(), out, error);
}

} // namespace tarq::sandbox
