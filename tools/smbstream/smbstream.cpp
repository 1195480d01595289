// smbstream: serve one share in-process and run one file or stream
// operation on it through the share's module chain, the way the file
// server would for a client request.
//
// Exit status: 0 success, 1 the operation failed, 2 usage error, 3 the
// share could not be opened (bad folder, module not loadable).
//
// Sections: usage, path and time parsing; one function per command; the
// command table and main.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "smbd/charset.h"
#include "smbd/conn.h"
#include "smbd/debug.h"
#include "smbd/param.h"
#include "smbd/security.h"
#include "smbd/talloc_stack.h"
#include "smbd/util.h"
#include "smbd/vfs.h"

namespace {

constexpr int kExitFailed = 1;
// cmd_touch also returns kExitUsage for a time it cannot parse, after the share has been opened.
constexpr int kExitUsage = 2;
constexpr int kExitShare = 3;

// Every message starts with this fixed name, whatever argv[0] holds.
const char *g_prog = "smbstream";

// ---- usage, paths, times ----------------------------------------------------

void usage(FILE *out)
{
    // SMBD_MODULE_PATH_ENV and SMBD_STREAM_SHARE_VETO are pasted in by literal concatenation, so
    // both must stay string-literal macros.
    fprintf(out,
            "usage: %s [options] SHARE COMMAND [ARGS]\n"
            "\n"
            "options:\n"
            "  -t, --fstype N         file-system type code of the share (default -1)\n"
            "  -m, --modules LIST     vfs modules, comma- or space-separated (default: none)\n"
            "  -M, --module-path DIR  folders of module libraries, ':'-separated\n"
            "                         (default: $" SMBD_MODULE_PATH_ENV ")\n"
            "  -d, --debug LEVEL      debug level of the share (default 0)\n"
            "  -l, --log FILE         debug log file (default: standard error)\n"
            "  -P, --posix            POSIX path names: ':' is part of a name, no streams\n"
            "  -u, --user UID:GID     run the operation with these effective ids\n"
            "  -V, --veto-files LIST  names clients can neither see nor reach, as\n"
            "                         \"/name/pattern*/\" (default \"" SMBD_STREAM_SHARE_VETO "\";\n"
            "                         \"\" for none)\n"
            "  -h, --help             this text\n"
            "\n"
            "commands:\n"
            "  put PATH               write standard input to PATH (created or replaced)\n"
            "  get PATH               copy PATH to standard output\n"
            "  ls PATH                list the streams of PATH: size, allocation size, name\n"
            "  dir PATH               list the names in folder PATH, one a line\n"
            "  stat PATH              show the stat record of PATH\n"
            "  mv OLD NEW             rename a file, folder or stream\n"
            "  rm PATH                remove a file or a stream\n"
            "  rmdir PATH             remove a folder\n"
            "  touch PATH MTIME [ATIME]\n"
            "                         set times, in seconds since 1970 (fractions allowed)\n"
            "  caps                   show the share's file-system capabilities\n"
            "\n"
            "PATH is relative to SHARE; \"file:name\" or \"file:name:$DATA\" names a stream.\n",
            g_prog);
}

void report(const char *what)
{
    // errno is saved before any printing can change it. Callers clear errno before calls that may
    // fail without setting it, so a zero errno prints "operation failed" instead of a misleading
    // old error.
    int err = errno;
    fprintf(stderr, "%s: %s: %s\n", g_prog, what, err ? strerror(err) : "operation failed");
}

// "base[:stream[:type]]" -> file name record. The stream's type must be
// $DATA; "file::$DATA" is the file itself.
struct smb_filename *parse_path_unchecked(TALLOC_CTX *ctx, const char *arg)
{
    // With POSIX names the whole argument is the base name, colons included, and no stream is ever
    // made.
    if (lp_posix_pathnames())
        return synthetic_smb_fname(ctx, arg, nullptr, nullptr);
    const char *colon = strchr(arg, ':');
    if (colon == nullptr)
        return synthetic_smb_fname(ctx, arg, nullptr, nullptr);
    // Split at the first colon and then at the next one. "f:s" gives base "f" and stream
    // ":s:$DATA". "f::$DATA" and "f:" give the plain file "f". "f:s:x" and "f:a:b:$DATA" are
    // refused, since everything after the second colon is the type.
    std::string base(arg, static_cast<size_t>(colon - arg));
    std::string rest(colon + 1);
    std::string name = rest, type = "$DATA";
    if (size_t c2 = rest.find(':'); c2 != std::string::npos) {
        name = rest.substr(0, c2);
        type = rest.substr(c2 + 1);
    }
    // The type is compared without case, so "f:s:$data" is accepted.
    if (strcasecmp_m(type.c_str(), "$DATA") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (name.empty())
        return synthetic_smb_fname(ctx, base.c_str(), nullptr, nullptr);
    // The stream name is always built with the ":$DATA" suffix, whatever case the user gave.
    std::string stream = ":" + name + ":$DATA";
    return synthetic_smb_fname(ctx, base.c_str(), stream.c_str(), nullptr);
}

// As above, for a client: a path with a vetoed component does not exist
// (ENOENT), whatever the operation.
struct smb_filename *parse_path(TALLOC_CTX *ctx, const char *arg)
{
    // Only base_name is checked against the veto list, so a stream of a vetoed file is refused
    // along with the file. When f is null, whatever parse_path_unchecked left in errno is kept.
    struct smb_filename *f = parse_path_unchecked(ctx, arg);
    if (f != nullptr && smbd_check_path(smbd_conn_current(), f->base_name) != 0) {
        TALLOC_FREE(f);
        errno = ENOENT;
        return nullptr;
    }
    return f;
}

bool parse_time(const char *s, struct timespec *ts)
{
    char *end = nullptr;
    errno = 0;
    // errno is cleared so an out-of-range value (ERANGE) is caught. A leading sign is taken by
    // strtoll, and "end == s" refuses input with no digits at all.
    long long sec = strtoll(s, &end, 10);
    if (errno != 0 || end == s)
        return false;
    long nsec = 0;
    if (*end == '.') {
        const char *p = end + 1;
        // The first fraction digit is worth 100000000 ns. "1.25" gives nsec 250000000. After nine
        // digits the scale reaches 0, so "1.1234567891" keeps 123456789.
        long scale = 100000000;
        // At least one digit must follow the point, so "1." is refused.
        if (*p < '0' || *p > '9')
            return false;
        for (; *p >= '0' && *p <= '9'; ++p) {
            nsec += (*p - '0') * scale;
            scale /= 10;
        }
        end = const_cast<char *>(p);
    }
    // Anything after the number refuses the whole value, e.g. "1.5s".
    if (*end != '\0')
        return false;
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = nsec;
    return true;
}

// The time is printed in UTC, with nine nanosecond digits and the raw seconds. {0, 5} prints
// "1970-01-01 00:00:00.000000005 +0000 (0)".
std::string fmt_time(const struct timespec &ts)
{
    struct tm tm;
    time_t t = ts.tv_sec;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[128];
    snprintf(out, sizeof out, "%s.%09ld +0000 (%lld)", buf, ts.tv_nsec, static_cast<long long>(ts.tv_sec));
    return out;
}

// Only the file-type bits of m are looked at; the permission bits are printed separately by
// cmd_stat.
const char *type_name(mode_t m)
{
    if (S_ISREG(m))
        return "regular file";
    if (S_ISDIR(m))
        return "directory";
    if (S_ISLNK(m))
        return "symbolic link";
    if (S_ISFIFO(m))
        return "fifo";
    if (S_ISSOCK(m))
        return "socket";
    if (S_ISCHR(m))
        return "character device";
    if (S_ISBLK(m))
        return "block device";
    return "unknown";
}

// ---- one function per command -----------------------------------------------

int cmd_put(TALLOC_CTX *ctx, connection_struct *conn, const char *arg)
{
    // Standard input is copied in 64 KiB chunks. The inner loop resubmits the unwritten tail of
    // each chunk after a short write, at an offset that only moves forward.
    struct smb_filename *f = parse_path(ctx, arg);
    files_struct *fsp = nullptr;
    if (f == nullptr || smbd_file_open(ctx, conn, f, O_WRONLY | O_CREAT | O_TRUNC, 0644, &fsp) != 0) {
        report(arg);
        return kExitFailed;
    }
    char buf[65536];
    off_t off = 0;
    int rc = 0;
    for (;;) {
        ssize_t n = sys_read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            report("standard input");
            rc = kExitFailed;
            break;
        }
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            errno = 0;
            // An explicit offset is used, so no file position is relied on. errno is cleared
            // above, so a zero-byte write is reported as "operation failed".
            ssize_t w = SMB_VFS_PWRITE(fsp, buf + done, static_cast<size_t>(n - done), off);
            if (w <= 0) {
                report(arg);
                rc = kExitFailed;
                break;
            }
            done += w;
            off += w;
        }
        if (rc != 0)
            break;
    }
    // Streams ignore O_TRUNC, so shorten what an older, longer content left.
    // Only then: truncating some streams has a meaning of its own (a
    // Finder-information stream truncated to any length is gone).
    SMB_STRUCT_STAT st;
    // Example: an old content of 100 bytes and 40 bytes of input leave off at 40, so the file is
    // cut to 40. Empty input cuts any non-empty old content to 0.
    if (rc == 0 && SMB_VFS_FSTAT(fsp, &st) == 0 && st.st_ex_size > off && SMB_VFS_FTRUNCATE(fsp, off) != 0) {
        report(arg);
        rc = kExitFailed;
    }
    // The close is attempted even after a failure. Its error is reported only when nothing failed
    // earlier, so the first error is the one shown.
    if (smbd_file_close(fsp) != 0 && rc == 0) {
        report(arg);
        rc = kExitFailed;
    }
    return rc;
}

