// tarq-patch and the library against the real minisign (Debian package
// "minisign") and coreutils' sha256sum, both ways: keys, signatures (legacy
// and prehashed, unencrypted and password-protected keys), and what
// `tarq-patch verify` reports about a damaged patch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "patchsig/patchsig.h"
#include "scratch.h"
#include "shell_run.h"

namespace {

using tarq::test::ReadFile;
using tarq::test::ScratchDir;

const char *kTool = TARQ_PATCH_BIN;
const char *kMinisign = "/usr/bin/minisign";
const char *kPassword = "patch-signing pass";

using Result = tarq::test::ShResult;
using tarq::test::Q;
using tarq::test::Sh;

// Creates the parent folders first, so a nested path such as packages/hda1.tgz can be written in
// one call, and truncates, so a shorter rewrite (as in "manifest cut short") leaves no old tail
// behind.
void Put(const std::string &path, const std::string &content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Key pairs shared by the tests: made once, since a password-protected key
// costs a scrypt run of about a gigabyte.
struct Keys {
    std::string msPlainPub, msPlainKey;   // minisign -G -W
    std::string msProtPub, msProtKey;     // minisign -G, password kPassword
    std::string ourPlainPub, ourPlainKey; // tarq-patch keygen -W
    std::string ourProtPub, ourProtKey;   // tarq-patch keygen -P
    // Holds kPassword and a newline; it is given to keygen -P and sign -P, while minisign gets the
    // same password on its standard input.
    std::string passwordFile;
};

// Key pairs and the scratch folder are built once per suite in static storage, and each test then
// gets its own patch folder holding four files.
class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without minisign the suite builds nothing and keys_ stays null, so SetUp skips every
        // test instead of failing it.
        if (access(kMinisign, X_OK) != 0)
            return;
        dir_ = new ScratchDir("patchsig_interop");
        keys_ = new Keys;
        Keys &k = *keys_;
        const std::string d = dir_->path();
        k.passwordFile = d + "/password";
        Put(k.passwordFile, std::string(kPassword) + "\n");
        k.msPlainPub = d + "/ms_plain.pub";
        k.msPlainKey = d + "/ms_plain.key";
        k.msProtPub = d + "/ms_prot.pub";
        k.msProtKey = d + "/ms_prot.key";
        k.ourPlainPub = d + "/our_plain.pub";
        k.ourPlainKey = d + "/our_plain.key";
        k.ourProtPub = d + "/our_prot.pub";
        k.ourProtKey = d + "/our_prot.key";
        // Setup failures are collected rather than asserted here; SetUp asserts the text is empty,
        // so each test reports the command, its exit status and its output.
        setupOut_ = new std::string;
        auto run = [&](const std::string &cmd) {
            const Result r = Sh(cmd);
            if (r.status != 0)
                *setupOut_ += cmd + " -> " + std::to_string(r.status) + ": " + r.out + "\n";
        };
        run(std::string(kMinisign) + " -G -W -p " + Q(k.msPlainPub) + " -s " + Q(k.msPlainKey));
        // Without -W, minisign -G asks for the password twice, once to enter it and once to
        // confirm it, so printf feeds it two lines.
        run("printf '%s\\n%s\\n' " + Q(kPassword) + " " + Q(kPassword) + " | " + kMinisign + " -G -p " +
            Q(k.msProtPub) + " -s " + Q(k.msProtKey));
        run(std::string(kTool) + " keygen -W -p " + Q(k.ourPlainPub) + " -s " + Q(k.ourPlainKey));
        run(std::string(kTool) + " keygen -P " + Q(k.passwordFile) + " -p " + Q(k.ourProtPub) + " -s " +
            Q(k.ourProtKey));
    }
    // The pointers are reset to null after deletion, so a later SetUp sees the same state as when
    // minisign is missing.
    static void TearDownTestSuite()
    {
        delete keys_;
        delete dir_;
        delete setupOut_;
        keys_ = nullptr;
        dir_ = nullptr;
        setupOut_ = nullptr;
    }
    void SetUp() override
    {
        if (keys_ == nullptr)
            GTEST_SKIP() << kMinisign << " is not installed (Debian package minisign)";
        ASSERT_TRUE(setupOut_->empty()) << *setupOut_;
        // The folder is named after the current test and cleared before it is filled, so each test
        // starts from the same four files. VerifySaysWhatIsWrong calls SetUp again for each case
        // to undo the previous damage.
        patch_ = dir_->path() + "/patch-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(patch_);
        // Four files: ExpectWeVerify expects "verified: 4 files" and four entries.
        Put(patch_ + "/VERSION", "buildnumber=42218\n");
        Put(patch_ + "/zImage", std::string(100000, 'z'));
        Put(patch_ + "/rd.gz", "ramdisk");
        Put(patch_ + "/packages/hda1.tgz", std::string(5000, 'h'));
    }

