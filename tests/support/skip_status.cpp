// A test program in which every test skipped itself (no root, no loop
// devices, no smbd on this machine) exits with 77, which CTest reports as
// "skipped" (SKIP_RETURN_CODE in tests/CMakeLists.txt) instead of "passed".
// A program with any failure or any passed test keeps GoogleTest's status.
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class SkipStatus : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest &unit) override
    {
        if (unit.failed_test_count() == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) {
            fflush(nullptr);
            _exit(kSkipped);
        }
    }

public:
    static constexpr int kSkipped = 77;
};

// Registered before main runs; GoogleTest owns the listener from here on.
const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipStatus);
    return true;
}();

} // namespace
