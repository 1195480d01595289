// Re-keying the PKI key vault on boot partition 2. The test seals vaults
// itself from the documented format (docs/design-notes.md, "Key vault") with
// keys it draws at random and hands to the appliance in a root-only key file.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/syslog.h>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::ProbeRun;
using updt::test::RunScript;

// Per-package copies of the PKI library, in both `.so` and `.so.6` forms. A successful re-key
// removes every one of them, and each failing path leaves them in place.
constexpr const char *kLibs[] = {
    "/var/packages/Docker/target/lib/libtarqpki.so",
    "/var/packages/Docker/target/lib/libtarqpki.so.6",
    "/var/packages/Virtualization/target/lib/libtarqpki.so",
    "/var/packages/Virtualization/target/lib/libtarqpki.so.6",
    "/var/packages/PostRoom-Server/target/lib/libtarqpki.so",
    "/var/packages/PostRoom-Server/target/lib/libtarqpki.so.6",
    "/var/packages/SwiftShare/target/lib/libtarqpki.so",
    "/var/packages/SwiftShare/target/lib/libtarqpki.so.6",
};
// This file shares a directory with a removed copy but has another name, so it must survive the
// re-key.
constexpr const char *kOtherLib = "/var/packages/Docker/target/lib/libother.so";
constexpr const char *kKeyFile = "/etc/pki/vault.keys";

// Fresh random keys per test, so no key is fixed in the source. The hex forms go into the key
// file, and `ExpectClean` searches the log for them.
struct Keys {
    unsigned char legacy[32], current[32];
    std::string legacyHex, currentHex;
    Keys()
    {
        randombytes_buf(legacy, sizeof legacy);
        randombytes_buf(current, sizeof current);
        legacyHex = Hex(legacy);
        currentHex = Hex(current);
    }
    static std::string Hex(const unsigned char *k)
    {
        // 32 bytes give 64 hex digits, plus the terminating NUL.
        char hex[65];
        sodium_bin2hex(hex, sizeof hex, k, 32);
        return hex;
    }
};

// magic | version | 3 zero bytes | 24-byte nonce | sealed payload
std::string Seal(const std::string &payload, int version, const unsigned char *key)
{
    // The header takes 12 bytes: the 8-byte magic, the version byte and 3 zero bytes.
    std::string out = "TQPKIVLT";
    out += static_cast<char>(version);
    out.append(3, '\0');
    unsigned char nonce[24];
    randombytes_buf(nonce, sizeof nonce);
    out.append(reinterpret_cast<char *>(nonce), sizeof nonce);
    // The output holds the ciphertext plus a 16-byte tag. A 300-byte payload gives a vault of 12 +
    // 24 + 316 = 352 bytes.
    std::string sealed(payload.size() + 16, '\0');
    unsigned long long len = 0;
    // The 12 header bytes are the additional data, so the header is authenticated. Changing the
    // version byte makes decryption fail even though the ciphertext is untouched.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(sealed.data()), &len, reinterpret_cast<const unsigned char *>(payload.data()),
        payload.size(), reinterpret_cast<const unsigned char *>(out.data()), 12, nullptr, nonce, key);
    return out + sealed;
}

// The payload of a vault of `version` under `key`, or nullopt.
std::optional<std::string> Unseal(const std::string &file, int version, const unsigned char *key)
{
    // 52 bytes (header 12, nonce 24, tag 16) is the smallest vault, which holds an empty payload.
    // Anything shorter, with another magic, or labelled with another version is rejected before
    // decrypting.
    if (file.size() < 12 + 24 + 16 || file.compare(0, 8, "TQPKIVLT") != 0 || file[8] != version)
        return std::nullopt;
    std::string plain(file.size() - 12 - 24 - 16, '\0');
    unsigned long long len = 0;
    const auto *b = reinterpret_cast<const unsigned char *>(file.data());
    // The ciphertext starts at offset 36, the additional data is the first 12 bytes, and the nonce
    // starts at offset 12.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plain.data()), &len, nullptr,
                                                   b + 36, file.size() - 36, b, 12, b + 12, key) != 0)
        return std::nullopt;
    return plain;
}

Fixture Appliance(const Keys &k, const std::string &vault, mode_t keyMode = 0600, std::string keyText = "")
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Partition("tarqboot2", 4096);
    fx.Setting("pki_vault_key_file", kKeyFile);
    // An empty `keyText` means "use the default", so no test here can hand the appliance an empty
    // key file.
    if (keyText.empty())
        keyText = "legacy_key=" + k.legacyHex + "\ncurrent_key=" + k.currentHex + "\n";
    // Mode 0600 is the root-only default. Tests pass 0644 to show that a key file readable by
    // others fails the load.
    fx.File(kKeyFile, keyText, keyMode);
    fx.File("tarqboot2:/Sone.9", vault, 0600);
    for (const char *lib : kLibs)
        fx.File(lib, "elf");
    fx.File(kOtherLib, "elf");
    return fx;
}