int cmd_get(TALLOC_CTX *ctx, connection_struct *conn, const char *arg)
{
    struct smb_filename *f = parse_path(ctx, arg);
    files_struct *fsp = nullptr;
    if (f == nullptr || smbd_file_open(ctx, conn, f, O_RDONLY, 0, &fsp) != 0) {
        report(arg);
        return kExitFailed;
    }
    char buf[65536];
    off_t off = 0;
    int rc = 0;
    for (;;) {
        // errno is cleared so a read that fails without setting it still reports something
        // sensible.
        errno = 0;
        ssize_t n = SMB_VFS_PREAD(fsp, buf, sizeof buf, off);
        if (n < 0) {
            report(arg);
            rc = kExitFailed;
            break;
        }
        if (n == 0)
            break;
        if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
            report("standard output");
            rc = kExitFailed;
            break;
        }
        off += n;
    }
    // The flush makes buffered stdout write errors show up before the exit status is settled.
    if (fflush(stdout) != 0 && rc == 0) {
        report("standard output");
        rc = kExitFailed;
    }
    smbd_file_close(fsp);
    return rc;
}

int cmd_ls(TALLOC_CTX *ctx, connection_struct *conn, const char *arg)
{
    struct smb_filename *f = parse_path(ctx, arg);
    if (f == nullptr) {
        report(arg);
        return kExitFailed;
    }
    unsigned int n = 0;
    struct stream_struct *streams = nullptr;
    // Streams are listed by base_name only, so a PATH naming a stream lists all the streams of its
    // file. A file with no streams prints nothing and still succeeds.
    NTSTATUS st = SMB_VFS_STREAMINFO(conn, nullptr, f->base_name, ctx, &n, &streams);
    if (!NT_STATUS_IS_OK(st)) {
        // The NTSTATUS is mapped to an errno so report can print it like the other failures.
        errno = map_errno_from_nt_status(st);
        report(arg);
        return kExitFailed;
    }
    for (unsigned int i = 0; i < n; ++i)
        printf("%12jd %12jd %s\n", static_cast<intmax_t>(streams[i].size), static_cast<intmax_t>(streams[i].alloc_size),
               streams[i].name);
    return 0;
}

