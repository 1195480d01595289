// Unit records and the reader of unit list files, on files in a scratch folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "updater/enclosure_fw.h"
#include "vlibc/file.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::LogCapture;

// Frees whatever list it holds when the scope ends, including after an ASSERT has returned early.
struct ListGuard {
    ENC_FW_UPDATE_INFO *list = nullptr;
    ~ListGuard() { EncFwInfoListFree(list); }
};

// Walks the next links and returns each record's unique in list order, so a test can compare whole
// lists in one expectation.
std::vector<uint64_t> Uniques(const ENC_FW_UPDATE_INFO *l)
{
    std::vector<uint64_t> out;
    for (; l; l = l->next)
        out.push_back(l->unique);
    return out;
}

class UnitList : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX, so each test gets its own folder; path_ is only a name until
    // Write creates the file.
    void SetUp() override
    {
        char tmpl[] = "/tmp/tarq-encl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/list";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string &text) { std::ofstream(path_) << text; }

    std::string dir_, path_;
};

TEST_F(UnitList, MissingFileIsAnEmptyList)
{
    ListGuard g;
    // A non-null sentinel shows that the reader sets the list to null for a missing file, rather
    // than leaving the pointer untouched.
    g.list = reinterpret_cast<ENC_FW_UPDATE_INFO *>(0x1); // must be overwritten
    EXPECT_EQ(TARQEnclosureFirmwareInfoListRead(&g.list, path_.c_str()), 0);
    EXPECT_EQ(g.list, nullptr);
}

TEST_F(UnitList, ReadsSectionsInFileOrderAndSkipsIncompleteOnes)
{
    // There are five sections, and only the first and [1f] must survive: [ab] lacks recordState,
    // [notahexname] gives no hex identifier, and [cd] has a non-numeric encID.
    Write("[5001132f001037ff]\nencID=1\nmodelName=EU2410\nfwTarVer=209\nrecordState=2\n"
          "[ab]\nencID=0\nmodelName=EU1210\nfwTarVer=412\n"                  // no recordState
          "[notahexname]\nencID=0\nmodelName=X\nfwTarVer=1\nrecordState=0\n" // no identifier
          "[cd]\nencID=x\nmodelName=X\nfwTarVer=1\nrecordState=0\n"          // bad number
          "[1f]\nencID=3\nmodelName=" +
          std::string(80, 'M') + "\nfwTarVer=0\nrecordState=0\n");
    ListGuard g;
    LogCapture log;
    ASSERT_EQ(TARQEnclosureFirmwareInfoListRead(&g.list, path_.c_str()), 0);
    ASSERT_EQ(Uniques(g.list), (std::vector<uint64_t>{0x5001132f001037ffULL, 0x1f}));
    const ENC_FW_UPDATE_INFO &a = *g.list, &b = *g.list->next;
    EXPECT_EQ(a.encID, 1);
    EXPECT_STREQ(a.modelName, "EU2410");
    // The file's "209" is read as hex, giving 0x209.
    EXPECT_EQ(a.fwTarVer, 0x209u);
    EXPECT_EQ(a.recordState, 2);
    EXPECT_EQ(b.encID, 3);
    // The 80-character model name comes back cut to 63 characters.
    EXPECT_EQ(std::string(b.modelName), std::string(63, 'M'));
    EXPECT_TRUE(log.Contains("Failed to get value of recordState")) << log.Dump();
}

TEST_F(UnitList, HashRoundTripsThroughASection)
{
    ENC_FW_UPDATE_INFO *info = EncFwInfoAlloc();
    ASSERT_NE(info, nullptr);
    // A freshly allocated record starts with recordState -1.
    EXPECT_EQ(info->recordState, -1);
    info->encID = 1;
    info->unique = 0x5001132f001037ffULL;
    info->fwTarVer = 0x412;
    info->recordState = 2;
    snprintf(info->modelName, sizeof info->modelName, "%s", "EU2410 rev B");
    SzHash *hash = EncFwInfoToHash(info);
    ASSERT_NE(hash, nullptr);
    // The hash writes fwTarVer as hex without a prefix, so 0x412 becomes "412", which is the same
    // form the reader parses.
    EXPECT_STREQ(VLIBCSzHashGetValue(hash, "fwTarVer"), "412");
    EXPECT_STREQ(VLIBCSzHashGetValue(hash, "encID"), "1");
    EXPECT_STREQ(VLIBCSzHashGetValue(hash, "recordState"), "2");
    // VLIBCFileAddSection returns 1 here on a file that Write never created.
    ASSERT_EQ(VLIBCFileAddSection(path_.c_str(), "5001132f001037ff", hash, nullptr), 1);
    VLIBCSzHashFree(hash);
    ENC_FW_UPDATE_INFO *back = EncFwInfoFromSection("5001132f001037ff", path_.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->unique, info->unique);
    EXPECT_EQ(back->encID, 1);
    EXPECT_EQ(back->fwTarVer, 0x412u);
    EXPECT_EQ(back->recordState, 2);
    EXPECT_STREQ(back->modelName, "EU2410 rev B");
    free(back);
    free(info);
    LogCapture log;
    // A missing file yields null and logs its path.
    EXPECT_EQ(EncFwInfoFromSection("ab", (dir_ + "/none").c_str()), nullptr);
    EXPECT_TRUE(log.Contains("File not existed: " + dir_ + "/none")) << log.Dump();
}

TEST_F(UnitList, AppendReverseRemove)
{
    ListGuard g;
    std::vector<ENC_FW_UPDATE_INFO *> items;
    // Three appends keep insertion order, so the list reads 1, 2, 3 before Reverse flips it.
    for (uint64_t u = 1; u <= 3; ++u) {
        items.push_back(EncFwInfoAlloc());
        items.back()->unique = u;
        ASSERT_EQ(EncFwInfoListAppend(&g.list, items.back()), 0);
    }
    EXPECT_EQ(Uniques(g.list), (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_EQ(EncFwInfoListReverse(&g.list), 0);
    EXPECT_EQ(Uniques(g.list), (std::vector<uint64_t>{3, 2, 1}));
    // Unlinking the middle, then the head; the record's link is cleared.
    ASSERT_EQ(EncFwInfoListRemove(&g.list, items[1]), 0);
    EXPECT_EQ(items[1]->next, nullptr);
    free(items[1]);
    ASSERT_EQ(EncFwInfoListRemove(&g.list, items[2]), 0);
    free(items[2]);
    EXPECT_EQ(Uniques(g.list), (std::vector<uint64_t>{1}));
    // A record not in the list: 0, list unchanged.
    ENC_FW_UPDATE_INFO *stranger = EncFwInfoAlloc();
    EXPECT_EQ(EncFwInfoListRemove(&g.list, stranger), 0);
    EXPECT_EQ(Uniques(g.list), (std::vector<uint64_t>{1}));
    free(stranger);

    LogCapture log;
    ENC_FW_UPDATE_INFO *empty = nullptr;
    // Each call on an empty list, or with a null record, returns -1; the logged error names
    // TARQEnclosureListRemove.
    EXPECT_EQ(EncFwInfoListReverse(&empty), -1);
    EXPECT_EQ(EncFwInfoListRemove(&empty, items[0]), -1);
    EXPECT_EQ(EncFwInfoListAppend(&empty, nullptr), -1);
    EXPECT_TRUE(log.Contains("Error parameter for TARQEnclosureListRemove()")) << log.Dump();
}

} // namespace
