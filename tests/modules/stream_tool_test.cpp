// The smbstream tool, a separate process, drives the module on a real folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stream_fixture.h"

namespace {

struct Result {
    int status;
    std::string out;
};

Result Tool(const std::string &share, const std::string &args, const std::string &input = "",
            const std::string &options = "")
{
    std::string cmd = "printf '%s' '" + input + "' | " SMBSTREAM_BIN " -m tarqvfs_stream -M '" + TARQ_STREAM_MODDIR +
                      "' " + options + " '" + share + "' " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Result r{-1, ""};
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(StreamTool, PutGetListRenameRemove)
{
    const std::string root = smbd_test::MakeTempDir("tool");
    const std::string share = root + "/share";
    std::filesystem::create_directory(share);
    smbd_test::WriteFile(share + "/doc.txt", "body");

    EXPECT_EQ(0, Tool(share, "put 'doc.txt:note'", "first note").status);
    Result get = Tool(share, "get 'doc.txt:note'");
    EXPECT_EQ(0, get.status);
    EXPECT_EQ("first note", get.out);
    EXPECT_EQ(0, Tool(share, "put 'doc.txt:note'", "short").status) << "rewritten shorter";
    EXPECT_EQ("short", Tool(share, "get 'doc.txt:note'").out);

    Result ls = Tool(share, "ls doc.txt");
    EXPECT_EQ(0, ls.status);
    EXPECT_NE(std::string::npos, ls.out.find(":note:$DATA"));
    EXPECT_NE(std::string::npos, ls.out.find("::$DATA"));

    EXPECT_EQ(0, Tool(share, "mv 'doc.txt:note' 'doc.txt:memo'").status);
    EXPECT_EQ("short", Tool(share, "get 'doc.txt:memo'").out);
    EXPECT_EQ(1, Tool(share, "get 'doc.txt:note'").status);

    Result caps = Tool(share, "caps");
    EXPECT_EQ(0, caps.status);

    EXPECT_EQ(0, Tool(share, "rm 'doc.txt:memo'").status);
    ls = Tool(share, "ls doc.txt");
    EXPECT_EQ(std::string::npos, ls.out.find(":memo:$DATA"));
    EXPECT_EQ("body", smbd_test::ReadFile(share + "/doc.txt"));
    EXPECT_TRUE(std::filesystem::exists(share + "/@eaDir/doc.txt/TarqEAStream")) << "the streams lived in the EA store";
    std::filesystem::remove_all(root);
}

// The EA store's folder is the platform's own: through the share it can be
// neither seen nor reached by any path operation, in any spelling, at any
// depth, while the module keeps using it for the streams.
TEST(StreamTool, EaDirIsInvisibleAndUnreachable)
{
    const std::string root = smbd_test::MakeTempDir("veto");
    const std::string share = root + "/share";
    std::filesystem::create_directories(share + "/sub");
    smbd_test::WriteFile(share + "/doc.txt", "body");
    smbd_test::WriteFile(share + "/sub/f", "f");
    ASSERT_EQ(0, Tool(share, "put 'doc.txt:note'", "secret").status);
    ASSERT_EQ(0, Tool(share, "put 'sub/f:note'", "inner").status);
    const std::string container = share + "/@eaDir/doc.txt/TarqEAStream";
    ASSERT_TRUE(std::filesystem::exists(container));
    const std::string before = smbd_test::ReadFile(container);

    const char *kNoSuch = "No such file or directory";
    const std::string cases[] = {
        "get @eaDir/doc.txt/TarqEAStream",
        "get @EADIR/doc.txt/TarqEAStream",
        "get sub/@eaDir/f/TarqEAStream",
        "put @eaDir/doc.txt/TarqEAStream",
        "put @eaDir",
        "stat @eaDir",
        "stat @eaDir/doc.txt",
        "ls @eaDir/doc.txt/TarqEAStream",
        "dir @eaDir",
        "dir sub/@eaDir/f",
        "mv @eaDir/doc.txt/TarqEAStream x",
        "mv doc.txt @eaDir/doc.txt/TarqEAStream",
        "mv doc.txt sub/@eadir",
        "rm @eaDir/doc.txt/TarqEAStream",
        "rm '@eaDir/doc.txt/TarqEAStream:s'",
        "rmdir @eaDir/doc.txt",
        "touch @eaDir/doc.txt/TarqEAStream 1000",
    };
    for (const std::string &c : cases) {
        const Result r = Tool(share, c, "planted");
        EXPECT_EQ(1, r.status) << c << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(kNoSuch)) << c << ": " << r.out;
    }
    EXPECT_EQ(before, smbd_test::ReadFile(container)) << "the container was reached";
    EXPECT_TRUE(std::filesystem::exists(share + "/doc.txt"));

    EXPECT_EQ("doc.txt\nsub\n", Tool(share, "dir .").out);
    EXPECT_EQ("f\n", Tool(share, "dir sub").out);
    EXPECT_EQ("secret", Tool(share, "get 'doc.txt:note'").out) << "the module still reaches its store";
    EXPECT_EQ("inner", Tool(share, "get 'sub/f:note'").out);
    // The list is the share's: without it the folder is an ordinary name.
    EXPECT_EQ(before, Tool(share, "get @eaDir/doc.txt/TarqEAStream", "", "-V ''").out);
    std::filesystem::remove_all(root);
}

// A folder's EA data is removed with privileges when the client's own ids do
// not suffice. A user who owns a folder on the share and plants its "@eaDir"
// as a link to a place outside the share must not get that place removed by
// removing a folder through the share.
TEST(StreamTool, RmdirAsUserDoesNotFollowAPlantedEaDirLink)
{
    const uid_t kUser = 65534;
    const gid_t kGroup = 65534;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string root = smbd_test::MakeTempDir("eadirlink");
    const std::string share = root + "/share";
    const std::string outside = root + "/outside"; // root's, not the user's
    std::filesystem::create_directories(share + "/P/d");
    std::filesystem::create_directories(outside + "/d/keep");
    smbd_test::WriteFile(outside + "/d/TarqEAStream", "root's data");
    ASSERT_EQ(0, chmod(root.c_str(), 0755));
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    ASSERT_EQ(0, chown((share + "/P").c_str(), kUser, kGroup));
    ASSERT_EQ(0, chown((share + "/P/d").c_str(), kUser, kGroup));
    ASSERT_EQ(0, symlink(outside.c_str(), (share + "/P/@eaDir").c_str()));
    ASSERT_EQ(0, lchown((share + "/P/@eaDir").c_str(), kUser, kGroup));

    const Result r = Tool(share, "rmdir P/d", "", "-u " + std::to_string(kUser) + ":" + std::to_string(kGroup));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_FALSE(std::filesystem::exists(share + "/P/d")) << "the folder itself goes";
    EXPECT_TRUE(std::filesystem::exists(outside + "/d/keep")) << "a folder outside the share was removed";
    EXPECT_EQ("root's data", smbd_test::ReadFile(outside + "/d/TarqEAStream"));
    std::filesystem::remove_all(root);
}

} // namespace