int cmd_dir(TALLOC_CTX *ctx, connection_struct *conn, const char *arg)
{
    char **names = nullptr;
    size_t n = 0;
    // arg goes to smbd_dir_list as given, without parse_path's stream split or its veto check in
    // this function.
    if (smbd_dir_list(ctx, conn, arg, &names, &n) != 0) {
        report(arg);
        return kExitFailed;
    }
    for (size_t i = 0; i < n; ++i)
        printf("%s\n", names[i]);
    return 0;
}

int cmd_stat(TALLOC_CTX *ctx, connection_struct *conn, const char *arg)
{
    struct smb_filename *f = parse_path(ctx, arg);
    // SMB_VFS_STAT fills f->st, which the lines below print.
    if (f == nullptr || SMB_VFS_STAT(conn, f) != 0) {
        report(arg);
        return kExitFailed;
    }
    const SMB_STRUCT_STAT &s = f->st;
    printf("name: %s\n", TARQSmbSzFileName(f));
    printf("type: %s\n", type_name(s.st_ex_mode));
    printf("size: %jd\n", static_cast<intmax_t>(s.st_ex_size));
    printf("blocks: %jd\n", static_cast<intmax_t>(s.st_ex_blocks));
    // Only permissions plus the setuid, setgid and sticky bits are shown here; the type is on its
    // own line.
    printf("mode: %04o\n", static_cast<unsigned>(s.st_ex_mode & 07777));
    printf("inode: %ju\n", static_cast<uintmax_t>(s.st_ex_ino));
    printf("device: %ju\n", static_cast<uintmax_t>(s.st_ex_dev));
    printf("links: %ju\n", static_cast<uintmax_t>(s.st_ex_nlink));
    printf("uid: %u\n", static_cast<unsigned>(s.st_ex_uid));
    printf("gid: %u\n", static_cast<unsigned>(s.st_ex_gid));
    printf("atime: %s\n", fmt_time(s.st_ex_atime).c_str());
    printf("mtime: %s\n", fmt_time(s.st_ex_mtime).c_str());
    printf("ctime: %s\n", fmt_time(s.st_ex_ctime).c_str());
    return 0;
}

