// Stream names and where each stream lives: the name conversions, EA-store
// paths and descriptors, the stream inode and stat record, list appends.
//
// Every conversion here works on names an SMB client chose. Each one is
// bounded by the size of its output and only ever produces an entry name for
// a stream container; a stream name never becomes part of a path on disk.
//
// Sections of this file, in order:
//   - share type and stream kind (tarqvfs_fstype, tarqvfs_stream_kind);
//   - name conversions: client name to stored name and back, the name a
//     request carries, the length limit (TARQSmbStreamNameConv*,
//     tarqvfs_get_stream_name, tarqvfs_stream_name_fits);
//   - names in log lines (tarqvfs_log_*);
//   - EA-store paths and descriptors per share flavour (tarqvfs_eaopen*,
//     tarqvfs_eapath*, is_tarq_resourcefork_exist);
//   - what clients see of a stream: its inode, its stat record, its entry in
//     a stream list (stream_inode, tarqvfs_stream_stat_record,
//     tarqvfs_add_stream, tarqvfs_stat_base, tarqvfs_ad_init).
#include "vfs_tarq_stream.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "vlibc/error.h"

namespace {

// UTF-8 of U+F022, the private-use character clients put where a stream
// name holds a ':' (which SMB reserves as the stream separator).
constexpr unsigned char kF022[3] = {0xEF, 0x80, 0xA2};

bool AtF022(const char *p, size_t remaining) { return remaining >= 3 && std::memcmp(p, kF022, 3) == 0; }

// The base name of a stream as the store takes it: "" and "." stand for the
// share folder, the process's current folder while the connection is
// active. The store keeps that folder's own EA data inside it (never in the
// folder above the share), so the name is handed over as ".", not made
// absolute.
const char *ResolveBase(const char *path)
{
    if (path != nullptr && path[0] != '\0' && strcasecmp_m(path, ".") != 0)
        return path;
    return ".";
}

int EaOpen(const char *path, const char *ea_name, int flags, int flavour)
{
    return TARQEAOpen(TARQEA_KIND_STREAM, ResolveBase(path), ea_name, flags, flavour);
}

int EaPath(const char *path, const char *ea_name, char *buf, int flavour)
{
    return TARQEAPath(TARQEA_KIND_STREAM, ResolveBase(path), ea_name, buf, TARQ_STREAM_PATH_MAX, flavour);
}

} // namespace

int tarqvfs_fstype(const struct vfs_handle_struct *handle)
{
    const int snum =
        (handle != nullptr && handle->conn != nullptr && handle->conn->params != nullptr) ? SNUM(handle->conn) : -1;
    return lp_tarq_fstype(snum);
}

int tarqvfs_flavour(int fstype) { return (fstype == 0 || fstype == 5) ? TARQEA_FLAVOUR_ADFS : TARQEA_FLAVOUR_PLAIN; }

enum tarq_stream_kind tarqvfs_stream_kind(const char *stored_name)
{
    if (strcasecmp_m(stored_name, TARQ_STREAM_AFPINFO) == 0)
        return TARQ_STREAM_KIND_FINDERINFO;
    if (strcasecmp_m(stored_name, TARQ_STREAM_RESOURCE) == 0)
        return TARQ_STREAM_KIND_RESOURCE;
    return TARQ_STREAM_KIND_CONTAINER;
}

int TARQSmbStreamNameConvForStored(const char *in, char *out, size_t outsize)
{
    if (in == nullptr || out == nullptr) {
        DEBUG(0, ("buffer size is too small [%zd]\n", (ssize_t)outsize));
        return -1;
    }
    const size_t inlen = strlen(in);
    size_t i = 0, o = 0;
    while (i < inlen && in[i] != ':') {
        if (o >= outsize) {
            DEBUG(0, ("buffer size is too small [%zd]\n", (ssize_t)outsize));
            return -1;
        }
        if (AtF022(in + i, inlen - i)) {
            out[o++] = ':';
            i += 3;
        } else {
            out[o++] = in[i++];
        }
    }
    if (o >= outsize) {
        DEBUG(0, ("buffer size is too small [%zd]\n", (ssize_t)outsize));
        return -1;
    }
    out[o] = '\0';
    return 0;
}

