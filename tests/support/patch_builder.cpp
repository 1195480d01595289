/*
 * Writes unpacked patch folders for tests and signs them. BuildPatch puts each described file
 * under the folder, adds an xz-compressed ustar archive through WriteXzTar when a size is set, and
 * then has patchsig write the checksum list over what is there. SignPatch has patchsig write the
 * manifest of the finished folder, and SignManifest then signs that file with a key from
 * MakePatchKey. The list and the manifest describe the files as they are at that moment, so each
 * must come after every file it should cover.
 */
#include "patch_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <fcntl.h>

#include "patchsig/patchsig.h"
#include "patchsig/checksum_list.h"
#include "vlibc/proc.h"

namespace fs = std::filesystem;

namespace tarq::test {
namespace {

// Missing parent folders are created first, with their errors ignored: a failed open still shows
// up as a failed stream. The stream state after close tells whether every byte reached the file,
// which replaces any existing one.
bool WriteFile(const fs::path &path, const std::string &content, std::string *why)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        *why = "cannot write " + path.string();
        return false;
    }
    return true;
}

// One ustar header block for a regular file.
std::string TarHeader(const std::string &name, uint64_t size)
{
    // Fields are octal text in the ustar layout: name at 0 (at most 99 bytes, so a NUL always ends
    // it), mode 0644 at 100, uid and gid 0, size at 124, mtime 0 at 136, type '0' (regular file)
    // at 156, and magic "ustar" with version "00" at 257.
    std::string h(512, '\0');
    memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 99));
    snprintf(&h[100], 8, "%07o", 0644);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    char octal[24]; // sizes below 8 GiB fit the 11 octal digits of the field
    snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
    memcpy(&h[124], octal, 11);
    snprintf(&h[136], 12, "%011o", 0);
    h[156] = '0';
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[263], "00", 2);
    // The checksum is summed with its own field counted as eight spaces, then written as six octal
    // digits, a NUL and a space.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

} // namespace

bool WriteXzTar(const std::string &path, uint64_t unpackedSize, std::string *why)
{
    // The archive is the unpacked size rounded up to whole 512-byte blocks, at least 2048. For
    // example, 100 gives 2048 with 512 data bytes, and 4194304 stays 4194304 with 4192768 data
    // bytes.
    uint64_t total = std::max<uint64_t>((unpackedSize + 511) / 512 * 512, 2048);
    const uint64_t data = total - 512 - 1024; // header, end-of-archive blocks
    // xz writes the archive itself: no shell, the path is one argument.
    const std::string target = path;
    // sh gets the target as $1, and exec makes xz the process whose exit status pclose reports; -0
    // -T1 asks for the fastest level on one thread.
    FILE *xz = VLIBCPopenl("/bin/sh", "w", "-c", "exec /usr/bin/xz -0 -T1 -c > \"$1\"", "sh", target.c_str(), nullptr);
    if (!xz) {
        *why = "cannot start xz";
        return false;
    }
    // The archive has one member, hda1/system.img, sized to the data bytes, so header, data and
    // end blocks add up to the total.
    std::string block = TarHeader("hda1/system.img", data);
    bool ok = fwrite(block.data(), 1, block.size(), xz) == block.size();
    // A repeating, mildly varied pattern: compresses well, decompresses at speed.
    std::string chunk(1 << 20, '\0');
    // Byte i is (7*i + i/4096) mod 256.
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xff);
    // The loop stops at the first short write, and ok then stays false.
    for (uint64_t left = data; ok && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ok = fwrite(chunk.data(), 1, n, xz) == n;
        left -= n;
    }
    // Data is a multiple of 512, so the padding term is zero and the tail is the two zero blocks
    // that end a tar.
    const std::string tail((512 - data % 512) % 512 + 1024, '\0');
    ok = ok && fwrite(tail.data(), 1, tail.size(), xz) == tail.size();
    // xz is waited for even after a failed write, so its exit status is always collected.
    const int rc = VLIBCPclose(xz);
    if (!ok || rc != 0) {
        *why = "xz failed for " + path;
        return false;
    }
    return true;
}

