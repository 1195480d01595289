// The module chain: loading modules by name, dispatch order, empty table
// entries, calls to the whole chain from inside a module, per-module file
// slots, and refusal of modules that do not fit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "smbd_fixture.h"
#include "smbd/includes.h"

using smbd_test::DebugLogFile;
using smbd_test::ShareFixture;

namespace {

class ChainTest : public ShareFixture {
protected:
    // The log is opened before Connect and cleared after f is written, so Calls() sees only the
    // calls the test itself makes.
    void SetUp() override
    {
        ShareFixture::SetUp();
        log_ = std::make_unique<DebugLogFile>(root_);
        Connect("rec_a rec_b", -1, SMBD_TEST_MODDIR);
        smbd_test::WriteFile(Path("f"), "0123456789");
        log_->Clear();
    }
    void TearDown() override
    {
        // The base TearDown closes the connection while the log is still open; only then is the
        // log released.
        ShareFixture::TearDown();
        log_.reset();
    }
    std::vector<std::string> Calls() const { return log_->Lines("REC "); }
    static std::vector<std::string> Expect(std::initializer_list<const char *> calls)
    {
        std::vector<std::string> out;
        for (const char *c : calls)
            out.push_back(std::string("REC ") + c);
        return out;
    }

    std::unique_ptr<DebugLogFile> log_;
};

TEST_F(ChainTest, ChainIsConfiguredModulesThenBottom)
{
    // vfs_handles runs from the top of the chain down, and each handle's param holds the name of
    // its module.
    const vfs_handle_struct *h = conn_->vfs_handles;
    std::vector<std::string> names;
    for (; h != nullptr; h = h->next)
        names.push_back(h->param);
    EXPECT_EQ((std::vector<std::string>{"rec_a", "rec_b", SMBD_BOTTOM_MODULE}), names);
}

TEST_F(ChainTest, CallsGoDownInOrderAndResultComesFromBottom)
{
    struct smb_filename *f = synthetic_smb_fname(frame_, "f", nullptr, nullptr);
    // The stat passes through rec_a and rec_b, and the size of 10 comes from the bottom module's
    // stat of "0123456789".
    ASSERT_EQ(0, SMB_VFS_STAT(conn_, f));
    EXPECT_EQ(10, f->st.st_ex_size);
    EXPECT_EQ(Expect({"rec_a:stat", "rec_b:stat"}), Calls());
}

TEST_F(ChainTest, EmptyEntrySkipsToTheModuleBelow)
{
    struct smb_filename *f = synthetic_smb_fname(frame_, "f", nullptr, nullptr);
    // Only rec_a records unlink. rec_b has no entry for it, so the call skips straight to the
    // bottom module, which still removes the file.
    ASSERT_EQ(0, SMB_VFS_UNLINK(conn_, f));
    EXPECT_FALSE(std::filesystem::exists(Path("f")));
    EXPECT_EQ(Expect({"rec_a:unlink"}), Calls());
}

TEST_F(ChainTest, WholeChainCallFromAModuleEntersAtTheTop)
{
    struct smb_filename *f = synthetic_smb_fname(frame_, "f", nullptr, nullptr);
    files_struct *fsp = nullptr;
    ASSERT_EQ(0, smbd_file_open(frame_, conn_, f, O_RDONLY, 0, &fsp));
    char buf[4] = {};
    // rec_b turns every read into a pread at offset 0, so reading twice
    // gives the first bytes twice.
    ASSERT_EQ(4, SMB_VFS_READ(fsp, buf, 4));
    ASSERT_EQ(4, SMB_VFS_READ(fsp, buf, 4));
    EXPECT_EQ(0, memcmp(buf, "0123", 4));
    ASSERT_EQ(0, smbd_file_close(fsp));
    // Each read goes rec_a then rec_b. rec_b's pread re-enters the chain at the top, so
    // rec_a:pread comes before rec_b:pread. Two reads, plus open and close, give twelve entries.
    EXPECT_EQ(Expect({"rec_a:open", "rec_b:open", "rec_a:read", "rec_b:read", "rec_a:pread", "rec_b:pread",
                      "rec_a:read", "rec_b:read", "rec_a:pread", "rec_b:pread", "rec_a:close", "rec_b:close"}),
              Calls());
}

TEST_F(ChainTest, EachModuleHasItsOwnSlotInAnOpenFile)
{
    struct smb_filename *f = synthetic_smb_fname(frame_, "f", nullptr, nullptr);
    files_struct *fsp = nullptr;
    ASSERT_EQ(0, smbd_file_open(frame_, conn_, f, O_RDONLY, 0, &fsp));
    // Slots follow chain position: 0 for rec_a, 1 for rec_b and 2 for the bottom module.
    ASSERT_NE(nullptr, fsp->vfs_extension[0]);
    ASSERT_NE(nullptr, fsp->vfs_extension[1]);
    EXPECT_STREQ("rec_a", static_cast<const char *>(fsp->vfs_extension[0]));
    EXPECT_STREQ("rec_b", static_cast<const char *>(fsp->vfs_extension[1]));
    EXPECT_EQ(nullptr, fsp->vfs_extension[2]); // the bottom module keeps nothing
    EXPECT_GE(fsp->fh->fd, 0);
    // Closing through the chain clears every slot and sets fd to -1. fsp itself is not freed by
    // this close, so it is freed by hand.
    ASSERT_EQ(0, SMB_VFS_CLOSE(fsp));
    EXPECT_EQ(nullptr, fsp->vfs_extension[0]);
    EXPECT_EQ(nullptr, fsp->vfs_extension[1]);
    EXPECT_EQ(-1, fsp->fh->fd);
    TALLOC_FREE(fsp);
}

TEST_F(ChainTest, ModuleServesAStreamAndListsItBeforeTheBottomEntries)
{
    // The stream is asked for as ":REC:$DATA" and served with size 42. A stream name the module
    // does not know gives ENOENT.
    struct smb_filename *s = synthetic_smb_fname(frame_, "f", ":REC:$DATA", nullptr);
    ASSERT_EQ(0, SMB_VFS_STAT(conn_, s));
    EXPECT_EQ(42, s->st.st_ex_size);

    struct smb_filename *other = synthetic_smb_fname(frame_, "f", ":other:$DATA", nullptr);
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_STAT(conn_, other));
    EXPECT_EQ(ENOENT, errno);

