// What receivers actually send, pushed straight to the module: RMC of every talker, the line
// quirks that gpsd accepts, the FAA mode, and gpsd's JSON reports in front of the NMEA.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gps_config_file.h"
#include "gps_registry.h"
#include "gps_settings.h"
#include "gps_stats.h"
#include "ms_host.h"
#include "support/sender_module.h"
#include "support/sender_support.h"

using namespace sender_test;

namespace {

// body (without "$" and "*hh") with its checksum suffix.
std::string checked(const std::string &body, bool lower_case = false)
{
    unsigned sum = 0;
    for (const char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, lower_case ? "*%02x" : "*%02X", sum);
    return "$" + body + suffix;
}

const std::string kFields = "RMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,";

// The event a "$GPRMC" sentence with these fields gives: every talker and quirk that is accepted
// must give exactly this.
std::string gp_event(const std::string &id, const std::string &mode)
{
    const auto fix = reference_parse(id + "," + checked("GP" + kFields + mode), "20");
    return fix ? reference_event(*fix, kPinnedNow) : "(refused)";
}

class TalkersTest : public SenderModuleTest {};

struct Row {
    const char *legend;
    std::string bytes;    // receiver output, line end included
    bool gives_event;     // the event of "$GPRMC" with the same fields (mode A)
    gps_stat refused_by;  // counted when the sentence is refused (count_: refused before the parse)
};

TEST_F(TalkersTest, EveryTalkerAndQuirkGivesItsEventOrItsRefusal)
{
    const gps_stat none = gps_stat::count_;
    std::vector<Row> rows;
    for (const char *talker : {"GP", "GN", "GL", "GA", "GB", "BD", "GQ", "QZ", "GI", "IN"}) {
        rows.push_back({talker, checked(std::string(talker) + kFields + "A") + "\r\n", true, none});
    }
    const std::vector<Row> quirks = {
        {"CR CR LF ends a sentence", checked("GP" + kFields + "A") + "\r\r\n", true, none},
        {"lower-case checksum digits", checked("BD" + kFields + "A", true) + "\r\n", true, none},
        {"no checksum", "$GB" + kFields + "A\r\n", true, none},
        {"mode D", checked("GA" + kFields + "D") + "\r\n", true, none},
        {"mode E", checked("GP" + kFields + "E") + "\r\n", true, none},
        {"mode F", checked("GP" + kFields + "F") + "\r\n", true, none},
        {"mode R", checked("GP" + kFields + "R") + "\r\n", true, none},
        {"mode P", checked("GP" + kFields + "P") + "\r\n", true, none},
        {"mode S", checked("GP" + kFields + "S") + "\r\n", true, none},
        {"mode M", checked("GP" + kFields + "M") + "\r\n", true, none},
        {"no mode field (NMEA 2.0)",
         checked("GP" + kFields.substr(0, kFields.size() - 1)) + "\r\n", true, none},
        {"mode then navigational status (NMEA 4.1)", checked("GN" + kFields + "A,V") + "\r\n", true, none},
        {"mode N: not valid", checked("GP" + kFields + "N") + "\r\n", false, gps_stat::refused_mode},
        {"mode N without checksum", "$GN" + kFields + "N\r\n", false, gps_stat::refused_mode},
        {"a mode no receiver sends", checked("GP" + kFields + "X") + "\r\n", false, gps_stat::refused_mode},
        {"a lower-case mode", checked("GP" + kFields + "a") + "\r\n", false, gps_stat::refused_mode},
        {"lower-case talker: no RMC sentence", checked("gp" + kFields + "A") + "\r\n", false, none},
        {"a digit in the talker", checked("G1" + kFields + "A") + "\r\n", false, none},
        {"another sentence kind", checked("GPGGA,080309.000,3127.1234,N") + "\r\n", false, none},
        {"LF alone ends nothing", checked("GP" + kFields + "A") + "\n", false, none},
        {"status V", checked("BD" + kFields.substr(0, 15) + "V" + kFields.substr(16) + "N") + "\r\n", false,
         gps_stat::refused_status},
    };
    rows.insert(rows.end(), quirks.begin(), quirks.end());

    int n = 0;
    for (const Row &row : rows) {
        const std::string id = "T" + std::to_string(++n);
        auto link = device_link(id);
        auto host = make_host(id);
        const uint64_t refused_before = row.refused_by != none ? gps_stat_get(row.refused_by) : 0;
        // What follows proves the row's bytes were taken in, whatever they were.
        push_pieces(host.get(), row.bytes + checked("GP" + kFields + "A") + "\r\n", 512);
        ASSERT_TRUE(link->wait_for_sent(1, std::chrono::seconds(10))) << row.legend;
        ASSERT_TRUE(drain_worker()) << row.legend;
        std::vector<std::string> expected;
        if (row.gives_event) {
            expected.push_back(gp_event(id, "A"));
        }
        expected.push_back(gp_event(id, "A"));
        EXPECT_EQ(data_texts(*link), expected) << row.legend;
        if (row.refused_by != none) {
            EXPECT_EQ(gps_stat_get(row.refused_by) - refused_before, 1u) << row.legend;
        }
    }
}

// A receiver that sends the same second under two talkers gives two events.
TEST_F(TalkersTest, TwoTalkersInOneSecondGiveTwoEvents)
{
    auto link = device_link("DUAL");
    auto host = make_host("DUAL");
    push_pieces(host.get(), checked("GP" + kFields + "A") + "\r\n" + checked("GA" + kFields + "A") + "\r\n", 4000);
    ASSERT_TRUE(link->wait_for_sent(2, std::chrono::seconds(10)));
    EXPECT_EQ(data_texts(*link), (std::vector<std::string>{gp_event("DUAL", "A"), gp_event("DUAL", "A")}));
}

// A recorder that reads its receiver through gpsd sends gpsd's reports (JSON objects) before the
// NMEA, in the same pieces: each object at the start of a piece is skipped and counted, the
// sentences after it are kept, and an object that names a command is never run.
TEST_F(TalkersTest, JsonObjectsBeforeTheNmeaAreSkippedAndTheSentencesKept)
{
    const std::string rmc = checked("GP" + kFields + "A") + "\r\n";
    struct Case {
        const char *legend;
        std::string piece;
        uint64_t objects; // skipped at the start of the piece
        int events;
    };
    const Case cases[] = {
        {"a report, then a sentence", "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n" + rmc, 1, 1},
        {"white space, two reports, a sentence", " {\"a\":1} {\"b\":[2]}\n" + rmc, 2, 1},
        {"a comment before the object", "/* c */ {}" + rmc, 1, 1},
        {"an object right before the $", "{\"a\":1}" + rmc, 1, 1},
        {"an object alone", "{\"whole\":true}", 1, 0},
        {"an object cut short is receiver data", "{\"a\":1" + rmc, 0, 1},
        {"an array is receiver data", "[{\"a\":1}]\r\n" + rmc, 0, 1},
        {"a sentence, then an object later in the piece", rmc + "{\"class\":\"TPV\"}\r\n" + rmc, 0, 2},
        {"an object after a NUL is past the text", rmc.substr(0, 2) + std::string(1, '\0') + "{\"a\":1}" + rmc, 0, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string id = "J" + std::to_string(++n);
        auto link = device_link(id);
        auto host = make_host(id);
        const uint64_t before = gps_stat_get(gps_stat::receiver_objects_skipped);
        ms_deliver_push(raw_push_request(c.piece.data(), static_cast<int32_t>(c.piece.size()), host.get()).c_str());
        ASSERT_TRUE(drain_worker()) << c.legend;
        EXPECT_EQ(gps_stat_get(gps_stat::receiver_objects_skipped) - before, c.objects) << c.legend;
        EXPECT_EQ(link->sent_count(), static_cast<std::size_t>(c.events)) << c.legend;
    }

    // A command in a recorder's receiver output changes nothing and is logged as refused.
    gps_upload_settings before{};
    gps_sender_settings(&before);
    const std::string file_before = read_file(GPS_CONFIG_PATH);
    auto host = make_host("EVIL");
    const std::string piece = "{\"cmd\":\"gps_info\",\"param\":{\"url\":\"http://127.0.0.2:9/x\",\"interval\":0}}\r\n" + rmc;
    ms_deliver_push(raw_push_request(piece.data(), static_cast<int32_t>(piece.size()), host.get()).c_str());
    ASSERT_TRUE(drain_worker());
    gps_upload_settings after{};
    gps_sender_settings(&after);
    EXPECT_STREQ(after.url, before.url);
    EXPECT_EQ(read_file(GPS_CONFIG_PATH), file_before);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "host[EVIL]: a command in receiver output is not run (1 so)"));
    EXPECT_NE(gps_sender_find_dev("EVIL"), nullptr) << "the sentence after the object was taken";
}

