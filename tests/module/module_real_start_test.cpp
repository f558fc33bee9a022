// Start failures through the real operations, provoked in the stand-in's OS support: the link
// table's lock, and a sender that cannot get its locks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "death_pattern.h"
#include "gps_module.h"
#include "ms_host.h"
#include "os_faults.h"
#include "test_platform.h"

namespace {
void arm_resource_faults(int n)
{
    os_fault_set(OS_FAULT_MUTEX_INIT, n);
    os_fault_set(OS_FAULT_RWLOCK_CREATE, n);
    os_fault_set(OS_FAULT_THREAD_CREATE, n);
}
} // namespace

TEST(RealStart, SenderThatCannotStartLeavesTheModuleUnbound)
{
    gps_test::ScopedWorkDir dir;
    gps_test::ScopedFaultReset faults;
    gps_test::LogCapture log;
    gps_module_use_calls(nullptr);
    // A first start initialises the link table's lock, which later starts reuse.
    ASSERT_EQ(gps_startup(), 1);
    ASSERT_EQ(gps_cleanup(), 1);

    arm_resource_faults(-1);
    log.clear();
    EXPECT_EQ(gps_startup(), 0);
    EXPECT_TRUE(log.contains(2, "!gps_sender_init()"));
    EXPECT_FALSE(log.contains(2, "os_mutex_init() failed"));
    EXPECT_EQ(ms_bound_module(), -1);
    {
        gps_test::TestLink link;
        link.read(gps_test::login_request("GPS-SERVER-01", 2));
        EXPECT_FALSE(log.contains(2, "default")); // no event reached the module
    }

    // Once the resources are there again, the module starts.
    arm_resource_faults(0);
    EXPECT_EQ(gps_startup(), 1);
    EXPECT_EQ(ms_bound_module(), MODULE_GPS);
    EXPECT_EQ(gps_cleanup(), 1);
}

// In a process of its own, so that the link table's lock has not been initialised yet.
TEST(RealStartDeathTest, LinkTableLockFailureReturnsZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 3;
            { // the folder goes before the exit, which skips destructors
                gps_test::ScopedWorkDir dir;
                gps_module_use_calls(nullptr);
                os_fault_set(OS_FAULT_MUTEX_INIT, -1);
                int started = gps_startup();
                bool unbound = ms_bound_module() == -1;
                os_fault_clear_all();
                code = started == 0 && unbound ? 0 : 3;
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "\\[2\\] gps_module\\.cpp:" GPS_DEATH_NUMBER " os_mutex_init\\(\\) failed\n");
}