int cmd_mv(TALLOC_CTX *ctx, connection_struct *conn, const char *from, const char *to)
{
    // Both names are parsed before anything changes. A vetoed source or target fails with ENOENT,
    // so nothing can be renamed onto a vetoed name.
    struct smb_filename *a = parse_path(ctx, from);
    if (a == nullptr) {
        report(from);
        return kExitFailed;
    }
    struct smb_filename *b = parse_path(ctx, to);
    if (b == nullptr) {
        report(to);
        return kExitFailed;
    }
    errno = 0;
    // errno was cleared first so a failure without an errno reads "operation failed".
    if (SMB_VFS_RENAME(conn, a, b) != 0) {
        std::string what = std::string(from) + " -> " + to;
        report(what.c_str());
        return kExitFailed;
    }
    return 0;
}

int cmd_rm(TALLOC_CTX *ctx, connection_struct *conn, const char *arg)
{
    struct smb_filename *f = parse_path(ctx, arg);
    // The comma expression clears errno just before the unlink, and only when parsing succeeded,
    // so a parse error's errno is kept.
    if (f == nullptr || (errno = 0, SMB_VFS_UNLINK(conn, f)) != 0) {
        report(arg);
        return kExitFailed;
    }
    return 0;
}

int cmd_rmdir(TALLOC_CTX *ctx, connection_struct *conn, const char *arg)
{
    struct smb_filename *f = parse_path(ctx, arg);
    // A stream name is refused with ENOTDIR before any VFS call. A null f keeps the errno from
    // parse_path.
    if (f == nullptr || f->stream_name != nullptr) {
        if (f != nullptr)
            errno = ENOTDIR;
        report(arg);
        return kExitFailed;
    }
    // Only base_name is passed, since a folder has no stream part here.
    if (SMB_VFS_RMDIR(conn, f->base_name) != 0) {
        report(arg);
        return kExitFailed;
    }
    return 0;
}