// gpsd's own verdict on the captures: the fixes (status A reports) that gpsd gives for each file.
// Every one of them must give a position event here too; the module's reference may accept a few
// more (gpsd also drops sentences whose date it cannot use).
const std::map<std::string, int> kGpsdFixes = {
    {"GPSmap-76S", 0},       {"ac12", 7},
    {"ais-nmea", 164},       {"april6_2019", 1},
    {"beidou-bd", 5},        {"bt451", 13},
    {"bu353-glonass", 9},    {"bu353s4", 25},
    {"bundg_zeus_9", 146},   {"cat-ms352", 40},
    {"ch-4711", 7},          {"eXplorist210", 4},
    {"foretrex-201", 7},     {"furuno_gl_ga", 16},
    {"garmin-geko201", 0},   {"garmin25lp", 10},
    {"garmin48", 7},         {"gp-320fw-2019-04-06-overflow", 20},
    {"gp-320fw-2019-04-07-coldboot", 1}, {"gpsdf", 51},
    {"haicom-305N", 68},     {"holux-gm-210", 0},
    {"humminbird-M37", 17},  {"isync", 12},
    {"jl-micro-jlt", 8},     {"magellan-ec10", 21},
    {"meinberg-gps164", 70}, {"mtk-3301", 4},
    {"navika-100-fix", 20},  {"nl2008u", 9},
    {"nmea-rtk", 122},       {"pygpsdata-nmeastartup", 0},
    {"pygpsdata-um981", 1},  {"quectel-eg25-g", 23},
    {"quectel-l76k-dual", 130}, {"quectel", 34},
    {"rgm3800", 2},          {"rx210", 40},
    {"saab-r4", 12},         {"skytraq-PX1172RH_DS", 9},
    {"skytraq-dgps", 96},    {"skytraq", 0},
    {"sl869", 8},            {"st-teseo-liv4f", 12},
    {"telit-he910", 187},    {"telit-pls83-w", 20},
    {"tn200", 0},            {"tomtom-mkII", 4},
    {"triton400", 4},        {"ublox-8", 72},
    {"ublox-lea-5q", 0},     {"ublox-zed-f9p-nmea", 29},
    {"ublox-zed-f9r", 30},   {"unicore-um621", 16},
};

