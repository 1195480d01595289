// The service configuration store on its real paths, inside a private mount
// namespace: "/usr/tarq/etc" and "/run" are fresh tmpfs folders per test.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "log_capture.h"
#include "private_mounts.h"
#include "scratch.h"
#include "vlibc/error.h"
#include "vlibc/service.h"

namespace fs = std::filesystem;

namespace {

// The three layers read for service S: S.cfg in the definition folder, then the override folder,
// then the runtime folder, with each later layer replacing whole keys of the earlier ones.
const std::string kDef = "/usr/tarq/etc/tarqservice.d";
const std::string kOverride = "/usr/tarq/etc/tarqservice.override";
const std::string kRuntime = "/run/tarqservice/service";

// A definition that passes every rule.
const char *kValidDefinition = R"({
  "auto_start": "yes",
  "init_job_map": { "upstart": ["svc-job"] },
  "required_resource": { "volume": ["/volume1"] },
  "display_name": "Service"
})";

// Creates missing parent folders first, so a test can place files in the override and runtime
// layers that SetUp never makes.
void Write(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

using tarq::test::ReadFile;

// Copies the list's count entries in order; the list must not be null.
std::vector<std::string> ToVector(const SzList *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i)
        out.emplace_back(VLIBCSzListGet(list, i));
    return out;
}

struct ListDeleter {
    void operator()(SzList *l) const { VLIBCSzListFree(l); }
};
using ListPtr = std::unique_ptr<SzList, ListDeleter>;

// The suite probe enters one private mount namespace and tries both tmpfs mounts once. Each test
// then mounts fresh scratch folders and drops them at teardown, so no file carries over between
// tests.
class ServiceStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // On failure the call fills skipReason_ and ready_ stays false, so every test in the suite
        // skips.
        if (!tarq::test::EnterPrivateMountNamespace(&skipReason_))
            return;
        std::string why;
        if (!tarq::test::MakeScratch("/usr/tarq/etc", &why) || !tarq::test::MakeScratch("/run", &why))
            skipReason_ = why;
        else
            ready_ = true;
        // The probe mounts are dropped whether or not both succeeded; SetUp mounts fresh ones per
        // test.
        tarq::test::DropScratch("/usr/tarq/etc");
        tarq::test::DropScratch("/run");
    }

    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << skipReason_;
        std::string why;
        ASSERT_TRUE(tarq::test::MakeScratch("/usr/tarq/etc", &why)) << why;
        ASSERT_TRUE(tarq::test::MakeScratch("/run", &why)) << why;
        // Only the definition folder is made; the override and runtime folders start absent, which
        // ConfigInfoSetCreatesFoldersAndReplacesABadParent relies on.
        fs::create_directories(kDef);
    }

    void TearDown() override
    {
        if (!ready_)
            return;
        tarq::test::DropScratch("/usr/tarq/etc");
        tarq::test::DropScratch("/run");
    }

    static ListPtr NewList() { return ListPtr(VLIBCSzListAlloc(1024)); }

    static inline bool ready_ = false;
    static inline std::string skipReason_;
};

