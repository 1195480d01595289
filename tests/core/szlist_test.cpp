/*
 * Tests the text list kept in one block: a 32-byte header, a table of 8-byte entry pointers
 * growing upward, and texts stored downward from the block's end, whose last byte is a shared zero
 * that fillers point at. Push and Insert take the list by reference because growth doubles the
 * block into a new allocation and compacts it; Get, Remove, Find, Sort and Clear work in place.
 * Sort mode 1 makes later inserts keep byte order and lets Find search by halving. The tests check
 * exact free-byte counts after each step and force failed allocations through the swappable
 * allocator.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <syslog.h>

#include "../../lib/core/szlist_internal.h"
#include "log_capture.h"
#include "vlibc/error.h"
#include "vlibc/szlist.h"

namespace {

// Owns one list block; `p` is what the by-reference operations update.
struct List {
    SzList *p;
    explicit List(int size = 0) : p(VLIBCSzListAlloc(size)) {}
    ~List() { VLIBCSzListFree(p); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    char *Base() const { return reinterpret_cast<char *>(p); }
    // Base and End bound the block, so entries and the empty byte can be checked against its last
    // byte.
    char *End() const { return Base() + p->size; }
};

// Reads the entries directly rather than through Get, so fillers come out as empty strings and no
// error code is touched.
std::vector<std::string> Texts(const SzList *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i)
        out.emplace_back(list->entries[i]);
    return out;
}

// Every entry points inside the block, into the text area, and fillers
// share the block's last byte.
void ExpectWellFormed(const List &l)
{
    const SzList *p = l.p;
    ASSERT_EQ(p->empty, l.End() - 1);
    ASSERT_EQ(*p->empty, '\0');
    const char *tableEnd = reinterpret_cast<const char *>(&p->entries[p->count]);
    ASSERT_EQ(p->free, p->top - tableEnd) << "free must be the gap between table and texts";
    // Removed texts stay in the area above top, so each entry is only required to lie between top
    // and the block's end.
    for (int i = 0; i < p->count; ++i) {
        ASSERT_GE(p->entries[i], p->top) << i;
        ASSERT_LT(p->entries[i], l.End()) << i;
    }
}

// Makes every container allocation fail while alive.
struct FailAllocations {
    FailAllocations()
    {
        vlibc::sz::g_blockAlloc = [](std::size_t) -> void * { return nullptr; };
    }
    // Restores std::malloc so allocations after the scope work again.
    ~FailAllocations() { vlibc::sz::g_blockAlloc = std::malloc; }
};

// Asked sizes under 512, including 0 and negative ones, become 512; free is the size less the
// 32-byte header, and top starts at the end because no text is stored yet.
TEST(SzListAlloc, SizeIsAtLeast512AndLayoutIsEmpty)
{
    struct Case {
        int asked, size;
    } cases[] = {{100, 512}, {0, 512}, {-7, 512}, {512, 512}, {1000, 1000}};
    for (const auto &c : cases) {
        List l(c.asked);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l.p->size, c.size) << c.asked;
        EXPECT_EQ(l.p->count, 0);
        EXPECT_EQ(l.p->free, c.size - 32);
        EXPECT_EQ(l.p->mode, 0);
        EXPECT_EQ(l.p->top, l.End());
        ExpectWellFormed(l);
    }
}

TEST(SzListAlloc, FailedAllocationSetsOutOfMemory)
{
    FailAllocations fail;
    EXPECT_EQ(VLIBCSzListAlloc(100), nullptr);
    EXPECT_EQ(VLIBCErrGet(), 0x0200u);
}

// 471 + 1 + 8 = 480 bytes: exactly what a 512-byte block has, and the text's
// terminating zero lands on the shared empty byte.
TEST(SzListPush, TextFillingTheBlockExactlyFitsThenNextPushDoubles)
{
    List l(100);
    const std::string big(471, 'x');
    SzList *before = l.p;
    ASSERT_EQ(VLIBCSzListPush(&l.p, big.c_str()), 0);
    // The same pointer shows that no growth happened when the text fit exactly.
    EXPECT_EQ(l.p, before);
    EXPECT_EQ(l.p->size, 512);
    EXPECT_EQ(l.p->free, 0);
    EXPECT_EQ(l.p->entries[0], l.End() - 472);
    EXPECT_EQ(l.p->entries[0] + 471, l.p->empty);
    ExpectWellFormed(l);

    // "y" needs 8 + 2 bytes with none free, so the block doubles to 1024; the free count shows the
    // 472 bytes of the big text were copied over and "y" costs 2.
    ASSERT_EQ(VLIBCSzListPush(&l.p, "y"), 1);
    EXPECT_EQ(l.p->size, 1024);
    EXPECT_EQ(l.p->count, 2);
    EXPECT_EQ(l.p->free, 1024 - 32 - 2 * 8 - 472 - 2);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{big, "y"}));
    ExpectWellFormed(l);
}

// Inserting at 5 into an empty list makes entries 0 to 4 fillers that cost only their 8-byte
// entries: free is 480 less 5 for "five" less 6 entries.
TEST(SzListInsert, IndexBeyondEndCreatesFillers)
{
    List l(100);
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 5, "five"), 5);
    EXPECT_EQ(l.p->count, 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(l.p->entries[i], l.p->empty) << i;
    EXPECT_STREQ(VLIBCSzListGet(l.p, 5), "five");
    EXPECT_EQ(l.p->free, 480 - 5 - 6 * 8);
    ExpectWellFormed(l);
}

// In an unsorted list Insert shifts later entries up, and an index equal to count, as 4 here,
// appends.
TEST(SzListInsert, PositionsInUnsortedList)
{
    List l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, "a"), 0);
    ASSERT_EQ(VLIBCSzListPush(&l.p, "c"), 1);
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 1, "b"), 1);
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 0, "0"), 0);
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 4, "d"), 4);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"0", "a", "b", "c", "d"}));
    ExpectWellFormed(l);
}

// The sorted place wins over whatever index the caller gives.
TEST(SzListInsert, SortedListIgnoresCallerIndex)
{
    // Every index, even one past the end, gives position 1 between b and d, and no fillers are
    // made, since count ends at 4.
    for (int index : {0, 1, 2, 7, 1000}) {
        List l;
        ASSERT_EQ(VLIBCSzListPush(&l.p, "b"), 0);
        ASSERT_EQ(VLIBCSzListPush(&l.p, "d"), 1);
        ASSERT_EQ(VLIBCSzListSort(l.p, 1), 0);
        EXPECT_EQ(VLIBCSzListInsert(&l.p, index, "c"), 1) << index;
        EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"b", "c", "d"})) << index;
        EXPECT_EQ(VLIBCSzListPush(&l.p, "a"), 0) << "push into a sorted list keeps the order";
        EXPECT_EQ(l.p->count, 4);
    }
}

// Sorting an empty list only sets the mode, so each push lands in its sorted place; uppercase B
// sorts before b, and the high bytes after z because bytes compare as unsigned.
TEST(SzListInsert, SortedEqualTextGoesInFrontAndBytesCompareUnsigned)
{
    List l;
    ASSERT_EQ(VLIBCSzListSort(l.p, 1), 0);
    for (const char *t : {"\xc3\xa9t\xc3\xa9", "z", "b", "B"})
        ASSERT_GE(VLIBCSzListPush(&l.p, t), 0);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"B", "b", "z", "\xc3\xa9t\xc3\xa9"}));
    const char *oldB = l.p->entries[1];
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 9, "b"), 1);
    EXPECT_NE(l.p->entries[1], oldB) << "the new copy sits in front of the old one";
    EXPECT_EQ(l.p->entries[2], oldB);
}

// Each call runs as the array is built; none may add an entry or spend bytes, as the final free of
// 480 - 5 - 8 leaves room for "keep" alone.
TEST(SzListInsert, BadArgumentsLeaveListUnchanged)
{
    List l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, "keep"), 0);
    SzList *nullList = nullptr;
    struct Case {
        const char *what;
        int result;
    } cases[] = {
        {"negative index", VLIBCSzListInsert(&l.p, -1, "x")}, {"null text", VLIBCSzListInsert(&l.p, 0, nullptr)},
        {"null list", VLIBCSzListInsert(&nullList, 0, "x")},  {"null reference", VLIBCSzListInsert(nullptr, 0, "x")},
        {"push null text", VLIBCSzListPush(&l.p, nullptr)},   {"push null list", VLIBCSzListPush(&nullList, "x")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    EXPECT_EQ(Texts(l.p), std::vector<std::string>{"keep"});
    EXPECT_EQ(l.p->free, 480 - 5 - 8);
}

// Growth compacts: live texts are copied, removed ones are left behind, and
// fillers point at the new block's empty byte.
TEST(SzListGrowth, KeepsEveryTextAndFillerAcrossSeveralDoublings)
{
    List l;
    std::vector<std::string> model;
    // Index 3 in an empty list gives three fillers ahead of the text, which must survive each
    // doubling.
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 3, "after fillers"), 3);
    model = {"", "", "", "after fillers"};
    for (int i = 0; i < 300; ++i) {
        std::string t = "text-" + std::to_string(i) + std::string(i % 17, '#');
        ASSERT_EQ(VLIBCSzListPush(&l.p, t.c_str()), static_cast<int>(model.size()));
        model.push_back(t);
        if (i % 5 == 0) {
            // Removing index 4 on every fifth push leaves texts behind in the area, which later
            // growth drops.
            ASSERT_NE(VLIBCSzListRemove(l.p, 4), nullptr);
            model.erase(model.begin() + 4);
        }
    }
    EXPECT_GE(l.p->size, 8192);
    EXPECT_EQ(l.p->size & (l.p->size - 1), 0) << "512 doubled";
    EXPECT_EQ(Texts(l.p), model);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(l.p->entries[i], l.p->empty);
    ExpectWellFormed(l);
}

// 2048 would leave 2048 - 32 - 16 - 2 - 3001, below zero, so the block goes straight to 4096, the
// first doubling that holds the text.
TEST(SzListGrowth, OneAllocationWhenTextNeedsSeveralDoublings)
{
    List l;
    const std::string big(3000, 'q');
    ASSERT_EQ(VLIBCSzListPush(&l.p, "a"), 0);
    ASSERT_EQ(VLIBCSzListPush(&l.p, big.c_str()), 1);
    EXPECT_EQ(l.p->size, 4096);
    EXPECT_EQ(l.p->free, 4096 - 32 - 16 - 2 - 3001);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"a", big}));
}

// Index 2 makes two fillers, so the failure path is checked with fillers present.
TEST(SzListGrowth, FailedGrowthLeavesListUnchangedAndUsable)
{
    List l;
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 2, "x"), 2);
    const std::string big(600, 'z');
    SzList *before = l.p;
    const std::vector<std::string> texts = Texts(l.p);
    const int freeBefore = l.p->free;
    {
        FailAllocations fail;
        // 600 bytes cannot fit in 512, so growth is needed and fails; the pointer, free and texts
        // must be as before.
        EXPECT_EQ(VLIBCSzListPush(&l.p, big.c_str()), -1);
        EXPECT_EQ(VLIBCErrGet(), 0x0200u);
    }
    EXPECT_EQ(l.p, before);
    EXPECT_EQ(l.p->free, freeBefore);
    EXPECT_EQ(Texts(l.p), texts);
    ExpectWellFormed(l);
    // Once allocation works, the same push goes to index 3 in a block doubled to 1024.
    EXPECT_EQ(VLIBCSzListPush(&l.p, big.c_str()), 3);
    EXPECT_EQ(l.p->size, 1024);
}

TEST(SzListGrowth, ImpossibleSizeFailsWithOutOfMemory)
{
    List l;
    SzList *before = l.p;
    // An index of INT_MAX would need a table for INT_MAX + 1 entries; the call reports out of
    // memory and leaves the list empty in its own block.
    EXPECT_EQ(VLIBCSzListInsert(&l.p, INT_MAX, "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0200u);
    EXPECT_EQ(l.p, before);
    EXPECT_EQ(l.p->count, 0);
}

// INT_MIN and INT_MAX are checked as well as -1 and count, so the range test must not wrap.
TEST(SzListGetRemove, OutOfRangeIndexesAreRejected)
{
    List l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, "a"), 0);
    ASSERT_EQ(VLIBCSzListPush(&l.p, "b"), 1);
    for (int index : {-1, 2, INT_MIN, INT_MAX}) {
        // Resetting the error first makes each check see only the code of its own call.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCSzListGet(l.p, index), nullptr) << index;
        EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCSzListRemove(l.p, index), nullptr) << index;
        EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    }
    EXPECT_EQ(VLIBCSzListGet(nullptr, 0), nullptr);
    EXPECT_EQ(VLIBCSzListRemove(nullptr, 0), nullptr);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"a", "b"}));
}

// Remove hands back the text still stored in the block; only its 8-byte entry returns to free,
// while top and the text bytes stay until growth compacts.
TEST(SzListGetRemove, RemoveReturnsTextAndGivesBackOnlyTableBytes)
{
    List l;
    for (const char *t : {"alpha", "beta", "gamma"})
        ASSERT_GE(VLIBCSzListPush(&l.p, t), 0);
    const int freeBefore = l.p->free;
    char *topBefore = l.p->top;
    const char *removed = VLIBCSzListRemove(l.p, 1);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "beta");
    EXPECT_EQ(l.p->free, freeBefore + 8);
    EXPECT_EQ(l.p->top, topBefore);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"alpha", "gamma"}));
}

// An unsorted list is searched front to back, so "a" gives the first match at 1, not 3, and the
// empty text is found as an ordinary entry.
TEST(SzListFind, FirstMatchUnsortedBinarySearchSorted)
{
    List l;
    for (const char *t : {"m", "a", "x", "a", ""})
        ASSERT_GE(VLIBCSzListPush(&l.p, t), 0);
    EXPECT_EQ(VLIBCSzListFind(l.p, "a"), 1);
    EXPECT_EQ(VLIBCSzListFind(l.p, "x"), 2);
    EXPECT_EQ(VLIBCSzListFind(l.p, ""), 4);
    EXPECT_EQ(VLIBCSzListFind(l.p, "ax"), -1);

    List s;
    ASSERT_EQ(VLIBCSzListSort(s.p, 1), 0);
    EXPECT_EQ(VLIBCSzListFind(s.p, "k"), -1) << "empty sorted list";
    // Pushing 999 down to 0 into a sorted list stores them in byte order, where "10" comes before
    // "2", so Find must use the same byte compare as Insert.
    for (int i = 999; i >= 0; --i)
        ASSERT_GE(VLIBCSzListPush(&s.p, std::to_string(i).c_str()), 0);
    for (int i = 0; i < 1000; i += 37) {
        const std::string t = std::to_string(i);
        const int at = VLIBCSzListFind(s.p, t.c_str());
        ASSERT_GE(at, 0) << t;
        EXPECT_EQ(std::string(VLIBCSzListGet(s.p, at)), t);
    }
    EXPECT_EQ(VLIBCSzListFind(s.p, "1000"), -1);
    EXPECT_EQ(VLIBCSzListFind(s.p, "/"), -1) << "below the first entry";
    EXPECT_EQ(VLIBCSzListFind(s.p, ":"), -1) << "above the last entry";
    EXPECT_EQ(VLIBCSzListFind(nullptr, "a"), -1);
    EXPECT_EQ(VLIBCSzListFind(l.p, nullptr), -1);
}

// Inserts at 2 and 5 leave four fillers, at 0, 1, 3 and 4; sorting drops them, returning 4 × 8
// bytes to free, and puts "Apple" before "apple" because uppercase bytes are lower.
TEST(SzListSort, DropsFillersSortsBytewiseAndRecordsMode)
{
    List l;
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 2, "pear"), 2);
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 5, "Apple"), 5);
    ASSERT_GE(VLIBCSzListPush(&l.p, "apple"), 0);
    ASSERT_EQ(l.p->count, 7);
    const int freeBefore = l.p->free;
    ASSERT_EQ(VLIBCSzListSort(l.p, 1), 0);
    EXPECT_EQ(l.p->mode, 1);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"Apple", "apple", "pear"}));
    EXPECT_EQ(l.p->free, freeBefore + 4 * 8);
    ExpectWellFormed(l);

    // Already sorted: only the mode changes; mode 0 keeps the order.
    ASSERT_EQ(VLIBCSzListSort(l.p, 1), 0);
    ASSERT_EQ(VLIBCSzListSort(l.p, 0), 0);
    EXPECT_EQ(l.p->mode, 0);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"Apple", "apple", "pear"}));

    // Modes other than 0 and 1 are refused, and the stored mode stays 0.
    for (int bad : {-1, 2}) {
        EXPECT_EQ(VLIBCSzListSort(l.p, bad), -1);
        EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
        EXPECT_EQ(l.p->mode, 0);
    }
    EXPECT_EQ(VLIBCSzListSort(nullptr, 1), -1);
}

// An empty text pushed into an empty block must stay a real entry: only
// fillers are dropped by sorting, also after growth or clearing.
TEST(SzListSort, GenuineEmptyTextIsNotTakenForFiller)
{
    List l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, ""), 0);
    EXPECT_NE(l.p->entries[0], l.p->empty);
    // The 10-byte drop is 8 for the entry and 2 in the text area, so the entry stands apart from
    // the empty byte.
    EXPECT_EQ(l.p->free, 480 - 8 - 2);
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 3, "z"), 3);
    const std::string big(1000, 'b');
    // The 1000-byte text forces growth, which must keep the genuine empty text apart from the new
    // block's empty byte.
    ASSERT_GE(VLIBCSzListInsert(&l.p, 1, big.c_str()), 0);
    ASSERT_EQ(VLIBCSzListSort(l.p, 1), 0);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"", big, "z"}));
    ExpectWellFormed(l);

    // After Clear, the next empty text must also be told apart from a filler by both sort calls.
    VLIBCSzListClear(l.p);
    ASSERT_EQ(VLIBCSzListPush(&l.p, ""), 0);
    ASSERT_EQ(VLIBCSzListSort(l.p, 0), 0);
    ASSERT_EQ(VLIBCSzListSort(l.p, 1), 0);
    EXPECT_EQ(l.p->count, 1);
}

// The 700-byte text grew the block to 1024; Clear keeps that size and mode 1, so the following
// pushes still land sorted.
TEST(SzListClear, ForgetsTextsKeepsBlockAndMode)
{
    List l;
    const std::string big(700, 'c');
    ASSERT_GE(VLIBCSzListPush(&l.p, big.c_str()), 0);
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 4, "x"), 4);
    ASSERT_EQ(VLIBCSzListSort(l.p, 1), 0);
    VLIBCSzListClear(l.p);
    EXPECT_EQ(l.p->count, 0);
    EXPECT_EQ(l.p->size, 1024);
    EXPECT_EQ(l.p->free, 1024 - 32);
    EXPECT_EQ(l.p->top, l.End());
    EXPECT_EQ(l.p->mode, 1);
    ExpectWellFormed(l);
    ASSERT_GE(VLIBCSzListPush(&l.p, "b"), 0);
    ASSERT_GE(VLIBCSzListPush(&l.p, "a"), 0);
    EXPECT_EQ(Texts(l.p), (std::vector<std::string>{"a", "b"}));
}

// The result is the joined length without the zero, and the size must exceed it; on refusal the
// buffer keeps the leading entries that fit whole, and fillers join as empty texts.
TEST(SzListDump2Str, JoinsEntriesAndRefusesWhatDoesNotFit)
{
    List l;
    for (const char *t : {"one", "two", "three"})
        ASSERT_GE(VLIBCSzListPush(&l.p, t), 0);
    List empty;
    List fillers;
    ASSERT_EQ(VLIBCSzListInsert(&fillers.p, 2, "z"), 2);
    struct Case {
        const SzList *list;
        const char *sep;
        int size;
        int result;
        const char *text;
    } cases[] = {
        {l.p, ",", 64, 13, "one,two,three"},
        {l.p, ", ", 64, 15, "one, two, three"},
        {l.p, "", 64, 11, "onetwothree"},
        {l.p, ",", 14, 13, "one,two,three"}, // exactly fits with its zero
        {l.p, ",", 13, -1, "one,two"},       // total reaches the size
        {l.p, ",", 3, -1, ""},
        {empty.p, ",", 1, 0, ""},
        {fillers.p, "|", 8, 3, "||z"},
    };
    for (const auto &c : cases) {
        char buf[65]; // one guard byte past the largest size
        std::memset(buf, '?', sizeof buf);
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCSzListDump2Str(c.list, c.sep, buf, c.size), c.result) << c.text;
        EXPECT_STREQ(buf, c.text);
        // A refused size leaves 0xBF00, a different code from the parameter error.
        EXPECT_EQ(VLIBCErrGet(), c.result < 0 ? 0xBF00u : 0u) << c.text;
        EXPECT_EQ(buf[c.size], '?') << "nothing written past the given size";
    }
}

// A null list, separator or buffer, or a size of 0 or less, returns -1 with 0x0D00 and logs one
// LOG_ERR line naming the source file.
TEST(SzListDump2Str, MissingArgumentLogsParameterError)
{
    List l;
    char buf[16];
    struct Case {
        const SzList *list;
        const char *sep;
        char *buffer;
        int size;
    } cases[] = {
        {nullptr, ",", buf, 16}, {l.p, nullptr, buf, 16}, {l.p, ",", nullptr, 16},
        {l.p, ",", buf, 0},      {l.p, ",", buf, -3},
    };
    for (const auto &c : cases) {
        // A fresh capture for each case, so a count of exactly one line shows that each call logs
        // once.
        tarq::test::LogCapture log;
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCSzListDump2Str(c.list, c.sep, c.buffer, c.size), -1);
        EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << log.Dump();
        EXPECT_EQ(lines[0].priority, LOG_ERR);
        EXPECT_TRUE(lines[0].text.starts_with("list_dump2str.cpp:")) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with(" Parameter error")) << lines[0].text;
    }
}

} // namespace
