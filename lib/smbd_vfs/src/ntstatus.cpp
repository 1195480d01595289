// Server side stand-in: NTSTATUS codes and their mapping to and from errno.
#include "smbd/ntstatus.h"

#include <cerrno>

namespace {

// One pairing of an errno value, a status code and its printable name.
struct Map {
    int err;
    NTSTATUS status;
    const char *name;
};

// First match wins in both directions.
constexpr Map kMap[] = {
    {0, NT_STATUS_OK, "NT_STATUS_OK"},
    {ENOENT, NT_STATUS_OBJECT_NAME_NOT_FOUND, "NT_STATUS_OBJECT_NAME_NOT_FOUND"},
    {ENOENT, NT_STATUS_NO_SUCH_FILE, "NT_STATUS_NO_SUCH_FILE"},
    {ENOTDIR, NT_STATUS_NOT_A_DIRECTORY, "NT_STATUS_NOT_A_DIRECTORY"},
    {ENOTDIR, NT_STATUS_OBJECT_PATH_NOT_FOUND, "NT_STATUS_OBJECT_PATH_NOT_FOUND"},
    {EACCES, NT_STATUS_ACCESS_DENIED, "NT_STATUS_ACCESS_DENIED"},
    {EPERM, NT_STATUS_ACCESS_DENIED, "NT_STATUS_ACCESS_DENIED"},
    {ENOMEM, NT_STATUS_NO_MEMORY, "NT_STATUS_NO_MEMORY"},
    {EINVAL, NT_STATUS_INVALID_PARAMETER, "NT_STATUS_INVALID_PARAMETER"},
    {EEXIST, NT_STATUS_OBJECT_NAME_COLLISION, "NT_STATUS_OBJECT_NAME_COLLISION"},
    {EISDIR, NT_STATUS_FILE_IS_A_DIRECTORY, "NT_STATUS_FILE_IS_A_DIRECTORY"},
    {ENOTEMPTY, NT_STATUS_DIRECTORY_NOT_EMPTY, "NT_STATUS_DIRECTORY_NOT_EMPTY"},
    {ENOSPC, NT_STATUS_DISK_FULL, "NT_STATUS_DISK_FULL"},
    {ENOTSUP, NT_STATUS_NOT_SUPPORTED, "NT_STATUS_NOT_SUPPORTED"},
    {ENAMETOOLONG, NT_STATUS_OBJECT_NAME_INVALID, "NT_STATUS_OBJECT_NAME_INVALID"},
    {EPROTO, NT_STATUS_OBJECT_TYPE_MISMATCH, "NT_STATUS_OBJECT_TYPE_MISMATCH"},
    {ELIBBAD, NT_STATUS_DLL_INIT_FAILED, "NT_STATUS_DLL_INIT_FAILED"},
    {ENOENT, NT_STATUS_DLL_NOT_FOUND, "NT_STATUS_DLL_NOT_FOUND"},
    {EIO, NT_STATUS_UNSUCCESSFUL, "NT_STATUS_UNSUCCESSFUL"},
};

} // namespace

extern "C" {

// Example: ENOENT gives NT_STATUS_OBJECT_NAME_NOT_FOUND, never NO_SUCH_FILE or DLL_NOT_FOUND,
// because the first row wins. An errno not in the table gives NT_STATUS_UNSUCCESSFUL.
NTSTATUS map_nt_error_from_unix(int unix_error)
{
    for (const auto &m : kMap)
        if (m.err == unix_error)
            return m.status;
    return NT_STATUS_UNSUCCESSFUL;
}

// Several statuses share an errno. NT_STATUS_NO_SUCH_FILE gives ENOENT, and
// NT_STATUS_ACCESS_DENIED gives EACCES (its first row), never EPERM. An unlisted status gives EIO.
int map_errno_from_nt_status(NTSTATUS status)
{
    for (const auto &m : kMap)
        if (m.status == status)
            return m.err;
    return EIO;
}

// Statuses not in the table are named "NT_STATUS_UNKNOWN".
const char *nt_errstr(NTSTATUS status)
{
    for (const auto &m : kMap)
        if (m.status == status)
            return m.name;
    return "NT_STATUS_UNKNOWN";
}

} // extern "C"
