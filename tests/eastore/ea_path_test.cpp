#include "eas_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include "vlibc/error.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace eastest;

namespace {

std::string PathOf(const char *path, const char *ea = TARQEA_NAME_STREAM, int flavour = 0)
{
    char buf[4096];
    if (TARQEAPath(TARQEA_KIND_STREAM, path, ea, buf, sizeof buf, flavour) != 0)
        return "error " + std::to_string(errno);
    return buf;
}

std::string ReadText(const std::string &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(EaPath, LayoutOfEaFiles)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string parent(cwd);
    parent = parent.substr(0, parent.find_last_of('/'));
    struct {
        const char *path, *ea;
        int flavour;
        std::string want;
    } cases[] = {
        {"a.txt", TARQEA_NAME_STREAM, 0, "@eaDir/a.txt/TarqEAStream"},
        {"dir/sub/f", TARQEA_NAME_RESOURCE, 0, "dir/sub/@eaDir/f/TarqResource"},
        {"dir/sub/f", TARQEA_NAME_RESOURCE, 1, "dir/sub/@eaDir/f/TarqResource"}, // both flavours agree
        {"/abs/x", TARQEA_NAME_STREAM, 0, "/abs/@eaDir/x/TarqEAStream"},
        {"/top", TARQEA_NAME_STREAM, 0, "/@eaDir/top/TarqEAStream"},
        {"dir/", TARQEA_NAME_STREAM, 0, "@eaDir/dir/TarqEAStream"},
        {"a@b", TARQEA_NAME_STREAM, 0, "@eaDir/a@b/TarqEAStream"},
        // The current folder (the server's share) keeps its own EA data
        // inside itself; any other way to name a folder uses its parent's.
        {".", TARQEA_NAME_STREAM, 0, "@eaDir/@eaDir/TarqEAStream"},
        {"", TARQEA_NAME_STREAM, 0, "@eaDir/@eaDir/TarqEAStream"},
        {"./", TARQEA_NAME_STREAM, 0, "@eaDir/@eaDir/TarqEAStream"},
        {"..", TARQEA_NAME_STREAM, 0,
         parent.substr(0, parent.find_last_of('/')) + "/@eaDir/" + parent.substr(parent.find_last_of('/') + 1) +
             "/TarqEAStream"},
        {"/", TARQEA_NAME_STREAM, 0, "error " + std::to_string(EINVAL)},
        {"a", "", 0, "error " + std::to_string(EINVAL)},
        {"a", "x/y", 0, "error " + std::to_string(EINVAL)},
        {"a", "..", 0, "error " + std::to_string(EINVAL)},
        {"a", TARQEA_NAME_STREAM, 2, "error " + std::to_string(EINVAL)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PathOf(c.path, c.ea, c.flavour), c.want) << c.path;

    char small[20];
    EXPECT_EQ(TARQEAPath(TARQEA_KIND_STREAM, "a.txt", TARQEA_NAME_STREAM, small, sizeof small, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_BUF_SMALL));
    EXPECT_EQ(TARQEAPath(TARQEA_KIND_ALL, "a.txt", TARQEA_NAME_STREAM, small, sizeof small, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(EaPath, HiddenDirIsOnlyTheStoresFolder)
{
    EXPECT_TRUE(TARQEAIsHiddenDir("@eaDir"));
    for (const char *name : {"@eadir", "@eaDir2", "eaDir", ".", "", "x/@eaDir"})
        EXPECT_FALSE(TARQEAIsHiddenDir(name)) << name;
    EXPECT_FALSE(TARQEAIsHiddenDir(nullptr));
}

TEST(EaOpen, CreatesOnlyForExistingFilesAndOnlyWhenAsked)
{
    TempDir d;
    const std::string file = d / "f";
    const std::string ea = d / "@eaDir/f/TarqEAStream";
    // missing file: nothing is created
    EXPECT_EQ(TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Exists(d / "@eaDir"));
    Touch(file);
    // no O_CREAT: ENOENT for a missing EA file
    EXPECT_EQ(TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    const int fd = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Exists(ea));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    // opening again with O_CREAT keeps the content; read-only cannot write
    const int again = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
    ASSERT_GE(again, 0);
    struct stat st;
    fstat(again, &st);
    EXPECT_EQ(st.st_size, 1);
    close(again);
    const int ro = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDONLY, 0);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(write(ro, "y", 1), -1);
    close(ro);
    EXPECT_EQ(TARQEAOpen(-1, file.c_str(), TARQEA_NAME_STREAM, O_RDONLY, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The plain flavour gives new EA files the owner of their file; the adfs
// flavour (FAT keeps no owners) does not try.
TEST(EaOpen, PlainFlavourCopiesOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create files of another owner";
    TempDir d;
    for (int flavour : {TARQEA_FLAVOUR_PLAIN, TARQEA_FLAVOUR_ADFS}) {
        const std::string file = d / ("f" + std::to_string(flavour));
        Touch(file);
        ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
        const int fd = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, flavour);
        ASSERT_GE(fd, 0);
        struct stat st;
        fstat(fd, &st);
        close(fd);
        EXPECT_EQ(st.st_uid, flavour == TARQEA_FLAVOUR_PLAIN ? 1234u : 0u) << flavour;
        EXPECT_EQ(st.st_gid, flavour == TARQEA_FLAVOUR_PLAIN ? 5678u : 0u) << flavour;
    }
}

struct Modes {
    mode_t eaDir, fileDir, eaFile;
};

Modes ModesOf(const std::string &folder, const std::string &name, const char *ea = TARQEA_NAME_STREAM)
{
    struct stat a {
    }, b{}, c{};
    lstat((folder + "/@eaDir").c_str(), &a);
    lstat((folder + "/@eaDir/" + name).c_str(), &b);
    lstat((folder + "/@eaDir/" + name + "/" + ea).c_str(), &c);
    return {a.st_mode & 07777, b.st_mode & 07777, c.st_mode & 07777};
}

// Restores the umask on every way out of a test.
struct UmaskScope {
    explicit UmaskScope(mode_t m) : old(umask(m)) {}
    ~UmaskScope() { umask(old); }
    mode_t old;
};

// The server creates EA data with umask 0 for whoever reaches the file: the
// modes come from the file and its folder, never from the umask, and never
// give others write. The file's owner gets the EA folder and file (and the
// folder's owner "@eaDir") when the process may give files away.
TEST(EaOpen, ModesAndOwnersFollowTheFile)
{
    struct Case {
        mode_t folder, file;
        Modes want;
    } const cases[] = {
        {0755, 0600, {0755, 0700, 0600}},
        {0755, 0644, {0755, 0755, 0644}},
        // A folder everybody may write gets an "@eaDir" like "/tmp"; others'
        // write still never reaches a file's own EA data.
        {0777, 0666, {01777, 0775, 0664}},
        {02770, 0660, {02770, 0770, 0660}}, // a group's folder stays the group's
        {01777, 0640, {01777, 0750, 0640}},
        {02777, 0640, {03777, 0750, 0640}},
        {0755, 04755, {0755, 0755, 0644}}, // no x, no set-id bits on EA files
        {0755, 0400, {0755, 0500, 0400}},
        {0700, 0200, {0700, 0300, 0200}},
    };
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        UmaskScope um(mask);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << std::oct << "umask " << mask << " folder " << c.folder << " file " << c.file);
            TempDir d;
            const std::string folder = d / "share";
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
            Touch(folder + "/f");
            ASSERT_EQ(chmod((folder + "/f").c_str(), c.file), 0);
            const int fd = TARQEAOpen(1, (folder + "/f").c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
            ASSERT_GE(fd, 0);
            // The descriptor handed back writes whatever mode the file got.
            EXPECT_EQ(write(fd, "x", 1), 1);
            close(fd);
            const Modes got = ModesOf(folder, "f");
            EXPECT_EQ(got.eaDir, c.want.eaDir);
            EXPECT_EQ(got.fileDir, c.want.fileDir);
            EXPECT_EQ(got.eaFile, c.want.eaFile);
        }
    }
}

TEST(EaOpen, OwnersFollowTheFileAndTheFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create files of another owner";
    UmaskScope um(0);
    TempDir d;
    const std::string folder = d / "share";
    ASSERT_EQ(mkdir(folder.c_str(), 0770), 0);
    ASSERT_EQ(chown(folder.c_str(), 4321, 8765), 0);
    Touch(folder + "/f");
    ASSERT_EQ(chown((folder + "/f").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod((folder + "/f").c_str(), 0640), 0);
    for (const char *ea : {TARQEA_NAME_STREAM, TARQEA_NAME_RESOURCE}) {
        const int fd = TARQEAOpen(1, (folder + "/f").c_str(), ea, O_RDWR | O_CREAT, TARQEA_FLAVOUR_PLAIN);
        ASSERT_GE(fd, 0);
        close(fd);
        struct stat st;
        ASSERT_EQ(lstat((folder + "/@eaDir/f/" + ea).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u) << ea;
        EXPECT_EQ(st.st_gid, 5678u) << ea;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << ea;
    }
    struct stat st;
    ASSERT_EQ(lstat((folder + "/@eaDir/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(lstat((folder + "/@eaDir").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0770u);

    // A user other than the file's owner and group reaches nothing of it,
    // as with the file itself.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const bool opened = open((folder + "/@eaDir/f/" TARQEA_NAME_STREAM).c_str(), O_RDONLY) >= 0;
        _exit(opened ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Stores made before these rules (0777 folders, 0666 files under umask 0)
// are narrowed the next time their EA file is opened for writing; a
// read-only open changes nothing, and the content stays.
TEST(EaOpen, WideStoresAreNarrowedWhenNextWritten)
{
    UmaskScope um(0);
    TempDir d;
    const std::string folder = d / "share";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Touch(folder + "/f");
    ASSERT_EQ(chmod((folder + "/f").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((folder + "/@eaDir").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((folder + "/@eaDir/f").c_str(), 0777), 0);
    const std::string eaFile = folder + "/@eaDir/f/" TARQEA_NAME_STREAM;
    std::ofstream(eaFile) << "old content";
    ASSERT_EQ(chmod(eaFile.c_str(), 0666), 0);

    int fd = TARQEAOpen(1, (folder + "/f").c_str(), TARQEA_NAME_STREAM, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    Modes got = ModesOf(folder, "f");
    EXPECT_EQ(got.eaFile, 0666u);
    EXPECT_EQ(got.fileDir, 0777u);

    fd = TARQEAOpen(1, (folder + "/f").c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    got = ModesOf(folder, "f");
    EXPECT_EQ(got.eaFile, 0600u);
    EXPECT_EQ(got.fileDir, 0700u);
    EXPECT_EQ(got.eaDir, 0755u);
    EXPECT_EQ(ReadText(eaFile), "old content");

    // Narrowing only ever takes bits away: a file opened up later does not
    // widen its store.
    ASSERT_EQ(chmod((folder + "/f").c_str(), 0666), 0);
    fd = TARQEAOpen(1, (folder + "/f").c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModesOf(folder, "f").eaFile, 0600u);
}

// The current folder's own EA data stays inside it ("@eaDir/@eaDir"), with
// the folder's modes; nothing is made in the folder above.
TEST(EaOpen, CurrentFolderKeepsItsEaDataInside)
{
    UmaskScope um(0);
    TempDir d;
    const std::string share = d / "share";
    ASSERT_EQ(mkdir(share.c_str(), 0750), 0);
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(share);
    for (const char *name : {".", ""}) {
        const int fd = TARQEAOpen(1, name, TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) {
            // Both names reach the same EA file: the second write lands
            // after the first.
            EXPECT_EQ(pwrite(fd, name[0] ? "ro" : "ot", 2, name[0] ? 0 : 2), 2);
            close(fd);
        }
    }
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(Exists(d / "@eaDir"));
    EXPECT_EQ(ReadText(share + "/@eaDir/@eaDir/" TARQEA_NAME_STREAM), "root");
    struct stat st;
    ASSERT_EQ(lstat((share + "/@eaDir/@eaDir/" TARQEA_NAME_STREAM).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat((share + "/@eaDir/@eaDir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(lstat((share + "/@eaDir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The data moves with the folder and with nothing else.
    ASSERT_EQ(rename(share.c_str(), (d / "moved").c_str()), 0);
    std::filesystem::current_path(d / "moved");
    const int fd = TARQEAOpen(1, ".", TARQEA_NAME_STREAM, O_RDONLY, 0);
    std::filesystem::current_path(cwd);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf - 1), 4);
    close(fd);
}

// The server opens EA files as root for clients, in folders those clients
// own: a symbolic link planted at "@eaDir" or at the file's EA folder is set
// aside (never followed), one at the EA file itself is refused (ELOOP), with
// or without O_CREAT, and nothing outside the folder is created, opened for
// writing or changed.
TEST(EaOpen, RefusesLinksAtEveryLevel)
{
    TempDir d;
    const std::string outside = d / "outside";
    const std::string share = d / "share";
    struct Case {
        const char *what;
        bool folderLink;             // a folder of the store (set aside), or the EA file (refused)
        std::function<void()> plant; // in share, which holds file f
    } cases[] = {
        {"@eaDir is a link", true, [&] { ASSERT_EQ(symlink(outside.c_str(), (share + "/@eaDir").c_str()), 0); }},
        {"the file's EA folder is a link", true,
         [&] {
             ASSERT_EQ(mkdir((share + "/@eaDir").c_str(), 0755), 0);
             ASSERT_EQ(symlink((outside + "/f").c_str(), (share + "/@eaDir/f").c_str()), 0);
         }},
        {"the EA file is a link", false,
         [&] {
             ASSERT_EQ(mkdir((share + "/@eaDir").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((share + "/@eaDir/f").c_str(), 0755), 0);
             ASSERT_EQ(symlink((outside + "/f/TarqEAStream").c_str(), (share + "/@eaDir/f/TarqEAStream").c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(outside);
        std::filesystem::remove_all(share);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((outside + "/f").c_str(), 0755), 0);
        std::ofstream(outside + "/f/TarqEAStream") << "outside";
        ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
        Touch(share + "/f");
        c.plant();
        // A second file whose EA folder does not exist yet: with "@eaDir" a
        // link, creating it must not create anything through the link.
        Touch(share + "/g");
        // Named with its folder, and relative to the share (as the server
        // names files, with the share as its working folder).
        const std::filesystem::path cwd = std::filesystem::current_path();
        std::filesystem::current_path(share);
        for (const char *file : {"f", "g", "rel:f", "rel:g"}) {
            for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_CREAT}) {
                const bool relative = std::strncmp(file, "rel:", 4) == 0;
                const std::string base = relative ? file + 4 : file;
                const std::string name = relative ? base : share + "/" + base;
                if (base == "g" && !(flags & O_CREAT))
                    continue;
                errno = 0;
                const int fd = TARQEAOpen(1, name.c_str(), TARQEA_NAME_STREAM, flags, 0);
                if (fd >= 0)
                    close(fd);
                if (!c.folderLink) {
                    // The EA file itself a link: refused, never followed.
                    if (base == "g") {
                        EXPECT_GE(fd, 0) << name << " flags " << flags << ": a real EA folder beside the link works";
                        continue;
                    }
                    EXPECT_EQ(fd, -1) << name << " flags " << flags;
                    EXPECT_EQ(errno, ELOOP) << name << " flags " << flags;
                    continue;
                }
                // A folder of the store that is a link is set aside (the
                // first open did it): reads find nothing until a create
                // makes fresh EA data, which then opens.
                if (flags & O_CREAT) {
                    EXPECT_GE(fd, 0) << name << " flags " << flags;
                } else if (fd < 0) {
                    EXPECT_EQ(errno, ENOENT) << name << " flags " << flags;
                }
            }
        }
        std::filesystem::current_path(cwd);
        if (c.folderLink) {
            struct stat st;
            ASSERT_EQ(lstat((share + "/@eaDir").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_TRUE(S_ISDIR(lstat((share + "/@eaDir/f").c_str(), &st) == 0 ? st.st_mode : 0));
            int links = 0;
            for (const auto &e : std::filesystem::directory_iterator(share + "/@eaDir"))
                links += e.is_symlink() && e.path().filename().string().rfind("@eaDir.aside.", 0) == 0;
            int nested = 0;
            for (const auto &e : std::filesystem::recursive_directory_iterator(share + "/@eaDir"))
                nested += e.is_symlink();
            EXPECT_EQ(links, 1) << "the link is kept aside inside the fresh @eaDir";
            EXPECT_EQ(nested, 1);
        }
        std::vector<std::string> seen;
        for (const auto &e : std::filesystem::recursive_directory_iterator(outside))
            seen.push_back(e.path().lexically_relative(outside).string());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"f", "f/TarqEAStream"}));
        EXPECT_EQ(ReadText(outside + "/f/TarqEAStream"), "outside");
    }
}

class EaMoveTest : public ::testing::Test {
protected:
    void Make(const std::string &file, const char *content)
    {
        if (!Exists(file))
            Touch(file);
        const int fd = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content, strlen(content)), ssize_t(strlen(content)));
        close(fd);
        const int r = TARQEAOpen(1, file.c_str(), TARQEA_NAME_RESOURCE, O_RDWR | O_CREAT, 0);
        ASSERT_GE(r, 0);
        close(r);
    }
    std::string Content(const std::string &file)
    {
        const int fd = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDONLY, 0);
        if (fd < 0)
            return "missing";
        char buf[64] = {};
        (void)!read(fd, buf, sizeof buf - 1);
        close(fd);
        return buf;
    }
    TempDir d_;
    const TARQEA_OPTIONS opts_{1, 0};
};

TEST_F(EaMoveTest, RemoveTakesAllEaDataOfThatFileOnly)
{
    Make(d_ / "a", "A");
    Make(d_ / "a@b", "AB");
    ASSERT_EQ(TARQEARemove((d_ / "a").c_str(), TARQEA_KIND_ALL, &opts_), 0);
    EXPECT_FALSE(Exists(d_ / "@eaDir/a"));
    EXPECT_EQ(Content(d_ / "a@b"), "AB");
    // already gone: fine with missingOk, ENOENT without
    EXPECT_EQ(TARQEARemove((d_ / "a").c_str(), TARQEA_KIND_ALL, &opts_), 0);
    const TARQEA_OPTIONS strict{0, 0};
    EXPECT_EQ(TARQEARemove((d_ / "a").c_str(), TARQEA_KIND_ALL, &strict), -1);
    EXPECT_EQ(errno, ENOENT);
    const TARQEA_OPTIONS bad{1, 1};
    EXPECT_EQ(TARQEARemove((d_ / "a@b").c_str(), TARQEA_KIND_ALL, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TARQEARemove((d_ / "a@b").c_str(), 7, &opts_), -1);
    EXPECT_EQ(TARQEARemove((d_ / "a@b").c_str(), TARQEA_KIND_ALL, nullptr), -1);
    EXPECT_EQ(Content(d_ / "a@b"), "AB");
}

TEST_F(EaMoveTest, RenameMovesEaDataAndReplacesStaleData)
{
    Make(d_ / "src", "S");
    Make(d_ / "dst", "old D"); // the file that the rename replaces
    ASSERT_EQ(mkdir((d_ / "other").c_str(), 0755), 0);
    ASSERT_EQ(rename((d_ / "src").c_str(), (d_ / "dst").c_str()), 0);
    ASSERT_EQ(TARQEARename((d_ / "src").c_str(), (d_ / "dst").c_str(), TARQEA_KIND_ALL, &opts_), 0);
    EXPECT_EQ(Content(d_ / "dst"), "S");
    EXPECT_FALSE(Exists(d_ / "@eaDir/src"));
    EXPECT_TRUE(Exists(d_ / "@eaDir/dst/TarqResource"));
    // into another folder that has no "@eaDir" yet
    ASSERT_EQ(rename((d_ / "dst").c_str(), (d_ / "other/moved").c_str()), 0);
    ASSERT_EQ(TARQEARename((d_ / "dst").c_str(), (d_ / "other/moved").c_str(), TARQEA_KIND_ALL, &opts_), 0);
    EXPECT_EQ(Content(d_ / "other/moved"), "S");
    // a source without EA data
    Touch(d_ / "plain");
    EXPECT_EQ(TARQEARename((d_ / "plain").c_str(), (d_ / "plain2").c_str(), TARQEA_KIND_ALL, &opts_), 0);
    const TARQEA_OPTIONS strict{0, 0};
    EXPECT_EQ(TARQEARename((d_ / "plain").c_str(), (d_ / "plain2").c_str(), TARQEA_KIND_ALL, &strict), -1);
    EXPECT_EQ(errno, ENOENT);
    // a folder's own EA data lives in its parent's "@eaDir" and moves too
    ASSERT_EQ(mkdir((d_ / "folder").c_str(), 0755), 0);
    Make(d_ / "folder/inner", "I");
    Make(d_ / "folder", "F");
    ASSERT_EQ(rename((d_ / "folder").c_str(), (d_ / "folder2").c_str()), 0);
    ASSERT_EQ(TARQEARename((d_ / "folder").c_str(), (d_ / "folder2").c_str(), TARQEA_KIND_ALL, &opts_), 0);
    EXPECT_EQ(Content(d_ / "folder2"), "F");
    EXPECT_EQ(Content(d_ / "folder2/inner"), "I");
}

// Remove and rename run as root for clients, in folders those clients own.
// A symbolic link planted as "@eaDir" or as a file's EA folder is never
// followed, so nothing outside is removed or moved: refused (ELOOP), or for
// "@eaDir" at a rename's destination set aside for a fresh one; a link
// inside an EA folder is removed itself.
TEST_F(EaMoveTest, RemoveAndRenameRefuseLinksOnTheWayDown)
{
    const std::string outside = d_ / "outside";
    auto plantOutside = [&] {
        std::filesystem::remove_all(outside);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        for (const char *name : {"f", "g"}) {
            ASSERT_EQ(mkdir((outside + "/" + name).c_str(), 0755), 0);
            std::ofstream(outside + "/" + name + "/TarqEAStream") << "outside " << name;
        }
    };
    auto outsideIntact = [&] {
        return ReadText(outside + "/f/TarqEAStream") == "outside f" &&
               ReadText(outside + "/g/TarqEAStream") == "outside g";
    };
    struct Case {
        const char *what;
        bool eaDirLink;
        std::function<void(const std::string &dir)> plant; // in folder dir, holding file f
    } cases[] = {
        {"@eaDir is a link", true,
         [&](const std::string &dir) { ASSERT_EQ(symlink(outside.c_str(), (dir + "/@eaDir").c_str()), 0); }},
        {"the file's EA folder is a link", false,
         [&](const std::string &dir) {
             ASSERT_EQ(mkdir((dir + "/@eaDir").c_str(), 0755), 0);
             ASSERT_EQ(symlink((outside + "/f").c_str(), (dir + "/@eaDir/f").c_str()), 0);
             ASSERT_EQ(symlink((outside + "/g").c_str(), (dir + "/@eaDir/g").c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plantOutside();
        const std::string dir = d_ / "planted";
        std::filesystem::remove_all(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        Touch(dir + "/f");
        c.plant(dir);

        errno = 0;
        EXPECT_EQ(TARQEARemove((dir + "/f").c_str(), TARQEA_KIND_ALL, &opts_), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_TRUE(outsideIntact());
        // moving away from the link, and onto it from a real EA folder
        EXPECT_EQ(TARQEARename((dir + "/f").c_str(), (d_ / "h").c_str(), TARQEA_KIND_ALL, &opts_), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_FALSE(Exists(d_ / "@eaDir/h"));
        Make(d_ / "src", "S");
        const int moved = TARQEARename((d_ / "src").c_str(), (dir + "/g").c_str(), TARQEA_KIND_ALL, &opts_);
        if (c.eaDirLink) {
            // "@eaDir" a link: set aside, and the data moves into a fresh one.
            EXPECT_EQ(moved, 0);
            Touch(dir + "/g");
            EXPECT_EQ(Content(dir + "/g"), "S");
        } else {
            EXPECT_EQ(moved, -1);
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(Content(d_ / "src"), "S") << "the source keeps its EA data";
        }
        EXPECT_TRUE(outsideIntact());
    }

    // A link inside an EA folder goes, its target stays.
    plantOutside();
    Make(d_ / "k", "K");
    ASSERT_EQ(symlink(outside.c_str(), (d_ / "@eaDir/k/evil").c_str()), 0);
    ASSERT_EQ(TARQEARemove((d_ / "k").c_str(), TARQEA_KIND_ALL, &opts_), 0);
    EXPECT_FALSE(Exists(d_ / "@eaDir/k"));
    EXPECT_TRUE(outsideIntact());
}

} // namespace
