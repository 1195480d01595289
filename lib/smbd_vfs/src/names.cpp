// File name records and their predicates.
#include <cerrno>
#include <cstring>

#include "smbd/charset.h"
#include "smbd/param.h"
#include "smbd/talloc_stack.h"
#include "smbd/vfs.h"

extern "C" {

// The strings are talloc children of the record, so freeing it frees them. A null base name
// becomes "". stream_name stays null unless one is given, and st stays zero unless psbuf is given.
struct smb_filename *synthetic_smb_fname(TALLOC_CTX *mem_ctx, const char *base_name, const char *stream_name,
                                         const SMB_STRUCT_STAT *psbuf)
{
    auto *f = talloc_zero(mem_ctx, struct smb_filename);
    if (f == nullptr)
        return nullptr;
    f->base_name = talloc_strdup(f, base_name ? base_name : "");
    if (f->base_name == nullptr)
        goto fail;
    if (stream_name != nullptr) {
        f->stream_name = talloc_strdup(f, stream_name);
        if (f->stream_name == nullptr)
            goto fail;
    }
    if (psbuf != nullptr)
        f->st = *psbuf;
    return f;
fail:
    talloc_free(f);
    errno = ENOMEM;
    return nullptr;
}

// A null input gives null without touching errno.
struct smb_filename *cp_smb_filename(TALLOC_CTX *mem_ctx, const struct smb_filename *in)
{
    if (in == nullptr)
        return nullptr;
    return synthetic_smb_fname(mem_ctx, in->base_name, in->stream_name, &in->st);
}

// A stream name counts only while POSIX pathnames are off. That flag is global, set from the share
// by smbd_conn_activate.
bool is_ntfs_stream_smb_fname(const struct smb_filename *smb_fname)
{
    if (smb_fname == nullptr || smb_fname->stream_name == nullptr)
        return false;
    return !lp_posix_pathnames();
}

bool is_ntfs_default_stream_smb_fname(const struct smb_filename *smb_fname)
{
    if (!is_ntfs_stream_smb_fname(smb_fname))
        return false;
    // Compared case-insensitively, so "::$data" matches too.
    return strcasecmp_m(smb_fname->stream_name, "::$DATA") == 0;
}

void init_stat_ex_from_stat(SMB_STRUCT_STAT *dst, const struct stat *src)
{
    memset(dst, 0, sizeof *dst);
    dst->st_ex_dev = src->st_dev;
    dst->st_ex_ino = src->st_ino;
    dst->st_ex_mode = src->st_mode;
    dst->st_ex_nlink = src->st_nlink;
    dst->st_ex_uid = src->st_uid;
    dst->st_ex_gid = src->st_gid;
    dst->st_ex_rdev = src->st_rdev;
    dst->st_ex_size = src->st_size;
    dst->st_ex_atime = src->st_atim;
    dst->st_ex_mtime = src->st_mtim;
    dst->st_ex_ctime = src->st_ctim;
    // struct stat carries no birth time here, so ctime fills in for it.
    dst->st_ex_btime = src->st_ctim;
    dst->st_ex_blksize = src->st_blksize;
    dst->st_ex_blocks = src->st_blocks;
}

// The string lives on the current talloc stack frame until that frame is freed. errno is kept
// because the allocation may change it.
const char *TARQSmbSzFileName(const struct smb_filename *smb_fname)
{
    if (smb_fname == nullptr)
        return "(null)";
    int saved = errno;
    const char *s = talloc_asprintf(talloc_tos(), "%s%s", smb_fname->base_name ? smb_fname->base_name : "",
                                    smb_fname->stream_name ? smb_fname->stream_name : "");
    errno = saved;
    return s ? s : "(nomem)";
}

const char *TARQSmbSzFsp(const struct files_struct *fsp)
{
    if (fsp == nullptr)
        return "(null)";
    return TARQSmbSzFileName(fsp->fsp_name);
}

} // extern "C"
