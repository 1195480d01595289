// SHA-256 of patch files (libcrypto) against an independent implementation
// (libsodium's portable code), over the lengths where block and read
// boundaries fall; the read tap; and the same hashes and verdicts with the
// CPU's SHA and vector extensions masked through OPENSSL_ia32cap, each mask in
// its own process (libcrypto reads the variable when it starts).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "patchsig/patchsig.h"
#include "scratch.h"
#include "shell_run.h"

namespace {

using tarq::test::ReadFile;
using tarq::test::ScratchDir;

// File lengths around SHA-256's 64-byte block and its 55/56-byte padding
// split, and around the 1 MiB read block of HashFile.
constexpr size_t kMiB = 1u << 20;
const std::vector<size_t> kSizes = {0, 1, 55, 56, 63, 64, 65, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17};

std::string Name(size_t size) { return "f" + std::to_string(size); }

// Deterministic bytes that differ at every position (no repeating block a
// wrong block order could pass with).
std::string Bytes(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

void Put(const std::string &path, const std::string &content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Hex(const uint8_t *p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += kHex[p[i] >> 4], s += kHex[p[i] & 15];
    return s;
}

// The reference: libsodium's SHA-256, a separate implementation.
std::string Reference(const std::string &bytes)
{
    uint8_t d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return Hex(d, sizeof d);
}

// Files of every length in kSizes in a scratch folder.
class SizedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sodium_init() < 0, false);
        for (size_t size : kSizes) {
            const std::string bytes = Bytes(size, static_cast<uint32_t>(size));
            Put(dir_.path() + "/" + Name(size), bytes);
            want_[Name(size)] = Reference(bytes);
        }
        fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { close(fd_); }

    ScratchDir dir_{"patchsig_sha256"};
    std::map<std::string, std::string> want_; // name -> reference hex
    int fd_ = -1;
};

TEST_F(SizedFiles, HashFileMatchesTheReferenceAtEveryBoundary)
{
    for (const auto &[name, want] : want_) {
        patchsig::Sha256 got{};
        std::string why;
        ASSERT_EQ(patchsig::HashFile(fd_, name, &got, nullptr, &why), 0) << why;
        EXPECT_EQ(Hex(got.data(), got.size()), want) << name;
    }
    // One published value, so that the reference itself is pinned too.
    EXPECT_EQ(Reference("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Records what a tap is shown.
class RecordingTap : public patchsig::ReadTap {
public:
    explicit RecordingTap(std::string wanted) : wanted_(std::move(wanted)) {}
    bool Begin(std::string_view name, int fd) override
    {
        begun.emplace_back(name);
        return name == wanted_;
    }
    void Data(std::span<const uint8_t> bytes) override
    {
        seen.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        blocks++;
    }
    void End(bool whole) override { ends.push_back(whole); }

    std::vector<std::string> begun;
    std::string seen;
    int blocks = 0;
    std::vector<bool> ends;

private:
    std::string wanted_;
};

TEST_F(SizedFiles, TapSeesEveryByteOfTheFileItWantsOnce)
{
    const std::string big = Name(3 * kMiB + 17);
    RecordingTap tap(big);
    std::string why;
    patchsig::Sha256 got{};
    ASSERT_EQ(patchsig::HashFile(fd_, Name(65), &got, nullptr, &why, &tap), 0) << why;
    EXPECT_EQ(tap.seen, "");
    EXPECT_TRUE(tap.ends.empty()); // a file the tap declined ends nothing
    ASSERT_EQ(patchsig::HashFile(fd_, big, &got, nullptr, &why, &tap), 0) << why;
    EXPECT_EQ(Hex(got.data(), got.size()), want_[big]);
    EXPECT_TRUE(tap.seen == ReadFile(dir_.path() + "/" + big)) << "the tap saw " << tap.seen.size() << " bytes";
    EXPECT_GE(tap.blocks, 4); // more than one read: the order of blocks counted
    EXPECT_EQ(tap.ends, std::vector<bool>{true});
    EXPECT_EQ(tap.begun, (std::vector<std::string>{Name(65), big}));
}

TEST(PatchSigTap, VerifyPatchShowsTheTapEachListedFile)
{
    ASSERT_EQ(sodium_init() < 0, false);
    ScratchDir dir("patchsig_tap");
    Put(dir.path() + "/hda1.tgz", Bytes(2 * kMiB + 3, 7));
    Put(dir.path() + "/zImage", Bytes(1000, 8));
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string why, pubText, secText, sig;
    patchsig::SecretKey sk;
    patchsig::PublicKey pk;
    ASSERT_EQ(patchsig::WriteManifest(fd, &why), 2) << why;
    ASSERT_EQ(patchsig::Keygen(nullptr, &pubText, &secText, &why), 0) << why;
    ASSERT_EQ(patchsig::ParseSecretKey(secText, nullptr, &sk, &why), 0) << why;
    ASSERT_EQ(patchsig::ParsePublicKey(pubText, &pk, &why), 0) << why;
    const std::string manifest = ReadFile(dir.path() + "/" + patchsig::kManifestName);
    const std::span<const uint8_t> m(reinterpret_cast<const uint8_t *>(manifest.data()), manifest.size());
    ASSERT_EQ(patchsig::Sign(m, sk, false, patchsig::kManifestName, "", "", &sig, &why), 0) << why;
    Put(dir.path() + "/" + patchsig::kSignatureName, sig);

    RecordingTap tap("hda1.tgz");
    patchsig::Verified v;
    EXPECT_EQ(patchsig::VerifyPatch(fd, {pk}, &v, &why, 0, &tap), 0) << why;
    EXPECT_EQ(tap.begun, (std::vector<std::string>{"hda1.tgz", "zImage"}));
    EXPECT_TRUE(tap.seen == ReadFile(dir.path() + "/hda1.tgz"));
    EXPECT_EQ(tap.ends, std::vector<bool>{true});
    close(fd);
}

/* ------------------------------------------------ masked CPU extensions -- */

using Result = tarq::test::ShResult;
using tarq::test::Q;
using tarq::test::Sh;

bool CpuHasShaExtensions()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) == 0)
            return (line + " ").find(" sha_ni ") != std::string::npos;
    }
    return false;
}

