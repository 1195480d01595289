/*
 * Checks the install-flag counter under /proc/sys/kernel, System V semaphores kept inside the
 * appliance's IPC namespace, and syslog records captured with priority, facility, ident and text.
 */
#include "sandbox_fixture.h"

#include <syslog.h>

namespace {

using tarq::test::SandboxTest;

// "1" raises, "0" lowers, a read shows the count; concurrent writers are all counted.
TEST_F(SandboxTest, InstallFlagCounts)
{
    auto r = Sh(BaseAppliance(), "F=/proc/sys/kernel/tarq_install_flag; cat $F;"
                                 "echo 1 > $F; printf 1 > $F; cat $F; echo 0 > $F; cat $F;"
                                 "echo 0 > $F; echo 0 > $F; cat $F;"
                                 "for i in $(seq 40); do (echo 1 > $F) & done; wait; cat $F;"
                                 "echo 7 > $F 2>/dev/null || echo refused; echo 0 > $F");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    // Trace: starts at 0, two raises give 2, one lowering gives 1, two more lowerings stop at 0,
    // 40 parallel raises all land, and 7 is refused.
    EXPECT_EQ(r.Stdout(), "0\n2\n1\n0\n40\nrefused\n");
    // The last "echo 0" lowers 40 to 39; the result still reports that value after the run.
    EXPECT_EQ(r.InstallFlag(), 39);
}

// Semaphores live in the appliance's IPC namespace only.
TEST_F(SandboxTest, SemaphoresStayInsideAndVanish)
{
    auto r = Sh(BaseAppliance(), "ipcmk -S 1 >/dev/null && ipcs -s | awk '$1 ~ /^0x/ {print $1}'");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    std::string key = r.Stdout();
    ASSERT_EQ(key.size(), 11u) << key; // "0x........\n": exactly one set inside
    key.pop_back();
    // The key seen inside must not be among the host's semaphore sets.
    auto host = tarq::test::RunHost("ipcs -s");
    EXPECT_EQ(host.find(key), std::string::npos) << host;
}

TEST_F(SandboxTest, LogLinesKeepPriorityFacilityAndText)
{
    auto r = Sh(BaseAppliance(), "logger -p user.err -t updater 'updater.cpp:42 Start of the updater...';"
                                 "logger -p local3.info 'retry notice'; logger -p user.debug 'two\nlines'");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    ASSERT_EQ(r.Log().size(), 3u) << r.LogDump();
    EXPECT_EQ(r.Log()[0].severity, LOG_ERR);
    // syslog.h facility macros are shifted left by 3 bits, so the stored facility is compared
    // against the shifted-back code.
    EXPECT_EQ(r.Log()[0].facility, LOG_USER >> 3);
    EXPECT_EQ(r.Log()[0].ident, "updater");
    EXPECT_EQ(r.Log()[0].text, "updater.cpp:42 Start of the updater...");
    EXPECT_EQ(r.Log()[1].severity, LOG_INFO);
    EXPECT_EQ(r.Log()[1].facility, LOG_LOCAL3 >> 3);
    EXPECT_TRUE(r.LogContains("retry notice", LOG_INFO));
    EXPECT_FALSE(r.LogContains("retry notice", LOG_ERR));
    EXPECT_EQ(r.Log()[2].severity, LOG_DEBUG);
}

} // namespace
