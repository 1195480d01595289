// Runs a byte-coded sequence of list and hash operations against SzList /
// SzHash and against plain models (a vector of texts with filler marks, a
// std::map), and aborts on the first difference.
//
// Input: repeated records "op arg [text]"; a text is a length byte followed
// by that many bytes (mapped so they never contain a zero byte). A length
// byte with the top bit set asks for a long text (for growth paths).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vlibc/error.h"
#include "vlibc/szlist.h"

namespace {

// Aborts so the fuzzer keeps the input; detail adds the failing count, index or size.
[[noreturn]] void Fail(const char *what, int detail)
{
    std::fprintf(stderr, "szcontainer mismatch: %s (%d)\n", what, detail);
    std::abort();
}

// The condition's own text is printed, so a report names the broken invariant.
#define CHECK(cond, detail)           \
    do {                              \
        if (!(cond))                  \
            Fail(#cond, int(detail)); \
    } while (0)

// Once the input is used up, Byte returns 0 instead of failing, so a cut record still parses; More
// is what ends the main loop.
struct Reader {
    const uint8_t *p;
    size_t n;
    bool More() const { return n > 0; }
    uint8_t Byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    // The low 7 bits give the length; with the top bit set it becomes len*13+200, e.g. 0x85 gives
    // 5*13+200 = 265 characters. The seed byte is read for every text.
    std::string Text()
    {
        const uint8_t lenByte = Byte();
        size_t len = lenByte & 0x7f;
        if (lenByte & 0x80)
            len = len * 13 + 200;
        std::string t;
        t.reserve(len);
        const uint8_t seed = Byte();
        for (size_t i = 0; i < len; ++i) {
            // Short texts come from a tiny alphabet so duplicates and equal
            // keys are common; long ones are cheap repeated fill.
            const uint8_t b = (len <= 16) ? Byte() : uint8_t(seed + i);
            // Bytes with the top bit set are kept, others map to 'a' to 'd' (6 gives 'c'), so no
            // character is ever zero.
            t.push_back((b & 0x80) ? char(b) : char('a' + b % 4));
        }
        return t;
    }
};

// Mirrors the list: filler marks entries that a too-far insert padded with the list's shared empty
// string, and sorted mirrors mode 1.
struct ListModel {
    std::vector<std::string> texts;
    std::vector<bool> filler;
    bool sorted = false;

    // Compares with strcmp so the order matches the C code; returns the first index whose text is
    // not less than t, which is where a sorted push or insert must land.
    size_t LowerBound(const std::string &t) const
    {
        return size_t(std::lower_bound(texts.begin(), texts.end(), t,
                                       [](const std::string &a, const std::string &b) {
                                           return std::strcmp(a.c_str(), b.c_str()) < 0;
                                       }) -
                      texts.begin());
    }
};

// Besides the entries, the block layout is checked: empty must be the last byte of the block and
// hold a zero, and free must be exactly the gap between the end of the entry array and top.
void CheckList(const SzList *l, const ListModel &m)
{
    CHECK(l->count == int(m.texts.size()), l->count);
    CHECK(l->mode == (m.sorted ? 1 : 0), l->mode);
    const char *base = reinterpret_cast<const char *>(l);
    CHECK(l->empty == base + l->size - 1 && *l->empty == '\0', l->size);
    CHECK(l->free == l->top - reinterpret_cast<const char *>(&l->entries[l->count]), l->free);
    CHECK(l->free >= 0, l->free);
    for (int i = 0; i < l->count; ++i) {
        CHECK(m.texts[size_t(i)] == l->entries[i], i);
        // Filler entries point at empty itself, and no real entry does, even an empty text.
        CHECK((l->entries[i] == l->empty) == bool(m.filler[size_t(i)]), i);
    }
}

void CheckHash(const SzHash *h, const std::map<std::string, std::string> &m)
{
    CHECK(h->count == int(m.size()), h->count);
    // The table grows before it gets crowded: at most one key past the quarter mark.
    CHECK(4 * (h->slots - h->count + 1) >= h->slots, h->slots);
    int used = 0;
    // Occupied slots must equal count, so setting a key again must reuse its slot rather than take
    // a second.
    for (int i = 0; i < h->slots; ++i)
        used += h->table[i].key != nullptr;
    CHECK(used == h->count, used);
    for (const auto &[k, v] : m) {
        const char *got = VLIBCSzHashGetValue(h, k.c_str());
        CHECK(got != nullptr && v == got, int(k.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    // Starting sizes come from the first two bytes times 4, 0 to 1020, so tiny blocks and growth
    // are common.
    SzList *list = VLIBCSzListAlloc(in.Byte() * 4);
    SzHash *hash = VLIBCSzHashCreate(in.Byte() * 4);
    CHECK(list != nullptr && hash != nullptr, 0);
    ListModel lm;
    std::map<std::string, std::string> hm;

    // At most 2000 steps keep one input quick.
    for (int steps = 0; in.More() && steps < 2000; ++steps) {
        const uint8_t op = in.Byte();
        const uint8_t arg = in.Byte();
        switch (op % 12) {
        case 0: { // push
            const std::string t = in.Text();
            // A sorted list places a push at the lower bound and returns that index; an unsorted
            // one appends.
            const size_t at = lm.sorted ? lm.LowerBound(t) : lm.texts.size();
            CHECK(VLIBCSzListPush(&list, t.c_str()) == int(at), int(at));
            lm.texts.insert(lm.texts.begin() + long(at), t);
            lm.filler.insert(lm.filler.begin() + long(at), false);
            break;
        }
        case 1: { // insert, possibly beyond the end
            const std::string t = in.Text();
            // The list gets arg % 48 as given; when sorted it ignores that and uses the lower
            // bound, otherwise an index past the end is padded with filler entries first.
            size_t at = arg % 48;
            if (lm.sorted)
                at = lm.LowerBound(t);
            while (lm.texts.size() < at) {
                lm.texts.emplace_back();
                lm.filler.push_back(true);
            }
            CHECK(VLIBCSzListInsert(&list, arg % 48, t.c_str()) == int(at), int(at));
            lm.texts.insert(lm.texts.begin() + long(at), t);
            lm.filler.insert(lm.filler.begin() + long(at), false);
            break;
        }
        case 2: { // get
            // Indices run from -4 to 59, so negative and past-end ones are frequent.
            const int i = int(arg % 64) - 4;
            const char *got = VLIBCSzListGet(list, i);
            if (i < 0 || size_t(i) >= lm.texts.size())
                CHECK(got == nullptr && VLIBCErrGet() == 0x0D00, i);
            else
                CHECK(got != nullptr && lm.texts[size_t(i)] == got, i);
            break;
        }
        case 3: { // remove
            const int i = int(arg % 64) - 4;
            // The removed text must come back before the model drops it.
            const char *got = VLIBCSzListRemove(list, i);
            if (i < 0 || size_t(i) >= lm.texts.size()) {
                CHECK(got == nullptr, i);
            } else {
                CHECK(got != nullptr && lm.texts[size_t(i)] == got, i);
                lm.texts.erase(lm.texts.begin() + i);
                lm.filler.erase(lm.filler.begin() + i);
            }
            break;
        }
        case 4: { // find
            const std::string t = in.Text();
            int want = -1;
            // With equal texts present, the expected index is the first one: the lower bound when
            // sorted, the first match otherwise.
            if (lm.sorted) {
                const size_t at = lm.LowerBound(t);
                if (at < lm.texts.size() && lm.texts[at] == t)
                    want = int(at);
            } else {
                const auto it = std::find(lm.texts.begin(), lm.texts.end(), t);
                if (it != lm.texts.end())
                    want = int(it - lm.texts.begin());
            }
            CHECK(VLIBCSzListFind(list, t.c_str()) == want, want);
            break;
        }
        case 5: { // sort
            const int mode = arg % 2;
            CHECK(VLIBCSzListSort(list, mode) == 0, mode);
            // Turning sorting on drops the filler entries and orders the rest; turning it off, or
            // sorting again, leaves the order unchanged.
            if (mode == 1 && !lm.sorted) {
                std::vector<std::string> kept;
                for (size_t i = 0; i < lm.texts.size(); ++i)
                    if (!lm.filler[i])
                        kept.push_back(lm.texts[i]);
                std::stable_sort(kept.begin(), kept.end(), [](const std::string &a, const std::string &b) {
                    return std::strcmp(a.c_str(), b.c_str()) < 0;
                });
                lm.texts = kept;
                lm.filler.assign(kept.size(), false);
            }
            lm.sorted = mode == 1;
            break;
        }
        case 6: // clear
            VLIBCSzListClear(list);
            // After a clear, free is size minus 32, whatever the list held before.
            CHECK(list->free == list->size - 32, list->free);
            lm.texts.clear();
            lm.filler.clear();
            break;
        case 7: { // dump
            std::string sep(arg % 3, ',');
            std::string joined;
            for (size_t i = 0; i < lm.texts.size(); ++i)
                joined += (i ? sep : "") + lm.texts[i];
            // The buffer gets one extra '?' byte beyond bufSize, which must survive the dump.
            const int bufSize = 1 + int(in.Byte()) * 8;
            std::vector<char> buf(size_t(bufSize) + 1, '?');
            const int got = VLIBCSzListDump2Str(list, sep.c_str(), buf.data(), bufSize);
            // The joined text fits only with room for its terminator: with bufSize 9, 8 characters
            // succeed and 9 give -1 with a terminated partial text.
            if (joined.size() < size_t(bufSize))
                CHECK(got == int(joined.size()) && joined == buf.data(), got);
            else
                CHECK(got == -1 && VLIBCErrGet() == 0xBF00 && std::strlen(buf.data()) < size_t(bufSize), got);
            CHECK(buf[size_t(bufSize)] == '?', bufSize);
            break;
        }
        case 8:
        // Two op codes lead here, so sets come twice as often as other operations, and duplicate
        // keys overwrite.
        case 9: { // hash set
            const std::string k = in.Text(), v = in.Text();
            const int at = VLIBCSzHashSetValue(&hash, k.c_str(), v.c_str());
            // The returned slot must hold exactly this key and value.
            CHECK(at >= 0 && at < hash->slots && k == hash->table[at].key && v == hash->table[at].value, at);
            hm[k] = v;
            break;
        }
        case 10: { // hash get
            const std::string k = in.Text();
            const char *got = VLIBCSzHashGetValue(hash, k.c_str());
            const auto it = hm.find(k);
            CHECK((it == hm.end()) == (got == nullptr), int(k.size()));
            CHECK(got == nullptr || it->second == got, int(k.size()));
            break;
        }
        case 11: { // enumerate keys, in slot order, onto a fresh list
            // A list of size 0 must grow as the keys arrive; a null list only counts them.
            SzList *keys = VLIBCSzListAlloc(0);
            CHECK(VLIBCSzHashEnumKey(hash, nullptr) == int(hm.size()), int(hm.size()));
            CHECK(VLIBCSzHashEnumKey(hash, &keys) == int(hm.size()), int(hm.size()));
            int n = 0;
            // Keys arrive in slot order, so walking the table gives the expected sequence.
            for (int i = 0; i < hash->slots; ++i)
                if (hash->table[i].key != nullptr)
                    CHECK(std::strcmp(keys->entries[n++], hash->table[i].key) == 0, i);
            VLIBCSzListFree(keys);
            break;
        }
        }
        // The list is checked after every step, so the first diverging operation aborts; the hash
        // is checked in full once at the end.
        CheckList(list, lm);
    }
    CheckHash(hash, hm);
    VLIBCSzListFree(list);
    VLIBCSzHashFree(hash);
    return 0;
}