    std::string Manifest() const { return patch_ + "/" + patchsig::kManifestName; }
    std::string Signature() const { return patch_ + "/" + patchsig::kSignatureName; }
    Result Tool(const std::string &args) const { return Sh(std::string(kTool) + " " + args); }

    // Signs the manifest with minisign (the password on its standard input).
    void MinisignSign(const std::string &key, bool legacy, bool password)
    {
        // With a password, it is piped once on standard input. Without one, standard input is
        // /dev/null, so a prompt reads end of input instead of waiting. The -l option asks for a
        // legacy signature rather than a prehashed one.
        const Result r =
            Sh((password ? "printf '%s\\n' " + Q(kPassword) + " | " : std::string("")) + kMinisign + " -S" +
               (legacy ? " -l" : "") + " -s " + Q(key) + " -m " + Q(Manifest()) + (password ? "" : " </dev/null"));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void ExpectMinisignVerifies(const std::string &pub)
    {
        const Result r = Sh(std::string(kMinisign) + " -V -p " + Q(pub) + " -m " + Q(Manifest()));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Signature and comment signature verified"), std::string::npos) << r.out;
    }
    void ExpectWeVerify(const std::string &pub)
    {
        const Result r = Tool("verify " + Q(patch_) + " -p " + Q(pub));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("verified: 4 files"), std::string::npos) << r.out;
        // The library as the updater uses it, on the same folder.
        patchsig::PublicKey k;
        std::string why;
        ASSERT_EQ(patchsig::LoadPublicKeyFile(pub.c_str(), &k, &why), 0) << why;
        // VerifyPatch works on an open folder descriptor and a list of keys, not on a path.
        const int fd = open(patch_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        patchsig::Verified v;
        EXPECT_EQ(patchsig::VerifyPatch(fd, {k}, &v, &why), 0) << why;
        EXPECT_EQ(v.entries.size(), 4u);
        close(fd);
    }
    void WriteManifest()
    {
        const Result r = Tool("manifest " + Q(patch_));
        ASSERT_EQ(r.status, 0) << r.out;
    }

    static ScratchDir *dir_;
    static Keys *keys_;
    static std::string *setupOut_;
    std::string patch_;
};

ScratchDir *Interop::dir_ = nullptr;
Keys *Interop::keys_ = nullptr;
std::string *Interop::setupOut_ = nullptr;

TEST_F(Interop, OurManifestPassesSha256sum)
{
    WriteManifest();
    // The --strict option makes sha256sum fail on any line that is not in its checksum format, so
    // every manifest line must be in sha256sum's own format.
    const Result r = Sh("cd " + Q(patch_) + " && sha256sum --strict -c " + patchsig::kManifestName);
    EXPECT_EQ(r.status, 0) << r.out;
    // The order is byte order of the names: "VERSION" comes first because uppercase sorts before
    // lowercase, then "packages/…", "rd.gz" and "zImage" ('p' < 'r' < 'z').
    EXPECT_EQ(r.out, "VERSION: OK\npackages/hda1.tgz: OK\nrd.gz: OK\nzImage: OK\n");
}

TEST_F(Interop, MinisignSignaturesVerifyWithUs)
{
    const Keys &k = *keys_;
    // The members are references into *keys_, which lives until TearDownTestSuite.
    struct Case {
        const char *what;
        const std::string &key;
        const std::string &pub;
        bool legacy;
        bool password;
    } cases[] = {
        {"unencrypted minisign key, prehashed", k.msPlainKey, k.msPlainPub, false, false},
        {"unencrypted minisign key, legacy", k.msPlainKey, k.msPlainPub, true, false},
        {"password-protected minisign key, prehashed", k.msProtKey, k.msProtPub, false, true},
        {"unencrypted key of ours, legacy", k.ourPlainKey, k.ourPlainPub, true, false},
        {"password-protected key of ours, prehashed", k.ourProtKey, k.ourProtPub, false, true},
    };
    WriteManifest();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The manifest is written once, and each case overwrites the one signature file in the
        // same folder.
        MinisignSign(c.key, c.legacy, c.password);
        ExpectWeVerify(c.pub);
        // Our public key files are minisign's too.
        ExpectMinisignVerifies(c.pub);
    }
}

