// The patch signature library on its own: key, signature and manifest
// parsers (tables of good and damaged texts), the manifest writer, and the
// whole check of a patch folder with every way a patch can be wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <sodium.h>

#include "patchsig/patchsig.h"
#include "scratch.h"

namespace {

using tarq::test::ReadFile;
using tarq::test::ScratchDir;

// Creates any missing parent folders, then replaces the file's whole content in binary mode. The
// tests use it both to build a patch folder and to damage one file in it.
void Put(const std::string &path, const std::string &content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Views the string's bytes without copying them, so the span is valid only while the string lives
// and stays unchanged.
std::span<const uint8_t> Bytes(const std::string &s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

// A key pair made in memory (unencrypted), with its public key as the
// library loads it.
struct KeyPair {
    patchsig::SecretKey sk;
    patchsig::PublicKey pk;
    // The public key text is kept so that tests can write it into a key folder, or cut it to make
    // a damaged key.
    std::string pubText;
};

// Makes a pair with no password, then parses both texts back the way callers load them. The
// ASSERTs return only from this helper, so callers go on even if it fails. The file name is stored
// in the public key because CheckSignature reports it as the key that matched.
void MakeKeys(KeyPair *kp, const std::string &file)
{
    std::string secText, why;
    ASSERT_EQ(patchsig::Keygen(nullptr, &kp->pubText, &secText, &why), 0) << why;
    ASSERT_EQ(patchsig::ParseSecretKey(secText, nullptr, &kp->sk, &why), 0) << why;
    ASSERT_EQ(patchsig::ParsePublicKey(kp->pubText, &kp->pk, &why), 0) << why;
    kp->pk.file = file;
}

// EXPECT is used here rather than ASSERT, because gtest's ASSERT needs a void function.
// kManifestName is passed as the signed file's name. An empty tc lets Sign write its default
// trusted comment. legacy picks the non-prehashed algorithm, which ParseSignature reports as
// prehashed == false.
std::string SignText(const KeyPair &kp, const std::string &message, bool legacy = false, const std::string &tc = "")
{
    std::string sig, why;
    EXPECT_EQ(patchsig::Sign(Bytes(message), kp.sk, legacy, patchsig::kManifestName, tc, "", &sig, &why), 0) << why;
    return sig;
}

/* ------------------------------------------------------------ keys -- */

TEST(PatchSigKeys, GeneratedKeysRoundTripAndMatch)
{
    KeyPair kp;
    MakeKeys(&kp, "a.pub");
    EXPECT_EQ(kp.pk.keyId, kp.sk.keyId);
    // The public half must equal the second 32 bytes of the secret key, as libsodium lays out an
    // Ed25519 secret key.
    EXPECT_TRUE(std::equal(kp.pk.pk.begin(), kp.pk.pk.end(), kp.sk.sk.begin() + 32));
    // The comment line carries the key id as minisign prints it.
    EXPECT_EQ(kp.pubText.substr(0, kp.pubText.find('\n')),
              "untrusted comment: minisign public key " + patchsig::KeyIdHex(kp.pk.keyId));
    // The id is printed with its bytes in reverse order: bytes 01..08 give "0807060504030201".
    EXPECT_EQ(patchsig::KeyIdHex({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), "0807060504030201");
}

TEST(PatchSigKeys, PasswordProtectedSecretKey)
{
    std::string pubText, secText, why;
    ASSERT_EQ(patchsig::Keygen("correct horse", &pubText, &secText, &why), 0) << why;
    // The function returns 1 to mean the key is encrypted. With no password it is refused, and a
    // wrong password is told apart from a missing one.
    EXPECT_EQ(patchsig::SecretKeyNeedsPassword(secText, &why), 1);
    patchsig::SecretKey sk;
    EXPECT_EQ(patchsig::ParseSecretKey(secText, nullptr, &sk, &why), -1);
    EXPECT_EQ(why, "password needed");
    EXPECT_EQ(patchsig::ParseSecretKey(secText, "wrong horse", &sk, &why), -1);
    EXPECT_EQ(why, "wrong password for that key");
    ASSERT_EQ(patchsig::ParseSecretKey(secText, "correct horse", &sk, &why), 0) << why;
    patchsig::PublicKey pk;
    ASSERT_EQ(patchsig::ParsePublicKey(pubText, &pk, &why), 0);
    EXPECT_EQ(pk.keyId, sk.keyId);
    // After decryption, the key must still match its public half in both id and key bytes.
    EXPECT_TRUE(std::equal(pk.pk.begin(), pk.pk.end(), sk.sk.begin() + 32));
}

TEST(PatchSigKeys, DamagedPublicKeysAreRefused)
{
    // A key known good (made by minisign -G -W), then damaged one way each.
    const std::string comment = "untrusted comment: minisign public key 7CD842E8142260A1\n";
    const std::string line = "RWShYCIU6ELYfO3vsM5bX1GuoJ0zjMT8hA43ZewY3MrESBrahRCI8JR0";
    patchsig::PublicKey pk;
    std::string why;
    // The expected id is the one printed in the comment line, so a correct parse must give back
    // the same hex.
    ASSERT_EQ(patchsig::ParsePublicKey(comment + line + "\n", &pk, &why), 0) << why;
    EXPECT_EQ(patchsig::KeyIdHex(pk.keyId), "7CD842E8142260A1");
    // A final line feed is optional, and CRLF line ends are accepted. The comment text after the
    // prefix is free.
    EXPECT_EQ(patchsig::ParsePublicKey(comment + line, &pk, &why), 0) << "no final line feed";
    EXPECT_EQ(patchsig::ParsePublicKey("untrusted comment: x\r\n" + line + "\r\n", &pk, &why), 0) << "CRLF";

    // Every text below must be refused with a non-empty reason. Each one changes the known-good
    // key in a single way: truncation, a dropped last character, a leading space, a changed second
    // character, or extra lines.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"comment only", comment},
        {"no comment prefix", "comment: x\n" + line + "\n"},
        {"key line cut", comment + line.substr(0, line.size() - 4) + "\n"},
        {"base64 padding missing", comment + "RWShYCIU6ELYfO3vsM5bX1GuoJ0zjMT8hA43ZewY3MrESBrahRCI8JR\n"},
        {"space in base64", comment + " " + line + "\n"},
        {"other algorithm (\"ED\")", comment + "RUShYCIU6ELYfO3vsM5bX1GuoJ0zjMT8hA43ZewY3MrESBrahRCI8JR0\n"},
        {"extra line", comment + line + "\nmore\n"},
        {"empty extra line", comment + line + "\n\n"},
        {"NUL in comment", std::string("untrusted comment: \0\n", 21) + line + "\n"},
        {"comment too long", "untrusted comment: " + std::string(2000, 'x') + "\n" + line + "\n"},
    };
    // why is cleared first, so a reason left from an earlier case cannot make the check pass.
    for (const Case &c : cases) {
        why.clear();
        EXPECT_EQ(patchsig::ParsePublicKey(c.text, &pk, &why), -1) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(PatchSigKeys, DamagedSecretKeysAreRefused)
{
    std::string pubText, secText, why;
    ASSERT_EQ(patchsig::Keygen(nullptr, &pubText, &secText, &why), 0);
    // head is the comment line with its line feed, and b64 is the rest without the final line
    // feed. For example, "c\nXYZ\n" has nl = 1, so b64 = substr(2, 6 - 1 - 2) = "XYZ".
    const size_t nl = secText.find('\n');
    const std::string head = secText.substr(0, nl + 1);
    std::string b64 = secText.substr(nl + 1, secText.size() - nl - 2);

    // Change one byte of the decoded key and encode it again.
    auto withRawByte = [&](size_t at, uint8_t x) {
        // Decodes the key, XORs one byte with the mask, and encodes it again with the same
        // variant. Every case therefore changes that one byte and nothing else.
        std::vector<uint8_t> raw(158);
        size_t got = 0;
        EXPECT_EQ(sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &got, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0);
        raw[at] ^= x;
        std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
        // sodium_base64_encoded_len counts the terminating NUL, so it is dropped before the line
        // feed is added back.
        out.pop_back();
        return head + out + "\n";
    };
    patchsig::SecretKey sk;
    // The unchanged text parses, so each refusal below comes from its own single change.
    ASSERT_EQ(patchsig::ParseSecretKey(secText, nullptr, &sk, &why), 0) << why;
    // The first three cases change covered bytes and must fail the checksum. The header cases name
    // the algorithm field they broke. Truncation and a missing comment line are reported as not
    // being a secret key at all.
    struct Case {
        const char *what;
        std::string text;
        const char *reason;
    } cases[] = {
        {"key id byte changed", withRawByte(60, 1), "checksum does not match"},
        {"seed byte changed", withRawByte(70, 1), "checksum does not match"},
        {"checksum byte changed", withRawByte(140, 1), "checksum does not match"},
        {"signature algorithm", withRawByte(1, 'd' ^ 'D'), "unsupported signature algorithm"},
        {"key derivation", withRawByte(2, 'X'), "unsupported key derivation function"},
        {"checksum algorithm", withRawByte(4, 1), "unsupported checksum function"},
        {"cut", head + b64.substr(0, 100) + "\n", "not a minisign secret key"},
        {"no comment", b64 + "\n", "not a minisign secret key"},
    };
    for (const Case &c : cases) {
        why.clear();
        EXPECT_EQ(patchsig::ParseSecretKey(c.text, nullptr, &sk, &why), -1) << c.what;
        // The reason only has to appear somewhere in why, not at its start.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

TEST(PatchSigKeys, TrustedKeyFolderSkipsWhatIsNotAGoodKey)
{
    // Builds a folder with two good keys, a cut key, a non-.pub file, a hidden .pub, a link to a
    // good key, and a folder named like a key.
    ScratchDir dir("patchsig_keys");
    KeyPair a, b;
    MakeKeys(&a, "");
    MakeKeys(&b, "");
    Put(dir.Path("a.pub"), a.pubText);
    Put(dir.Path("b.pub"), b.pubText);
    Put(dir.Path("damaged.pub"), a.pubText.substr(0, a.pubText.size() - 10) + "\n");
    Put(dir.Path("notes.txt"), "not a key, not looked at\n");
    Put(dir.Path(".hidden.pub"), "ignored\n");
    ASSERT_EQ(symlink(dir.Path("a.pub").c_str(), dir.Path("link.pub").c_str()), 0);
    ASSERT_EQ(mkdir(dir.Path("folder.pub").c_str(), 0755), 0);

    std::vector<patchsig::PublicKey> keys;
    std::vector<std::string> problems;
    // The return value counts the keys that were loaded. Files not ending in .pub, and hidden
    // files, are passed over without a problem entry.
    ASSERT_EQ(patchsig::LoadTrustedKeys(dir.path().c_str(), &keys, &problems), 2);
    ASSERT_EQ(keys.size(), 2u);
    // Keys come back with their full paths, in file-name order.
    EXPECT_EQ(keys[0].file, dir.Path("a.pub"));
    EXPECT_EQ(keys[0].keyId, a.pk.keyId);
    EXPECT_EQ(keys[1].file, dir.Path("b.pub"));
    // Only the three refused .pub entries are reported, each as "path: reason", also in name
    // order.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].rfind(dir.Path("damaged.pub") + ": not a minisign public key", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1].rfind(dir.Path("folder.pub") + ": not a regular file", 0), 0u) << problems[1];
    EXPECT_EQ(problems[2].rfind(dir.Path("link.pub") + ": is a symbolic link", 0), 0u) << problems[2];

    // A missing folder means "no keys"; a trailing slash is fine.
    keys.clear();
    problems.clear();
    // A missing folder gives 0 keys rather than -1, and adds no problem.
    EXPECT_EQ(patchsig::LoadTrustedKeys(dir.Path("none/").c_str(), &keys, &problems), 0);
    EXPECT_TRUE(problems.empty());
    // A null problem list is accepted.
    EXPECT_EQ(patchsig::LoadTrustedKeys((dir.path() + "/").c_str(), &keys, nullptr), 2);
    // A key folder that is itself a link is not followed.
    ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "-link").c_str()), 0);
    keys.clear();
    // A folder reached through a symbolic link fails the whole load with -1.
    EXPECT_EQ(patchsig::LoadTrustedKeys((dir.path() + "-link").c_str(), &keys, &problems), -1);
    EXPECT_TRUE(keys.empty());
    // Removes the link made above.
    unlink((dir.path() + "-link").c_str());
}

// A key file that someone other than its owner could change, or that belongs
// to someone else than root or the user the caller names (nobody but root on
// the appliance), vouches for nothing: skipped with the reason.
TEST(PatchSigKeys, TrustedKeyFilesMustBeTheOwnersAlone)
{
    // Giving files to another uid with chown needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    ScratchDir dir("patchsig_key_owner");
    KeyPair a;
    MakeKeys(&a, "");
    const std::string key = dir.Path("release.pub");
    // trustedOwner is the extra uid passed to LoadTrustedKeys. A key counts only if its owner is
    // root or that uid, and it is writable by neither group nor others. This holds even for a key
    // the caller owns.
    const struct Case {
        const char *what;
        uid_t fileOwner;
        mode_t mode;
        uid_t trustedOwner;
        std::string problem; // empty: the key counts
    } cases[] = {
        {"root's, 0644", 0, 0644, 0, ""},
        {"root's, 0600", 0, 0600, 0, ""},
        {"writable by everyone", 0, 0666, 0, "may be written by group or others"},
        {"writable by its group", 0, 0664, 0, "may be written by group or others"},
        {"another user's", 65534, 0644, 0, "belongs to uid 65534, not to root"},
        {"the caller's own, for a caller who is that user", 65534, 0644, 65534, ""},
        {"root's, for a caller who is another user", 0, 0644, 65534, ""},
        {"a third user's, for a caller who is another user", 1000, 0644, 65534,
         "belongs to uid 1000, neither to root nor to uid 65534"},
        {"the caller's own, writable by others", 65534, 0646, 65534, "may be written by group or others"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The key is rewritten, given to the case's owner (as both user and group), and set to the
        // case's mode, so each case starts fresh.
        Put(key, a.pubText);
        ASSERT_EQ(chown(key.c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
        std::vector<patchsig::PublicKey> keys;
        std::vector<std::string> problems;
        const int good = patchsig::LoadTrustedKeys(dir.path().c_str(), &keys, &problems, c.trustedOwner);
        if (c.problem.empty()) {
            EXPECT_EQ(good, 1);
            EXPECT_TRUE(problems.empty()) << problems[0];
        } else {
            EXPECT_EQ(good, 0);
            EXPECT_TRUE(keys.empty());
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], key + ": " + c.problem);
        }
        // Removes the key so the next case creates it again.
        unlink(key.c_str());
    }
}

/* ------------------------------------------------------- signatures -- */

TEST(PatchSigSignature, BothAlgorithmsVerifyAndBindTheirTrustedComment)
{
    KeyPair kp, other;
    MakeKeys(&kp, "trusted.pub");
    MakeKeys(&other, "other.pub");
    const std::string msg = "0000  a\n";
    // The same checks run for both algorithms.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string text = SignText(kp, msg, legacy, "release 42218");
        patchsig::Signature sig;
        std::string why, keyFile;
        ASSERT_EQ(patchsig::ParseSignature(text, &sig, &why), 0) << why;
        EXPECT_EQ(sig.prehashed, !legacy);
        EXPECT_EQ(sig.trustedComment, "release 42218");
        EXPECT_EQ(sig.untrustedComment, "signature from minisign secret key");
        // The other key is listed first. Verification must still find the signer, and report that
        // key's file.
        ASSERT_EQ(patchsig::CheckSignature(sig, Bytes(msg), {other.pk, kp.pk}, &keyFile, &why), 0) << why;
        EXPECT_EQ(keyFile, "trusted.pub");

        // A one-byte-longer message fails.
        EXPECT_EQ(patchsig::CheckSignature(sig, Bytes(msg + "x"), {kp.pk}, nullptr, &why), -1);
        EXPECT_EQ(why, "signature does not match");
        // When no key has the signer's id, the message names that id.
        EXPECT_EQ(patchsig::CheckSignature(sig, Bytes(msg), {other.pk}, nullptr, &why), -1);
        EXPECT_EQ(why, "signed by an unknown key (key id " + patchsig::KeyIdHex(kp.pk.keyId) + ")");
        // Another key that claims the signer's id does not pass either.
        patchsig::PublicKey forged = other.pk;
        // A key that carries the right id but different key bytes is still picked by id, then
        // fails the cryptographic check. The id alone never vouches for a signature.
        forged.keyId = kp.pk.keyId;
        EXPECT_EQ(patchsig::CheckSignature(sig, Bytes(msg), {forged}, nullptr, &why), -1);
        EXPECT_EQ(why, "signature does not match");

        // The trusted comment is covered by a second signature. Changing only the comment gives
        // that signature's own reason.
        patchsig::Signature altered = sig;
        altered.trustedComment = "release 99999";
        EXPECT_EQ(patchsig::CheckSignature(altered, Bytes(msg), {kp.pk}, nullptr, &why), -1);
        EXPECT_EQ(why, "trusted comment signature does not match");
        // The untrusted comment is covered by nothing, as in minisign.
        patchsig::Signature relabelled = sig;
        relabelled.untrustedComment = "anything";
        EXPECT_EQ(patchsig::CheckSignature(relabelled, Bytes(msg), {kp.pk}, nullptr, &why), 0);
    }
}

TEST(PatchSigSignature, DefaultTrustedCommentAndLimits)
{
    KeyPair kp;
    MakeKeys(&kp, "");
    patchsig::Signature sig;
    std::string why;
    // With no tc given, the default trusted comment starts with "timestamp:". Only the prehashed
    // form ends with the file name followed by "hashed".
    ASSERT_EQ(patchsig::ParseSignature(SignText(kp, "m"), &sig, &why), 0);
    EXPECT_EQ(sig.trustedComment.rfind("timestamp:", 0), 0u);
    EXPECT_NE(sig.trustedComment.find("\tfile:sha256sums.tarq\thashed"), std::string::npos) << sig.trustedComment;
    ASSERT_EQ(patchsig::ParseSignature(SignText(kp, "m", true), &sig, &why), 0);
    EXPECT_EQ(sig.trustedComment.find("hashed"), std::string::npos);

    std::string text;
    // Sign refuses a trusted comment with a line feed, one of 9000 characters, and an untrusted
    // comment holding a carriage return.
    EXPECT_EQ(patchsig::Sign(Bytes("m"), kp.sk, false, "f", "two\nlines", "", &text, &why), -1);
    EXPECT_EQ(patchsig::Sign(Bytes("m"), kp.sk, false, "f", std::string(9000, 'x'), "", &text, &why), -1);
    EXPECT_EQ(patchsig::Sign(Bytes("m"), kp.sk, false, "f", "", "a\rb", &text, &why), -1);
}

TEST(PatchSigSignature, DamagedSignatureFilesAreRefused)
{
    KeyPair kp;
    MakeKeys(&kp, "");
    const std::string good = SignText(kp, "m", false, "tc");
    std::vector<std::string> l;
    // Splits the text into its lines without their line feeds. The text ends with a line feed, so
    // the last find moves pos to the end and ends the loop.
    for (size_t pos = 0; pos < good.size();) {
        const size_t e = good.find('\n', pos);
        l.push_back(good.substr(pos, e - pos));
        pos = e + 1;
    }
    ASSERT_EQ(l.size(), 4u);
    patchsig::Signature sig;
    std::string why;
    ASSERT_EQ(patchsig::ParseSignature(good, &sig, &why), 0);
    std::string otherAlg = l[1];
    otherAlg[0] = 'Q'; // the first byte becomes 'A': neither "Ed" nor "ED"
    // The last character before "=" carries two unused bits that must be zero.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A line of 100 characters with one '=' carries 99 × 6 = 594 bits for 592 bits of data,
    // leaving 2 spare bits. In canonical form these are zero, so the last character's alphabet
    // index is a multiple of 4. OR-ing in 1 therefore always changes it, for example 'A' (0)
    // becomes 'B' (1).
    std::string nonCanonical = l[1];
    ASSERT_EQ(nonCanonical.size(), 100u);
    ASSERT_EQ(nonCanonical[99], '=');
    nonCanonical[98] = alphabet[alphabet.find(nonCanonical[98]) | 1];
    // Each text changes the good signature in one way: line count, a prefix, a cut line (first
    // four characters dropped), the algorithm, the base64 form, or the comment length. Each must
    // be refused with a reason.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"three lines", l[0] + "\n" + l[1] + "\n" + l[2] + "\n"},
        {"five lines", good + "extra\n"},
        {"no untrusted prefix", "comment\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"no trusted prefix", l[0] + "\n" + l[1] + "\ntrusted: tc\n" + l[3] + "\n"},
        {"signature line cut", l[0] + "\n" + l[1].substr(4) + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"global signature cut", l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3].substr(4) + "\n"},
        {"unknown algorithm", l[0] + "\n" + otherAlg + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"non-canonical base64", l[0] + "\n" + nonCanonical + "\n" + l[2] + "\n" + l[3] + "\n"},
        {"trusted comment too long",
         l[0] + "\n" + l[1] + "\ntrusted comment: " + std::string(9000, 'x') + "\n" + l[3] + "\n"},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        why.clear();
        EXPECT_EQ(patchsig::ParseSignature(c.text, &sig, &why), -1) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

/* --------------------------------------------------------- manifest -- */

const std::string kHashA = std::string(64, 'a');
// Two valid lowercase checksums. kHashA decodes to all 0xaa bytes, and this one to 31 zero bytes
// followed by 1.
const std::string kHashB = std::string(63, '0') + "1";

TEST(PatchSigManifest, StrictParser)
{
    std::vector<patchsig::ManifestEntry> e;
    std::string why;
    // Names must be sorted and may lie in sub-folders. Each line is 64 hex digits, two spaces,
    // then the name.
    ASSERT_EQ(patchsig::ParseManifest(kHashA + "  VERSION\n" + kHashB + "  sub/zImage\n", &e, &why), 0) << why;
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].name, "VERSION");
    EXPECT_EQ(e[1].name, "sub/zImage");
    EXPECT_EQ(e[1].sha256[31], 1);
    EXPECT_EQ(e[0].sha256[0], 0xaa);
    // Formatting the parsed entries gives back exactly the same text.
    EXPECT_EQ(patchsig::FormatManifest(e), kHashA + "  VERSION\n" + kHashB + "  sub/zImage\n");

    // Each case must be refused with a why that starts with the listed reason and names the
    // 1-based line. The entry list must also be left empty. A 63-digit hash fails the line shape
    // before the hex check, and sha256sum's escaped form (a leading backslash) is refused.
    struct Case {
        const char *what;
        std::string text;
        std::string reason; // expected start of *why
    } cases[] = {
        {"empty", "", "manifest is empty"},
        {"cut in a line", kHashA + "  a\n" + kHashB.substr(0, 20), "manifest line 2: no line feed"},
        {"no final line feed", kHashA + "  a", "manifest line 1: no line feed"},
        {"empty line", kHashA + "  a\n\n", "manifest line 2: empty line"},
        {"parent folder", kHashA + "  a\n" + kHashB + "  ../x\n", "manifest line 2: name \"../x\": name leaves"},
        {"inner parent", kHashA + "  a/../../x\n", "manifest line 1: name \"a/../../x\": name leaves"},
        {"absolute", kHashA + "  /etc/passwd\n", "manifest line 1: name \"/etc/passwd\": absolute name"},
        {"duplicate", kHashA + "  a\n" + kHashB + "  a\n", "manifest line 2: duplicate name \"a\""},
        {"unsorted", kHashA + "  b\n" + kHashB + "  a\n", "manifest line 2: names not sorted"},
        {"dot component", kHashA + "  ./a\n", "manifest line 1: name \"./a\": name with a \".\""},
        {"double slash", kHashA + "  a//b\n", "manifest line 1: name \"a//b\": empty name component"},
        {"trailing slash", kHashA + "  a/\n", "manifest line 1: name \"a/\": empty name component"},
        {"uppercase hex", std::string(64, 'A') + "  a\n", "manifest line 1: the checksum is not 64 lowercase"},
        {"short hash", std::string(63, 'a') + "  a\n", "manifest line 1: not \"<64 hex digits>  <name>\""},
        {"one space", kHashA + " a\n", "manifest line 1: not"},
        {"binary marker", kHashA + " *a\n", "manifest line 1: binary-mode marker"},
        {"no name", kHashA + "  \n", "manifest line 1: not"},
        {"escaped name", "\\" + kHashA + "  a\\nb\n", "manifest line 1: escaped name"},
        {"carriage return", kHashA + "  a\r\n", "manifest line 1: name \"a\r\": name holds"},
        {"NUL in name", kHashA + std::string("  a\0b\n", 6), "manifest line 1: name"},
    };
    // The same vector e is reused across cases, so the emptiness check shows that a failed parse
    // clears it.
    for (const Case &c : cases) {
        why.clear();
        EXPECT_EQ(patchsig::ParseManifest(c.text, &e, &why), -1) << c.what;
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.what << ": " << why;
        EXPECT_TRUE(e.empty()) << c.what;
    }
}

// A patch folder with files in the top folder and in a sub-folder.
class PatchFolder : public ::testing::Test {
protected:
    // Each test gets a fresh folder and two key pairs. Only key_ is trusted by Verify. The key
    // paths are labels carried in PublicKey.file.
    void SetUp() override
    {
        MakeFiles();
        MakeKeys(&key_, "/etc/tarq/patch-keys/release.pub");
        MakeKeys(&other_, "/etc/tarq/patch-keys/other.pub");
    }
    // Puts the patch folder back to its files only (no manifest, no signature).
    void MakeFiles()
    {
        // Stops if the path is empty, before remove_all could be given it.
        ASSERT_FALSE(dir_.path().empty());
        // The folder is about to be removed and made again, so the old descriptor would point at a
        // deleted folder.
        if (fd_ >= 0)
            close(fd_);
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        // Five files: one empty, one in a sub-folder, and one of 70003 bytes.
        Put(Path("VERSION"), "majorversion=6\nbuildnumber=42218\n");
        Put(Path("zImage"), std::string(70000, 'k') + "end");
        Put(Path("rd.gz"), "ramdisk");
        Put(Path("packages/hda1.tgz"), std::string(3000, 's'));
        Put(Path("empty"), "");
        // Every library call in these tests works through this folder descriptor.
        fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { close(fd_); }
    std::string Path(const std::string &n) const { return dir_.Path(n); }

    // WriteManifest returns the number of files it described, 5 here. The signature is then made
    // over the manifest as written.
    void WriteAndSign(const KeyPair &kp, bool legacy = false)
    {
        std::string why;
        ASSERT_EQ(patchsig::WriteManifest(fd_, &why), 5) << why;
        SignManifestAsIs(kp, legacy);
    }
    // Signs whatever the manifest file holds right now. This lets a hand-written bad manifest pass
    // the signature check, so the later checks are reached.
    void SignManifestAsIs(const KeyPair &kp, bool legacy = false)
    {
        Put(Path(patchsig::kSignatureName), SignText(kp, ReadFile(Path(patchsig::kManifestName)), legacy));
    }
    // Trusts key_ alone. A local result object is used when the caller does not want one.
    int Verify(std::string *why, patchsig::Verified *v = nullptr, unsigned flags = 0)
    {
        patchsig::Verified local;
        return patchsig::VerifyPatch(fd_, {key_.pk}, v != nullptr ? v : &local, why, flags);
    }

    ScratchDir dir_{"patchsig_patch"};
    // Starts at -1 so that the first MakeFiles closes nothing.
    int fd_ = -1;
    KeyPair key_, other_;
};

TEST_F(PatchFolder, ManifestIsWhatSha256sumPrints)
{
    std::string why;
    ASSERT_EQ(patchsig::WriteManifest(fd_, &why), 5) << why;
    const std::string m = ReadFile(Path(patchsig::kManifestName));
    // Computed by the coreutils tool over the same files, in C sort order.
    const std::string cmd =
        "cd '" + dir_.path() + "' && LC_ALL=C sha256sum VERSION empty packages/hda1.tgz rd.gz zImage";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string expected;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        expected.append(buf, n);
    // pclose returns the command's status, and 0 means sha256sum succeeded.
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(m, expected);
    struct stat st;
    ASSERT_EQ(stat(Path(patchsig::kManifestName).c_str(), &st), 0);
    // The manifest must be exactly mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Nothing but the manifest was added (no temporary file left).
    std::vector<std::string> names;
    // The count is still 5 with the manifest present, so the listing does not count the manifest
    // itself among the files.
    ASSERT_EQ(patchsig::ListPatchFiles(fd_, &names, &why), 5);
}

TEST_F(PatchFolder, ManifestWriterRefusesWhatItCannotDescribeAndKeepsTheOldOne)
{
    std::string why;
    ASSERT_EQ(patchsig::WriteManifest(fd_, &why), 5) << why;
    const std::string before = ReadFile(Path(patchsig::kManifestName));
    struct Case {
        const char *what;
        // Each case makes one thing WriteManifest cannot describe and undoes it afterwards. The
        // next case therefore starts from a folder that WriteManifest accepts.
        std::function<void()> make;
        std::function<void()> undo;
        std::string reason;
    } cases[] = {
        {"link", [&] { ASSERT_EQ(symlink("zImage", Path("link").c_str()), 0); }, [&] { unlink(Path("link").c_str()); },
         "link: is a symbolic link"},
        {"fifo", [&] { ASSERT_EQ(mkfifo(Path("packages/fifo").c_str(), 0600), 0); },
         [&] { unlink(Path("packages/fifo").c_str()); }, "packages/fifo: not a regular file or folder"},
        {"line break in a name", [&] { Put(Path("a\nb"), "x"); }, [&] { unlink(Path("a\nb").c_str()); },
         "a\nb: name holds a backslash"},
        // A manifest lists files only: a folder with no file below it would be
        // in no line, and its name alone is what a marker test looks at.
        {"empty folder", [&] { ASSERT_EQ(mkdir(Path("noflashupdate").c_str(), 0755), 0); },
         [&] { rmdir(Path("noflashupdate").c_str()); }, "noflashupdate: folder holds no file"},
        {"folder holding only an empty folder",
         [&] { std::filesystem::create_directories(Path("packages/old/older")); },
         [&] { std::filesystem::remove_all(Path("packages/old")); }, "packages/old/older: folder holds no file"},
    };
    for (const Case &c : cases) {
        c.make();
        why.clear();
        // The refusal must name the object first, and leave the earlier manifest exactly as it
        // was.
        EXPECT_EQ(patchsig::WriteManifest(fd_, &why), -1) << c.what;
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.what << ": " << why;
        EXPECT_EQ(ReadFile(Path(patchsig::kManifestName)), before) << c.what;
        c.undo();
    }
}

// One depth limit, shared with the updater's check: a file at the deepest
// allowed level is listed, one level more is refused.
TEST_F(PatchFolder, FolderDepthLimit)
{
    std::string deepest;
    // Builds kMaxFolderDepth levels of "d/", so the file sits at the deepest allowed level.
    for (int i = 0; i < patchsig::kMaxFolderDepth; ++i)
        deepest += "d/";
    Put(Path(deepest + "f"), "deep");
    std::vector<std::string> names;
    std::string why;
    // Six files now: the five from MakeFiles and the deep one.
    ASSERT_EQ(patchsig::ListPatchFiles(fd_, &names, &why), 6) << why;
    EXPECT_NE(std::find(names.begin(), names.end(), deepest + "f"), names.end());

    // One more level makes the whole listing fail, and the reason names the limit.
    Put(Path(deepest + "d/f"), "deeper");
    EXPECT_EQ(patchsig::ListPatchFiles(fd_, &names, &why), -1);
    EXPECT_NE(why.find("folders nested deeper than " + std::to_string(patchsig::kMaxFolderDepth) + " levels"),
              std::string::npos)
        << why;
}

// The caller's rule sees every object, the manifest and signature included,
// and its refusal names the object.
TEST_F(PatchFolder, ListingAppliesTheCallersRuleToEveryObject)
{
    WriteAndSign(key_);
    std::vector<std::string> seen, names;
    std::string why;
    // Records every name it is shown and accepts them all.
    const auto record = [&](const std::string &name, const struct stat &, std::string *) {
        seen.push_back(name);
        return true;
    };
    // The rule sees the manifest, the signature and the folder itself, yet the count stays at 5
    // files. The names are sorted before comparing, so the order of visits does not matter.
    ASSERT_EQ(patchsig::ListPatchFiles(fd_, &names, &why, record), 5) << why;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"VERSION", "empty", "packages", "packages/hda1.tgz", "rd.gz",
                                              patchsig::kManifestName, patchsig::kSignatureName, "zImage"}));

    // Sets a reason on every call, but refuses only the signature. The reason is used only on a
    // refusal, as "name: reason".
    const auto refuseSignature = [](const std::string &name, const struct stat &, std::string *reason) {
        *reason = "refused here";
        return name != patchsig::kSignatureName;
    };
    EXPECT_EQ(patchsig::ListPatchFiles(fd_, &names, &why, refuseSignature), -1);
    EXPECT_EQ(why, std::string(patchsig::kSignatureName) + ": refused here");
}

TEST_F(PatchFolder, SignedPatchVerifies)
{
    // Each round rewrites both the manifest and the signature, once per algorithm.
    for (bool legacy : {false, true}) {
        WriteAndSign(key_, legacy);
        patchsig::Verified v;
        std::string why;
        ASSERT_EQ(Verify(&why, &v), 0) << why;
        // Entries follow manifest order, so index 2 is "packages/hda1.tgz" in C order.
        ASSERT_EQ(v.entries.size(), 5u);
        EXPECT_EQ(v.entries[0].name, "VERSION");
        EXPECT_EQ(v.entries[2].name, "packages/hda1.tgz");
        EXPECT_EQ(v.keyFile, "/etc/tarq/patch-keys/release.pub");
        // Find needs the exact name, so a prefix does not match.
        EXPECT_NE(v.Find("zImage"), nullptr);
        EXPECT_EQ(v.Find("zImag"), nullptr);
        // Without kKeepDescriptors, no descriptor is kept.
        EXPECT_EQ(v.entries[4].fd, -1);
    }
}

// Content damage names the file and its manifest line. An edited manifest fails the signature
// check, even when cut in the middle of a line, so the signature is checked before the manifest is
// parsed. Manifests that are signed but bad are refused by the parser, with the manifest's name in
// front.
TEST_F(PatchFolder, EveryDamageIsRefusedWithItsReason)
{
    WriteAndSign(key_);
    const std::string manifest = ReadFile(Path(patchsig::kManifestName));
    const std::string sig = ReadFile(Path(patchsig::kSignatureName));
    // Lines: 1 VERSION, 2 empty, 3 packages/hda1.tgz, 4 rd.gz, 5 zImage.
    struct Case {
        const char *what;
        std::function<void()> damage;
        std::string reason; // expected *why
    } cases[] = {
        {"one byte of zImage", [&] { Put(Path("zImage"), std::string(70000, 'k') + "enD"); },
         "zImage: content does not match its manifest line 5"},
        {"one byte of the archive", [&] { Put(Path("packages/hda1.tgz"), std::string(2999, 's') + "t"); },
         "packages/hda1.tgz: content does not match its manifest line 3"},
        {"VERSION grows", [&] { Put(Path("VERSION"), "majorversion=6\nbuildnumber=42218\n\n"); },
         "VERSION: content does not match its manifest line 1"},
        {"empty file gets a byte", [&] { Put(Path("empty"), "x"); },
         "empty: content does not match its manifest line 2"},
        {"file missing", [&] { unlink(Path("rd.gz").c_str()); }, "rd.gz: missing (manifest line 4)"},
        {"file replaced by a link",
         [&] {
             unlink(Path("rd.gz").c_str());
             ASSERT_EQ(symlink("zImage", Path("rd.gz").c_str()), 0);
         },
         "rd.gz: is a symbolic link (manifest line 4)"},
        {"folder replaced by a link",
         [&] {
             std::filesystem::rename(Path("packages"), Path("elsewhere"));
             ASSERT_EQ(symlink("elsewhere", Path("packages").c_str()), 0);
         },
         "packages/hda1.tgz: a folder on the way is a link or not a folder (manifest line 3)"},
        {"no signature", [&] { unlink(Path(patchsig::kSignatureName).c_str()); }, "sha256sums.tarq.minisig: missing"},
        {"no manifest", [&] { unlink(Path(patchsig::kManifestName).c_str()); }, "sha256sums.tarq: missing"},
        {"manifest cut short", [&] { Put(Path(patchsig::kManifestName), manifest.substr(0, manifest.size() - 30)); },
         "sha256sums.tarq.minisig: signature does not match"},
        {"manifest cut at a line end",
         [&] { Put(Path(patchsig::kManifestName), manifest.substr(0, manifest.rfind('\n', manifest.size() - 2) + 1)); },
         "sha256sums.tarq.minisig: signature does not match"},
        {"signature by another key", [&] { SignManifestAsIs(other_); },
         "sha256sums.tarq.minisig: signed by an unknown key (key id " + patchsig::KeyIdHex(other_.pk.keyId) + ")"},
        {"signature of another manifest",
         [&] { Put(Path(patchsig::kSignatureName), SignText(key_, manifest + kHashA + "  zz\n")); },
         "sha256sums.tarq.minisig: signature does not match"},
        {"trusted comment altered",
         [&] {
             std::string s = sig;
             // Changes the first character after "timestamp:", turning '1' into '2' and anything
             // else into '1', so it always differs.
             const size_t at = s.find("timestamp:") + 10;
             s[at] = s[at] == '1' ? '2' : '1';
             Put(Path(patchsig::kSignatureName), s);
         },
         "sha256sums.tarq.minisig: trusted comment signature does not match"},
        {"signature damaged", [&] { Put(Path(patchsig::kSignatureName), sig.substr(0, sig.size() - 5) + "\n"); },
         "sha256sums.tarq.minisig: not a minisign signature: line 4 is not the base64 of the trusted comment "
         "signature"},
        {"signature is a link",
         [&] {
             std::filesystem::rename(Path(patchsig::kSignatureName), Path("sig"));
             ASSERT_EQ(symlink("sig", Path(patchsig::kSignatureName).c_str()), 0);
         },
         "sha256sums.tarq.minisig: is a symbolic link"},
        {"signed manifest with \"../x\"",
         [&] {
             Put(Path(patchsig::kManifestName), kHashA + "  ../x\n");
             SignManifestAsIs(key_);
         },
         "sha256sums.tarq: manifest line 1: name \"../x\": name leaves the patch folder"},
        {"signed manifest with an absolute name",
         [&] {
             Put(Path(patchsig::kManifestName), kHashA + "  VERSION\n" + kHashA + "  /bin/sh\n");
             SignManifestAsIs(key_);
         },
         "sha256sums.tarq: manifest line 2: name \"/bin/sh\": absolute name"},
        {"signed manifest with a duplicate",
         [&] {
             // Repeating the last line (zImage) makes a sixth line that duplicates it.
             const std::string last = manifest.substr(manifest.rfind('\n', manifest.size() - 2) + 1);
             Put(Path(patchsig::kManifestName), manifest + last);
             SignManifestAsIs(key_);
         },
         "sha256sums.tarq: manifest line 6: duplicate name \"zImage\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Start each case from the good patch.
        MakeFiles();
        Put(Path(patchsig::kManifestName), manifest);
        Put(Path(patchsig::kSignatureName), sig);
        std::string why;
        ASSERT_EQ(Verify(&why), 0) << why;
        c.damage();
        patchsig::Verified v;
        why.clear();
        EXPECT_EQ(Verify(&why, &v), -1);
        EXPECT_EQ(why, c.reason);
        // A failed check leaves no entries behind.
        EXPECT_TRUE(v.entries.empty());
    }
}

TEST_F(PatchFolder, UnlistedFilesAreTheCallersToRefuse)
{
    WriteAndSign(key_);
    // A file missing from the manifest does not make verification fail. Find returns null for it,
    // so the caller must refuse it.
    Put(Path("extra.sh"), "#!/bin/sh\n");
    patchsig::Verified v;
    std::string why;
    ASSERT_EQ(Verify(&why, &v), 0) << why;
    EXPECT_EQ(v.Find("extra.sh"), nullptr);
}

TEST_F(PatchFolder, NoKeysVerifiesNothing)
{
    WriteAndSign(key_);
    patchsig::Verified v;
    std::string why;
    // An empty key list is refused outright.
    EXPECT_EQ(patchsig::VerifyPatch(fd_, {}, &v, &why), -1);
    EXPECT_EQ(why, "no trusted keys");
}

TEST_F(PatchFolder, KeptDescriptorsReadTheVerifiedContent)
{
    WriteAndSign(key_);
    // The descriptors are copied out so that, once the results are destroyed, the test can check
    // they were closed.
    std::vector<int> fds;
    {
        patchsig::Verified v;
        std::string why;
        ASSERT_EQ(Verify(&why, &v, patchsig::kKeepDescriptors), 0) << why;
        for (const auto &e : v.entries) {
            ASSERT_GE(e.fd, 0) << e.name;
            fds.push_back(e.fd);
        }
        // Replacing the name afterwards does not change what the descriptor reads.
        const patchsig::ManifestEntry *z = v.Find("rd.gz");
        ASSERT_NE(z, nullptr);
        // rename puts a new file in place under the same name. The kept descriptor still reads the
        // old 7 bytes.
        Put(Path("rd.gz.new"), "forged!");
        ASSERT_EQ(rename(Path("rd.gz.new").c_str(), Path("rd.gz").c_str()), 0);
        char buf[16] = {};
        ASSERT_EQ(pread(z->fd, buf, sizeof buf, 0), 7);
        EXPECT_EQ(std::string(buf), "ramdisk");
        // Moving keeps them open.
        patchsig::Verified moved = std::move(v);
        EXPECT_GE(fcntl(moved.Find("zImage")->fd, F_GETFD), 0);
    }
    // fcntl with F_GETFD returns -1 on a closed descriptor. Every kept descriptor must be closed
    // once both objects are gone.
    for (int fd : fds)
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
}

TEST_F(PatchFolder, FailedVerificationClosesWhatItOpened)
{
    WriteAndSign(key_);
    Put(Path("zImage"), "changed");
    // dup gives the lowest free number. Closing it right away marks which number should be next
    // free after a run that leaks nothing.
    const int probe = dup(0);
    close(probe);
    patchsig::Verified v;
    std::string why;
    // zImage was changed after signing, so verification fails on its content even though
    // kKeepDescriptors was asked for.
    ASSERT_EQ(Verify(&why, &v, patchsig::kKeepDescriptors), -1);
    // If a descriptor were left open, the lowest free number would differ from the probe.
    const int next = dup(0);
    EXPECT_EQ(next, probe) << "a descriptor was left open";
    close(next);
}

} // namespace
