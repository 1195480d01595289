/*
 * Tests the string-to-string hash, whose slots and key/value texts share one block. SetValue takes
 * the hash by reference because adding a key or a longer value may rebuild it into a larger block,
 * and it returns the slot index used, which the tests compare with home slots worked out by hand.
 * Lookups follow the same linear probe as insertion. Growth is checked both ways: more slots when
 * few stay empty, and a larger text area when a pair does not fit. A failed allocation, forced
 * through the swappable block allocator, must leave the hash as it was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../lib/core/szlist_internal.h"
#include "vlibc/error.h"
#include "vlibc/szlist.h"

namespace {

// Owns one hash block; copying is deleted so the block is freed once, and since SetValue takes &p,
// a rebuild can swap the block and the destructor frees whichever one p holds last.
struct Hash {
    SzHash *p;
    explicit Hash(int size = 0) : p(VLIBCSzHashCreate(size)) {}
    ~Hash() { VLIBCSzHashFree(p); }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    // The text area starts right after the last slot, so a new hash has top there and texts are
    // appended upward from it.
    char *Area() const { return reinterpret_cast<char *>(&p->table[p->slots]); }
};

// Holds the list that EnumKey appends to; the destructor frees the block p ends with, even after
// growth.
struct List {
    SzList *p = VLIBCSzListAlloc(0);
    ~List() { VLIBCSzListFree(p); }
};

// While alive, every block allocation returns null; the destructor restores std::malloc, so it
// must be scoped to let later calls in the same test allocate again.
struct FailAllocations {
    FailAllocations()
    {
        vlibc::sz::g_blockAlloc = [](std::size_t) -> void * { return nullptr; };
    }
    ~FailAllocations() { vlibc::sz::g_blockAlloc = std::malloc; }
};

// A slot counts as used when its key is not null; comparing this with count shows a rebuild
// neither lost nor duplicated a key.
int UsedSlots(const SzHash *h)
{
    int n = 0;
    for (int i = 0; i < h->slots; ++i)
        n += h->table[i].key != nullptr;
    return n;
}

// Sizes under 512, including 0 and negative ones, are raised to 512, while 4096 is kept; the slot
// count starts at 31 whatever size was asked.
TEST(SzHashCreate, NewHashHas31EmptySlotsAndItsTextArea)
{
    struct Case {
        int asked, size;
    } cases[] = {{100, 512}, {0, 512}, {-1, 512}, {4096, 4096}};
    for (const auto &c : cases) {
        Hash h(c.asked);
        ASSERT_NE(h.p, nullptr);
        EXPECT_EQ(h.p->size, c.size);
        EXPECT_EQ(h.p->free, c.size);
        EXPECT_EQ(h.p->slots, 31);
        EXPECT_EQ(h.p->count, 0);
        EXPECT_EQ(h.p->top, h.Area());
        EXPECT_EQ(UsedSlots(h.p), 0);
    }
    // With allocation failing, Create returns null and leaves 0x0200, the code the list tests call
    // out of memory.
    FailAllocations fail;
    EXPECT_EQ(VLIBCSzHashCreate(100), nullptr);
    EXPECT_EQ(VLIBCErrGet(), 0x0200u);
}

// Home slots worked out by hand: little-endian 4-byte groups summed modulo
// 2^32, tail padded with zero bytes, taken modulo 31 as unsigned.
TEST(SzHashFunction, HomeSlotsOfKnownKeys)
{
    struct Case {
        const char *key;
        int slot;
    } cases[] = {
        {"", 0},
        {"a", 97 % 31},
        {"ab", 0x6261 % 31},                     // 13
        {"ba", 0x6162 % 31},                     // 6: only the byte order differs
        {"abcde", 21},                           // 0x64636261 + 0x65
        {"\xff\xfe\x01", 26},                    // high bytes count as unsigned
        {"\xff\xff\xff\xff\xff\xff\xff\xff", 2}, // the sum wraps to 0xFFFFFFFE
    };
    // A fresh hash for each key, so the returned index is the home slot itself and no earlier key
    // can push it onward.
    for (const auto &c : cases) {
        Hash h;
        EXPECT_EQ(VLIBCSzHashSetValue(&h.p, c.key, "v"), c.slot) << c.key;
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, c.key), "v");
    }
}

// Collisions take the next slot upward, so the second key of each pair lands one slot after its
// home.
TEST(SzHashProbe, PermutedGroupsAndCollisionsProbeToNextSlot)
{
    Hash h;
    // "abcdefgh" and "efghabcd" add the same two groups: home slot 10.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "abcdefgh", "1"), 10);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "efghabcd", "2"), 11);
    // "ab" and "abcd" share home slot 13.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "ab", "3"), 13);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "abcd", "4"), 14);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "abcdefgh"), "1");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "efghabcd"), "2");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "ab"), "3");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "abcd"), "4");
    // Replacing a collided key finds its probed slot, not a new one.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "abcd", "5"), 14);
    // Count stays at 4 because the replace hit the existing key in its probed slot.
    EXPECT_EQ(h.p->count, 4);
}

// Keys whose home is the last slot (sum 30, 61, 92) wrap around to slots 0
// and 1; a key with home slot 0 then probes upwards from there.
TEST(SzHashProbe, WrapsFromLastSlotToSlotZero)
{
    Hash h;
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "\x1e", "a"), 30);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "=", "b"), 0);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "\\", "c"), 1);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "", "d"), 2) << "home slot 0 is taken by a wrapped key";
    // Lookup follows the same wrap from slot 30 to 0; without it, the keys stored at slots 0 and 1
    // could never be found.
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "\x1e"), "a");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "="), "b");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "\\"), "c");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, ""), "d");
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "{"), nullptr) << "home 30, probe stops at empty slot 3";
}

// With 31 slots, 24 keys leave 7 empty; a 25th would leave 6, under a quarter of 31 (7.75), so it
// triggers growth before it is placed.
TEST(SzHashGrowth, SlotsGrowWhenFewerThanAQuarterAreEmpty)
{
    Hash h;
    for (int i = 0; i < 24; ++i) {
        const std::string k = "key" + std::to_string(i);
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, k.c_str(), k.c_str()), 0);
        ASSERT_EQ(h.p->slots, 31) << "key " << i + 1 << " fits without growth";
    }
    ASSERT_EQ(h.p->count, 24);
    const int at = VLIBCSzHashSetValue(&h.p, "key24", "last");
    EXPECT_EQ(h.p->slots, 119);
    EXPECT_EQ(h.p->size, 512) << "the text area still had room";
    ASSERT_GE(at, 0);
    EXPECT_STREQ(h.p->table[at].key, "key24") << "the index is the key's slot in the new table";
    EXPECT_EQ(h.p->count, 25);
    // Used slots equal count, so the rebuild moved every key exactly once.
    EXPECT_EQ(UsedSlots(h.p), 25);
    for (int i = 0; i < 24; ++i) {
        const std::string k = "key" + std::to_string(i);
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, k.c_str()), k.c_str());
    }
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "key24"), "last");
}

// When a pair does not fit, the new area is the old size plus the average bytes per key times the
// empty slots, plus what the new pair needs; a pair costs key and value with their zero bytes.
TEST(SzHashGrowth, TextAreaGrowsByAverageTimesEmptySlots)
{
    const std::string v300(300, 'v'), v600(600, 'w');
    {
        Hash h;
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, "k0", v300.c_str()), 0); // 3 + 301 bytes
        EXPECT_EQ(h.p->free, 512 - 304);
        // 208 bytes are left, fewer than the 304 this pair needs, so k1 forces the text area to
        // grow.
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, "k1", v300.c_str()), 0);
        // 512 + (512 / 1 key) * 30 empty slots + 304
        EXPECT_EQ(h.p->size, 512 + 512 * 30 + 304);
        EXPECT_EQ(h.p->slots, 31);
        EXPECT_EQ(h.p->free, h.p->size - 2 * 304);
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "k0"), v300.c_str());
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "k1"), v300.c_str());
    }
    {
        Hash h;
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, "k", v600.c_str()), 0); // 2 + 601 bytes
        // An empty hash uses the needed length as the average.
        EXPECT_EQ(h.p->size, 512 + 603 * 31 + 603);
        EXPECT_EQ(h.p->free, h.p->size - 603);
    }
    {
        // Needing exactly what is free still grows: free must stay above it.
        Hash h;
        const std::string v(509, 'x'); // "k" + value = 2 + 510 = 512
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, "k", v.c_str()), 0);
        EXPECT_GT(h.p->size, 512);
    }
}

// A value no longer than the old one is written over it; a longer one is appended at top, and the
// old bytes stay used.
TEST(SzHashReplace, ShorterInPlaceLongerAppended)
{
    Hash h;
    const int at = VLIBCSzHashSetValue(&h.p, "name", "medium");
    ASSERT_GE(at, 0);
    const int freeAfterFirst = h.p->free;
    char *value = h.p->table[at].value;
    char *top = h.p->top;

    // "short" with its zero is 6 bytes, within the 7 of "medium", so free, top and the value
    // pointer all stay.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "name", "short"), at);
    EXPECT_EQ(h.p->free, freeAfterFirst);
    EXPECT_EQ(h.p->top, top);
    EXPECT_EQ(h.p->table[at].value, value);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "name"), "short");

    // 19 characters plus the zero take 20 bytes from free, and the value now starts where top was.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "name", "a much longer value"), at);
    EXPECT_EQ(h.p->free, freeAfterFirst - 20);
    EXPECT_EQ(h.p->table[at].value, top);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "name"), "a much longer value");
    EXPECT_EQ(h.p->count, 1);

    // The empty value fits in place, so free does not change.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "name", ""), at);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "name"), "");
    EXPECT_EQ(h.p->free, freeAfterFirst - 20);
}

// Growing the value of b past the free space rebuilds the block, and the other pair must survive
// the move.
TEST(SzHashReplace, LongerValueCanRebuildTheHash)
{
    Hash h;
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "a", "1"), 0);
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "b", "2"), 0);
    const std::string big(2000, 'B');
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "b", big.c_str()), 0);
    EXPECT_GT(h.p->size, 2000);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "a"), "1");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "b"), big.c_str());
    EXPECT_EQ(h.p->count, 2);
    // The rebuild copies the pairs as they were, then the new value is added.
    EXPECT_EQ(h.p->free, h.p->size - 4 - 4 - 2001);
}

// Both kinds of growth fail here: a 25th key needs more slots, and a 1000-byte value for an
// existing key needs more text; neither may change the pointer, count, slots, free or any stored
// pair.
TEST(SzHashGrowth, FailedRebuildLeavesHashUnchanged)
{
    Hash h;
    std::map<std::string, std::string> model;
    for (int i = 0; i < 24; ++i) {
        const std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, k.c_str(), v.c_str()), 0);
        model[k] = v;
    }
    SzHash *before = h.p;
    const int freeBefore = h.p->free;
    {
        FailAllocations fail;
        EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "new", "x"), -1);
        EXPECT_EQ(VLIBCErrGet(), 0x0200u);
        const std::string big(1000, 'L');
        EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "k3", big.c_str()), -1);
    }
    EXPECT_EQ(h.p, before);
    EXPECT_EQ(h.p->count, 24);
    EXPECT_EQ(h.p->slots, 31);
    EXPECT_EQ(h.p->free, freeBefore);
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "new"), nullptr);
    for (const auto &[k, v] : model)
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, k.c_str()), v.c_str()) << k;
    // With allocation back, the same insert succeeds and grows to 119 slots, so the failure left
    // no half-done state.
    EXPECT_GE(VLIBCSzHashSetValue(&h.p, "new", "x"), 0);
    EXPECT_EQ(h.p->slots, 119);
}

// EnumKey walks the slots from 0 up, so keys come out in slot order rather than insertion order
// and are appended after what the list already holds; a null list pointer only counts them.
TEST(SzHashEnumKey, CountsAndAppendsKeysInSlotOrder)
{
    Hash h;
    // Home slots: "ab" 13, "a" 4, "ba" 6, "abcd" 13 -> 14, "\x1e" 30, "=" 30 -> 0.
    for (const char *k : {"ab", "a", "ba", "abcd", "\x1e", "="})
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, k, "v"), 0);
    EXPECT_EQ(VLIBCSzHashEnumKey(h.p, nullptr), 6);

    List l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, "already"), 0);
    EXPECT_EQ(VLIBCSzHashEnumKey(h.p, &l.p), 6);
    std::vector<std::string> got;
    for (int i = 0; i < l.p->count; ++i)
        got.emplace_back(VLIBCSzListGet(l.p, i));
    EXPECT_EQ(got, (std::vector<std::string>{"already", "=", "a", "ba", "ab", "abcd", "\x1e"}));

    Hash empty;
    List none;
    // An empty hash returns 0 and adds nothing to the list.
    EXPECT_EQ(VLIBCSzHashEnumKey(empty.p, &none.p), 0);
    EXPECT_EQ(none.p->count, 0);
}

// Twenty keys of 26 or 27 characters, each with its zero and an 8-byte entry, far exceed the 480
// free bytes of a new 512-byte list, so the list must grow, which fails here.
TEST(SzHashEnumKey, ListGrowthFailureIsReported)
{
    Hash h;
    for (int i = 0; i < 20; ++i) {
        const std::string k = "a-rather-long-key-number-" + std::to_string(i);
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, k.c_str(), ""), 0);
    }
    List l;
    FailAllocations fail;
    EXPECT_EQ(VLIBCSzHashEnumKey(h.p, &l.p), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0200u);
}

// Every call runs in order while the array is built, so the code checked after the loop is the
// latest one they left; none of them may have added a key.
TEST(SzHashArguments, MissingArgumentsAreRejected)
{
    Hash h;
    SzHash *nullHash = nullptr;
    SzList *nullList = nullptr;
    struct Case {
        const char *what;
        bool failed;
    } cases[] = {
        {"set null reference", VLIBCSzHashSetValue(nullptr, "k", "v") == -1},
        {"set null hash", VLIBCSzHashSetValue(&nullHash, "k", "v") == -1},
        {"set null key", VLIBCSzHashSetValue(&h.p, nullptr, "v") == -1},
        {"set null value", VLIBCSzHashSetValue(&h.p, "k", nullptr) == -1},
        {"get null hash", VLIBCSzHashGetValue(nullptr, "k") == nullptr},
        {"get null key", VLIBCSzHashGetValue(h.p, nullptr) == nullptr},
        {"enum null hash", VLIBCSzHashEnumKey(nullptr, nullptr) == -1},
        {"enum null list", VLIBCSzHashEnumKey(h.p, &nullList) == -1},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(c.failed) << c.what;
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    EXPECT_EQ(h.p->count, 0);
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "absent"), nullptr);
}

} // namespace