TEST_F(ServiceStore, EnumerationListsValidAndQuarantinesInvalidDefinitions)
{
    struct Case {
        const char *name;
        const char *text;
        const char *logged; // nullptr: valid
    };
    // Every case with a logged phrase is expected to be moved under error/ unchanged, with that
    // phrase in the log.
    const Case cases[] = {
        {"good", kValidDefinition, nullptr},
        {"noauto", R"({"init_job_map": {"upstart": ["a"]}})", "required key [auto_start] not exist"},
        {"emptyupstart", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", "[upstart] json array is empty"},
        {"nomap", R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        {"badparent", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "required_resource": 3})",
         "[required_resource] is not a json type object"},
        {"badtype", R"({"auto_start": true, "init_job_map": {"upstart": ["a"]}})",
         "[auto_start] json type is not correct"},
        {"emptyoptional", R"({"auto_start": "y", "init_job_map": {"upstart": ["a"]}, "request_service": []})",
         "[request_service] json array is empty"},
        {"notjson", "{ auto_start: ", "is not a json format file."},
        {"trailing", R"({"auto_start": "y", "init_job_map": {"upstart": ["a"]}} x)", "is not a json format file."},
    };
    for (const auto &c : cases)
        Write(kDef + "/" + c.name + ".cfg", c.text);
    // A non-.cfg file and a folder named like a definition must neither be listed nor moved.
    Write(kDef + "/readme.txt", "not a service");
    fs::create_directories(kDef + "/folder.cfg");

    tarq::test::LogCapture log;
    ListPtr list = NewList();
    // VLIBCServiceEnum takes SzList** and may replace the list, so ownership is released around
    // the call and the returned pointer adopted.
    SzList *raw = list.release();
    ASSERT_EQ(VLIBCServiceEnum(&raw), 0);
    list.reset(raw);

    std::vector<std::string> names = ToVector(list.get());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good"}));
    for (const auto &c : cases) {
        const std::string where = kDef + "/" + c.name + ".cfg";
        const std::string quarantined = kDef + "/error/" + c.name + ".cfg";
        if (!c.logged) {
            EXPECT_TRUE(fs::exists(where)) << c.name;
            continue;
        }
        EXPECT_FALSE(fs::exists(where)) << c.name;
        EXPECT_EQ(ReadFile(quarantined), c.text) << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.Dump();
        // Definitions that fail the rules also log a line naming their path; the two unparseable
        // ones are exempt.
        EXPECT_TRUE(log.Contains("[" + where + "] CheckFromat failed") ||
                    std::string(c.logged).find("json format") != std::string::npos)
            << c.name;
    }
    struct stat st;
    ASSERT_EQ(stat((kDef + "/error").c_str(), &st), 0);
    // The error folder is created with mode 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::exists(kDef + "/readme.txt"));
}

TEST_F(ServiceStore, MissingDefinitionFolderFails)
{
    fs::remove_all(kDef);
    SzList *list = VLIBCSzListAlloc(512);
    // A missing definition folder gives -1 and leaves the list empty.
    EXPECT_EQ(VLIBCServiceEnum(&list), -1);
    EXPECT_EQ(list->count, 0);
    VLIBCSzListFree(list);
}

TEST_F(ServiceStore, CombinedConfigurationLayersOverrideThenRuntime)
{
    Write(kDef + "/svc.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]},
                                 "display_name": "def", "kept": "def", "nested": {"x": 1, "y": 2}})");
    Write(kOverride + "/svc.cfg", R"({"display_name": "ovr", "nested": {"x": 9}, "only_override": "o"})");
    Write(kRuntime + "/svc.cfg", R"({"display_name": "run"})");

    // The combined object belongs to the caller and is released with json_object_put.
    json_object *root = VLIBCServiceCfgRootObjectGet("svc");
    ASSERT_NE(root, nullptr);
    auto str = [&](const char *key) {
        json_object *v = nullptr;
        return json_object_object_get_ex(root, key, &v) ? std::string(json_object_get_string(v)) : "<absent>";
    };
    // The runtime value beats both the override and the definition; "kept" comes only from the
    // definition and "only_override" from the override.
    EXPECT_EQ(str("display_name"), "run");
    EXPECT_EQ(str("kept"), "def");
    EXPECT_EQ(str("only_override"), "o");
    json_object *nested = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "nested", &nested));
    // A key is replaced whole, not merged.
    EXPECT_FALSE(json_object_object_get_ex(nested, "y", nullptr));
    json_object_put(root);
}

TEST_F(ServiceStore, NonObjectRuntimeFileIsRemovedAndReadSucceeds)
{
    Write(kDef + "/svc.cfg", kValidDefinition);
    // Valid JSON, but an array rather than an object: it is deleted, and the warning names it as
    // type [2].
    Write(kRuntime + "/svc.cfg", R"(["not", "an", "object"])");
    Write(kOverride + "/svc.cfg", "garbage that does not parse");

    tarq::test::LogCapture log;
    char value[64];
    // Returns 1 with the definition's value, since both other layers contribute nothing.
    EXPECT_EQ(VLIBCServiceCfgStringValueGet("svc", "display_name", value, sizeof value), 1);
    EXPECT_STREQ(value, "Service");
    EXPECT_FALSE(fs::exists(kRuntime + "/svc.cfg"));
    // Unparseable files count as empty but are not deleted.
    EXPECT_TRUE(fs::exists(kOverride + "/svc.cfg"));
    EXPECT_TRUE(log.Contains("Incorrect object format on service [svc] type [2] config, remove file [" + kRuntime +
                             "/svc.cfg]"))
        << log.Dump();
}