struct Mask {
    const char *name;
    const char *env; // the value of OPENSSL_ia32cap; nullptr: unset
};

// The second word masks CPUID leaf 7's EBX: bit 29 is the SHA extensions.
// "0:0" leaves libcrypto no vector code at all.
const Mask kMasks[] = {
    {"as the CPU has it", nullptr},
    {"SHA extensions masked", ":~0x20000000"},
    {"every extension masked", "0:0"},
};

std::string Env(const Mask &m) { return m.env == nullptr ? "" : std::string("OPENSSL_ia32cap=") + Q(m.env) + " "; }

TEST_F(SizedFiles, MaskedExtensionsGiveTheSameHashes)
{
    std::string names;
    for (const auto &entry : want_)
        names += " " + Q(entry.first);
    std::map<std::string, std::string> paths;
    for (const Mask &m : kMasks) {
        SCOPED_TRACE(m.name);
        const Result r =
            Sh("cd " + Q(dir_.path()) + " && env -u OPENSSL_ia32cap " + Env(m) + Q(TARQ_SHA256_PROBE) + names);
        ASSERT_EQ(r.status, 0) << r.out;
        // First line: the code libcrypto runs; then "<hex>  <name>" per file.
        std::string expect;
        for (const auto &[name, want] : want_)
            expect += want + "  " + name + "\n";
        const size_t nl = r.out.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.out;
        paths[m.name] = r.out.substr(0, nl);
        EXPECT_EQ(r.out.substr(nl + 1), expect);
    }
    // The masks reached libcrypto: otherwise the runs above proved nothing
    // about the other code paths.
    EXPECT_EQ(paths["every extension masked"], "x86-64");
    EXPECT_NE(paths["SHA extensions masked"], "SHA-NI");
    if (CpuHasShaExtensions()) {
        EXPECT_EQ(paths["as the CPU has it"], "SHA-NI");
    } else {
        EXPECT_EQ(paths["as the CPU has it"], paths["SHA extensions masked"]);
    }
}

TEST(PatchSigMasked, TarqPatchVerdictsDoNotDependOnTheCpuPath)
{
    ScratchDir dir("patchsig_masked");
    const std::string d = dir.path() + "/patch", pub = dir.path() + "/k.pub", sec = dir.path() + "/k.key";
    Put(d + "/hda1.tgz", Bytes(3 * kMiB + 5, 1));
    Put(d + "/zImage", Bytes(100000, 2));
    Put(d + "/packages/a.spk", Bytes(64, 3));
    const std::string tool = Q(TARQ_PATCH_BIN);
    Result r = Sh(tool + " keygen -W -p " + Q(pub) + " -s " + Q(sec));
    ASSERT_EQ(r.status, 0) << r.out;

    // Each state of the folder: the command and its expected status and
    // output; the output must also be the same under every mask.
    struct Step {
        const char *name;
        std::string prepare; // shell run before, unmasked
        std::string command;
        int status;
        std::string wantIn; // a part of the output
    };
    // Byte 1048577 lies in the second read block of the archive.
    const std::string flip =
        "printf '\\377' | dd of=" + Q(d + "/hda1.tgz") + " bs=1 seek=1048577 conv=notrunc 2>/dev/null";
    const std::vector<Step> steps = {
        {"manifest", "", tool + " manifest " + Q(d), 0, "sha256sums.tarq: 3 files"},
        {"sign", "", tool + " sign " + Q(d) + " -s " + Q(sec) + " -t release", 0, "signed with key"},
        {"good patch", "", tool + " verify " + Q(d) + " -p " + Q(pub), 0, "verified: 3 files"},
        {"archive byte changed", flip, tool + " verify " + Q(d) + " -p " + Q(pub), 1,
         "hda1.tgz: content does not match its manifest line 1"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.prepare.empty()) {
            ASSERT_EQ(Sh(s.prepare).status, 0);
        }
        // "manifest" and "sign" write to the folder: each runs under every
        // mask, and every mask must leave the same manifest.
        std::string first, firstManifest;
        for (const Mask &m : kMasks) {
            SCOPED_TRACE(m.name);
            r = Sh("env -u OPENSSL_ia32cap " + Env(m) + s.command);
            EXPECT_EQ(r.status, s.status) << r.out;
            EXPECT_NE(r.out.find(s.wantIn), std::string::npos) << r.out;
            const std::string manifest = ReadFile(d + "/" + patchsig::kManifestName);
            if (&m == &kMasks[0]) {
                first = r.out, firstManifest = manifest;
            } else {
                EXPECT_EQ(r.out, first);
                EXPECT_EQ(manifest, firstManifest);
            }
        }
        if (std::string(s.name) == "manifest") { // and coreutils agrees with it
            r = Sh("cd " + Q(d) + " && LC_ALL=C sha256sum hda1.tgz packages/a.spk zImage");
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, firstManifest);
        }
    }
}

} // namespace