int cmd_touch(TALLOC_CTX *ctx, connection_struct *conn, int argc, char **argv)
{
    struct smb_file_time ft;
    // atime, ctime and create_time start as omit values, so the times not given are not set.
    // Without a third argument atime stays omitted.
    ft.atime = ft.ctime = ft.create_time = make_omit_timespec();
    // The times are checked before the path is parsed, so a bad time returns kExitUsage without
    // touching the share.
    if (!parse_time(argv[1], &ft.mtime) || (argc > 2 && !parse_time(argv[2], &ft.atime))) {
        fprintf(stderr, "%s: invalid time: %s\n", g_prog, argc > 2 ? argv[2] : argv[1]);
        return kExitUsage;
    }
    struct smb_filename *f = parse_path(ctx, argv[0]);
    if (f == nullptr || (errno = 0, SMB_VFS_NTIMES(conn, f, &ft)) != 0) {
        report(argv[0]);
        return kExitFailed;
    }
    return 0;
}

int cmd_caps(connection_struct *conn)
{
    // res starts at seconds. Whatever SMB_VFS_FS_CAPABILITIES leaves in it is what gets printed.
    enum timestamp_set_resolution res = TIMESTAMP_SET_SECONDS;
    uint32_t caps = SMB_VFS_FS_CAPABILITIES(conn, &res);
    printf("capabilities: 0x%08x\n", caps);
    // Only these six bits get a name; any other bit shows only in the hex value above.
    static const struct {
        uint32_t bit;
        const char *name;
    } kBits[] = {
        {FILE_CASE_SENSITIVE_SEARCH, "case-sensitive-search"},
        {FILE_CASE_PRESERVED_NAMES, "case-preserved-names"},
        {FILE_UNICODE_ON_DISK, "unicode-on-disk"},
        {FILE_PERSISTENT_ACLS, "persistent-acls"},
        {FILE_SUPPORTS_SPARSE_FILES, "sparse-files"},
        {FILE_NAMED_STREAMS, "named-streams"},
    };
    for (const auto &b : kBits)
        if (caps & b.bit)
            printf("  %s\n", b.name);
    // Any resolution other than the two named ones prints "seconds".
    printf("time resolution: %s\n", res == TIMESTAMP_SET_NT_OR_BETTER ? "100ns or better"
                                    : res == TIMESTAMP_SET_MSEC       ? "milliseconds"
                                                                      : "seconds");
    return 0;
}

// ---- the command table and main ---------------------------------------------

// One command: its name, how many arguments it takes, and what runs it on
// the open share inside the request's talloc frame.
struct Command {
    const char *name;
    // min_args and max_args are inclusive bounds that FindCommand checks before run is called.
    int min_args;
    int max_args;
    // args points just past the command name, and nargs counts what follows it.
    int (*run)(TALLOC_CTX *ctx, connection_struct *conn, int nargs, char **args);
};

