// tarq-patch: the release engineer's tool for signed patches.
//
//   keygen   -p PUBLIC_KEY -s SECRET_KEY [-W] [-f] [-P PASSWORD_FILE]
//   manifest DIR
//   sign     DIR -s SECRET_KEY [-l] [-t TRUSTED_COMMENT] [-c COMMENT] [-P PASSWORD_FILE]
//   verify   DIR (-p PUBLIC_KEY ... | -d KEY_FOLDER)
//
// Keys and signatures are minisign's formats, so either tool can make keys,
// sign and verify (see docs/tarq-patch.1 and README). Exit status: 0 done,
// 1 the work failed (verification failed, file problems), 2 bad command line.
//
// Passwords come, in this order, from -P FILE (its first line; "-" reads
// standard input), from the environment variable TARQ_PATCH_PASSWORD, or from
// the terminal with echo off. They are never printed and wiped after use.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "patchsig/patchsig.h"
#include "vlibc/fd.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
constexpr const char *kPasswordEnv = "TARQ_PATCH_PASSWORD";
constexpr size_t kMaxPasswordBytes = 1024;

const char kUsage[] = "Usage:\n"
                      "  tarq-patch keygen -p PUBLIC_KEY -s SECRET_KEY [-W] [-f] [-P PASSWORD_FILE]\n"
                      "  tarq-patch manifest DIR\n"
                      "  tarq-patch sign DIR -s SECRET_KEY [-l] [-t TRUSTED_COMMENT] [-c COMMENT] [-P PASSWORD_FILE]\n"
                      "  tarq-patch verify DIR (-p PUBLIC_KEY ... | -d KEY_FOLDER)\n"
                      "\n"
                      "  keygen    make a key pair in minisign's formats (secret key password-protected\n"
                      "            unless -W; -f replaces existing files)\n"
                      "  manifest  write DIR/sha256sums.tarq: the SHA-256 of every regular file below DIR\n"
                      "  sign      check that the manifest matches DIR, then write DIR/sha256sums.tarq.minisig\n"
                      "            (prehashed signature, minisign's default; -l the legacy one)\n"
                      "  verify    check signature, trusted comment, manifest and every file; report files\n"
                      "            that are not listed; -p may be repeated, -d takes every *.pub of a folder\n"
                      "\n"
                      "Passwords: -P FILE (first line; \"-\" is standard input), else $TARQ_PATCH_PASSWORD,\n"
                      "else asked on the terminal.\n"
                      "Exit status: 0 done, 1 failed (the reason is printed), 2 bad command line.\n";

// A password held in memory that is wiped when it goes away.
struct Password {
    std::string text;
    bool given = false;
    ~Password() { sodium_memzero(text.data(), text.size()); }
};

int Fail(const std::string &msg)
{
    fprintf(stderr, "tarq-patch: %s\n", msg.c_str());
    return kExitFail;
}

int Usage(const char *msg)
{
    if (msg != nullptr)
        fprintf(stderr, "tarq-patch: %s\n", msg);
    fputs(kUsage, stderr);
    return kExitUsage;
}

// Reads one line (without its line feed) from fd into *out. False on error,
// on a line longer than kMaxPasswordBytes, or on nothing read at all.
bool ReadLine(int fd, std::string *out)
{
    out->clear();
    char c;
    bool any = false;
    for (;;) {
        const ssize_t n = vlibc::ReadSome(fd, &c, 1);
        if (n <= 0)
            return any;
        any = true;
        if (c == '\n')
            return true;
        if (out->size() >= kMaxPasswordBytes)
            return false;
        out->push_back(c);
    }
}

