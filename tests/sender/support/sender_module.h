// A started module (link table, sender, event handler) in a temporary working directory with a
// pinned clock, and links that log in to it the way peers do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nvr_host.h"
#include "test_platform.h"

namespace sender_test {

extern std::atomic<int64_t> g_clock_now;
int64_t pinned_clock();
constexpr int64_t kPinnedNow = 1717243200; // 2024-06-01 12:00:00 UTC

// Settings that keep the upload off: the upload URL has no "http://".
constexpr const char *kNoUploadConfig = "{\"url\":\"none://localhost/\",\"interval\":0}";

class SenderModuleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The settings file the start reads; SetUp writes kNoUploadConfig unless a test overrides.
    virtual std::string config_text() const { return kNoUploadConfig; }

    gps_test::ScopedWorkDir dir_;
    gps_test::ScopedFaultReset faults_;
    gps_test::LogCapture log_;
};

std::unique_ptr<gps_test::TestLink> login(uint16_t kind, const std::string &dev_id);
std::unique_ptr<gps_test::TestLink> device_link(const std::string &dev_id); // bound to that device
std::unique_ptr<gps_test::TestLink> gps_link();                             // GPS client login
std::unique_ptr<gps_test::TestLink> platform_link();                        // platform login
std::string local_devid();
// Subscribes a GPS client link to the devices; true when it answered {"ret":0}.
bool subscribe(gps_test::TestLink &link, const std::vector<std::string> &ids);

// Pushes bytes of a recorder's receiver output through the message service, in pieces of size.
void push_pieces(nvr_host *host, const std::string &bytes, std::size_t size);

// The data texts (attribute 8) of what the link was sent, in order.
std::vector<std::string> data_texts(const gps_test::TestLink &link);

// Waits until the worker has processed everything pushed before: pushes one sentence for a
// sentinel device and waits for its event.
bool drain_worker(std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace sender_test