// The lambdas capture nothing, so they convert to plain function pointers in a constexpr table.
// Each one indexes a[] directly because FindCommand has already checked the count.
constexpr Command kCommands[] = {
    {"put", 1, 1, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_put(c, k, a[0]); }},
    {"get", 1, 1, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_get(c, k, a[0]); }},
    {"ls", 1, 1, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_ls(c, k, a[0]); }},
    {"dir", 1, 1, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_dir(c, k, a[0]); }},
    {"stat", 1, 1, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_stat(c, k, a[0]); }},
    {"mv", 2, 2, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_mv(c, k, a[0], a[1]); }},
    {"rm", 1, 1, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_rm(c, k, a[0]); }},
    {"rmdir", 1, 1, [](TALLOC_CTX *c, connection_struct *k, int, char **a) { return cmd_rmdir(c, k, a[0]); }},
    {"touch", 2, 3, [](TALLOC_CTX *c, connection_struct *k, int n, char **a) { return cmd_touch(c, k, n, a); }},
    {"caps", 0, 0, [](TALLOC_CTX *, connection_struct *k, int, char **) { return cmd_caps(k); }},
};

// The command line: the share's settings, the debug level and the ids to
// run as.
struct Options {
    // ParseOptions fills this; main then adds path and debug_level before the share is opened.
    struct smbd_share_config cfg;
    int debug_level = 0;
    const char *user = nullptr;
};

// Reads the options before SHARE into *o. -1 to go on, else the exit status
// (0 after --help, kExitUsage after an error, already reported).
int ParseOptions(int argc, char **argv, Options *o)
{
    // The defaults are set first and then the stream veto list. That list stays in force unless -V
    // replaces it, and an empty -V turns it off.
    smbd_share_config_init(&o->cfg);
    o->cfg.veto_files = SMBD_STREAM_SHARE_VETO;
    static const struct option opts[] = {
        {"fstype", required_argument, nullptr, 't'},      {"modules", required_argument, nullptr, 'm'},
        {"module-path", required_argument, nullptr, 'M'}, {"debug", required_argument, nullptr, 'd'},
        {"log", required_argument, nullptr, 'l'},         {"posix", no_argument, nullptr, 'P'},
        {"user", required_argument, nullptr, 'u'},        {"help", no_argument, nullptr, 'h'},
        {"veto-files", required_argument, nullptr, 'V'},  {nullptr, 0, nullptr, 0},
    };
    int c;
    // '+': options end at SHARE, so command arguments may start with '-'.
    while ((c = getopt_long(argc, argv, "+t:m:M:d:l:Pu:V:h", opts, nullptr)) != -1) {
        char *end = nullptr;
        switch (c) {
        case 't':
            // "-t 5x" and "-t ''" are both refused; both checks are needed because strtol stops
            // quietly at the first non-digit.
            o->cfg.fstype = static_cast<int>(strtol(optarg, &end, 10));
            if (*optarg == '\0' || *end != '\0') {
                fprintf(stderr, "%s: invalid file-system type: %s\n", g_prog, optarg);
                return kExitUsage;
            }
            break;
        case 'm':
            o->cfg.modules = optarg;
            break;
        case 'M':
            o->cfg.module_path = optarg;
            break;
        case 'd':
            o->debug_level = static_cast<int>(strtol(optarg, &end, 10));
            // "-d -1" parses cleanly but is refused by the sign check.
            if (*optarg == '\0' || *end != '\0' || o->debug_level < 0) {
                fprintf(stderr, "%s: invalid debug level: %s\n", g_prog, optarg);
                return kExitUsage;
            }
            break;
        case 'l':
            // The log file is set up during parsing, so a log that cannot be opened is a usage
            // error (2) before the share exists.
            if (!debug_set_logfile(optarg)) {
                fprintf(stderr, "%s: %s: %s\n", g_prog, optarg, strerror(errno));
                return kExitUsage;
            }
            break;
        case 'P':
            o->cfg.posix_pathnames = true;
            break;
        case 'u':
            o->user = optarg;
            break;
        case 'V':
            o->cfg.veto_files = *optarg != '\0' ? optarg : nullptr;
            break;
        case 'h':
            usage(stdout);
            // 0 stops main with success, without opening any share.
            return 0;
        default:
            usage(stderr);
            return kExitUsage;
        }
    }
    // Any status of 0 or more stops main; -1 is the only "go on" value.
    return -1;
}

