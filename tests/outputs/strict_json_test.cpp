// Whatever bytes a receiver sends, every output of the module is valid JSON: the position-data
// event, the fix forwarded to a platform link and the upload post. One table of hostile
// sentences goes through the whole module (pushed through the message service, assembled,
// parsed, converted, sent), and every output is read by a strict parser that refuses NaN,
// Infinity and invalid UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "gps_login.h"
#include "gps_module.h"
#include "gps_stats.h"
#include "msg_service.h"
#include "ms_host.h"
#include "nvr_host.h"
#include "support/http_recorder.h"
#include "support/outputs_env.h"

namespace {

using namespace std::chrono_literals;
using gps_test::TestLink;

struct Hostile {
    const char *legend;
    std::string body;   // between "$" and the checksum
    bool accepted;      // false: refused for a number beyond a double's range
};

// Usual fields around the hostile one: time, status, latitude, N, longitude, E, speed, course,
// date, variation, its direction, mode, altitude.
std::string rmc(const std::string &time, const std::string &lat, const std::string &lon, const std::string &speed,
                const std::string &course, const std::string &date, const std::string &altitude = "")
{
    return "GPRMC," + time + ",A," + lat + ",N," + lon + ",E," + speed + "," + course + "," + date + ",,,A" +
           (altitude.empty() ? "" : "," + altitude);
}

const std::vector<Hostile> kHostile = {
    {"words", rmc("080309", "nan", "inf", "NaN", "Infinity", "170524", "-inf"), true},
    {"words after digits", rmc("080309", "000inf", "0000nan", "1inf", "2nan", "170524", "3Infinity"), true},
    {"hexadecimal", rmc("080309", "0x1p99999", "0x1A", "0x1p+1023", "-0x10", "170524", "0X7fffffff"), true},
    {"overflowing speed", rmc("080309", "3127.1234", "12130.5678", "1e999", "2", "170524"), false},
    {"overflowing course", rmc("080309", "3127.1234", "12130.5678", "1", "-1e999", "170524"), false},
    {"overflowing altitude", rmc("080309", "3127.1234", "12130.5678", "1", "2", "170524", "1e309"), false},
    {"overflowing minutes", rmc("080309", "311e999", "12130.5678", "1", "2", "170524"), false},
    {"largest finite numbers", rmc("080309", "9999.9999", "99999.9999", "1.7976931348623157e308", "-1e308",
                                   "170524", "9e307"),
     true},
    {"underflow", rmc("080309", "3127.1234", "12130.5678", "1e-999", "-4.9e-325", "170524", "1e-400"), true},
    {"negative zeros", rmc("080309", "-0", "-0.0", "-0", "-0e5", "170524", "-0.000"), true},
    {"empty numbers", rmc("080309", "-", ".", "", "-.", "170524", "e5"), true},
    {"bytes above 0x7E in the time", rmc("\xff\xfe\xc3\xa9\x80\x7f", "3127.1234", "12130.5678", "1", "2", "170524"),
     true},
    {"cut UTF-8 in the date", rmc("080309", "3127.1234", "12130.5678", "1", "2", "\xe2\x82\xe2\x82\xac\xf0"), true},
    {"controls, quote and backslash in the time", rmc("\x01\"\\\t\x1f", "3127.1234", "12130.5678", "1", "2",
                                                      "1\x0b\x1b\x7f"),
     true},
    {"hostile bytes in fields nobody reads",
     "GPRMC,080309,A,3127.1234,\xff,12130.5678,\xc0\xaf,1,2,170524,\xed\xa0\x80,\"},A", true},
    {"a long field of digits", rmc("080309", "3127.1234", "12130.5678", std::string(59, '9'), "2", "170524"), true},
};

std::string with_checksum(const std::string &body)
{
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char suffix[4];
    std::snprintf(suffix, sizeof suffix, "*%02X", sum);
    return "$" + body + suffix + "\r\n";
}

// Parses text as strict JSON (no NaN, no Infinity, valid UTF-8 only), failing the test with
// the legend when it is not.
nlohmann::json strict(const std::string &text, const std::string &what)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        ADD_FAILURE() << what << ": not strict JSON (" << e.what() << "): " << text;
        return nullptr;
    }
}

std::string push_request(const std::string &piece, const nvr_host *host)
{
    std::ostringstream out;
    out << "{\"cmd\":" << reinterpret_cast<intptr_t>(piece.c_str()) << ",\"cmd_size\":" << piece.size()
        << ",\"hostaddr\":" << reinterpret_cast<intptr_t>(host) << "}";
    return out.str();
}

class StrictJsonTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gps_test::write_file("var/platform/gps_config.json",
                             "{\"url\":\"" + server_.base_url() + "\",\"interval\":0}");
        ms_set_local_devid("GPS-SERVER");
        ASSERT_EQ(gps_startup(), 1);
    }
    void TearDown() override { gps_cleanup(); }

    static std::unique_ptr<TestLink> login(uint16_t kind, const std::string &id)
    {
        auto link = std::make_unique<TestLink>();
        EXPECT_TRUE(link->read(gps_test::login_request(id, kind)));
        EXPECT_EQ(link->sent_count(), 1u);
        link->clear_sent();
        return link;
    }

    // Pushes every hostile sentence from a recorder of its own (a device link bound to each),
    // then a plain one, and waits for the plain one's event: by then the worker has taken
    // every sentence before it.
    std::vector<std::unique_ptr<TestLink>> push_all(const std::string &round)
    {
        std::vector<std::unique_ptr<TestLink>> bound;
        for (std::size_t i = 0; i < kHostile.size(); ++i) {
            const std::string id = round + std::to_string(i);
            bound.push_back(login(MP_LOGIN_DEVICE, id));
            hosts_.push_back(std::make_unique<nvr_host>());
            nvr_host *host = hosts_.back().get();
            std::memset(host, 0, sizeof *host);
            std::memcpy(host->id, id.c_str(), id.size() + 1);
            const std::string piece = with_checksum(kHostile[i].body);
            ms_deliver_push(push_request(piece, host).c_str());
        }
        const std::string last = round + "-last";
        auto last_link = login(MP_LOGIN_DEVICE, last);
        hosts_.push_back(std::make_unique<nvr_host>());
        nvr_host *host = hosts_.back().get();
        std::memset(host, 0, sizeof *host);
        std::memcpy(host->id, last.c_str(), last.size() + 1);
        const std::string piece = with_checksum(rmc("080309", "3127.1234", "12130.5678", "1", "2", "170524"));
        ms_deliver_push(push_request(piece, host).c_str());
        EXPECT_TRUE(last_link->wait_for_sent(1, 20s)) << "the worker did not get through the table";
        bound.push_back(std::move(last_link));
        return bound;
    }

    // Each hostile row's event: strict JSON with finite numbers, and only for accepted rows.
    void check_events(const std::vector<std::unique_ptr<TestLink>> &bound)
    {
        for (std::size_t i = 0; i < kHostile.size(); ++i) {
            const Hostile &h = kHostile[i];
            const auto sent = bound[i]->sent();
            ASSERT_EQ(sent.size(), h.accepted ? 1u : 0u) << h.legend;
            for (const gps_test::DecodedPackage &p : sent) {
                const nlohmann::json event = strict(p.text(MP_ATTR_DATA), std::string("event: ") + h.legend);
                if (event.is_null()) {
                    continue;
                }
                for (const char *key : {"Lon", "Lat", "Speed", "Direction"}) {
                    EXPECT_TRUE(event["obj"][key].is_number()) << h.legend << " " << key;
                }
                // The time's bytes come back as characters, whatever they were.
                EXPECT_TRUE(event["obj"]["Time"].is_string()) << h.legend;
            }
        }
    }

    gps_test::ScopedTimeZone tz_{"CST-8"};
    gps_test::TestClock clock_;
    gps_test::HttpRecorder server_;
    gps_test::ScopedWorkDir dir_;
    gps_test::LogCapture log_;
    std::vector<std::unique_ptr<nvr_host>> hosts_;
};

std::size_t accepted_rows()
{
    std::size_t n = 0;
    for (const Hostile &h : kHostile) {
        n += h.accepted ? 1 : 0;
    }
    return n;
}

TEST_F(StrictJsonTest, EveryEventAndPlatformFixIsStrictJson)
{
    auto platform = login(MP_LOGIN_PLATFORM, "GPS-SERVER");
    const uint64_t refused_before = gps_stat_get(gps_stat::refused_number);
    const auto bound = push_all("P");
    check_events(bound);

    const auto fixes = platform->sent();
    EXPECT_EQ(fixes.size(), accepted_rows() + 1) << "one fix per accepted row and the last one";
    for (const gps_test::DecodedPackage &p : fixes) {
        const nlohmann::json fix = strict(p.text(MP_ATTR_DATA), "platform fix");
        if (fix.is_null()) {
            continue;
        }
        for (const char *key : {"longitude", "latitude", "speed", "direction", "altitude"}) {
            EXPECT_TRUE(fix[key].is_number()) << key << ": " << p.text(MP_ATTR_DATA);
        }
    }
    EXPECT_EQ(gps_stat_get(gps_stat::refused_number) - refused_before,
              kHostile.size() - accepted_rows());
    EXPECT_TRUE(log_.contains_text("number out of range: "));
    EXPECT_EQ(server_.request_count(), 0u) << "with a platform link nothing is uploaded";
}

TEST_F(StrictJsonTest, EveryUploadPostIsStrictJson)
{
    const auto bound = push_all("U");
    check_events(bound);

    // The first fix went at once, the rest in batches of six; the last batch goes 40 s later.
    clock_.advance(41);
    const std::size_t expected = accepted_rows() + 1;
    auto posted = [&] {
        std::size_t n = 0;
        for (const gps_test::RecordedRequest &r : server_.requests()) {
            const auto param = r.form.find("param");
            if (param != r.form.end()) {
                const nlohmann::json array = nlohmann::json::parse(param->second, nullptr, false);
                n += array.is_array() ? array.size() : 0;
            }
        }
        return n;
    };
    for (int i = 0; i < 2000 && posted() < expected; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(posted(), expected);
    for (const gps_test::RecordedRequest &r : server_.requests()) {
        const auto param = r.form.find("param");
        ASSERT_NE(param, r.form.end()) << r.body;
        const nlohmann::json array = strict(param->second, "upload post");
        ASSERT_TRUE(array.is_array()) << param->second;
        for (const nlohmann::json &fix : array) {
            for (const char *key : {"Lon", "Lat", "Speed", "Direction"}) {
                EXPECT_TRUE(fix[key].is_number()) << key << ": " << param->second;
            }
        }
    }
}

} // namespace
