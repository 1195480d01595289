/*
 * Signed patches: the SHA-256 manifest of a patch folder, its minisign
 * signature, the trusted keys, and the check that ties them together.
 *
 * Formats (both readable by common tools, so a release engineer can check a
 * patch by hand with `sha256sum -c` and `minisign -V`):
 *   - "sha256sums.tarq": one line per regular file of the patch folder and its
 *     sub-folders, the manifest and its signature left out, in the exact
 *     output format of `sha256sum`: 64 lowercase hex digits, two spaces, the
 *     relative name, a line feed. Lines sorted by name (byte order).
 *   - "sha256sums.tarq.minisig": a minisign signature of the manifest, either
 *     legacy ("Ed": Ed25519 over the file) or prehashed ("ED": Ed25519 over
 *     the file's BLAKE2b-512), with its trusted comment signed by the same key.
 *   - Public keys: minisign public key files, "*.pub" in the trusted key folder.
 *   - Secret keys: minisign secret key files, unencrypted (`minisign -G -W`) or
 *     password-protected (scrypt).
 *
 * Calling sequence of a verifier (the updater):
 *     std::vector<patchsig::PublicKey> keys;
 *     std::vector<std::string> problems;
 *     if (patchsig::LoadTrustedKeys(patchsig::kTrustedKeyDir, &keys, &problems) > 0) {
 *         patchsig::Verified v;
 *         std::string why;
 *         if (patchsig::VerifyPatch(dirFd, keys, &v, &why) != 0) ... refuse, log `why`
 *         ... every file read later must be one of v.entries
 *     }
 *
 * Conventions of this header: no exception leaves a function (allocation
 * failure aside, which ends the program as everywhere in this code base);
 * 0 or a count means success, -1 failure with a one-line English reason in
 * `*why` (never a secret: passwords and secret keys never reach a reason).
 * Functions that use libsodium call sodium_init() themselves. SHA-256 comes
 * from libcrypto (EVP), started without reading any OpenSSL configuration
 * file: nothing from outside decides what code a verifier loads or runs.
 * Nothing here logs; callers decide where reasons go.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace patchsig {

inline constexpr const char *kManifestName = "sha256sums.tarq";
inline constexpr const char *kSignatureName = "sha256sums.tarq.minisig";
// Where the appliance keeps the public keys it trusts for patches.
inline constexpr const char *kTrustedKeyDir = "/etc/tarq/patch-keys/";

using KeyId = std::array<uint8_t, 8>;
using Sha256 = std::array<uint8_t, 32>;

// Bounds of the text formats. Anything longer is refused, not cut.
inline constexpr size_t kMaxCommentBytes = 1024;        // an untrusted comment line
inline constexpr size_t kMaxTrustedCommentBytes = 8192; // the trusted comment text
inline constexpr size_t kMaxKeyFileBytes = 4096;        // a public or secret key file
inline constexpr size_t kMaxSignatureFileBytes = 16384; // a signature file
inline constexpr size_t kMaxManifestBytes = 4u << 20;   // the manifest
inline constexpr size_t kMaxNameBytes = 4095;           // a name in the manifest
// Sub-folder levels below a patch folder. One limit for the manifest writer,
// `tarq-patch verify` and the updater's check, so that a patch the tool
// accepts is never refused on the appliance; deeper trees are refused rather
// than walked with one open descriptor per level.
inline constexpr int kMaxFolderDepth = 32;

// The key id as minisign prints it: 16 uppercase hex digits of the id read as
// a little-endian 64-bit number (so "pub" files and messages agree).
std::string KeyIdHex(const KeyId &id);

/* ---------------------------------------------------------------- keys -- */

struct PublicKey {
    KeyId keyId{};
    std::array<uint8_t, 32> pk{}; // Ed25519 public key
    std::string file;             // where it was read from ("" when parsed from text)
};

// Parses the text of a minisign public key file: an "untrusted comment: "
// line, then the base64 of "Ed" + key id (8) + public key (32), each line
// ending in "\n" (a "\r" before it is accepted; a missing final line feed too).
// Nothing else may follow. Result: 0 and *out filled (file left empty), or -1
// with *why ("not a minisign public key: ...").
int ParsePublicKey(std::string_view text, PublicKey *out, std::string *why);

// Reads and parses one public key file (opened with O_NOFOLLOW, regular files
// only, at most kMaxKeyFileBytes). Result: 0 and *out filled with out->file =
// path, or -1 with *why naming the path and the reason.
int LoadPublicKeyFile(const char *path, PublicKey *out, std::string *why);

