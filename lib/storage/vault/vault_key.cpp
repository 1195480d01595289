#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/vault.h"
#include "vault_internal.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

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

// Finds "<name>=<hex>" at the start of a line and decodes it into key.
bool DecodeKey(std::string_view text, std::string_view name, unsigned char *key)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
            std::string_view hex = line.substr(name.size() + 1);
            while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ' || hex.back() == '\t'))
                hex.remove_suffix(1);
            size_t binLen = 0;
            const char *hexEnd = nullptr;
            return hex.size() == 2 * kKeyLen &&
                   sodium_hex2bin(key, kKeyLen, hex.data(), hex.size(), nullptr, &binLen, &hexEnd) == 0 &&
                   binLen == kKeyLen && hexEnd == hex.data() + hex.size();
        }
        pos = end + 1;
    }
    return false;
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
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        VLIBC_LOG_ERR("cannot open vault key file %s [%s]", path, strerror(errno));
        return false;
    }
    // Anyone who could write the key file could choose the vault key, and
    // anyone who could read it could open the vault.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
        st.st_size > static_cast<off_t>(kMaxKeyFile)) {
        VLIBC_LOG_ERR("vault key file %s refused: not a root-only regular file", path);
        close(fd);
        return false;
    }
    Secret text(kMaxKeyFile);
    size_t len = 0;
    bool readOk = text.data != nullptr;
    while (readOk && len < text.size) {
        const ssize_t n = read(fd, text.data + len, text.size - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readOk = false;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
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
