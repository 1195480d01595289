// The vault keys: read from the key file named in the settings, kept in
// guarded memory, never logged.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/vault.h"
#include "vault_internal.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace vault {

namespace {

constexpr const char *kSettings = "/etc/tarqinfo.conf";
constexpr size_t kMaxKeyFile = 4096;

// Guarded buffer for the key file's text, wiped when it goes.
struct Secret {
    explicit Secret(size_t n) : data(static_cast<char *>(sodium_malloc(n))), size(n) {}
    ~Secret()
    {
        if (data != nullptr)
            sodium_free(data); // sodium_free wipes before freeing
    }
    char *data;
    size_t size;
};

// Finds the value of `name` in the key file's text by the rules of every
// key/value file of the system (comments, first '=', trimming with one outer
// pair of quotes: `current_key="<hex>"` reads as the hex digits) and decodes
// it into key. The text is searched where it lies, in guarded memory: nothing
// of it is copied elsewhere.
bool DecodeKey(std::string_view text, std::string_view name, unsigned char *key)
{
    const std::string wanted(name); // the key's name is no secret
    const char *hex = nullptr;
    size_t hexLen = 0;
    if (VLIBCTextGetKeyValue(text.data(), text.size(), wanted.c_str(), &hex, &hexLen) != 1)
        return false;
    size_t binLen = 0;
    const char *hexEnd = nullptr;
    return hexLen == 2 * kKeyLen && sodium_hex2bin(key, kKeyLen, hex, hexLen, nullptr, &binLen, &hexEnd) == 0 &&
           binLen == kKeyLen && hexEnd == hex + hexLen;
}

} // namespace

Key::Key() : data_(static_cast<unsigned char *>(sodium_malloc(kKeyLen))) {}

Key::~Key()
{
    if (data_ != nullptr)
        sodium_free(data_);
}

bool LoadKey(int version, Key *key)
{
    if (!key->valid()) {
        VLIBC_LOG_ERR("no guarded memory for the vault key");
        return false;
    }
    char path[256] = "";
    if (VLIBCFileGetKeyValue(kSettings, TARQ_PKI_VAULT_KEY_SETTING, path, sizeof path, 0) <= 0 || path[0] != '/') {
        VLIBC_LOG_ERR("no vault key file in %s (%s)", kSettings, TARQ_PKI_VAULT_KEY_SETTING);
        return false;
    }
    const vlibc::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        VLIBC_LOG_ERR("cannot open vault key file %s [%s]", path, strerror(errno));
        return false;
    }
    // Anyone who could write the key file could choose the vault key, and
    // anyone who could read it could open the vault.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
        st.st_size > static_cast<off_t>(kMaxKeyFile)) {
        VLIBC_LOG_ERR("vault key file %s refused: not a root-only regular file", path);
        return false;
    }
    Secret text(kMaxKeyFile);
    size_t len = 0;
    bool readOk = text.data != nullptr;
    if (readOk) {
        const ssize_t n = vlibc::ReadAll(fd.get(), text.data, text.size);
        readOk = n >= 0;
        len = readOk ? static_cast<size_t>(n) : 0;
    }
    const char *name = version == TARQ_PKI_VAULT_CURRENT ? "current_key" : "legacy_key";
    if (!readOk || !DecodeKey(std::string_view(text.data, len), name, key->data())) {
        VLIBC_LOG_ERR("vault key file %s holds no valid %s", path, name);
        return false;
    }
    return true;
}

} // namespace vault

namespace vault {

bool DecodeKeyText(std::string_view text, std::string_view name, unsigned char *key)
{
    return DecodeKey(text, name, key);
}

} // namespace vault