// Loads every "*.pub" file of keyDir (the folder opened without following a
// link at its last component; each file opened through it with O_NOFOLLOW,
// regular files only; names starting with "." are ignored). A key counts only
// when the open file belongs to root or to `owner` (0, root alone, for the
// appliance's keys) and neither group nor others may write it: whoever can change a key file can
// make any patch pass. Good keys are appended to *keys in name order, each
// with file = keyDir joined with the name. Result: the number of good keys
// appended, 0 when the folder is missing, empty or holds no good key; a
// damaged file (or a link, anything but a regular file named "*.pub", a file
// of another owner or one others may write) is skipped and reported as one
// line in *problems ("<path>: <reason>"). -1 only when the folder exists but
// cannot be read (one line in *problems): a caller must then not assume there
// are no keys. `problems` may be null.
int LoadTrustedKeys(const char *keyDir, std::vector<PublicKey> *keys, std::vector<std::string> *problems,
                    uid_t owner = 0);

// A secret key, decrypted. Wiped from memory when destroyed.
struct SecretKey {
    KeyId keyId{};
    std::array<uint8_t, 64> sk{}; // libsodium's Ed25519 secret key (seed + public key)
    SecretKey() = default;
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    ~SecretKey();
};

// Tells whether the text of a minisign secret key file is password-protected.
// Result: 1 protected (kdf "Sc"), 0 unencrypted (kdf "\0\0"), -1 not a secret
// key file we can read (with *why).
int SecretKeyNeedsPassword(std::string_view text, std::string *why);

// Parses the text of a minisign secret key file: an "untrusted comment: "
// line, then the base64 of sig_alg "Ed", kdf_alg ("Sc" or "\0\0"), chk_alg
// "B2", salt (32), opslimit and memlimit (8 each, little endian), and the
// key block: key id (8), secret key (64), BLAKE2b-256 checksum over
// sig_alg | key id | secret key (32). A protected key block is first XORed
// with the scrypt (crypto_pwhash_scryptsalsa208sha256_ll form, as minisign
// derives it) stream of the password; `password` is ignored for an
// unencrypted key and required (non-null) for a protected one. Scrypt limits
// above minisign's own "sensitive" ones are refused before any work.
// Result: 0 and *out filled, or -1 with *why ("wrong password for that key",
// "secret key checksum does not match", "password needed", format errors).
int ParseSecretKey(std::string_view text, const char *password, SecretKey *out, std::string *why);

// Makes a new key pair in minisign's formats. With a non-null `password`, the
// secret key is protected with scrypt at minisign's default ("sensitive")
// limits (about 1 GiB of memory and a few seconds); with null it is written
// unencrypted, as `minisign -G -W` does. The texts are the complete file
// contents: "untrusted comment: minisign public key <KEYID>\n<base64>\n" and
// "untrusted comment: minisign encrypted secret key\n<base64>\n" (minisign
// uses this comment for unencrypted keys too). Writing them is the caller's.
// Result: 0, or -1 with *why.
int Keygen(const char *password, std::string *publicText, std::string *secretText, std::string *why);

/* ----------------------------------------------------------- signature -- */

struct Signature {
    bool prehashed = true; // "ED" (BLAKE2b-512 of the file signed); false: legacy "Ed"
    KeyId keyId{};
    std::array<uint8_t, 64> sig{};       // over the file (legacy) or its BLAKE2b-512 (prehashed)
    std::string untrustedComment;        // text after "untrusted comment: " (not covered by anything)
    std::string trustedComment;          // text after "trusted comment: "
    std::array<uint8_t, 64> globalSig{}; // over sig || trustedComment
};

// Parses the text of a minisign signature file: "untrusted comment: " line,
// base64 of sig_alg ("Ed" or "ED") + key id (8) + signature (64), "trusted
// comment: " line, base64 of the global signature (64). Each line ends in "\n"
// (a "\r" before it is accepted; the last line may lack its line feed);
// nothing may follow. Comment lengths are bounded by kMaxCommentBytes and
// kMaxTrustedCommentBytes. Result: 0 and *out filled, or -1 with *why.
int ParseSignature(std::string_view text, Signature *out, std::string *why);