TEST_F(Interop, OurSignaturesVerifyWithMinisign)
{
    const Keys &k = *keys_;
    struct Case {
        const char *what;
        const std::string &key;
        const std::string &pub;
        const char *options;
    } cases[] = {
        {"our key, prehashed", k.ourPlainKey, k.ourPlainPub, ""},
        {"our key, legacy", k.ourPlainKey, k.ourPlainPub, " -l"},
        {"unencrypted minisign key", k.msPlainKey, k.msPlainPub, " -t 'release 42218'"},
        {"password-protected minisign key", k.msProtKey, k.msProtPub, " -P "},
    };
    WriteManifest();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The " -P " marker is replaced by -P and the password file's path, so the tool reads
        // minisign's password-protected key.
        const std::string opts = std::string(c.options) == " -P " ? " -P " + Q(k.passwordFile) : c.options;
        // Standard input is /dev/null, so a password prompt cannot block the test.
        const Result r = Tool("sign " + Q(patch_) + " -s " + Q(c.key) + opts + " </dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        ExpectMinisignVerifies(c.pub);
        ExpectWeVerify(c.pub);
    }
    // After the loop, the signature comes from the last case, minisign's protected key, so
    // minisign must reject it under the unencrypted key's public key.
    const Result r = Sh(std::string(kMinisign) + " -V -p " + Q(k.msPlainPub) + " -m " + Q(Manifest()));
    EXPECT_EQ(r.status, 1) << "signed by the last key, not by this one: " << r.out;
}

