/*
 * Checks the library's reader and writer of the metadata header file against an independent parser
 * of the published byte layout, using headers built by hand as well as headers the library
 * creates. Each test gets a fresh temporary directory holding one data file. The fixture reads and
 * writes the raw bytes at the path TARQEAPath gives for that file's resource stream. A handle is
 * zero-filled and passed through TarqADInit before ad_open; after ad_close it is reused only to
 * check refusals. The tests cover layout, open flags, malformed input, sharing between handles,
 * dates, damaged fork lengths, empty writes and locking.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_capture.h"
#include "tarq/adouble.h"
#include "tarq/eastore.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- an independent reader and writer of the published layout ----

uint32_t Be32(const Bytes &b, size_t at)
{
    // The first byte is widened to uint32_t before the 24-bit shift so a set top bit cannot land
    // in the sign of an int; bytes 00 00 00 52, for example, give 82.
    return uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
void PutBe32(Bytes &b, size_t at, uint32_t v)
{
    // Grows the buffer first so a value can be placed past its current end, then stores the most
    // significant byte first.
    if (b.size() < at + 4)
        b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = (v >> (24 - 8 * i)) & 0xFF;
}

struct Desc {
    // One 12-byte descriptor as stored in the file: entry id, offset from the start of the file,
    // and length, each big-endian.
    uint32_t id, off, len;
};

// Parses magic, version, count and descriptors; fails the test on anything
// the published layout does not allow.
std::vector<Desc> ReadLayout(const Bytes &f)
{
    std::vector<Desc> out;
    // The fixed header is 26 bytes: magic at 0, version at 4, 16 filler bytes at 8 and a two-byte
    // entry count at 24. Anything shorter fails the test and yields no entries.
    EXPECT_GE(f.size(), 26u);
    if (f.size() < 26)
        return out;
    EXPECT_EQ(Be32(f, 0), 0x00051607u);
    EXPECT_EQ(Be32(f, 4), 0x00020000u);
    // Descriptor i starts at 26 + 12*i. Two entries occupy bytes 26..49, so no entry data may
    // start before 50, which the check below enforces.
    const unsigned n = f[24] << 8 | f[25];
    for (unsigned i = 0; i < n; ++i) {
        const size_t d = 26 + 12 * i;
        out.push_back({Be32(f, d), Be32(f, d + 4), Be32(f, d + 8)});
        // The sum is taken in 64 bits so an offset and length near 2^32 cannot wrap around into a
        // passing value.
        EXPECT_LE(uint64_t(out.back().off) + out.back().len, f.size());
        EXPECT_GE(out.back().off, 26 + 12 * n);
    }
    return out;
}

// Returns a pointer into v, valid only while v lives unchanged, or nullptr when no descriptor has
// that id.
const Desc *Find(const std::vector<Desc> &v, uint32_t id)
{
    for (const Desc &d : v)
        if (d.id == id)
            return &d;
    return nullptr;
}

// A file as other systems write them beside a file ("._name"): two entries,
// Finder information at 50, resource fork at 82.
Bytes DotUnderscore(const std::string &finder32, const std::string &rsrc)
{
    // The 26-byte header plus two 12-byte descriptors ends at 50, and 32 bytes of Finder
    // information end at 82, where the fork starts. A 10-byte fork therefore makes a 92-byte file.
    Bytes b(82, 0);
    PutBe32(b, 0, 0x00051607);
    PutBe32(b, 4, 0x00020000);
    std::memcpy(&b[8], "Mac OS X        ", 16);
    b[25] = 2;
    // First descriptor: id 9, offset 50, length 32. Second: id 2, offset 82, length of rsrc. Later
    // tests read these back through ADEID_FINDERI and ADEID_RFORK.
    PutBe32(b, 26, 9);
    PutBe32(b, 30, 50);
    PutBe32(b, 34, 32);
    PutBe32(b, 38, 2);
    PutBe32(b, 42, 82);
    PutBe32(b, 46, uint32_t(rsrc.size()));
    // finder32 must hold at least 32 bytes, since exactly 32 are copied from it.
    std::memcpy(&b[50], finder32.data(), 32);
    b.insert(b.end(), rsrc.begin(), rsrc.end());
    return b;
}

class AdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array, not a
        // literal pointer.
        char tmpl[] = "/tmp/adouble-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/file";
        // The data file must exist: ad_open with create on a missing file fails with ENOENT, as
        // the flags test shows.
        std::ofstream(file_) << "data fork";
        char buf[4096];
        // ea_ is where the header lives. Tests inspect and plant its bytes directly, bypassing the
        // library.
        ASSERT_EQ(TARQEAPath(TARQEA_KIND_STREAM, file_.c_str(), TARQEA_NAME_RESOURCE, buf, sizeof buf, 0), 0);
        ea_ = buf;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Every test uses the default fstype 2 except the dates test, which passes 0.
    std::unique_ptr<adouble> Handle(int fstype = 2)
    {
        auto ad = std::make_unique<adouble>(); // zero-filled, as callers do
        EXPECT_EQ(TarqADInit(ad.get(), 0, fstype), 0);
        return ad;
    }
    Bytes EaBytes()
    {
        std::ifstream in(ea_, std::ios::binary);
        // A missing file yields an empty vector, because the stream fails at once.
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void SetEaBytes(const Bytes &b)
    {
        // The parent directory may not exist before the library first creates metadata. Truncation
        // lets shorter contents fully replace longer ones.
        std::filesystem::create_directories(std::filesystem::path(ea_).parent_path());
        std::ofstream(ea_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(b.data()), b.size());
    }
    std::string dir_, file_, ea_;
};

TEST_F(AdTest, CreatedHeaderParsesWithThePublishedLayout)
{
    auto ad = Handle();
    // The data fork flag is not passed, so no data descriptor is opened.
    ASSERT_EQ(ad_open(ad.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR | ADFLAGS_CREATE, 0777), 0);
    ASSERT_GE(ad_meta_fileno(ad.get()), 0);
    ASSERT_GE(ad_reso_fileno(ad.get()), 0);
    EXPECT_EQ(ad_data_fileno(ad.get()), -1);

    const std::string finder = "TEXTttxt" + std::string(24, '\x07');
    char *fi = ad_entry(ad.get(), ADEID_FINDERI);
    ASSERT_NE(fi, nullptr);
    // ad_entry points into the in-memory header, so this change reaches the file only at ad_flush.
    std::memcpy(fi, finder.data(), 32);
    ASSERT_EQ(ad_flush(ad.get()), 0);
    std::string rsrc(100000, '\0');
    // The pattern i*31 mod 251 repeats only every 251 bytes (byte 1 is 31, byte 9 is 279-251 =
    // 28), so a shifted or cut copy fails the comparison.
    for (size_t i = 0; i < rsrc.size(); ++i)
        rsrc[i] = char(i * 31 % 251);
    // The fourth argument 0 counts the offset from the start of the fork.
    ASSERT_EQ(ad_write(ad.get(), ADEID_RFORK, 0, 0, rsrc.data(), rsrc.size()), ssize_t(rsrc.size()));
    ASSERT_EQ(ad_flush(ad.get()), 0);
    EXPECT_EQ(ad_close(ad.get(), ADFLAGS_HF | ADFLAGS_RF), 0);
    EXPECT_EQ(ad_meta_fileno(ad.get()), -1);

    const Bytes f = EaBytes();
    const auto layout = ReadLayout(f);
    // Ids 9, 2 and 8 are the Finder information, resource fork and dates entries; their lengths of
    // 32 and 16 are checked below.
    const Desc *fd = Find(layout, 9), *rd = Find(layout, 2), *dd = Find(layout, 8);
    ASSERT_TRUE(fd && rd && dd);
    EXPECT_EQ(fd->len, 32u);
    EXPECT_EQ(std::string(f.begin() + fd->off, f.begin() + fd->off + 32), finder);
    EXPECT_EQ(dd->len, 16u);
    for (const Desc &d : layout) { // the resource fork comes last
        if (d.id != 2) {
            EXPECT_LE(d.off + d.len, rd->off);
        }
    }
    EXPECT_EQ(rd->len, rsrc.size());
    // The file ends exactly where the fork ends, with no slack after it.
    EXPECT_EQ(f.size(), rd->off + rsrc.size());
    EXPECT_EQ(std::string(f.begin() + rd->off, f.end()), rsrc);
}

TEST_F(AdTest, DotUnderscoreFileFromElsewhereOpensReadsAndGrows)
{
    const std::string finder = "APPLcode" + std::string(24, 'f');
    // A foreign 92-byte header with only two entries and no dates entry.
    SetEaBytes(DotUnderscore(finder, "0123456789"));
    auto ad = Handle();
    ASSERT_EQ(ad_open(ad.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777), 0);
    EXPECT_EQ(ad_getentryoff(ad.get(), ADEID_FINDERI), 50);
    EXPECT_EQ(ad_getentrylen(ad.get(), ADEID_FINDERI), 32u);
    ASSERT_NE(ad_entry(ad.get(), ADEID_FINDERI), nullptr);
    EXPECT_EQ(std::string(ad_entry(ad.get(), ADEID_FINDERI), 32), finder);
    EXPECT_EQ(ad_getentryoff(ad.get(), ADEID_RFORK), 82);
    EXPECT_EQ(ad_size(ad.get(), ADEID_RFORK), 10);
    char buf[100] = {};
    // buf is zeroed and larger than the fork, so the bytes after the 10 read act as the terminator
    // EXPECT_STREQ needs.
    EXPECT_EQ(ad_read(ad.get(), ADEID_RFORK, 0, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "0123456789");
    // Offset 7 in a 10-byte fork leaves 3 bytes. At offset 10 the read is at the end and returns 0
    // rather than failing.
    EXPECT_EQ(ad_read(ad.get(), ADEID_RFORK, 7, buf, sizeof buf), 3);
    EXPECT_EQ(ad_read(ad.get(), ADEID_RFORK, 10, buf, sizeof buf), 0);
    EXPECT_EQ(ad_entry(ad.get(), ADEID_FILEDATESI), nullptr);
    EXPECT_EQ(ad_setdate(ad.get(), AD_DATE_MODIFY | AD_DATE_UNIX, 1700000000), -1); // no dates entry
    EXPECT_EQ(errno, ENOENT);
    ad_close(ad.get(), ADFLAGS_HF | ADFLAGS_RF);

    auto rw = Handle();
    // Reopening read-write keeps the layout as found; no missing entries are added.
    ASSERT_EQ(ad_open(rw.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR, 0777), 0);
    ASSERT_EQ(ad_write(rw.get(), ADEID_RFORK, 0, 1, "ABCDEFGHIJ", 10), 10); // appended at the end
    ASSERT_EQ(ad_flush(rw.get()), 0);
    ad_close(rw.get(), ADFLAGS_HF | ADFLAGS_RF);
    const Bytes f = EaBytes();
    const auto layout = ReadLayout(f);
    // Growing the fork neither adds entries nor moves the Finder information.
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(std::string(&f[8], &f[24]), "Mac OS X        "); // kept as found
    EXPECT_EQ(layout[0].off, 50u);
    EXPECT_EQ(std::string(f.begin() + 50, f.begin() + 82), finder);
    EXPECT_EQ(layout[1].off, 82u);
    // 10 original bytes plus the 10 appended.
    EXPECT_EQ(layout[1].len, 20u);
    EXPECT_EQ(std::string(f.begin() + 82, f.end()), "0123456789ABCDEFGHIJ");
}

TEST_F(AdTest, OpenFlagsDecideWhatIsCreated)
{
    const int ro = ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE;
    const int rw = ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR;
    const int create = rw | ADFLAGS_CREATE;
    struct Case {
        const char *what;
        bool emptyEaFile;
        int flags;
        int err; // 0: opens
    } cases[] = {
        {"read, no metadata", false, ro, ENOENT},
        {"read-write, no metadata", false, rw, ENOENT},
        {"no-write wins over create", false, create | ADFLAGS_NOWRITE, ENOENT},
        {"read, empty metadata file", true, ro, ENODATA},
        {"read-write, empty metadata file", true, rw, ENODATA},
        {"create, no metadata", false, create, 0},
        {"create, empty metadata file", true, create, 0},
    };
    for (const Case &c : cases) {
        // Clears the metadata so each case starts without a header file, unless emptyEaFile plants
        // a zero-byte one.
        std::filesystem::remove_all(dir_ + "/@eaDir");
        if (c.emptyEaFile)
            SetEaBytes({});
        auto ad = Handle();
        const int rc = ad_open(ad.get(), file_.c_str(), c.flags, 0777);
        // A missing file gives ENOENT and an empty one ENODATA. Without create, or with NOWRITE,
        // no header is written and no descriptor stays open.
        if (c.err) {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(errno, c.err) << c.what;
            EXPECT_EQ(ad_meta_fileno(ad.get()), -1) << c.what;
            EXPECT_EQ(std::filesystem::exists(ea_) ? EaBytes().size() : 0u, 0u) << c.what;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_EQ(ad_getentrylen(ad.get(), ADEID_FINDERI), 32u) << c.what;
        EXPECT_EQ(ad_size(ad.get(), ADEID_RFORK), 0) << c.what;
        ad_close(ad.get(), ADFLAGS_HF | ADFLAGS_RF);
        // The created header has the same size whether or not an empty file was already there.
        EXPECT_EQ(EaBytes().size(), 110u) << c.what;
    }
    // a file that does not exist gets no metadata
    auto ad = Handle();
    EXPECT_EQ(ad_open(ad.get(), (dir_ + "/nofile").c_str(), create, 0777), -1);
    EXPECT_EQ(errno, ENOENT);
    // an uninitialised handle, or one that is still open, is refused
    auto raw = std::make_unique<adouble>();
    EXPECT_EQ(ad_open(raw.get(), file_.c_str(), ro, 0777), -1);
    EXPECT_EQ(errno, EINVAL);
    // TarqADInit with a second argument of 1 is refused on this handle.
    EXPECT_EQ(TarqADInit(raw.get(), 1, 2), -1);
    auto twice = Handle();
    ASSERT_EQ(ad_open(twice.get(), file_.c_str(), create, 0777), 0);
    // A second open on a handle that is still open fails with EBUSY instead of replacing its
    // descriptors.
    EXPECT_EQ(ad_open(twice.get(), file_.c_str(), create, 0777), -1);
    EXPECT_EQ(errno, EBUSY);
    ad_close(twice.get(), ADFLAGS_HF | ADFLAGS_RF);
}

TEST_F(AdTest, NoWriteHandleNeverWritesAndRefusesToDropChanges)
{
    SetEaBytes(DotUnderscore(std::string(32, 'a'), "rsrc"));
    const Bytes before = EaBytes();
    auto ad = Handle();
    // NOWRITE is passed together with RDWR, and the refusals below show NOWRITE prevails.
    ASSERT_EQ(ad_open(ad.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE | ADFLAGS_RDWR, 0777), 0);
    EXPECT_EQ(ad_flush(ad.get()), 0); // unchanged: nothing to do
    ad_entry(ad.get(), ADEID_FINDERI)[0] = 'Z';
    // Once the header has changed, a flush under NOWRITE fails with EBADF rather than silently
    // dropping the change.
    EXPECT_EQ(ad_flush(ad.get()), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ad_write(ad.get(), ADEID_RFORK, 0, 0, "x", 1), -1);
    EXPECT_EQ(ad_rtruncate(ad.get(), file_.c_str(), 0), -1);
    ad_close(ad.get(), ADFLAGS_HF | ADFLAGS_RF);
    EXPECT_EQ(EaBytes(), before);
}

TEST_F(AdTest, MalformedHeadersFailTheOpenAndAreLeftAlone)
{
    const Bytes good = DotUnderscore(std::string(32, 'f'), "0123456789");
    // Each case copies the good 92-byte header and alters it.
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"bad magic", with([](Bytes &b) { PutBe32(b, 0, 0x00051600); })},
        {"version 1", with([](Bytes &b) { PutBe32(b, 4, 0x00010000); })},
        {"shorter than the fixed header", Bytes(good.begin(), good.begin() + 20)},
        {"descriptors past the end", with([](Bytes &b) { b[25] = 200; })},
        {"resource fork starting past the end", with([](Bytes &b) {
             // Fork offset 200 with length 0 in a 92-byte file: even an empty entry must start
             // inside the file.
             PutBe32(b, 42, 200);
             PutBe32(b, 46, 0);
         })},
        {"entry offset far past the end", with([](Bytes &b) { PutBe32(b, 30, 0xFFFFFFF0u); })},
        {"entries overlap", with([](Bytes &b) { PutBe32(b, 34, 40); })},
        {"entry inside the descriptor table", with([](Bytes &b) { PutBe32(b, 30, 30); })},
        {"resource fork not last", with([](Bytes &b) {
             // Fork at 40 with length 5, inside the descriptor table and ahead of the Finder
             // information at 50.
             PutBe32(b, 42, 40);
             PutBe32(b, 46, 5);
         })},
        {"finder information without 32 bytes of room", with([](Bytes &b) {
             // Finder information at 60 with length 16 leaves only 22 bytes before the fork at 82,
             // fewer than 32.
             PutBe32(b, 30, 60);
             PutBe32(b, 34, 16);
         })},
        {"same id twice", with([](Bytes &b) { PutBe32(b, 26, 2); })},
        {"entry id 0", with([](Bytes &b) { PutBe32(b, 26, 0); })},
        {"header larger than the library holds", with([](Bytes &b) {
             // The file grows to 9100 bytes and the fork moves to 9000, so about 9000 bytes of
             // header precede it.
             b.resize(9100);
             PutBe32(b, 42, 9000);
             PutBe32(b, 46, 100);
         })},
    };
    // In the overlap case, length 40 makes the Finder information span 50..90, running into the
    // fork at 82. The same-id case relabels the first descriptor as 2, giving two forks.
    for (const Case &c : cases) {
        SetEaBytes(c.bytes);
        // Both read-only and create opens are tried, so create cannot treat a bad header as absent
        // and replace it.
        for (int flags :
             {ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR | ADFLAGS_CREATE}) {
            auto ad = Handle();
            EXPECT_EQ(ad_open(ad.get(), file_.c_str(), flags, 0777), -1) << c.what;
            // EBADMSG sets a malformed header apart from a missing one (ENOENT) and an empty one
            // (ENODATA).
            EXPECT_EQ(errno, EBADMSG) << c.what;
            EXPECT_EQ(ad_meta_fileno(ad.get()), -1) << c.what;
        }
        EXPECT_EQ(EaBytes(), c.bytes) << c.what << ": a bad header must not be replaced";
    }
}

TEST_F(AdTest, HandlesSeeEachOthersChangesAfterRefresh)
{
    // Two handles on one file, each with its own descriptors and in-memory header copy.
    auto a = Handle(), b = Handle();
    const int create = ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR | ADFLAGS_CREATE;
    ASSERT_EQ(ad_open(a.get(), file_.c_str(), create, 0777), 0);
    ASSERT_EQ(ad_open(b.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR, 0777), 0);

    std::memset(ad_entry(a.get(), ADEID_FINDERI), 'Q', 32);
    ASSERT_EQ(ad_flush(a.get()), 0);
    // b's header copy stays stale until ad_refresh rereads it from the file.
    ASSERT_EQ(ad_refresh(file_.c_str(), b.get()), 0);
    EXPECT_EQ(std::string(ad_entry(b.get(), ADEID_FINDERI), 32), std::string(32, 'Q'));

    // The resource fork's length reaches the file without a flush.
    ASSERT_EQ(ad_write(a.get(), ADEID_RFORK, 5, 0, "hello", 5), 5);
    ASSERT_EQ(ad_refresh(file_.c_str(), b.get()), 0);
    EXPECT_EQ(ad_size(b.get(), ADEID_RFORK), 10);
    char buf[16] = {};
    EXPECT_EQ(ad_read(b.get(), ADEID_RFORK, 0, buf, sizeof buf), 10);
    // Writing at offset 5 into an empty fork fills bytes 0..4 with zeros.
    EXPECT_EQ(std::string(buf, 10), std::string(5, '\0') + "hello");

    // Cut and grow: cut bytes do not come back.
    ASSERT_EQ(ad_rtruncate(b.get(), file_.c_str(), 6), 0);
    // 10 bytes cut to 6, then grown to 9: bytes 6..8 read back as zeros, and only "h" at 5
    // survives.
    ASSERT_EQ(ad_rtruncate(b.get(), file_.c_str(), 9), 0);
    ASSERT_EQ(ad_refresh(file_.c_str(), a.get()), 0);
    EXPECT_EQ(ad_size(a.get(), ADEID_RFORK), 9);
    EXPECT_EQ(ad_read(a.get(), ADEID_RFORK, 0, buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf, 9), std::string(5, '\0') + "h" + std::string(3, '\0'));
    // A negative size is refused.
    EXPECT_EQ(ad_rtruncate(a.get(), file_.c_str(), -1), -1);
    EXPECT_EQ(ad_write(a.get(), ADEID_FINDERI, 0, 0, "x", 1), -1); // only the resource fork is written this way
    EXPECT_EQ(errno, EINVAL);
    // Finder information cleared and its room kept for a later write.
    ad_setentrylen(a.get(), ADEID_FINDERI, 0);
    ASSERT_EQ(ad_flush(a.get()), 0);
    ASSERT_EQ(ad_refresh(file_.c_str(), b.get()), 0);
    EXPECT_EQ(ad_getentrylen(b.get(), ADEID_FINDERI), 0u);
    EXPECT_NE(ad_getentryoff(b.get(), ADEID_FINDERI), 0);
    EXPECT_NE(ad_entry(b.get(), ADEID_FINDERI), nullptr);
    ad_setentrylen(b.get(), ADEID_FINDERI, 100);
    // The requested 100 is capped at 32.
    EXPECT_EQ(ad_getentrylen(b.get(), ADEID_FINDERI), 32u);
    ASSERT_EQ(ad_flush(b.get()), 0);
    // b's header rewrite does not reset the fork length left by the truncation.
    EXPECT_EQ(ad_size(b.get(), ADEID_RFORK), 9); // untouched by the header rewrite
    ad_close(a.get(), ADFLAGS_HF | ADFLAGS_RF);
    ad_close(b.get(), ADFLAGS_HF | ADFLAGS_RF);
}

TEST_F(AdTest, DatesAreStoredFromUnixTime)
{
    auto ad = Handle(0); // a FAT share: the adfs flavour finds the same metadata
    // No RF flag is passed, so no resource descriptor is opened.
    ASSERT_EQ(ad_open(ad.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RDWR | ADFLAGS_CREATE, 0777), 0);
    EXPECT_EQ(ad_reso_fileno(ad.get()), -1);
    ASSERT_EQ(ad_setdate(ad.get(), AD_DATE_MODIFY | AD_DATE_UNIX, 1700000000u), 0);
    ASSERT_EQ(ad_flush(ad.get()), 0);
    // A selector value of 3 is refused with EINVAL.
    EXPECT_EQ(ad_setdate(ad.get(), 3, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ad_close(ad.get(), ADFLAGS_HF);

    auto again = Handle();
    ASSERT_EQ(ad_open(again.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_NOWRITE, 0777), 0);
    uint32_t t = 0;
    ASSERT_EQ(ad_getdate(again.get(), AD_DATE_MODIFY | AD_DATE_UNIX, &t), 0);
    EXPECT_EQ(t, 1700000000u);
    ad_close(again.get(), ADFLAGS_HF);
    const Bytes f = EaBytes();
    const auto layout = ReadLayout(f);
    const Desc *d = Find(layout, 8);
    ASSERT_NE(d, nullptr);
    // 1700000000 - 946684800 = 753315200, stored 4 bytes into the dates entry.
    EXPECT_EQ(Be32(f, d->off + 4), 1700000000u - 946684800u); // seconds since 2000
}

// A header whose fork length runs past the end of the file (an older build
// left such headers when a write raced a truncation: 65536 bytes claimed in
// a 110-byte file) is read with the length cut to what the file holds, so the
// Finder information stays reachable; the next change writes the cut length.
TEST_F(AdTest, ForkLengthPastTheEndIsCutToTheDataPresent)
{
    const std::string finder = "TEXTttxt" + std::string(24, 'k');
    struct Case {
        const char *what;
        Bytes bytes;
        uint32_t claimed, present;
    } cases[] = {
        {"claims one byte more",
         [&] {
             Bytes b = DotUnderscore(finder, "0123456789");
             // The fork descriptor's length field claims 11 while only 10 bytes follow offset 82.
             PutBe32(b, 46, 11);
             return b;
         }(),
         11, 10},
        {"claims 64 KiB, holds none",
         [&] {
             Bytes b = DotUnderscore(finder, "");
             // The file ends at 82, so none of the 65536 claimed bytes are present.
             PutBe32(b, 46, 65536);
             return b;
         }(),
         65536, 0},
    };
    for (const Case &c : cases) {
        SetEaBytes(c.bytes);
        {
            // Captures the log only while the read-only handle is in use; the warning must name
            // the claimed count.
            tarq::test::LogCapture log;
            auto ro = Handle();
            ASSERT_EQ(ad_open(ro.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777), 0) << c.what;
            EXPECT_EQ(ad_size(ro.get(), ADEID_RFORK), off_t(c.present)) << c.what;
            ASSERT_NE(ad_entry(ro.get(), ADEID_FINDERI), nullptr);
            EXPECT_EQ(std::string(ad_entry(ro.get(), ADEID_FINDERI), 32), finder) << c.what;
            char buf[64];
            EXPECT_EQ(ad_read(ro.get(), ADEID_RFORK, 0, buf, sizeof buf), ssize_t(c.present)) << c.what;
            EXPECT_EQ(ad_flush(ro.get()), 0) << c.what << ": the cut header counts as read";
            ad_close(ro.get(), ADFLAGS_HF | ADFLAGS_RF);
            EXPECT_TRUE(log.Contains("claims " + std::to_string(c.claimed) + " bytes of resource fork")) << log.Dump();
        }
        EXPECT_EQ(EaBytes(), c.bytes) << c.what << ": reading alone rewrites nothing";

        auto rw = Handle();
        ASSERT_EQ(ad_open(rw.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR, 0777), 0);
        // Nothing else changed, yet this read-write flush writes the cut length back to the file.
        ASSERT_EQ(ad_flush(rw.get()), 0);
        ad_close(rw.get(), ADFLAGS_HF | ADFLAGS_RF);
        const Bytes after = EaBytes();
        const auto layout = ReadLayout(after); // checks every entry lies within the file
        const Desc *rd = Find(layout, 2);
        ASSERT_NE(rd, nullptr);
        EXPECT_EQ(rd->len, c.present) << c.what;
        Bytes expect = c.bytes;
        // Only bytes 46..49, the fork length field, may differ from the planted bytes.
        PutBe32(expect, 46, c.present);
        EXPECT_EQ(after, expect) << c.what << ": only the length changed";
    }
}

TEST_F(AdTest, WriteOfZeroBytesChangesNothing)
{
    auto ad = Handle();
    ASSERT_EQ(ad_open(ad.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR | ADFLAGS_CREATE, 0777), 0);
    ASSERT_EQ(ad_write(ad.get(), ADEID_RFORK, 0, 0, "hello", 5), 5);
    // ad_write reaches the file without a flush, so before already holds the 5-byte fork.
    const Bytes before = EaBytes();
    // Zero-length writes at, inside and far past the end neither extend the fork nor fill a gap.
    for (off_t off : {off_t(0), off_t(5), off_t(100), off_t(65536)}) {
        EXPECT_EQ(ad_write(ad.get(), ADEID_RFORK, off, 0, "", 0), 0) << off;
        EXPECT_EQ(ad_size(ad.get(), ADEID_RFORK), 5) << off;
    }
    EXPECT_EQ(ad_write(ad.get(), ADEID_RFORK, 3, 1, nullptr, 0), 0); // past the end, counted from it
    // A negative offset is refused even when nothing would be written.
    EXPECT_EQ(ad_write(ad.get(), ADEID_RFORK, -1, 0, "", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ad_close(ad.get(), ADFLAGS_HF | ADFLAGS_RF);
    // Closing writes nothing new either.
    EXPECT_EQ(EaBytes(), before);

    auto again = Handle();
    ASSERT_EQ(ad_open(again.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777), 0);
    EXPECT_EQ(ad_size(again.get(), ADEID_RFORK), 5);
    ad_close(again.get(), ADFLAGS_HF | ADFLAGS_RF);
}

// The metadata lock held with TarqADLock stays held through every call of a
// read-modify-write (each call's own short lock must not release it), and
// other open file descriptions see it.
TEST_F(AdTest, HeldLockSpansRefreshChangeAndFlush)
{
    auto ad = Handle();
    ASSERT_EQ(ad_open(ad.get(), file_.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR | ADFLAGS_CREATE, 0777), 0);
    // A separate open file description, so F_OFD_GETLK reports the handle's lock as one held by
    // another owner.
    const int probe = open(ea_.c_str(), O_RDWR | O_CLOEXEC); // another open file description
    ASSERT_GE(probe, 0);
    // The strongest lock another process holds on the header, F_UNLCK for none.
    auto held = [&](short want) {
        // F_OFD_GETLK leaves F_UNLCK when want could be placed on 0..AD_DATASZ_MAX, and otherwise
        // the type of a conflicting lock.
        struct flock fl {};
        fl.l_type = want;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = AD_DATASZ_MAX;
        EXPECT_EQ(fcntl(probe, F_OFD_GETLK, &fl), 0);
        return fl.l_type;
    };
    EXPECT_EQ(held(F_WRLCK), F_UNLCK);

    ASSERT_EQ(TarqADLock(ad.get(), TARQ_AD_LOCK_WRITE), 0);
    // A read probe blocked by the handle reports F_WRLCK, showing a write lock is held.
    EXPECT_EQ(held(F_RDLCK), F_WRLCK);
    // Locking again on the same handle fails with EBUSY; there is no nesting or upgrade.
    EXPECT_EQ(TarqADLock(ad.get(), TARQ_AD_LOCK_WRITE), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(ad_refresh(file_.c_str(), ad.get()), 0);
    EXPECT_EQ(held(F_RDLCK), F_WRLCK) << "ad_refresh dropped the held lock";
    ASSERT_EQ(ad_write(ad.get(), ADEID_RFORK, 0, 0, "abc", 3), 3);
    EXPECT_EQ(held(F_RDLCK), F_WRLCK) << "ad_write dropped the held lock";
    ASSERT_EQ(ad_rtruncate(ad.get(), file_.c_str(), 2), 0);
    EXPECT_EQ(held(F_RDLCK), F_WRLCK) << "ad_rtruncate dropped the held lock";
    std::memset(ad_entry(ad.get(), ADEID_FINDERI), 'L', 32);
    ASSERT_EQ(ad_flush(ad.get()), 0);
    EXPECT_EQ(held(F_RDLCK), F_WRLCK) << "ad_flush dropped the held lock";
    ASSERT_EQ(TarqADUnlock(ad.get()), 0);
    EXPECT_EQ(held(F_WRLCK), F_UNLCK);

    // Under the read lock, readers share and writes are refused.
    ASSERT_EQ(TarqADLock(ad.get(), TARQ_AD_LOCK_READ), 0);
    // A write probe meets F_RDLCK while a read probe meets nothing, so only a read lock is held.
    EXPECT_EQ(held(F_WRLCK), F_RDLCK);
    EXPECT_EQ(held(F_RDLCK), F_UNLCK);
    ASSERT_EQ(ad_refresh(file_.c_str(), ad.get()), 0);
    EXPECT_EQ(ad_size(ad.get(), ADEID_RFORK), 2);
    EXPECT_EQ(ad_write(ad.get(), ADEID_RFORK, 0, 0, "x", 1), -1);
    // A write under the read lock fails with EDEADLK instead of waiting for a write lock.
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_EQ(held(F_WRLCK), F_RDLCK) << "the refused write dropped the read lock";
    // ad_close gives the lock up with the descriptors.
    ad_close(ad.get(), ADFLAGS_HF | ADFLAGS_RF);
    EXPECT_EQ(held(F_WRLCK), F_UNLCK);
    // After close the handle has no descriptors, so locking fails with EBADF.
    EXPECT_EQ(TarqADLock(ad.get(), TARQ_AD_LOCK_READ), -1);
    EXPECT_EQ(errno, EBADF);
    close(probe);
}

} // namespace
