// The smbstream tool, a separate process, drives the module on a real folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "stream_fixture.h"

namespace {

struct Result {
    int status;
    std::string out;
};

Result Tool(const std::string &share, const std::string &args, const std::string &input = "")
{
    std::string cmd = "printf '%s' '" + input + "' | " SMBSTREAM_BIN " -m tarqvfs_stream -M '" +
                      TARQ_STREAM_MODDIR + "' '" + share + "' " + args + " 2>&1";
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
    EXPECT_TRUE(std::filesystem::exists(share + "/@eaDir/doc.txt/TarqEAStream"))
        << "the streams lived in the EA store";
    std::filesystem::remove_all(root);
}

} // namespace