// Every capture, pushed straight to the module as a gpsd-fed recorder would: whole, and in pieces
// of 1 to 4000 bytes each led by one of gpsd's JSON reports. Each gives the reference's events,
// and at least every fix that gpsd reports.
TEST_F(TalkersTest, CapturesThroughGpsdGiveEveryFixGpsdReports)
{
    const std::string report = "{\"class\":\"TPV\",\"device\":\"/dev/ttyUSB0\",\"mode\":3}\r\n";
    std::mt19937 rng(16);
    std::size_t files = 0;
    for (const std::string &path : capture_paths()) {
        const std::string name = std::filesystem::path(path).stem().string();
        const auto gpsd = kGpsdFixes.find(name);
        ASSERT_NE(gpsd, kGpsdFixes.end()) << name << " has no gpsd figure";
        ++files;
        const std::string stream = receiver_stream(path);
        std::vector<std::string> expected;
        for (const std::string &s : reference_sentences(stream)) {
            if (const auto fix = reference_parse("G-" + name + "," + s, "20")) {
                expected.push_back(reference_event(*fix, kPinnedNow));
            }
        }
        EXPECT_GE(expected.size(), static_cast<std::size_t>(gpsd->second)) << name;

        for (const bool whole : {true, false}) {
            const std::string id = "G-" + name;
            auto link = device_link(id);
            auto host = make_host(id);
            std::uniform_int_distribution<std::size_t> size_of(1, 4000);
            std::size_t pieces = 0;
            for (std::size_t at = 0; at < stream.size(); ++pieces) {
                // gpsd writes whole lines: a piece led by a report begins where a line begins.
                std::size_t n = stream.size() - at;
                if (!whole) {
                    const std::size_t line_end = stream.find('\n', at + std::min(size_of(rng), n) - 1);
                    n = line_end == std::string::npos ? n : line_end + 1 - at;
                }
                const std::string piece = (whole ? "" : report) + stream.substr(at, n);
                ms_deliver_push(raw_push_request(piece.data(), static_cast<int32_t>(piece.size()), host.get()).c_str());
                at += n;
            }
            ASSERT_TRUE(drain_worker()) << name;
            const std::vector<std::string> got = data_texts(*link);
            std::size_t first_difference = 0;
            while (first_difference < std::min(got.size(), expected.size()) &&
                   got[first_difference] == expected[first_difference]) {
                ++first_difference;
            }
            EXPECT_TRUE(got == expected) << name << (whole ? " whole" : " in pieces led by a report") << ", "
                                         << pieces << " pieces: " << got.size() << " events for "
                                         << expected.size() << ", the first difference at " << first_difference;
            link.reset();
        }
    }
    EXPECT_EQ(files, kGpsdFixes.size());
}

} // namespace