    unsigned int n = 0;
    struct stream_struct *list = nullptr;
    // The module's stream comes first, then the bottom's ::$DATA with the file's 10 bytes.
    ASSERT_EQ(NT_STATUS_OK, SMB_VFS_STREAMINFO(conn_, nullptr, "f", frame_, &n, &list));
    ASSERT_EQ(2u, n);
    EXPECT_STREQ(":rec:$DATA", list[0].name);
    EXPECT_EQ(42, list[0].size);
    EXPECT_STREQ("::$DATA", list[1].name);
    EXPECT_EQ(10, list[1].size);
    EXPECT_TRUE(SMB_VFS_FS_CAPABILITIES(conn_, nullptr) & FILE_NAMED_STREAMS);
}

TEST_F(ChainTest, DisconnectRunsThroughTheChain)
{
    smbd_conn_close(conn_);
    // Cleared so TearDown does not close the connection a second time.
    conn_ = nullptr;
    EXPECT_EQ(Expect({"rec_a:disconnect", "rec_b:disconnect"}), Calls());
}

// Loading failures: each leaves no connection and says why.
struct LoadCase {
    const char *modules;
    const char *module_path; // nullptr: the test folder
    // The errno that smbd_conn_open is expected to leave.
    int err;
    const char *reason;
};