bool BuildPatch(const std::string &dir, const PatchDescription &d, std::string *why)
{
    std::string ignored;
    // why may be null; reasons then go to a local string.
    if (!why)
        why = &ignored;
    const fs::path root(dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    std::vector<std::pair<std::string, std::string>> files;
    // Entries whose optional is empty are skipped, which is how a test leaves out a required
    // image.
    const auto add = [&](const char *name, const std::optional<std::string> &content) {
        if (content)
            files.emplace_back(name, *content);
    };
    add("zImage", d.zImage);
    add("rd.gz", d.rdGz);
    add("grub_cksum.tarq", d.grubCksum);
    add("vender", d.vender);
    add("updater", d.updater);
    add("VERSION", d.version);
    add("GRUB_VER", d.grubVer);
    // Files are written in this order: fixed names, then packages, then extra files. A later entry
    // with the same name overwrites an earlier one on disk.
    for (const auto &[name, content] : d.packages)
        files.emplace_back("packages/" + name, content);
    for (const auto &f : d.files)
        files.push_back(f);
    for (const auto &[name, content] : files)
        if (!WriteFile(root / name, content, why))
            return false;
    // The archive comes after the plain files and before the list, so the list covers it.
    if (d.hda1UnpackedSize && !WriteXzTar((root / "hda1.tgz").string(), *d.hda1UnpackedSize, why))
        return false;
    // With writeList false, no list is written; checksum.tarq then exists only if a test put it in
    // files.
    if (!d.writeList)
        return true;

    // The list comes from the same writer as tarq-patch's ("tarq-patch list").
    const std::string cksum = d.cksumPath.empty() ? std::string(TARQ_CKSUM_STANDIN) : d.cksumPath;
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        *why = "cannot open " + dir;
        return false;
    }
    const int listed = patchsig::WriteChecksumList(dirFd, cksum.c_str(), d.trailer, why);
    close(dirFd);
    // A negative result means the list could not be written; why then holds patchsig's reason.
    return listed >= 0;
}

bool MakePatchKey(PatchKey *key, std::string *why)
{
    // Keygen returns 0 on success, and the key texts go straight into the PatchKey fields.
    return patchsig::Keygen(nullptr, &key->publicText, &key->secretText, why) == 0;
}

bool SignManifest(const std::string &dir, const PatchKey &key, std::string *why, bool legacy,
                  const std::string &trustedComment)
{
    // The manifest is read byte for byte; a missing or unreadable file fails before any signing.
    std::ifstream in(dir + "/" + patchsig::kManifestName, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
        *why = std::string("cannot read the manifest in ") + dir;
        return false;
    }
    const std::string manifest = bytes.str();
    patchsig::SecretKey secret;
    std::string sig;
    // The secret text is parsed and then used to sign the bytes under the manifest's file name. A
    // nonzero result from either step stops the method, with why set by patchsig.
    if (patchsig::ParseSecretKey(key.secretText, nullptr, &secret, why) != 0 ||
        patchsig::Sign(std::span(reinterpret_cast<const uint8_t *>(manifest.data()), manifest.size()), secret, legacy,
                       patchsig::kManifestName, trustedComment, "", &sig, why) != 0)
        return false;
    // The signature file replaces any earlier one.
    return WriteFile(fs::path(dir) / patchsig::kSignatureName, sig, why);
}

bool SignPatch(const std::string &dir, const PatchKey &key, std::string *why, bool legacy)
{
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        *why = "cannot open " + dir;
        return false;
    }
    // The manifest must be written first, because SignManifest signs the file as found on disk.
    const int listed = patchsig::WriteManifest(dirFd, why);
    close(dirFd);
    return listed >= 0 && SignManifest(dir, key, why, legacy);
}

std::vector<std::string> ReadListLines(const std::string &dir)
{
    std::vector<std::string> lines;
    std::ifstream in(dir + "/checksum.tarq");
    std::string line;
    // A missing list gives no lines; a last line without a line feed is still returned.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace tarq::test