// `bootmnt` and `semval` are probed after the hook, so `ExpectClean` sees the state the hook left
// behind.
ProbeRun Rekey(const Fixture &fx) { return RunScript(fx, "/probe hook:HookUpdatePKIVaultKey bootmnt semval"); }

// Every path ends with the partition unmounted, the lock free and no key in
// the log.
void ExpectClean(const ProbeRun &run, const Keys &k, const std::string &name)
{
    EXPECT_EQ(run.Step("bootmnt"), "0") << name;
    EXPECT_EQ(run.Step("semval"), "1") << name;
    EXPECT_EQ(run.result.InstallFlag(), 0) << name;
    // Every log line is scanned on every path, success and failure alike, for either key in hex.
    for (const auto &l : run.result.Log()) {
        EXPECT_EQ(l.text.find(k.legacyHex), std::string::npos) << name << ": " << l.text;
        EXPECT_EQ(l.text.find(k.currentHex), std::string::npos) << name << ": " << l.text;
    }
}

class Vault : public ::testing::Test {
protected:
    // Initialised once for the suite, before `Keys` draws random bytes.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Vault, LegacyVaultIsRekeyedAndPackageCopiesGo)
{
    SANDBOX_OR_SKIP();
    Keys k;
    const std::string secrets(300, 'S');
    auto run = Rekey(Appliance(k, Seal(secrets, 1, k.legacy)));
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("hook:HookUpdatePKIVaultKey"), "0") << run.result.LogDump();
    const auto vault = run.result.ReadFile("tarqboot2:/Sone.9");
    ASSERT_TRUE(vault.has_value());
    EXPECT_EQ(Unseal(*vault, 2, k.current), secrets);
    // The old version under the legacy key no longer opens, so the file was replaced as a whole.
    EXPECT_EQ(Unseal(*vault, 1, k.legacy), std::nullopt);
    for (const char *lib : kLibs)
        EXPECT_FALSE(run.result.ReadFile(lib).has_value()) << lib;
    EXPECT_TRUE(run.result.ReadFile(kOtherLib).has_value());
    // No temporary file is left beside the vault.
    EXPECT_EQ(run.result.ListDir("tarqboot2:/"), (std::vector<std::string>{"Sone.9", "lost+found"}));
    ExpectClean(run, k, "legacy");
}

TEST_F(Vault, CurrentDamagedOrUnusableVaultsAreLeftAsTheyAre)
{
    SANDBOX_OR_SKIP();
    Keys k;
    std::string damaged = Seal("secret", 1, k.legacy);
    // Offset 40 lies inside the ciphertext, which starts at 36, so the flipped bit fails the tag
    // check.
    damaged[40] ^= 1;
    std::string relabelled = Seal("secret", 1, k.legacy);
    relabelled[8] = 2; // the header is authenticated: a changed version fails
    struct Case {
        const char *name;
        std::string vault;
        mode_t keyMode;
        const char *result, *log;
    };
    // Only the vault already at version 2 returns 0. Every other case fails at load and leaves the
    // vault file and the libraries as they were.
    const Case cases[] = {
        {"current", Seal("secret", 2, k.current), 0600, "0", "new vault, skip update"},
        {"damaged", damaged, 0600, "-1", "UpdateTarqPKIVaultKey fail (load)"},
        {"relabelled", relabelled, 0600, "-1", "UpdateTarqPKIVaultKey fail (load)"},
        {"legacy vault under another key", Seal("secret", 1, k.current), 0600, "-1",
         "UpdateTarqPKIVaultKey fail (load)"},
        {"key file readable by others", Seal("secret", 1, k.legacy), 0644, "-1", "UpdateTarqPKIVaultKey fail (load)"},
        {"empty vault file", "", 0600, "-1", "UpdateTarqPKIVaultKey fail (load)"},
    };
    for (const auto &c : cases) {
        auto run = Rekey(Appliance(k, c.vault, c.keyMode));
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("hook:HookUpdatePKIVaultKey"), c.result) << c.name;
        EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << "\n" << run.result.LogDump();
        EXPECT_EQ(run.result.ReadFile("tarqboot2:/Sone.9"), c.vault) << c.name; // byte for byte
        for (const char *lib : kLibs)
            EXPECT_TRUE(run.result.ReadFile(lib).has_value()) << c.name << " " << lib;
        ExpectClean(run, k, c.name);
    }
}

