// Builds an unpacked update patch folder for tests and the demo: boot images,
// version and loader files, the system archive, packages and the patch's own
// checksum list, written by the list writer tarq-patch uses
// (patchsig/checksum_list.h) with a cksum that accepts "-o 3" (the stand-in
// tool of this build by default).
//
//   tarq::test::PatchDescription d;          // zImage, rd.gz, grub_cksum.tarq
//   d.vender = "vendor data";                // optional images
//   d.hda1UnpackedSize = 4 << 20;            // hda1.tgz: xz of a 4 MiB tar
//   std::string why;
//   ASSERT_TRUE(tarq::test::BuildPatch("/tmp/p", d, &why)) << why;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarq::test {

struct PatchDescription {
    // Required boot images (std::nullopt leaves one out, to test its absence).
    std::optional<std::string> zImage = std::string("kernel image\n");
    std::optional<std::string> rdGz = std::string("ramdisk image\n");
    std::optional<std::string> grubCksum = std::string("grub checksum\n");
    // Optional boot images and records.
    std::optional<std::string> vender;  // "vender" (installed as "vendor")
    std::optional<std::string> updater; // "updater"
    std::optional<std::string> version; // "VERSION" text
    std::optional<std::string> grubVer; // "GRUB_VER" text
    // "hda1.tgz": an xz-compressed tar whose unpacked size is exactly this
    // many bytes (rounded up to 512, at least 2048).
    std::optional<uint64_t> hda1UnpackedSize;
    // "packages/<name>" files.
    std::vector<std::pair<std::string, std::string>> packages;
    // Any other file, by path relative to the patch (folders are created):
    // loader files ("boot/grub/grub.conf"), "indexdb.txz", markers ...
    std::vector<std::pair<std::string, std::string>> files;
    // Write "checksum.tarq" describing every regular file of the folder (in
    // byte order of the path; the manifest pair left out, no link or special
    // file allowed), optionally closed by the "# Tarqcksum" trailer.
    bool writeList = true;
    bool trailer = false;
    // cksum program used for the list ("-o 3" must be accepted); empty means
    // the stand-in built with this tree.
    std::string cksumPath;
};

// Writes the patch into `dir` (created when missing; existing files of the
// same names are replaced). False with a reason on failure.
bool BuildPatch(const std::string &dir, const PatchDescription &d, std::string *why);

// Writes an xz-compressed tar of exactly `unpackedSize` bytes (see above) to `path`.
bool WriteXzTar(const std::string &path, uint64_t unpackedSize, std::string *why);

// A minisign key pair for signing test patches (the secret key unencrypted).
struct PatchKey {
    std::string publicText; // the ".pub" file an appliance trusts
    std::string secretText; // the secret key file
};

// Makes a new key pair. False with a reason on failure.
bool MakePatchKey(PatchKey *key, std::string *why);

// Writes the manifest "sha256sums.tarq" of every regular file in `dir` and
// its signature "sha256sums.tarq.minisig" by `key` (minisign's prehashed
// form, or the legacy one). Run it last: a file changed afterwards no longer
// matches. False with a reason on failure.
bool SignPatch(const std::string &dir, const PatchKey &key, std::string *why, bool legacy = false);

// Signs "<dir>/sha256sums.tarq" as it is (a test's hand-made manifest), with
// `trustedComment` ("" for minisign's default). False with a reason on failure.
bool SignManifest(const std::string &dir, const PatchKey &key, std::string *why, bool legacy = false,
                  const std::string &trustedComment = "");

// The list lines the builder wrote (the content of "<dir>/checksum.tarq"),
// split into lines without their line feeds.
std::vector<std::string> ReadListLines(const std::string &dir);

} // namespace tarq::test