// The command named `cmd`, when it takes `nargs` arguments; else null after
// reporting why.
const Command *FindCommand(const char *cmd, int nargs)
{
    const Command *command = nullptr;
    for (const auto &k : kCommands)
        if (strcmp(k.name, cmd) == 0)
            command = &k;
    if (command == nullptr) {
        fprintf(stderr, "%s: unknown command: %s\n", g_prog, cmd);
        return nullptr;
    }
    // Only a wrong argument count prints the usage text; an unknown command gets just its one
    // line.
    if (nargs < command->min_args || nargs > command->max_args) {
        fprintf(stderr, "%s: %s: wrong number of arguments\n", g_prog, cmd);
        usage(stderr);
        return nullptr;
    }
    return command;
}

// "UID:GID" of -u into *uid and *gid; false after reporting a bad one.
bool ParseUser(const char *user, uid_t *uid, gid_t *gid)
{
    unsigned u, g;
    char tail;
    // The trailing %c makes extra text visible. "1000:100" converts 2 items and is accepted;
    // "1000:100x" converts 3 and "1000" converts 1, and both are refused.
    if (sscanf(user, "%u:%u%c", &u, &g, &tail) != 2) {
        fprintf(stderr, "%s: invalid user ids (UID:GID): %s\n", g_prog, user);
        return false;
    }
    *uid = u;
    *gid = g;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (const int status = ParseOptions(argc, argv, &o); status >= 0)
        return status;
    // SHARE and COMMAND are both required; the command's own arguments may number zero.
    if (argc - optind < 2) {
        usage(stderr);
        return kExitUsage;
    }
    o.cfg.path = argv[optind];
    o.cfg.debug_level = o.debug_level;
    // Example: argv "prog -m x /srv mv a b" leaves optind 3, so SHARE is "/srv", COMMAND is "mv",
    // nargs is 7-3-2 = 2 and args is {"a", "b"}.
    const int nargs = argc - optind - 2;
    char **args = argv + optind + 2;
    // The command and the user ids are checked before the share is opened, so these errors return
    // 2 without loading any module.
    const Command *command = FindCommand(argv[optind + 1], nargs);
    if (command == nullptr)
        return kExitUsage;
    uid_t uid = 0;
    gid_t gid = 0;
    if (o.user != nullptr && !ParseUser(o.user, &uid, &gid))
        return kExitUsage;

    // top owns the connection and everything made while opening it, so freeing top releases them
    // together.
    TALLOC_CTX *top = talloc_stackframe();
    connection_struct *conn = nullptr;
    char err[1024] = "";
    if (smbd_conn_open(top, &o.cfg, &conn, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", g_prog, err);
        TALLOC_FREE(top);
        return kExitShare;
    }
    // The ids change only after the share is open, so opening the share uses the starting ids and
    // only the operation runs as UID:GID.
    if (o.user != nullptr && smbd_set_user_ids(uid, gid) != 0) {
        fprintf(stderr, "%s: cannot run as %s: %s\n", g_prog, o.user, strerror(errno));
        smbd_conn_close(conn);
        TALLOC_FREE(top);
        return kExitShare;
    }

    // One request: its own talloc frame, freed when it is done.
    TALLOC_CTX *frame = talloc_stackframe();
    // Each request gets its own frame, so everything the command allocates is freed before the
    // connection closes.
    const int rc = command->run(frame, conn, nargs, args);
    TALLOC_FREE(frame);

    if (o.user != nullptr)
        (void)smbd_set_user_ids(0, 0);
    smbd_conn_close(conn);
    // top is freed last, after the connection that lives in it has been closed.
    TALLOC_FREE(top);
    return rc;
}