// Asks on the terminal with echo off. False when there is no terminal.
bool AskTerminal(const char *prompt, std::string *out)
{
    const vlibc::Fd ttyFd(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!ttyFd.ok())
        return false;
    const int tty = ttyFd.get();
    struct termios old, quiet;
    const bool isTerm = tcgetattr(tty, &old) == 0;
    if (isTerm) {
        quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!write(tty, prompt, strlen(prompt));
    const bool ok = ReadLine(tty, out);
    if (isTerm)
        tcsetattr(tty, TCSAFLUSH, &old);
    (void)!write(tty, "\n", 1);
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    return ok;
}

// Fills *pw from -P, the environment or the terminal (twice when `confirm`).
int GetPassword(const char *passwordFile, bool confirm, Password *pw)
{
    if (passwordFile != nullptr) {
        const bool useStdin = strcmp(passwordFile, "-") == 0;
        const vlibc::Fd file(useStdin ? -1 : open(passwordFile, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!useStdin && !file.ok())
            return Fail(std::string(passwordFile) + ": " + strerror(errno));
        const bool ok = ReadLine(useStdin ? 0 : file.get(), &pw->text);
        if (!ok)
            return Fail(std::string(passwordFile) + ": no password line (or longer than 1024 bytes)");
        if (!pw->text.empty() && pw->text.back() == '\r')
            pw->text.pop_back();
    } else if (const char *env = getenv(kPasswordEnv)) {
        pw->text = env;
    } else {
        if (!AskTerminal("Password: ", &pw->text))
            return Fail("a password is needed: no terminal to ask on (use -P FILE or $TARQ_PATCH_PASSWORD)");
        if (confirm) {
            Password again;
            if (!AskTerminal("Password (again): ", &again.text) || again.text != pw->text)
                return Fail("the passwords do not match");
        }
    }
    if (pw->text.empty())
        return Fail("empty password (use -W for a key without password)");
    if (pw->text.find('\0') != std::string::npos)
        return Fail("the password holds a NUL byte");
    pw->given = true;
    return kExitOk;
}

// Writes a key file that must not exist yet (or replaces it with -f), never
// through a link.
int WriteKeyFile(const char *path, const std::string &text, mode_t mode, bool force)
{
    if (force && unlink(path) != 0 && errno != ENOENT)
        return Fail(std::string(path) + ": cannot replace: " + strerror(errno));
    vlibc::Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) {
        return Fail(std::string(path) + ": " + strerror(errno) +
                    (errno == EEXIST ? " (use -f to replace an existing key pair)" : ""));
    }
    if (!vlibc::WriteAll(fd.get(), text.data(), text.size())) {
        const int saved = errno;
        fd.Reset();
        unlink(path);
        return Fail(std::string(path) + ": cannot write: " + strerror(saved));
    }
    if (fchmod(fd.get(), mode) != 0 || fsync(fd.get()) != 0 || fd.Close() != 0) {
        const int saved = errno;
        unlink(path);
        return Fail(std::string(path) + ": cannot write: " + strerror(saved));
    }
    return kExitOk;
}

// Reads a small file named on the command line: its folders are the user's
// choice (links allowed), the file itself is not followed if it is a link.
int ReadPathFile(const char *path, size_t maxBytes, std::string *out)
{
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    const vlibc::Fd dfd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd.ok())
        return Fail(folder + ": " + strerror(errno));
    std::string why;
    const int rc = base.empty() ? -1 : patchsig::ReadFileAt(dfd.get(), base, maxBytes, out, &why);
    if (rc != 0)
        return Fail(p + ": " + (base.empty() ? std::string("not a file name") : why.substr(why.find(": ") + 2)));
    return kExitOk;
}

int OpenDir(const char *dir, vlibc::Fd *fd)
{
    fd->Reset(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd->ok())
        return Fail(std::string(dir) + ": " + strerror(errno));
    return kExitOk;
}

/* ------------------------------------------------------------ commands -- */

int Keygen(int argc, char **argv)
{
    const char *pub = nullptr, *sec = nullptr, *passwordFile = nullptr;
    bool noPassword = false, force = false;
    int c;
    while ((c = getopt(argc, argv, "p:s:WfP:h")) != -1) {
        switch (c) {
        case 'p':
            pub = optarg;
            break;
        case 's':
            sec = optarg;
            break;
        case 'W':
            noPassword = true;
            break;
        case 'f':
            force = true;
            break;
        case 'P':
            passwordFile = optarg;
            break;
        case 'h':
            fputs(kUsage, stdout);
            return kExitOk;
        default:
            return Usage(nullptr);
        }
    }
    if (pub == nullptr || sec == nullptr || optind != argc)
        return Usage("keygen needs -p PUBLIC_KEY and -s SECRET_KEY");
    if (noPassword && passwordFile != nullptr)
        return Usage("-W and -P exclude each other");
    Password pw;
    if (!noPassword) {
        if (int rc = GetPassword(passwordFile, true, &pw); rc != kExitOk)
            return rc;
    }
    std::string pubText, secText, why;
    if (patchsig::Keygen(noPassword ? nullptr : pw.text.c_str(), &pubText, &secText, &why) != 0)
        return Fail(why);
    // Secret key first: a public key without its secret half is of no use.
    int rc = WriteKeyFile(sec, secText, 0600, force);
    sodium_memzero(secText.data(), secText.size());
    if (rc != kExitOk)
        return rc;
    if ((rc = WriteKeyFile(pub, pubText, 0644, force)) != kExitOk) {
        unlink(sec);
        return rc;
    }
    printf("secret key: %s (keep it secret)\npublic key: %s (install it in %s on the appliance)\n", sec, pub,
           patchsig::kTrustedKeyDir);
    return kExitOk;
}