TEST_F(Interop, WrongOrMissingPasswordSignsNothing)
{
    const Keys &k = *keys_;
    WriteManifest();
    // A first good signature is saved, so the failed attempts below can be shown to leave it
    // untouched.
    ASSERT_EQ(Tool("sign " + Q(patch_) + " -s " + Q(k.ourPlainKey)).status, 0);
    const std::string before = ReadFile(Signature());
    Put(dir_->path() + "/wrong", "not the password\n");
    Result r = Tool("sign " + Q(patch_) + " -s " + Q(k.ourProtKey) + " -P " + Q(dir_->path() + "/wrong"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("wrong password for that key"), std::string::npos) << r.out;
    // The wrong password's text must not be echoed back in any message.
    EXPECT_EQ(r.out.find("not the password"), std::string::npos) << "the password reached the output";
    // No terminal, no -P, no environment: refused, not hung.
    r = Sh("env -u TARQ_PATCH_PASSWORD setsid " + std::string(kTool) + " sign " + Q(patch_) + " -s " + Q(k.ourProtKey) +
           " </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no terminal"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(Signature()), before);
    // The environment variable is the scripts' other way.
    r = Sh("TARQ_PATCH_PASSWORD=" + Q(kPassword) + " " + kTool + " sign " + Q(patch_) + " -s " + Q(k.ourProtKey));
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectMinisignVerifies(k.ourProtPub);
}

TEST_F(Interop, VerifySaysWhatIsWrong)
{
    const Keys &k = *keys_;
    WriteManifest();
    MinisignSign(k.msPlainKey, false, false);
    const std::string manifest = ReadFile(Manifest());
    // The clean manifest and signature are captured once, and every case restores both after SetUp
    // rebuilds the files.
    const std::string sig = ReadFile(Signature());
    struct Case {
        const char *what;
        std::function<void()> damage;
        std::string expect; // a line of the output
    } cases[] = {
        {"one byte changed", [&] { Put(patch_ + "/zImage", std::string(99999, 'z') + "Z"); },
         "tarq-patch: " + patch_ + ": zImage: content does not match its manifest line 4"},
        {"file missing", [&] { unlink((patch_ + "/rd.gz").c_str()); },
         "tarq-patch: " + patch_ + ": rd.gz: missing (manifest line 3)"},
        {"extra unlisted file", [&] { Put(patch_ + "/packages/extra.sh", "#!/bin/sh\n"); },
         "tarq-patch: " + patch_ + ": packages/extra.sh: not listed in the manifest"},
        // Neither peer looks at folders; the updater tests markers by name.
        {"empty folder named like a marker",
         [&] { std::filesystem::create_directories(patch_ + "/packages/noflashupdate"); },
         "tarq-patch: " + patch_ + ": packages/noflashupdate: folder holds no file"},
        {"no signature", [&] { unlink(Signature().c_str()); },
         "tarq-patch: " + patch_ + ": sha256sums.tarq.minisig: missing"},
        {"manifest cut short", [&] { Put(Manifest(), manifest.substr(0, manifest.size() - 10)); },
         "tarq-patch: " + patch_ + ": sha256sums.tarq.minisig: signature does not match"},
        {"signature by another key", [&] { MinisignSign(k.ourPlainKey, false, false); },
         "tarq-patch: " + patch_ + ": sha256sums.tarq.minisig: signed by an unknown key"},
        {"trusted comment altered",
         [&] {
             std::string s = sig;
             // "\ntrusted comment: " is 18 characters (1 + 17), so +18 points at the comment text.
             // Nine characters are swapped for nine, so the length and line layout stay the same
             // and only the trusted comment signature fails.
             s.replace(s.find("\ntrusted comment: ") + 18, 9, "timestamq");
             Put(Signature(), s);
         },
         "tarq-patch: " + patch_ + ": sha256sums.tarq.minisig: trusted comment signature does not match"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp removes and rebuilds the patch folder, which undoes the damage done by the
        // previous case.
        SetUp();
        Put(Manifest(), manifest);
        Put(Signature(), sig);
        // Confirms that the restored folder verifies before it is damaged, so a failure below is
        // caused by that case's damage alone.
        ASSERT_EQ(Tool("verify " + Q(patch_) + " -p " + Q(k.msPlainPub)).status, 0);
        c.damage();
        const Result r = Tool("verify " + Q(patch_) + " -p " + Q(k.msPlainPub));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
        // minisign and sha256sum agree that something is wrong.
        const Result peer = Sh("cd " + Q(patch_) + " && sha256sum --strict -c --quiet " + patchsig::kManifestName +
                               " && " + kMinisign + " -V -q -p " + Q(k.msPlainPub) + " -m " + patchsig::kManifestName);
        // These two cases are left out because sha256sum -c checks only the files listed in the
        // manifest and minisign checks only the manifest itself, so the peers cannot notice an
        // extra file or an empty folder.
        if (std::string(c.what) != "extra unlisted file" && std::string(c.what) != "empty folder named like a marker") {
            EXPECT_NE(peer.status, 0) << peer.out;
        }
    }
}

TEST_F(Interop, KeyFolderWithADamagedKeyNextToAGoodOne)
{
    const Keys &k = *keys_;
    WriteManifest();
    MinisignSign(k.msPlainKey, false, false);
    // The key folder is a sibling of the patch folder, not inside it, so its files never show up
    // as unlisted patch files.
    const std::string keyDir = patch_ + "-keys";
    Put(keyDir + "/good.pub", ReadFile(k.msPlainPub));
    // The header is readable but the key line is not base64; the expected result is a warning,
    // with verification going on to the good key.
    Put(keyDir + "/bad.pub", "untrusted comment: minisign public key\nRWSnot-base64\n");
    Result r = Tool("verify " + Q(patch_) + " -d " + Q(keyDir));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("tarq-patch: warning: " + keyDir + "/bad.pub: not a minisign public key"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("signed by " + keyDir + "/good.pub"), std::string::npos) << r.out;
    // Once only the damaged key is left, no key can be loaded at all, and verification fails with
    // status 1.
    unlink((keyDir + "/good.pub").c_str());
    r = Tool("verify " + Q(patch_) + " -d " + Q(keyDir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no usable public key"), std::string::npos) << r.out;
}

TEST_F(Interop, SignRefusesAStaleManifestAndKeygenKeepsExistingKeys)
{
    const Keys &k = *keys_;
    WriteManifest();
    ASSERT_EQ(Tool("sign " + Q(patch_) + " -s " + Q(k.ourPlainKey)).status, 0);
    const std::string sig = ReadFile(Signature());
    // The file is changed after the manifest was written; sign rechecks the files against the
    // manifest, refuses, and keeps the old signature.
    Put(patch_ + "/zImage", "new kernel");
    Result r = Tool("sign " + Q(patch_) + " -s " + Q(k.ourPlainKey));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("zImage: content does not match its manifest line 4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing signed"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(Signature()), sig);

    const std::string pub = ReadFile(k.ourPlainPub), key = ReadFile(k.ourPlainKey);
    // keygen must refuse to overwrite existing key files, leaving both the public and the secret
    // key byte for byte the same.
    r = Tool("keygen -W -p " + Q(k.ourPlainPub) + " -s " + Q(k.ourPlainKey));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("File exists"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(k.ourPlainPub), pub);
    EXPECT_EQ(ReadFile(k.ourPlainKey), key);
    struct stat st;
    ASSERT_EQ(stat(k.ourPlainKey.c_str(), &st), 0);
    // The 07777 mask drops the file-type bits, leaving the permission bits; the secret key must be
    // readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TarqPatchCommandLine, HelpAndBadUsage)
{
    Result r = Sh(std::string(kTool) + " --help");
    EXPECT_EQ(r.status, 0);
    for (const char *cmd : {"keygen", "manifest", "sign", "verify"})
        EXPECT_NE(r.out.find(std::string("tarq-patch ") + cmd), std::string::npos) << cmd;
    // Usage errors exit with 2, unlike the verification and signing failures elsewhere in this
    // file, which exit with 1.
    EXPECT_EQ(Sh(std::string(kTool) + " frobnicate").status, 2);
    EXPECT_EQ(Sh(std::string(kTool) + " verify /tmp").status, 2) << "no key given";
    EXPECT_EQ(Sh(std::string(kTool) + " sign /tmp").status, 2) << "no secret key given";
    EXPECT_EQ(Sh(std::string(kTool)).status, 2);
}

} // namespace
