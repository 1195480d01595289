// Small fixture pieces for the key/value and section file tests: a private
// temporary folder, whole-file read/write, and a seam guard that puts the
// system-call table back after a test bent it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vlibc/sys_seam.h"

namespace filetest {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Names in dir other than the ones given (leftover temporary files).
inline std::vector<std::string> OtherEntries(const std::string &dir, const std::vector<std::string> &known)
{
    std::vector<std::string> extra;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename();
        bool isKnown = false;
        for (const auto &k : known)
            isKnown = isKnown || k == name;
        if (!isKnown)
            extra.push_back(name);
    }
    return extra;
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/filetest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        VLIBCSysSeamReset();
        std::filesystem::remove_all(dir_);
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

} // namespace filetest
