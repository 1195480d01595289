// Shared helpers of the smbd tests: a temporary share folder, a debug log
// in a file that the test reads back, and a connection to the share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "smbd/conn.h"
#include "smbd/debug.h"
#include "smbd/talloc_stack.h"

namespace smbd_test {

inline std::string MakeTempDir(const char *tag)
{
    std::string tmpl = std::string(::testing::TempDir()) + "smbd_" + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    return buf.data();
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Routes the debug log to a file for the life of the object.
class DebugLogFile {
public:
    explicit DebugLogFile(const std::string &dir) : path_(dir + "/debug.log")
    {
        std::remove(path_.c_str());
        EXPECT_TRUE(debug_set_logfile(path_.c_str()));
    }
    ~DebugLogFile() { debug_set_stderr(); }
    std::string Text() const { return ReadFile(path_); }
    // Message lines (the text after the header line), in order.
    std::vector<std::string> Lines(const std::string &prefix = "") const
    {
        std::vector<std::string> out;
        std::istringstream in(Text());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("  " + prefix, 0) == 0)
                out.push_back(line.substr(2));
        return out;
    }
    void Clear() const { std::ofstream(path_, std::ios::trunc); }

private:
    std::string path_;
};

// A temporary share folder with a connection (no modules unless given).
class ShareFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = MakeTempDir("share");
        share_ = root_ + "/share";
        std::filesystem::create_directory(share_);
        frame_ = talloc_stackframe();
    }
    void TearDown() override
    {
        if (conn_ != nullptr)
            smbd_conn_close(conn_);
        TALLOC_FREE(frame_);
        std::filesystem::current_path("/");
        std::filesystem::remove_all(root_);
    }
    // Opens the share with these settings; fails the test on error.
    void Connect(const char *modules = nullptr, int fstype = -1, const char *module_path = nullptr)
    {
        struct smbd_share_config cfg;
        smbd_share_config_init(&cfg);
        cfg.path = share_.c_str();
        cfg.modules = modules;
        cfg.fstype = fstype;
        cfg.module_path = module_path;
        char err[512] = "";
        ASSERT_EQ(0, smbd_conn_open(frame_, &cfg, &conn_, err, sizeof err)) << err;
    }
    std::string Path(const std::string &rel) const { return share_ + "/" + rel; }

    std::string root_, share_;
    TALLOC_CTX *frame_ = nullptr;
    connection_struct *conn_ = nullptr;
};

} // namespace smbd_test
