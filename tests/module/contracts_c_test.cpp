// The contracts are C: compiled as C (tests/testlib/contracts_as_c.c), their records have the
// layout the C++ side uses, and their functions are callable from C.
#include <gtest/gtest.h>

#include "contracts_as_c.h"
#include "json_ext.h"
#include "msg_service.h"
#include "nvr_host.h"
#include "os_support.h"

TEST(ContractsAsC, SameLayoutInCAndCxx)
{
    contracts_layout c{};
    contracts_c_layout(&c);
    EXPECT_EQ(c.package_size, sizeof(package));
    EXPECT_EQ(c.package_size_offset, offsetof(package, size));
    EXPECT_EQ(c.package_attrs_offset, offsetof(package, attrs));
    EXPECT_EQ(c.package_committed_offset, offsetof(package, committed));
    EXPECT_EQ(c.attr_size, sizeof(MpAttrData));
    EXPECT_EQ(c.attr_len_offset, offsetof(MpAttrHead, len));
    EXPECT_EQ(c.mutex_size, sizeof(os_mutex_t));
    EXPECT_EQ(c.thread_size, sizeof(os_thread_t));
    EXPECT_EQ(c.nvr_host_size, sizeof(nvr_host));
    EXPECT_EQ(c.nvr_host_destroying_offset, static_cast<size_t>(NVR_HOST_DESTROYING_OFFSET));
    EXPECT_EQ(c.max_data_len, 64512);
    EXPECT_EQ(c.attr_found, 0);
    EXPECT_EQ(c.field_default, 7);
}