class LoadFailureTest : public ShareFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadFailureTest, RefusedWithReason)
{
    const LoadCase &c = GetParam();
    struct smbd_share_config cfg;
    smbd_share_config_init(&cfg);
    cfg.path = share_.c_str();
    cfg.modules = c.modules;
    cfg.module_path = c.module_path ? c.module_path : SMBD_TEST_MODDIR;
    char err[512] = "";
    connection_struct *conn = nullptr;
    errno = 0;
    EXPECT_EQ(-1, smbd_conn_open(frame_, &cfg, &conn, err, sizeof err));
    EXPECT_EQ(c.err, errno);
    EXPECT_EQ(nullptr, conn);
    EXPECT_NE(nullptr, strstr(err, c.reason)) << err;
    // A failed open must not leave a share number set up.
    EXPECT_EQ(-1, lp_tarq_fstype(0)); // no share number left behind
}

// "../rec_a" is refused as a name, and "posix" may only be last in a chain. failinit under
// /nonexistent fails with ENOENT because it is never found.
INSTANTIATE_TEST_SUITE_P(Modules, LoadFailureTest,
                         ::testing::Values(LoadCase{"badversion", nullptr, EPROTO, "NT_STATUS_OBJECT_TYPE_MISMATCH"},
                                           LoadCase{"wrongname", nullptr, ELIBBAD,
                                                    "did not register a module named [wrongname]"},
                                           LoadCase{"noinit", nullptr, ELIBBAD, "has no samba_init_module"},
                                           LoadCase{"failinit", nullptr, ELIBBAD, "NT_STATUS_NO_MEMORY"},
                                           LoadCase{"missing", nullptr, ENOENT, "vfs module [missing] not found in"},
                                           LoadCase{"../rec_a", nullptr, EINVAL, "invalid vfs module name"},
                                           LoadCase{"rec_a posix", nullptr, EINVAL, "ends every chain"},
                                           LoadCase{"failinit", "/nonexistent", ENOENT, "not found in /nonexistent"}));

TEST(RegisterTest, VersionNameAndDuplicatesAreChecked)
{
    static const struct vfs_fn_pointers fns = {};
    std::string dir = smbd_test::MakeTempDir("reg");
    DebugLogFile log(dir);
    // A version other than SMB_VFS_INTERFACE_VERSION is refused and logged, and that name stays
    // unregistered. A null name or table is refused as invalid, and a second registration of the
    // same name is a collision.
    EXPECT_EQ(NT_STATUS_OBJECT_TYPE_MISMATCH, smb_register_vfs(35, "v35", &fns));
    EXPECT_NE(std::string::npos, log.Text().find("vfs module [v35] was built for interface version 35; "
                                                 "this server provides version 34"));
    EXPECT_FALSE(smbd_vfs_module_registered("v35"));
    EXPECT_EQ(NT_STATUS_INVALID_PARAMETER, smb_register_vfs(SMB_VFS_INTERFACE_VERSION, nullptr, &fns));
    EXPECT_EQ(NT_STATUS_INVALID_PARAMETER, smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "x", nullptr));
    EXPECT_EQ(NT_STATUS_OK, smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "inproc", &fns));
    EXPECT_EQ(NT_STATUS_OBJECT_NAME_COLLISION, smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "inproc", &fns));
    EXPECT_TRUE(smbd_vfs_module_registered("inproc"));
    std::filesystem::remove_all(dir);
}

TEST_F(ShareFixture, ModuleFolderFromTheEnvironment)
{
    // The variable is a colon-separated list. The first folder does not exist, so rec_env is found
    // in the second; it is unset afterwards so later tests do not see it.
    ASSERT_EQ(0, setenv(SMBD_MODULE_PATH_ENV, "/nonexistent:" SMBD_TEST_MODDIR, 1));
    Connect("rec_env");
    unsetenv(SMBD_MODULE_PATH_ENV);
    EXPECT_STREQ("rec_env", conn_->vfs_handles->param);
}

} // namespace