int Manifest(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "h")) != -1) {
        if (c == 'h') {
            fputs(kUsage, stdout);
            return kExitOk;
        }
        return Usage(nullptr);
    }
    if (optind + 1 != argc)
        return Usage("manifest needs DIR");
    const char *dir = argv[optind];
    vlibc::Fd dfd;
    if (int rc = OpenDir(dir, &dfd); rc != kExitOk)
        return rc;
    std::string why;
    const int n = patchsig::WriteManifest(dfd.get(), &why);
    if (n < 0)
        return Fail(std::string(dir) + ": " + why);
    printf("%s/%s: %d files\n", dir, patchsig::kManifestName, n);
    return kExitOk;
}

// Checks that the manifest of dfd lists exactly the files there, with their
// content. Returns the manifest text in *text.
int CheckManifestMatches(const char *dir, int dfd, std::string *text)
{
    std::string why;
    std::vector<patchsig::ManifestEntry> entries;
    if (patchsig::ReadFileAt(dfd, patchsig::kManifestName, patchsig::kMaxManifestBytes, text, &why) != 0 ||
        patchsig::ParseManifest(*text, &entries, &why) != 0)
        return Fail(std::string(dir) + ": " + why);
    std::vector<std::string> names;
    if (patchsig::ListPatchFiles(dfd, &names, &why) < 0)
        return Fail(std::string(dir) + ": " + why);
    int bad = 0;
    size_t i = 0, j = 0;
    while (i < entries.size() || j < names.size()) {
        if (j == names.size() || (i < entries.size() && entries[i].name < names[j])) {
            Fail(std::string(dir) + ": " + entries[i].name + ": listed on manifest line " + std::to_string(i + 1) +
                 " but missing");
            bad++, i++;
        } else if (i == entries.size() || names[j] < entries[i].name) {
            Fail(std::string(dir) + ": " + names[j] + ": not listed in the manifest");
            bad++, j++;
        } else {
            patchsig::Sha256 got;
            if (patchsig::HashFile(dfd, names[j], &got, nullptr, &why) != 0) {
                Fail(std::string(dir) + ": " + why);
                bad++;
            } else if (got != entries[i].sha256) {
                Fail(std::string(dir) + ": " + names[j] + ": content does not match its manifest line " +
                     std::to_string(i + 1));
                bad++;
            }
            i++, j++;
        }
    }
    return bad == 0 ? kExitOk : kExitFail;
}

