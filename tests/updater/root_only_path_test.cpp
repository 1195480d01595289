// Whether nobody but root can write or replace a path (the rule a signed
// patch's folder and the trusted key folder must meet), on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch.h"
#include "updater/patch_trust.h"

namespace fs = std::filesystem;

namespace {

// A uid other than 0, used wherever a row needs a folder owned by another user.
constexpr uid_t kNobody = 65534;

// One table row: modes and owners for the folder p and its child c, the expected verdict on c, and
// the text that must follow the scratch path at the start of the reason (empty when c passes).
struct Case {
    const char *name;
    mode_t parentMode;
    uid_t parentOwner;
    mode_t childMode;
    uid_t childOwner;
    bool link; // the child is a symbolic link to a good folder
    bool rootOnly;
    const char *why; // the part of the reason expected (with the failing path)
};

// The sticky rows show the rule. A 01777 parent passes when the child is root's, because the
// sticky bit keeps others from renaming or removing it. It fails once the child is another user's.
// A 01777 path itself fails, because everyone can create entries in it.
const Case kCases[] = {
    {"root's, 0755 below root's 0755", 0755, 0, 0755, 0, false, true, ""},
    {"group-writable", 0755, 0, 0775, 0, false, false, "/p/c: can be written by others than root"},
    {"writable by others", 0755, 0, 0757, 0, false, false, "/p/c: can be written by others than root"},
    {"owned by another user", 0755, 0, 0755, kNobody, false, false, "/p/c: can be written by others than root"},
    {"parent writable by others", 0777, 0, 0755, 0, false, false, "/p: can be written by others than root"},
    {"parent owned by another user", 0755, kNobody, 0755, 0, false, false, "/p: can be written by others"},
    {"sticky parent open to all, root's child", 01777, 0, 0755, 0, false, true, ""},
    {"sticky parent, another user's child", 01777, 0, 0755, kNobody, false, false, "/p/c: can be written"},
    {"sticky path itself", 0755, 0, 01777, 0, false, false, "/p/c: can be written by others than root"},
    {"link", 0755, 0, 0755, 0, true, false, "/p/c: is a symbolic link"},
};

TEST(PathIsRootOnly, Table)
{
    // chown to kNobody needs root, so without it the table cannot be built.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (folders of other owners)";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        tarq::test::ScratchDir dir("root_only"); // under "/tmp", root's and sticky
        ASSERT_FALSE(dir.path().empty());
        // The scratch folder is narrowed to 0755 so that only p and c decide each verdict.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string parent = dir.path() + "/p", child = parent + "/c";
        fs::create_directory(parent);
        if (c.link) {
            fs::create_directory(dir.path() + "/target");
            // The link points to a plain root-owned folder, so only its being a link can make c
            // fail.
            fs::create_directory_symlink(dir.path() + "/target", child);
        } else {
            fs::create_directory(child);
            ASSERT_EQ(chmod(child.c_str(), c.childMode), 0);
            // The group is always 0, so rows differ only in mode and owner.
            ASSERT_EQ(chown(child.c_str(), c.childOwner, 0), 0);
        }
        ASSERT_EQ(chmod(parent.c_str(), c.parentMode), 0);
        ASSERT_EQ(chown(parent.c_str(), c.parentOwner, 0), 0);

        std::string why;
        EXPECT_EQ(UPDTPathIsRootOnly(child, &why), c.rootOnly) << why;
        if (!c.rootOnly) {
            // Position 0 means the reason starts with the full failing path: the scratch path,
            // then "/p/c" or "/p", then the row's text.
            EXPECT_EQ(why.find(dir.path() + c.why), 0u) << why;
        }
        // The same with a trailing slash.
        EXPECT_EQ(UPDTPathIsRootOnly(child + "/", &why), c.rootOnly) << why;
    }
}

TEST(PathIsRootOnly, RelativeAndMissing)
{
    std::string why;
    // A relative path is refused by its form alone, and the reason quotes the whole path.
    EXPECT_FALSE(UPDTPathIsRootOnly("volume1/upd@te", &why));
    EXPECT_EQ(why, "volume1/upd@te: not an absolute path");
    EXPECT_FALSE(UPDTPathIsRootOnly("/no/such/folder", &why));
    // For a missing path, the reason names the first component that cannot be examined, here /no.
    EXPECT_NE(why.find("/no: cannot be examined"), std::string::npos) << why;
    // "/" itself passes on the test host.
    EXPECT_TRUE(UPDTPathIsRootOnly("/", &why)) << why;
}

} // namespace