int TARQSmbStreamNameConvForOutput(const char *stored, char *out)
{
    if (stored == nullptr || out == nullptr) {
        DEBUG(0, ("Bad parameters in TARQSmbStreamNameConvForOutput [%s] [%s]\n", tarqvfs_log_name(stored),
                  out ? "out" : "(null)"));
        return -1;
    }
    const size_t inlen = strlen(stored);
    size_t o = 0;
    for (size_t i = 0; i < inlen; ++i) {
        // After conversion this would read back as a ':' of the stored name.
        if (AtF022(stored + i, inlen - i))
            return -1;
        const size_t need = stored[i] == ':' ? 3 : 1;
        if (o + need >= TARQ_STREAM_PATH_MAX) { // room for the bytes and the terminator
            DEBUG(0, ("buffer size is too small [%zd]\n", (ssize_t)TARQ_STREAM_PATH_MAX));
            return -1;
        }
        if (stored[i] == ':') {
            std::memcpy(out + o, kF022, 3);
            o += 3;
        } else {
            out[o++] = stored[i];
        }
    }
    out[o] = '\0';
    return 0;
}

bool tarqvfs_get_stream_name(const struct smb_filename *smb_fname, char **stored, bool *nomem)
{
    *stored = nullptr;
    *nomem = false;
    if (smb_fname == nullptr || smb_fname->stream_name == nullptr || lp_posix_pathnames())
        return false;
    SMB_VFS_ASSERT(!is_ntfs_default_stream_smb_fname(smb_fname));
    SMB_VFS_ASSERT(':' == *smb_fname->stream_name);

    const char *name = smb_fname->stream_name + 1;
    const size_t size = strlen(name) + 1;
    char *out = static_cast<char *>(talloc_size(talloc_tos(), size));
    if (out == nullptr) {
        DEBUG(0, ("tarqvfs_stream: out of memory!\n\n"));
        errno = ENOMEM;
        *nomem = true;
        return false;
    }
    if (TARQSmbStreamNameConvForStored(name, out, size) != 0) {
        DEBUG(0, ("TARQSmbStreamNameConvForStored failed. [%s]\n", tarqvfs_log_name(name)));
        TALLOC_FREE(out);
        return false;
    }
    *stored = out;
    return true;
}

bool tarqvfs_stream_name_fits(const char *stored)
{
    size_t units = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(stored); *p != 0;) {
        // Length of a well-formed UTF-8 sequence at p, or 1 for a stray byte.
        size_t len = 1;
        if (*p >= 0xC2 && *p <= 0xDF)
            len = 2;
        else if (*p >= 0xE0 && *p <= 0xEF)
            len = 3;
        else if (*p >= 0xF0 && *p <= 0xF4)
            len = 4;
        for (size_t i = 1; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        units += len == 4 ? 2 : 1;
        if (units > TARQ_STREAM_NAME_MAX)
            return false;
        p += len;
    }
    return true;
}

thread_local char *tarqvfs_stat_spelling = nullptr;

const char *tarqvfs_log_name(const char *name)
{
    if (name == nullptr)
        return "(null)";
    const int saved = errno;
    size_t n = 0;
    for (const char *p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        n += (c < 0x20 || c == 0x7F || c == '\\') ? 4 : 1;
    }
    char *out = static_cast<char *>(talloc_size(talloc_tos(), n + 1));
    if (out == nullptr) {
        errno = saved;
        return "(nomem)";
    }
    static const char kHex[] = "0123456789abcdef";
    char *o = out;
    for (const char *p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            *o++ = '\\';
            *o++ = 'x';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 0xF];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    errno = saved;
    return out;
}

const char *tarqvfs_log_fname(const struct smb_filename *smb_fname)
{
    if (smb_fname == nullptr)
        return "(null)";
    return tarqvfs_log_name(TARQSmbSzFileName(smb_fname));
}

const char *tarqvfs_log_fsp(const struct files_struct *fsp)
{
    if (fsp == nullptr)
        return "(null)";
    return tarqvfs_log_fname(fsp->fsp_name);
}

int tarqvfs_eaopen(const char *path, const char *ea_name, int flags)
{
    return EaOpen(path, ea_name, flags, TARQEA_FLAVOUR_PLAIN);
}

