// Streams follow their file or folder: renames move them, removals take them
// away, rmdir clears the store's hidden folder; times of streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "stream_fixture.h"
#include "tarq/adouble.h"
#include "tarq/eastore.h"

using stream_test::AfpInfo;
using stream_test::StreamShare;

namespace {

namespace fs = std::filesystem;

// Fixture for tests that move or remove whole files and folders; each test starts on a connected
// share.
class StreamFiles : public StreamShare {
protected:
    void SetUp() override
    {
        // The base SetUp must run first: Connect reads share_ and opens on frame_, which it
        // creates.
        StreamShare::SetUp();
        Connect();
    }
    static const char *kS;
};
// A stream name used throughout the file; it is not one of the AFP names.
const char *StreamFiles::kS = ":note:$DATA";

TEST_F(StreamFiles, RenamedFileAndFolderTakeTheirStreams)
{
    struct Case {
        const char *from, *to;
        bool folder;
    };
    // dst must exist before the loop, because the second case renames into it.
    fs::create_directory(Path("dst"));
    // The cases run in order and chain: the second moves the file the first produced, and the
    // third moves dir1, so reordering them breaks the renames.
    const Case cases[] = {
        {"a.txt", "b.txt", false},
        {"b.txt", "dst/c.txt", false}, // into another folder
        {"dir1", "dir2", true},
    };
    MakeFile("a.txt");
    fs::create_directory(Path("dir1"));
    ASSERT_EQ(4, Put("a.txt", kS, "memo"));
    ASSERT_EQ(4, Put("dir1", kS, "memo"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        ASSERT_EQ(0, SMB_VFS_RENAME(conn_, Name(c.from), Name(c.to)));
        EXPECT_EQ("memo", Get(c.to, kS));
        // Get opens read-only without O_CREAT, so a name whose stream was moved away reports
        // "<open failed>".
        EXPECT_EQ("<open failed>", Get(c.from, kS));
    }
    // A new file under an old name starts without streams.
    MakeFile("a.txt");
    // MakeFile writes "base", so only the file's own stream of size 4 may be listed.
    EXPECT_EQ((std::vector<std::pair<std::string, off_t>>{{"::$DATA", 4}}), List("a.txt"));
}

TEST_F(StreamFiles, RenameOverAFileDropsTheReplacedFilesStreams)
{
    MakeFile("a");
    MakeFile("b");
    ASSERT_EQ(1, Put("a", ":from_a:$DATA", "A"));
    ASSERT_EQ(1, Put("b", ":from_b:$DATA", "B"));
    ASSERT_EQ(0, SMB_VFS_RENAME(conn_, Name("a"), Name("b")));
    // b keeps a's stream and a's 4-byte data, and b's own :from_b stream is gone.
    EXPECT_EQ((std::vector<std::pair<std::string, off_t>>{{":from_a:$DATA", 1}, {"::$DATA", 4}}), List("b"));
}

TEST_F(StreamFiles, FailedMoveOfEaDataIsReported)
{
    fs::create_directory(Path("d"));
    MakeFile("a");
    ASSERT_EQ(1, Put("a", kS, "A"));
    // The EA data cannot go there: a link where its EA folder would be.
    fs::create_directory(Path("d/@eaDir"));
    // A dangling link where a's EA folder under d would go makes the EA part of the move fail.
    fs::create_symlink("/nonexistent", Path("d/@eaDir/a"));
    // The log is cleared so the search below sees only this rename's lines.
    log_->Clear();
    // The rename returns -1 although the file itself was moved; the failure is only reported, not
    // undone.
    EXPECT_EQ(-1, SMB_VFS_RENAME(conn_, Name("a"), Name("d/a")));
    EXPECT_TRUE(fs::exists(Path("d/a"))) << "the file itself was renamed";
    EXPECT_NE(std::string::npos, log_->Text().find("TARQEARename(a, d/a)(realpath: "));
}

TEST_F(StreamFiles, UnlinkedFileTakesItsStreams)
{
    MakeFile("a");
    ASSERT_EQ(4, Put("a", kS, "memo"));
    // A resource fork next to a container stream, so the unlink must remove both kinds with
    // @eaDir/a.
    ASSERT_EQ(3, Put("a", ":AFP_Resource:$DATA", "res"));
    ASSERT_EQ(0, SMB_VFS_UNLINK(conn_, Name("a")));
    EXPECT_FALSE(fs::exists(Path("a")));
    EXPECT_FALSE(fs::exists(Path("@eaDir/a")));
    MakeFile("a");
    EXPECT_EQ((std::vector<std::pair<std::string, off_t>>{{"::$DATA", 4}}), List("a"));
    // errno is reset so the ENOENT check can only come from this unlink.
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_UNLINK(conn_, Name("missing")));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(StreamFiles, RmdirOfFolderHoldingOnlyEaDir)
{
    struct Case {
        const char *dir;
        bool with_file; // an ordinary file besides @eaDir
    };
    // The "-rf" case uses a folder name that starts with a dash and must be removed like the
    // others.
    const Case cases[] = {{"d1", false}, {"-rf", false}, {"d2", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string dir = c.dir;
        fs::create_directory(Path(dir));
        MakeFile(dir + "/f");
        ASSERT_EQ(4, Put(dir + "/f", kS, "memo"));
        // This stream is kept under the share's @eaDir, not the folder's own, and is checked at
        // the end of each case.
        ASSERT_EQ(4, Put(dir, kS, "dirs")); // a stream on the folder itself
        if (!c.with_file)
            fs::remove(Path(dir + "/f")); // leaves @eaDir/f behind
        ASSERT_TRUE(fs::exists(Path(dir + "/@eaDir")));
        const int rc = SMB_VFS_RMDIR(conn_, c.dir);
        if (c.with_file) {
            // With a real file present, rmdir fails with ENOTEMPTY and leaves both the file's and
            // the folder's streams in place.
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(ENOTEMPTY, errno);
            EXPECT_TRUE(fs::exists(Path(dir + "/@eaDir/f/TarqEAStream")));
            EXPECT_EQ("dirs", Get(dir, kS));
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_FALSE(fs::exists(Path(dir)));
            EXPECT_FALSE(fs::exists(Path("@eaDir/" + dir))) << "the folder's own streams go too";
        }
    }
    // Each removal deletes only the folder's own entry under the share's @eaDir.
    EXPECT_TRUE(fs::exists(Path("@eaDir"))) << "the share's @eaDir itself was not touched";
}

TEST_F(StreamFiles, RmdirOfEmptyAndMissingFoldersIsTheNextModules)
{
    fs::create_directory(Path("empty"));
    // An empty folder has no @eaDir, so the plain removal result passes straight through.
    EXPECT_EQ(0, SMB_VFS_RMDIR(conn_, "empty"));
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_RMDIR(conn_, "missing"));
    EXPECT_EQ(ENOENT, errno);
}

// Returns the AppleDouble header's modify date as Unix time, or 0 when the header cannot be
// opened.
uint32_t ModifyDate(const std::string &path)
{
    struct adouble ad = {};
    TarqADInit(&ad, 0, -1);
    // The header is opened read-only, so reading the date never creates or changes it.
    if (ad_open(&ad, path.c_str(), ADFLAGS_HF | ADFLAGS_NOWRITE, 0777) != 0)
        return 0;
    uint32_t d = 0;
    ad_getdate(&ad, AD_DATE_MODIFY | AD_DATE_UNIX, &d);
    ad_close(&ad, ADFLAGS_HF);
    return d;
}

TEST_F(StreamFiles, NtimesOnStreams)
{
    MakeFile("f");
    // A full 60-byte AfpInfo record with non-zero Finder information, so the header exists before
    // the first read of the date.
    ASSERT_EQ(60, Put("f", ":AFP_AfpInfo:$DATA", AfpInfo(std::string(32, 'x'))));
    struct Case {
        const char *stream;
        time_t mtime;
        bool sets_ad_date;
    };
    // The cases share one file and run in order. before is read anew in each one, so for :note: it
    // is 1200000000, left by the :a: case, and must stay so.
    const Case cases[] = {
        {":AFP_AfpInfo:$DATA", 1000000000, true},
        {":afp_resource:$DATA", 1100000000, true},
        {":a:$DATA", 1200000000, true}, // a prefix of AFP_AfpInfo, case ignored
        {":note:$DATA", 1300000000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream);
        const uint32_t before = ModifyDate(Path("f"));
        struct smb_file_time ft = {};
        // atime is omitted so that only mtime is applied.
        ft.atime = make_omit_timespec();
        ft.mtime = {c.mtime, 0};
        log_->Clear();
        EXPECT_EQ(0, SMB_VFS_NTIMES(conn_, Name("f", c.stream), &ft));
        EXPECT_EQ(c.sets_ad_date ? static_cast<uint32_t>(c.mtime) : before, ModifyDate(Path("f")));
        struct stat st;
        // The TarqResource EA file gets the new mtime for every kind of stream, :note: included.
        ASSERT_EQ(0, stat(Path("@eaDir/f/TarqResource").c_str(), &st));
        EXPECT_EQ(c.mtime, st.st_mtim.tv_sec) << "the EA file's time stands for the stream's";
        EXPECT_NE(std::string::npos, log_->Text().find("WARN: call ntimes on stream"));
    }
    struct smb_file_time ft = {};
    ft.atime = make_omit_timespec();
    ft.mtime = {1400000000, 0};
    // Without a stream name, ntimes reaches the file and sets its own mtime.
    EXPECT_EQ(0, SMB_VFS_NTIMES(conn_, Name("f"), &ft));
    struct stat st;
    ASSERT_EQ(0, stat(Path("f").c_str(), &st));
    EXPECT_EQ(1400000000, st.st_mtim.tv_sec);
}

} // namespace
