// `veto files`: matching names are neither listed nor reachable through the
// host's path operations; the list is per share.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <vector>

#include "smbd_fixture.h"
#include "smbd/conn.h"
#include "smbd/includes.h"

namespace {

class Veto : public smbd_test::ShareFixture {
protected:
    // Closes any earlier connection so each case opens the share with its own veto list. conn_ is
    // cleared first so a failed open does not leave TearDown closing an old pointer.
    void ConnectWith(const char *veto)
    {
        if (conn_ != nullptr)
            smbd_conn_close(conn_);
        conn_ = nullptr;
        struct smbd_share_config cfg;
        smbd_share_config_init(&cfg);
        cfg.path = share_.c_str();
        cfg.veto_files = veto;
        char err[512] = "";
        ASSERT_EQ(0, smbd_conn_open(frame_, &cfg, &conn_, err, sizeof err)) << err;
    }
    // A failed listing comes back as one "<error N>" entry, so errors compare with plain vector
    // equality.
    std::vector<std::string> Dir(const char *path)
    {
        char **names = nullptr;
        size_t n = 0;
        std::vector<std::string> out;
        if (smbd_dir_list(frame_, conn_, path, &names, &n) != 0)
            return {"<error " + std::to_string(errno) + ">"};
        for (size_t i = 0; i < n; ++i)
            out.emplace_back(names[i]);
        return out;
    }
};

// The list is patterns between slashes. A path is vetoed if any whole component matches,
// case-insensitively, with * and ? as wildcards. So "@EADIR/x/y" and "a/b/@eadir" match, while
// "@eaDir2" and "x@eaDir" do not. An empty path, "//" and no list veto nothing.
TEST_F(Veto, PatternsMatchWholeComponentsIgnoringCase)
{
    struct Case {
        const char *list, *path;
        bool vetoed;
    } cases[] = {
        {"/@eaDir/", "@eaDir", true},
        {"/@eaDir/", "@EADIR/x/y", true},
        {"/@eaDir/", "a/b/@eadir", true},
        {"/@eaDir/", "a/@eaDir/b", true},
        {"/@eaDir/", "@eaDir2", false},
        {"/@eaDir/", "x@eaDir", false},
        {"/@eaDir/", "a/b", false},
        {"/@eaDir/", "", false},
        {"/*.tmp/.DS_Store/", "dir/file.TMP", true},
        {"/*.tmp/.DS_Store/", ".ds_store", true},
        {"/*.tmp/.DS_Store/", "file.tmpx", false},
        {"/a?c/", "abc", true},
        {"/a?c/", "ac", false},
        {"/a?c/",
         "a\xc3\xa9"
         "c",
         true},                                             // '?' is one character, not one byte
        {"/\xc3\xa9t\xc3\xa9/", "\xc3\x89T\xc3\x89", true}, // case beyond ASCII
        {"/*/", "anything", true},
        {"//", "x", false},
        {nullptr, "@eaDir", false},
    };
    for (const Case &c : cases) {
        ConnectWith(c.list);
        // errno is cleared so the ENOENT check below can only come from this call.
        errno = 0;
        const int rc = smbd_check_path(conn_, c.path);
        EXPECT_EQ(c.vetoed ? -1 : 0, rc) << (c.list ? c.list : "(none)") << " " << c.path;
        if (c.vetoed) {
            EXPECT_EQ(ENOENT, errno) << c.path;
        }
    }
}

TEST_F(Veto, VetoedNamesAreNotListedNorOpenedAndOtherSharesAreNotAffected)
{
    std::filesystem::create_directories(Path("@eaDir/f"));
    std::filesystem::create_directories(Path("sub/@EADIR"));
    smbd_test::WriteFile(Path("@eaDir/f/data"), "private");
    smbd_test::WriteFile(Path("f"), "file");
    smbd_test::WriteFile(Path("sub/g"), "g");
    ConnectWith(SMBD_STREAM_SHARE_VETO);
    // The list used here vetoes @eaDir in any case. The top folder hides it and sub hides @EADIR.
    EXPECT_EQ((std::vector<std::string>{"f", "sub"}), Dir("."));
    EXPECT_EQ((std::vector<std::string>{"g"}), Dir("sub"));
    // Listing inside a vetoed folder fails as if it did not exist.
    EXPECT_EQ((std::vector<std::string>{"<error " + std::to_string(ENOENT) + ">"}), Dir("@eaDir/f"));
    EXPECT_TRUE(smbd_is_veto_name(conn_, "@eaDir"));
    EXPECT_FALSE(smbd_is_veto_name(conn_, "f"));

    files_struct *fsp = nullptr;
    struct smb_filename *name = synthetic_smb_fname(frame_, "@eaDir/f/data", nullptr, nullptr);
    errno = 0;
    EXPECT_EQ(-1, smbd_file_open(frame_, conn_, name, O_RDONLY, 0, &fsp));
    EXPECT_EQ(ENOENT, errno);
    name = synthetic_smb_fname(frame_, "sub/@eaDir/new", nullptr, nullptr);
    // The disk folder is named @EADIR while the request says @eaDir. The match ignores case, so
    // the open fails and nothing is created.
    EXPECT_EQ(-1, smbd_file_open(frame_, conn_, name, O_RDWR | O_CREAT, 0644, &fsp));
    EXPECT_FALSE(std::filesystem::exists(Path("sub/@EADIR/new"))) << "created under a vetoed name";
    name = synthetic_smb_fname(frame_, "f", nullptr, nullptr);
    ASSERT_EQ(0, smbd_file_open(frame_, conn_, name, O_RDONLY, 0, &fsp));
    EXPECT_EQ(0, smbd_file_close(fsp));

    // A share without the list sees the folder like any other.
    ConnectWith(nullptr);
    EXPECT_EQ((std::vector<std::string>{"@eaDir", "f", "sub"}), Dir("."));
    name = synthetic_smb_fname(frame_, "@eaDir/f/data", nullptr, nullptr);
    ASSERT_EQ(0, smbd_file_open(frame_, conn_, name, O_RDONLY, 0, &fsp));
    EXPECT_EQ(0, smbd_file_close(fsp));
}

} // namespace