int tarqvfs_eaopen_adfs(const char *path, const char *ea_name, int flags)
{
    return EaOpen(path, ea_name, flags, TARQEA_FLAVOUR_ADFS);
}

int tarqvfs_eapath(const char *path, const char *ea_name, char *buf)
{
    return EaPath(path, ea_name, buf, TARQEA_FLAVOUR_PLAIN);
}

int tarqvfs_eapath_adfs(const char *path, const char *ea_name, char *buf)
{
    return EaPath(path, ea_name, buf, TARQEA_FLAVOUR_ADFS);
}

int tarqvfs_eaopen_share(int fstype, const char *path, const char *ea_name, int flags)
{
    return tarqvfs_flavour(fstype) == TARQEA_FLAVOUR_ADFS ? tarqvfs_eaopen_adfs(path, ea_name, flags)
                                                          : tarqvfs_eaopen(path, ea_name, flags);
}

bool is_tarq_resourcefork_exist(const struct smb_filename *smb_fname)
{
    if (smb_fname == nullptr) {
        errno = EINVAL;
        return false;
    }
    char buf[TARQ_STREAM_PATH_MAX];
    // Always the plain flavour: both flavours name the same EA file.
    if (tarqvfs_eapath(smb_fname->base_name, TARQEA_NAME_RESOURCE, buf) != 0)
        return false;
    return access(buf, F_OK) == 0;
}

uint64_t stream_inode(const SMB_STRUCT_STAT *sbuf, const char *sname)
{
    char *upper_sname = talloc_strdup_upper(talloc_tos(), sname);
    SMB_ASSERT(upper_sname != NULL);

    const uint64_t dev = static_cast<uint64_t>(sbuf->st_ex_dev);
    const uint64_t ino = static_cast<uint64_t>(sbuf->st_ex_ino);
    MD5_CTX ctx;
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(&dev), sizeof dev);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(&ino), sizeof ino);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(upper_sname), strlen(upper_sname));
    MD5Final(digest, &ctx);
    TALLOC_FREE(upper_sname);

    uint64_t result = 0;
    for (int i = 7; i >= 0; --i)
        result = (result << 8) | digest[i];
    return result;
}

void tarqvfs_stream_stat_record(SMB_STRUCT_STAT *st, const char *sname, off_t size)
{
    st->st_ex_ino = static_cast<ino_t>(stream_inode(st, sname));
    st->st_ex_mode = (st->st_ex_mode & ~S_IFMT) | S_IFREG | 0777;
    st->st_ex_size = size;
    st->st_ex_blocks = size / 512 + 1;
}

bool tarqvfs_add_stream(TALLOC_CTX *mem_ctx, unsigned int *num_streams, struct stream_struct **streams,
                        const char *name, off_t size, off_t alloc_size)
{
    struct stream_struct *tmp = talloc_realloc(mem_ctx, *streams, struct stream_struct, *num_streams + 1);
    if (tmp == nullptr)
        return false;
    *streams = tmp;
    tmp[*num_streams].name = talloc_strdup(tmp, name);
    if (tmp[*num_streams].name == nullptr)
        return false;
    tmp[*num_streams].size = size;
    tmp[*num_streams].alloc_size = alloc_size;
    *num_streams += 1;
    return true;
}

int tarqvfs_stat_base(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname, SMB_STRUCT_STAT *sbuf,
                      bool follow_links)
{
    struct smb_filename *copy = cp_smb_filename(talloc_tos(), smb_fname);
    if (copy == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    TALLOC_FREE(copy->stream_name);
    const int rc = follow_links ? SMB_VFS_NEXT_STAT(handle, copy) : SMB_VFS_NEXT_LSTAT(handle, copy);
    if (rc == 0)
        *sbuf = copy->st;
    const int saved = errno;
    TALLOC_FREE(copy);
    errno = saved;
    return rc;
}

void tarqvfs_ad_init(struct adouble *ad, int fstype)
{
    std::memset(ad, 0, sizeof *ad);
    (void)TarqADInit(ad, 0, fstype); // options 0 on a zeroed handle: cannot fail
}