int SignCmd(int argc, char **argv)
{
    const char *sec = nullptr, *trusted = "", *comment = "", *passwordFile = nullptr;
    bool legacy = false;
    int c;
    while ((c = getopt(argc, argv, "s:t:c:lP:h")) != -1) {
        switch (c) {
        case 's':
            sec = optarg;
            break;
        case 't':
            trusted = optarg;
            break;
        case 'c':
            comment = optarg;
            break;
        case 'l':
            legacy = true;
            break;
        case 'P':
            passwordFile = optarg;
            break;
        case 'h':
            fputs(kUsage, stdout);
            return kExitOk;
        default:
            return Usage(nullptr);
        }
    }
    if (sec == nullptr || optind + 1 != argc)
        return Usage("sign needs DIR and -s SECRET_KEY");
    const char *dir = argv[optind];

    std::string secText;
    if (int rc = ReadPathFile(sec, patchsig::kMaxKeyFileBytes, &secText); rc != kExitOk)
        return rc;
    std::string why;
    const int needs = patchsig::SecretKeyNeedsPassword(secText, &why);
    if (needs < 0)
        return Fail(std::string(sec) + ": " + why);
    Password pw;
    if (needs == 1) {
        if (int rc = GetPassword(passwordFile, false, &pw); rc != kExitOk)
            return rc;
    }
    patchsig::SecretKey key;
    const int parsed = patchsig::ParseSecretKey(secText, needs == 1 ? pw.text.c_str() : nullptr, &key, &why);
    sodium_memzero(secText.data(), secText.size());
    if (parsed != 0)
        return Fail(std::string(sec) + ": " + why);

    vlibc::Fd dfd;
    if (int rc = OpenDir(dir, &dfd); rc != kExitOk)
        return rc;
    std::string manifest;
    int rc = CheckManifestMatches(dir, dfd.get(), &manifest);
    if (rc != kExitOk) {
        return Fail(std::string(dir) + ": the manifest does not describe the folder (run tarq-patch manifest "
                                       "first); nothing signed");
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(manifest.data());
    const std::span<const uint8_t> msg(bytes, manifest.size());
    std::string sigText;
    if (patchsig::Sign(msg, key, legacy, patchsig::kManifestName, trusted, comment, &sigText, &why) != 0) {
        return Fail(why);
    }
    // Check what we wrote with the key's own public half before it replaces
    // a signature that may be good.
    patchsig::PublicKey self;
    self.keyId = key.keyId;
    std::copy(key.sk.begin() + 32, key.sk.end(), self.pk.begin());
    patchsig::Signature parsedSig;
    if (patchsig::ParseSignature(sigText, &parsedSig, &why) != 0 ||
        patchsig::CheckSignature(parsedSig, msg, {self}, nullptr, &why) != 0) {
        return Fail("the new signature does not verify: " + why);
    }
    rc = patchsig::ReplaceFileAt(dfd.get(), patchsig::kSignatureName, sigText, 0644, &why);
    if (rc != 0)
        return Fail(std::string(dir) + ": " + why);
    printf("%s/%s: signed with key %s (%s)\n", dir, patchsig::kSignatureName, patchsig::KeyIdHex(key.keyId).c_str(),
           legacy ? "legacy" : "prehashed");
    return kExitOk;
}

int Verify(int argc, char **argv)
{
    std::vector<const char *> pubs;
    const char *keyDir = nullptr;
    int c;
    while ((c = getopt(argc, argv, "p:d:h")) != -1) {
        switch (c) {
        case 'p':
            pubs.push_back(optarg);
            break;
        case 'd':
            keyDir = optarg;
            break;
        case 'h':
            fputs(kUsage, stdout);
            return kExitOk;
        default:
            return Usage(nullptr);
        }
    }
    if (optind + 1 != argc || (pubs.empty() == (keyDir == nullptr)))
        return Usage("verify needs DIR and either -p PUBLIC_KEY or -d KEY_FOLDER");
    const char *dir = argv[optind];
    std::vector<patchsig::PublicKey> keys;
    std::string why;
    for (const char *p : pubs) {
        patchsig::PublicKey k;
        if (patchsig::LoadPublicKeyFile(p, &k, &why) != 0)
            return Fail(why);
        keys.push_back(std::move(k));
    }
    if (keyDir != nullptr) {
        std::vector<std::string> problems;
        // The same rule as on the appliance, widened to the user who runs the
        // check: a key file others can change vouches for nothing.
        const int n = patchsig::LoadTrustedKeys(keyDir, &keys, &problems, geteuid());
        for (const std::string &p : problems)
            fprintf(stderr, "tarq-patch: warning: %s\n", p.c_str());
        if (n <= 0)
            return Fail(std::string(keyDir) + ": no usable public key");
    }
    vlibc::Fd dfd;
    if (int rc = OpenDir(dir, &dfd); rc != kExitOk)
        return rc;
    patchsig::Verified v;
    if (patchsig::VerifyPatch(dfd.get(), keys, &v, &why) != 0) {
        return Fail(std::string(dir) + ": " + why);
    }
    // The updater reads only listed files, so an unlisted one is harmless to
    // it; it is still a release mistake worth failing the check for.
    std::vector<std::string> names;
    const int listed = patchsig::ListPatchFiles(dfd.get(), &names, &why);
    if (listed < 0)
        return Fail(std::string(dir) + ": " + why);
    int unlisted = 0;
    for (const std::string &n : names) {
        if (v.Find(n) == nullptr) {
            Fail(std::string(dir) + ": " + n + ": not listed in the manifest");
            unlisted++;
        }
    }
    if (unlisted != 0)
        return kExitFail;
    printf("%s: verified: %zu files, signed by %s\ntrusted comment: %s\n", dir, v.entries.size(), v.keyFile.c_str(),
           v.trustedComment.c_str());
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage(nullptr);
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (sodium_init() < 0)
        return Fail("libsodium cannot start");
    // Subcommand options start after the subcommand's name.
    argc--;
    argv++;
    optind = 1;
    if (cmd == "keygen")
        return Keygen(argc, argv);
    if (cmd == "manifest")
        return Manifest(argc, argv);
    if (cmd == "sign")
        return SignCmd(argc, argv);
    if (cmd == "verify")
        return Verify(argc, argv);
    return Usage(("unknown command: " + cmd).c_str());
}