// The key file is read like every key/value file of the system: keys and
// values trimmed, one outer pair of double quotes removed, comment lines
// skipped, the first line of a key wins.
TEST_F(Vault, KeyFileFollowsTheKeyValueRules)
{
    SANDBOX_OR_SKIP();
    // `other` supplies keys that must never be used: those on comment lines and on a repeated
    // later line.
    Keys k, other;
    const std::string &L = k.legacyHex, &C = k.currentHex;
    struct Case {
        const char *name;
        std::string keyText;
        const char *result, *log; // log: nullptr when the re-key succeeds
    };
    // When the legacy key reads correctly but the current value is unusable, the vault loads and
    // the failure shows at flush instead.
    const Case cases[] = {
        {"quoted values", "legacy_key=\"" + L + "\"\ncurrent_key=\"" + C + "\"\n", "0", nullptr},
        {"blanks, tabs and CRLF", " legacy_key = \"" + L + "\" \r\ncurrent_key\t=\t" + C + "\r\n", "0", nullptr},
        {"comment lines and a first line that wins",
         "# current_key=" + other.currentHex + "\n;legacy_key=" + other.legacyHex + "\nlegacy_key=" + L +
             "\ncurrent_key=" + C + "\ncurrent_key=" + other.currentHex + "\n",
         "0", nullptr},
        {"a quoted key name", "\"legacy_key\"=" + L + "\ncurrent_key=" + C, "0", nullptr},
        // Only the outer pair goes: the inner quotes stay and the value is no key.
        {"inner quotes stay", "legacy_key=" + L + "\ncurrent_key=\"\"" + C + "\"\"\n", "-1",
         "UpdateTarqPKIVaultKey fail (flush)"},
        {"single quotes are not quotes", "legacy_key='" + L + "'\ncurrent_key=" + C + "\n", "-1",
         "UpdateTarqPKIVaultKey fail (load)"},
        {"a longer key name is another key", "legacy_key_old=" + L + "\ncurrent_key=" + C + "\n", "-1",
         "UpdateTarqPKIVaultKey fail (load)"},
    };
    const std::string secrets = "vault payload";
    const std::string legacy = Seal(secrets, 1, k.legacy);
    for (const auto &c : cases) {
        auto run = Rekey(Appliance(k, legacy, 0600, c.keyText));
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("hook:HookUpdatePKIVaultKey"), c.result) << c.name << "\n" << run.result.LogDump();
        const auto vault = run.result.ReadFile("tarqboot2:/Sone.9");
        // Failing cases must leave the legacy vault byte for byte.
        if (c.log) {
            EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << "\n" << run.result.LogDump();
            EXPECT_EQ(vault, legacy) << c.name; // byte for byte
        } else {
            ASSERT_TRUE(vault.has_value()) << c.name;
            EXPECT_EQ(Unseal(*vault, 2, k.current), secrets) << c.name;
        }
        ExpectClean(run, k, c.name);
    }
}

TEST_F(Vault, NoBootPartitionOrNoKeyFile)
{
    SANDBOX_OR_SKIP();
    Keys k;
    Fixture noPartition = Appliance(k, "");
    noPartition.partitions.clear();
    // With the partition gone, the files placed on it are dropped too. The hook then fails to open
    // the partition.
    std::erase_if(noPartition.files, [](const auto &f) { return f.location.rfind("tarqboot2:", 0) == 0; });
    auto run = Rekey(noPartition);
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("hook:HookUpdatePKIVaultKey"), "-1");
    EXPECT_TRUE(run.result.LogContains("UpdateTarqPKIVaultKey fail (open)")) << run.result.LogDump();
    ExpectClean(run, k, "no partition");

    const std::string legacy = Seal("secret", 1, k.legacy);
    Fixture noSetting = Appliance(k, legacy);
    // Clearing the settings removes the key file's path, so the keys cannot be loaded and the
    // vault stays as it was.
    noSetting.settings.clear();
    auto run2 = Rekey(noSetting);
    ASSERT_BUILT(run2);
    EXPECT_EQ(run2.Step("hook:HookUpdatePKIVaultKey"), "-1");
    EXPECT_TRUE(run2.result.LogContains("UpdateTarqPKIVaultKey fail (load)")) << run2.result.LogDump();
    EXPECT_EQ(run2.result.ReadFile("tarqboot2:/Sone.9"), legacy);
    ExpectClean(run2, k, "no setting");
}

TEST_F(Vault, FullPartitionFailsTheFlushAndKeepsTheOldVault)
{
    SANDBOX_OR_SKIP();
    Keys k;
    // A 64 KiB payload gives a vault of 65536 + 52 bytes, which leaves less room for a second copy
    // after the fill.
    const std::string legacy = Seal(std::string(64 << 10, 'S'), 1, k.legacy);
    Fixture fx = Appliance(k, legacy);
    // Fill what is left, so the new vault cannot be written beside the old.
    auto run =
        RunScript(fx, "/probe vault-open fill:/tmp/bootmnt/fill vault-close hook:HookUpdatePKIVaultKey bootmnt semval");
    ASSERT_BUILT(run);
    // These steps run before the hook, so the fill file takes the partition's remaining space
    // while the vault is in place.
    EXPECT_EQ(run.Step("vault-open"), "1");
    EXPECT_EQ(run.Step("fill:/tmp/bootmnt/fill"), "1");
    EXPECT_EQ(run.Step("hook:HookUpdatePKIVaultKey"), "-1");
    EXPECT_TRUE(run.result.LogContains("UpdateTarqPKIVaultKey fail (flush)")) << run.result.LogDump();
    // The failed flush must leave the old vault intact and the package copies undeleted.
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/Sone.9"), legacy);
    for (const char *lib : kLibs)
        EXPECT_TRUE(run.result.ReadFile(lib).has_value()) << lib;
    ExpectClean(run, k, "full");
}

} // namespace
