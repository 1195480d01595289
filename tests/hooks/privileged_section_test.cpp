// The cluster reads' privileged section against each refused id switch,
// through the id seam: the caller's ids are back after the section on every
// path, or the process ends (a switch that cannot be undone).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/types.h>

#include "ccc_internal.h"

namespace {

// Simulated effective ids; `refuse` names the one switch that fails
// ("gid:0" = the switch of the effective group to 0, and so on).
struct Ids {
    uid_t euid = 1000;
    gid_t egid = 1000;
    std::string refuse;
    std::vector<std::string> calls;
};
Ids g_ids;

int FakeSetresuid(uid_t, uid_t e, uid_t)
{
    const std::string call = "uid:" + std::to_string(e);
    g_ids.calls.push_back(call);
    // A process whose saved ids are root's (it only gave up its effective
    // ids) may switch between its real ids and 0: only `refuse` fails.
    if (call == g_ids.refuse) {
        errno = EPERM;
        return -1;
    }
    g_ids.euid = e;
    return 0;
}

int FakeSetresgid(gid_t, gid_t e, gid_t)
{
    const std::string call = "gid:" + std::to_string(e);
    g_ids.calls.push_back(call);
    if (call == g_ids.refuse) {
        errno = EPERM;
        return -1;
    }
    g_ids.egid = e;
    return 0;
}

class PrivilegedSection : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = ccc::gIdCalls;
        g_ids = Ids{};
        ccc::gIdCalls = {[] { return g_ids.euid; }, [] { return g_ids.egid; }, FakeSetresuid, FakeSetresgid};
    }
    void TearDown() override { ccc::gIdCalls = saved_; }
    ccc::IdCalls saved_{};
};

std::string Joined(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// Refused switches on the way in: the section runs with whatever could be had
// without mixing (never group root behind the caller's user id), and the
// caller's ids are back afterwards.
TEST_F(PrivilegedSection, RefusedEntrySwitchesLeaveTheCallersIds)
{
    const struct Case {
        const char *refuse;
        uid_t insideUid;
        gid_t insideGid;
        const char *calls;
    } cases[] = {
        {"", 0, 0, "gid:0 uid:0 gid:1000 uid:1000"},
        {"gid:0", 0, 1000, "gid:0 uid:0 uid:1000"},
        {"uid:0", 1000, 1000, "gid:0 uid:0 gid:1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refuse);
        g_ids = Ids{};
        g_ids.refuse = c.refuse;
        {
            ccc::PrivilegedSection section;
            EXPECT_EQ(g_ids.euid, c.insideUid);
            EXPECT_EQ(g_ids.egid, c.insideGid);
        }
        EXPECT_EQ(g_ids.euid, 1000u);
        EXPECT_EQ(g_ids.egid, 1000u);
        EXPECT_EQ(Joined(g_ids.calls), c.calls);
    }
}

// Enters the section, then has the given switch refused on the way out;
// `dropInside` first gives up user 0 inside the section.
void LeaveWithRefused(const char *refuse, bool dropInside)
{
    g_ids = Ids{};
    {
        ccc::PrivilegedSection section;
        if (dropInside)
            g_ids.euid = 1000;
        g_ids.refuse = refuse;
    }
}

// Refused switches on the way out cannot give the caller its ids back: the
// process ends instead of running on with group root or as root. Also when
// user 0 cannot be regained (the section's user was changed inside it): then
// the group cannot be put back either.
TEST_F(PrivilegedSection, RefusedExitSwitchesEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LeaveWithRefused("gid:1000", false), "");
    EXPECT_DEATH(LeaveWithRefused("uid:1000", false), "");
    EXPECT_DEATH(LeaveWithRefused("uid:0", true), "");
}

} // namespace
