// A started module core for tests: fresh link table and device registry, the event handler
// bound to MODULE_GPS (the sender is not started), log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gps_link_table.h"
#include "gps_registry.h"
#include "test_platform.h"

namespace core_test {

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    gps_test::ScopedFaultReset faults_;
    gps_test::LogCapture log_;
};

// Starts the table and the registry and binds the handler; for fixtures that need no capture.
void start_core();
void stop_core();

// The link's record, as the module keeps it in the link's user data.
gpslink *record_of(const gps_test::TestLink &link);

// A link that sent a login request of that kind for that id; its sent packages are cleared.
std::unique_ptr<gps_test::TestLink> logged_in(uint16_t kind, const std::string &dev_id);
std::unique_ptr<gps_test::TestLink> gps_client();       // MP_LOGIN_GPS with the local id
std::unique_ptr<gps_test::TestLink> platform_client();  // MP_LOGIN_PLATFORM with the local id
std::unique_ptr<gps_test::TestLink> device_client(const std::string &dev_id); // MP_LOGIN_DEVICE

std::string local_devid();

// The records in a device's host list, in list order (empty when the device is not registered).
std::vector<gpslink *> host_list_of(const std::string &dev_id);
// The identifier copies in a record's subscribed_ids, in list order.
std::vector<std::string> subscribed_ids_of(gpslink *link);
// Records in use found by a scan of every slot.
uint32_t scan_in_use();
// The platform links a scan of every slot finds, in slot order.
std::vector<mslink_t *> scan_platform_links();
std::vector<mslink_t *> platform_links();

// Sends a command and returns the reply text (attribute 8) of the one package it got, or
// "(no reply)" when nothing came back.
std::string command(gps_test::TestLink &link, const std::string &json, uint32_t serial = 7);
std::string subscribe_json(const std::vector<std::string> &ids);
std::string unsubscribe_json(const std::vector<std::string> &ids);

// Names a parameterised case by its row's name field.
template <typename Row> std::string case_name(const ::testing::TestParamInfo<Row> &row)
{
    return row.param.name;
}

// Fills the registry up to MAX_DVR_NUM devices with identifiers "FULL-<n>".
void fill_registry();

} // namespace core_test