// Checks `sig` over `message` (the whole signed file) with whichever of `keys`
// carries the signature's key id: the signature over the file (or its
// BLAKE2b-512 for "ED"), then the global signature over the trusted comment.
// Result: 0 with *keyFile set to that key's `file` (keyFile may be null), or
// -1 with *why: "signed by an unknown key (key id X)", "signature does not
// match", "trusted comment signature does not match".
int CheckSignature(const Signature &sig, std::span<const uint8_t> message, const std::vector<PublicKey> &keys,
                   std::string *keyFile, std::string *why);

// Signs `message` with `key`: prehashed ("ED", minisign's default) unless
// `legacy`. `trustedComment` must be one line (no "\r", "\n", at most
// kMaxTrustedCommentBytes); empty means minisign's default,
// "timestamp:<seconds>\tfile:<fileName>\thashed" ("\thashed" only when
// prehashed). `untrustedComment` likewise, empty means "signature from
// minisign secret key". Result: 0 and *sigText holding the whole signature
// file, or -1 with *why.
int Sign(std::span<const uint8_t> message, const SecretKey &key, bool legacy, std::string_view fileName,
         std::string_view trustedComment, std::string_view untrustedComment, std::string *sigText, std::string *why);

/* ------------------------------------------------------------ manifest -- */

struct ManifestEntry {
    std::string name; // relative name, "/" between folders
    Sha256 sha256{};
    int fd = -1; // with kKeepDescriptors: the open file that was hashed (owned by Verified)
};

// Checks one manifest name: not empty, relative, components not empty, "."
// or "..", no "\\", "\n", "\r" or NUL, at most kMaxNameBytes. Result: true when
// acceptable; otherwise false with *why (may be null) telling the rule.
bool IsValidName(std::string_view name, std::string *why);

// Parses a manifest strictly: every line "<64 lowercase hex>  <name>\n" (the
// format of sha256sum; names that sha256sum would escape are refused), names
// valid (IsValidName), strictly increasing in byte order (so no duplicates),
// the last line ending in "\n", no empty lines, no "\r", at most
// kMaxManifestBytes. An empty manifest is refused. Result: 0 and *out (in
// file order, which is name order), or -1 with *why naming the line:
// "manifest line 3: name \"../x\" leaves the patch folder".
int ParseManifest(std::string_view text, std::vector<ManifestEntry> *out, std::string *why);

// The manifest text for `entries`, which must be sorted and valid.
std::string FormatManifest(const std::vector<ManifestEntry> &entries);

// A caller's own rule for each object met by ListPatchFiles (the updater:
// nobody but root may write it). `name` is relative to the patch folder; st
// comes from fstatat without following a link. False with *why (the reason,
// without the name) fails the listing.
using PatchObjectCheck = std::function<bool(const std::string &name, const struct stat &st, std::string *why)>;

// Lists the regular files below the folder open at dirFd (relative names,
// byte order), leaving out kManifestName and kSignatureName at the top.
// Sub-folders are opened with O_NOFOLLOW. Every object must be one a
// manifest can cover: a regular file, or a folder with a regular file
// somewhere below it (an empty folder, whose name alone is enough for a
// marker test, lies on the way to no listed file). A symbolic link, device,
// FIFO or socket anywhere, a folder holding no file, a folder deeper than
// kMaxFolderDepth, or a name that IsValidName refuses fails the listing (a
// manifest must say exactly what the updater will find). `check`, when set,
// is called for every object, the manifest and its signature included.
// Result: the number of names, or -1 with *why "<name>: <reason>".
int ListPatchFiles(int dirFd, std::vector<std::string> *names, std::string *why, const PatchObjectCheck &check = {});

// Sees the bytes of a file while HashFile reads them, so that a caller can
// compute its own check of the same bytes in the same pass instead of
// reading the file a second time (the updater's list-line check of the
// system archive, which is hundreds of MiB).
class ReadTap {
public:
    virtual ~ReadTap() = default;
    // `name` (as given to HashFile) is open at `fd`, which may be fstat'ed but
    // not read or moved. true: hand this file's bytes to Data, then End.
    virtual bool Begin(std::string_view name, int fd) = 0;
    // The next bytes of the file, in order, each byte once.
    virtual void Data(std::span<const uint8_t> bytes) = 0;
    // After the last Data: `whole` when the file was read to its end (false:
    // a read failed, and HashFile fails).
    virtual void End(bool whole) = 0;
};