TEST_F(ServiceStore, StringValueResults)
{
    Write(kDef + "/svc.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]},
                                 "long": "0123456789", "num": 5})");
    char value[6];
    // With a 6-byte buffer the 10-character value is cut to 5 characters plus the terminator:
    // "01234".
    EXPECT_EQ(VLIBCServiceCfgStringValueGet("svc", "long", value, sizeof value), 1);
    EXPECT_STREQ(value, "01234");
    EXPECT_EQ(VLIBCServiceCfgStringValueGet("svc", "absent", value, sizeof value), 0);
    // A number under a string key gives -1 with VLIBC_ERR_FORMAT; an unknown service also gives
    // -1.
    EXPECT_EQ(VLIBCServiceCfgStringValueGet("svc", "num", value, sizeof value), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_FORMAT);
    EXPECT_EQ(VLIBCServiceCfgStringValueGet("nosuch", "long", value, sizeof value), -1);
}

TEST_F(ServiceStore, IsPackageNeedsExactLowerCaseYes)
{
    // Only the exact JSON string "yes" gives 1; other case, a trailing space, "no" or a boolean
    // true give 0, as does a missing service.
    const std::pair<const char *, int> cases[] = {
        {R"("yes")", 1}, {R"("Yes")", 0}, {R"("yes ")", 0}, {R"("no")", 0}, {"true", 0}};
    int n = 0;
    for (const auto &[value, expected] : cases) {
        const std::string name = "pkg" + std::to_string(n++);
        Write(kDef + "/" + name + ".cfg",
              std::string(R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "is_package": )") + value + "}");
        EXPECT_EQ(VLIBCServiceIsPackage(name.c_str()), expected) << value;
    }
    EXPECT_EQ(VLIBCServiceIsPackage("missing"), 0);
}

TEST_F(ServiceStore, ServiceNamesThatLeaveTheFolderAreRefused)
{
    Write("/usr/tarq/etc/outside.cfg", kValidDefinition);
    // Each name is refused with VLIBC_ERR_BAD_PARAM, even though outside.cfg exists one folder up.
    for (const char *name : {"../outside", "", ".", "..", "a/b"}) {
        // The error code is reset before each call, so the check sees only that call's code.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCServiceCfgRootObjectGet(name), nullptr) << name;
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAM) << name;
    }
    EXPECT_EQ(VLIBCServiceCfgRootObjectGet(nullptr), nullptr);
}

TEST_F(ServiceStore, ConfigInfoGetReadsTheCombinedItemAndSkipsDuplicates)
{
    Write(kDef + "/svc.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["job1", "job2"], "sysv": ["s"]},
                                 "custom": ["from-def"]})");
    Write(kOverride + "/svc.cfg", R"({"custom": ["nvx-upgrade", "other", "nvx-upgrade"]})");

    SzList *list = VLIBCSzListAlloc(512);
    // The list is seeded with "other": Get appends the override's custom array, which replaces the
    // definition's, and skips values already present, giving {"other", "nvx-upgrade"}.
    ASSERT_EQ(VLIBCSzListPush(&list, "other"), 0);
    ASSERT_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SVC_ITEM_CUSTOM, &list), 0);
    EXPECT_EQ(ToVector(list), (std::vector<std::string>{"other", "nvx-upgrade"}));

    VLIBCSzListClear(list);
    // Or-ed item flags are read in turn: the upstart jobs, then the sysv ones.
    ASSERT_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SVC_ITEM_UPSTART | VLIBC_SVC_ITEM_SYSV, &list), 0);
    EXPECT_EQ(ToVector(list), (std::vector<std::string>{"job1", "job2", "s"}));

    VLIBCErrSet(0, nullptr, 0);
    // A mask the call does not accept gives -1 with VLIBC_ERR_BAD_PARAM.
    EXPECT_EQ(VLIBCServiceCfgConfigInfoGet("svc", 0x200, &list), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAM);
    VLIBCSzListFree(list);
}

