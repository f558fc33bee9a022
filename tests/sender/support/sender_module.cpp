/*
 * Runs the module under a fixed clock in a scratch directory and lets a test act as its peers.
 * Links log in through login(), receiver bytes enter through push_pieces(), and the resulting
 * events are read back from the links with data_texts(). drain_worker() is the barrier between
 * pushing and checking. The link and push helpers need the module that SetUp() starts.
 */
#include "support/sender_module.h"

#include "gps_clock.h"
#include "gps_login.h"
#include "gps_module.h"
#include "ms_host.h"
#include "support/sender_support.h"

namespace sender_test {

std::atomic<int64_t> g_clock_now{kPinnedNow};
int64_t pinned_clock()
{
    return g_clock_now.load();
}

void SenderModuleTest::SetUp()
{
    // A test may have moved the clock, so it is reset here. The clock and the settings file must
    // be in place before gps_startup(), which reads the file.
    g_clock_now = kPinnedNow;
    gps_clock_set(pinned_clock);
    ms_set_local_devid("GPS-SERVER");
    write_file(dir_.path() + "/var/platform/gps_config.json", config_text());
    ASSERT_EQ(gps_startup(), 1);
}

void SenderModuleTest::TearDown()
{
    gps_cleanup();
    gps_clock_set(nullptr);
}

std::unique_ptr<gps_test::TestLink> login(uint16_t kind, const std::string &dev_id)
{
    auto link = std::make_unique<gps_test::TestLink>();
    EXPECT_TRUE(link->read(gps_test::login_request(dev_id, kind)));
    EXPECT_EQ(link->sent_count(), 1u) << "no answer to the login";
    // The expectation above does not stop the test, so this guard keeps sent()[0] from being read
    // when no answer came.
    if (link->sent_count() == 1) {
        EXPECT_EQ(link->sent()[0].code(), MP_CODE_LOGIN_ACCEPT);
    }
    link->clear_sent();
    return link;
}

std::string local_devid()
{
    char id[MS_DEVID_LEN] = {};
    ms_get_local_devid(id);
    return id;
}

std::unique_ptr<gps_test::TestLink> device_link(const std::string &dev_id)
{
    return login(MP_LOGIN_DEVICE, dev_id);
}
std::unique_ptr<gps_test::TestLink> gps_link()
{
    return login(MP_LOGIN_GPS, local_devid());
}
std::unique_ptr<gps_test::TestLink> platform_link()
{
    return login(MP_LOGIN_PLATFORM, local_devid());
}

bool subscribe(gps_test::TestLink &link, const std::vector<std::string> &ids)
{
    std::string json = "{\"cmd\":\"subscribe\",\"param\":{\"dev_ids\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The comma goes before all but the first id: A and B give "A","B". Ids are not escaped.
        json += (i ? ",\"" : "\"") + ids[i] + "\"";
    }
    json += "]}}";
    link.clear_sent();
    link.read(gps_test::cmd_request(json));
    const bool ok = link.sent_count() == 1 && link.sent()[0].text(MP_ATTR_DATA) == "{\"ret\":0}";
    link.clear_sent();
    return ok;
}

void push_pieces(nvr_host *host, const std::string &bytes, std::size_t size)
{
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        const std::size_t n = std::min(size, bytes.size() - at);
        // The platform's command text is NUL-terminated.
        const std::string piece = bytes.substr(at, n);
        // The request carries only the addresses of piece and host, so both must stay alive during
        // the call. The size n leaves out the terminating NUL. A size of 0 would never advance the
        // loop.
        ms_deliver_push(raw_push_request(piece.c_str(), static_cast<int32_t>(n), host).c_str());
    }
}

std::vector<std::string> data_texts(const gps_test::TestLink &link)
{
    std::vector<std::string> texts;
    for (const gps_test::DecodedPackage &p : link.sent()) {
        texts.push_back(p.text(MP_ATTR_DATA));
    }
    return texts;
}

bool drain_worker(std::chrono::milliseconds timeout)
{
    static int round = 0;
    // A new id per call means the wait below can be met only by this call's own sentence, not by
    // an earlier sentinel's.
    const std::string id = "SENTINEL-" + std::to_string(++round);
    auto link = device_link(id);
    auto host = make_host(id);
    push_pieces(host.get(), "$GPRMC,000000,A,0000.0000,N,00000.0000,E,0,0,010124,,,A\r\n", 512);
    return link->wait_for_sent(1, timeout);
}

} // namespace sender_test