// Hashes the file `name` below dirFd: opened component by component with
// O_NOFOLLOW (O_RDONLY|O_CLOEXEC), regular files only, read once in large
// blocks. With a non-null keepFd the descriptor stays open and is returned
// there (offset at the end; read it with pread or lseek first); otherwise
// it is closed. With a non-null tap, the tap sees the file's bytes as they
// are hashed when its Begin wants them. Result: 0 and *out, or -1 with *why
// ("<name>: <reason>").
int HashFile(int dirFd, std::string_view name, Sha256 *out, int *keepFd, std::string *why, ReadTap *tap = nullptr);

// Which code libcrypto's SHA-256 runs in this process, as its CPU feature
// word decided at start-up: "SHA-NI" (the SHA extensions), "AVX2", "AVX",
// "SSSE3" or "x86-64" (no vector code). That word follows the
// OPENSSL_ia32cap environment variable, so a mask given there shows here.
// "portable" on other architectures.
const char *Sha256Path();

// Reads the regular file `name` below dirFd (opened as HashFile does, no link
// followed), refusing more than maxBytes. Result: 0 and *out, or -1 with
// *why "<name>: <reason>" (reason "missing" when it does not exist).
int ReadFileAt(int dirFd, std::string_view name, size_t maxBytes, std::string *out, std::string *why);

// Replaces the file `name` directly in the folder open at dirFd with `data`:
// a new file ".<name>.<random>" created with O_EXCL|O_NOFOLLOW, written,
// given `mode`, fsynced, renamed over `name`, and the folder fsynced. Readers
// see the old content or the new one, whole. Result: 0, or -1 with *why
// "<name>: <reason>"; on failure the temporary file is removed and `name` is
// as it was (unless only the final folder sync failed, which *why says).
int ReplaceFileAt(int dirFd, const char *name, std::string_view data, unsigned mode, std::string *why);

// Writes the manifest of the folder open at dirFd: lists its files
// (ListPatchFiles), hashes each once, and replaces kManifestName atomically
// (ReplaceFileAt, mode 0644); a stale signature is left alone (it will then
// fail verification).
// Result: the number of entries, or -1 with *why (the folder is unchanged).
int WriteManifest(int dirFd, std::string *why);

/* -------------------------------------------------------- verification -- */

// VerifyPatch flags.
inline constexpr unsigned kKeepDescriptors = 0x1; // keep each verified file open (ManifestEntry::fd)

// What a successful VerifyPatch vouches for.
struct Verified {
    std::vector<ManifestEntry> entries; // sorted by name; fd >= 0 only with kKeepDescriptors
    std::string keyFile;                // the trusted key that signed
    std::string trustedComment;         // the signed trusted comment, for the log

    // Finds a verified entry by its relative name (binary search). Null when
    // the name is not listed.
    const ManifestEntry *Find(std::string_view name) const;
    // Closes every kept descriptor (also done by the destructor). A caller that
    // wants to keep one sets its fd to -1 after taking it.
    void CloseDescriptors();

    Verified() = default;
    Verified(Verified &&other) noexcept;
    Verified &operator=(Verified &&other) noexcept;
    Verified(const Verified &) = delete;
    Verified &operator=(const Verified &) = delete;
    ~Verified();
};

// Verifies the patch folder open at dirFd against the trusted `keys`:
//   1. reads kSignatureName and kManifestName through dirFd (openat with
//      O_NOFOLLOW, regular files only, bounded sizes);
//   2. parses the signature and checks it and its trusted comment with the
//      key of the same key id (CheckSignature);
//   3. parses the manifest strictly (ParseManifest);
//   4. hashes every listed file once, through a descriptor (HashFile, with
//      `tap` when it is not null), and compares it with its line.
// Files that are not listed are not looked at here: a caller that reads a
// file must require it to be listed (Verified::Find).
// The check holds for the content as read: whoever can write the folder while
// the caller runs can change a file afterwards. Callers refuse folders that
// others than root can write, and may keep the descriptors (kKeepDescriptors)
// so that a rename of another file over a listed name cannot swap content.
// Result: 0 and *out filled (previous content replaced), or -1 with *why naming
// the file or manifest line and the reason, e.g. "zImage: content does not
// match its manifest line 7", "sha256sums.tarq.minisig: missing",
// "manifest line 2: names not sorted"; *out is then left empty.
int VerifyPatch(int dirFd, const std::vector<PublicKey> &keys, Verified *out, std::string *why, unsigned flags = 0,
                ReadTap *tap = nullptr);

} // namespace patchsig