TEST_F(ServiceStore, ConfigInfoSetWritesOnlyItsOwnFile)
{
    const std::string def = R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}})";
    const std::string ovr = R"({"custom": ["from-override"]})";
    Write(kDef + "/svc.cfg", def);
    Write(kOverride + "/svc.cfg", ovr);
    Write(kRuntime + "/svc.cfg", R"({"custom": ["nvx-upgrade", "keep"], "state": "on"})");

    SzList *list = VLIBCSzListAlloc(512);
    ASSERT_EQ(VLIBCSzListPush(&list, "keep"), 0);
    // Setting custom rewrites only the runtime file: "state" stays, custom is replaced by the list
    // and is now written after it, and the file mode is 0644.
    ASSERT_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SVC_ITEM_CUSTOM, list), 0);
    json_object *runtime = json_object_from_file((kRuntime + "/svc.cfg").c_str());
    ASSERT_NE(runtime, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(runtime, JSON_C_TO_STRING_PLAIN),
                 R"({"state":"on","custom":["keep"]})");
    json_object_put(runtime);
    struct stat st;
    ASSERT_EQ(stat((kRuntime + "/svc.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // An empty list removes the item from the runtime file; the override's
    // value then shows through again.
    VLIBCSzListClear(list);
    ASSERT_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SVC_ITEM_CUSTOM, list), 0);
    EXPECT_EQ(ReadFile(kRuntime + "/svc.cfg").find("custom"), std::string::npos);
    EXPECT_EQ(ReadFile(kOverride + "/svc.cfg"), ovr);
    EXPECT_EQ(ReadFile(kDef + "/svc.cfg"), def);
    ASSERT_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SVC_ITEM_CUSTOM, &list), 0);
    EXPECT_EQ(ToVector(list), (std::vector<std::string>{"from-override"}));

    // No temporary files are left next to the targets.
    for (const auto &dir : {kRuntime, kOverride})
        for (const auto &e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().extension(), ".cfg") << e.path();
    VLIBCSzListFree(list);
}

TEST_F(ServiceStore, ConfigInfoSetCreatesFoldersAndReplacesABadParent)
{
    Write(kDef + "/svc.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}})");
    Write(kOverride + "/svc.cfg", R"({"required_resource": "oops"})");

    SzList *list = VLIBCSzListAlloc(512);
    ASSERT_EQ(VLIBCSzListPush(&list, "/volume2"), 0);
    // The volume item is written to the override file. Its string "oops" under required_resource
    // is replaced by an object, and json-c prints "/" escaped as "\/".
    ASSERT_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SVC_ITEM_VOLUME, list), 0);
    json_object *ovr = json_object_from_file((kOverride + "/svc.cfg").c_str());
    ASSERT_NE(ovr, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(ovr, JSON_C_TO_STRING_PLAIN),
                 R"({"required_resource":{"volume":["\/volume2"]}})");
    json_object_put(ovr);

    // The runtime folder does not exist yet: it is created with its parents.
    ASSERT_FALSE(fs::exists("/run/tarqservice"));
    // The custom item goes to the runtime file, and /run/tarqservice/service is created with its
    // parents.
    ASSERT_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SVC_ITEM_CUSTOM, list), 0);
    EXPECT_TRUE(fs::exists(kRuntime + "/svc.cfg"));
    VLIBCSzListFree(list);
}

} // namespace

namespace {

// A folder sitting where the item's file belongs: the write is refused with
// the rename code, and the folder and what it holds stay as they were.
TEST_F(ServiceStore, ConfigInfoSetOnAFolderTargetFailsWithTheRenameCode)
{
    Write(kDef + "/svc.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}})");
    Write(kRuntime + "/svc.cfg/inside", "kept\n");

    SzList *list = VLIBCSzListAlloc(512);
    ASSERT_EQ(VLIBCSzListPush(&list, "keep"), 0);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SVC_ITEM_CUSTOM, list), -1);
    // The error also records the source file that set it.
    EXPECT_EQ(VLIBCErrGet(), 0x2800u);
    EXPECT_STREQ(VLIBCErrorGetFile(), "service_cfg_config_info_set.cpp");
    EXPECT_TRUE(fs::is_directory(kRuntime + "/svc.cfg"));
    EXPECT_EQ(ReadFile(kRuntime + "/svc.cfg/inside"), "kept\n");
    std::vector<std::string> names;
    // Only the folder itself remains in the runtime folder, so the failed write left no temporary
    // file.
    for (const auto &e : fs::directory_iterator(kRuntime))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"svc.cfg"});
    VLIBCSzListFree(list);
}

} // namespace
