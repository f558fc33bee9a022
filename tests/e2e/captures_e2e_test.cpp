// Captures replayed through gps-host reach gps-client exactly as their text says: every RMC
// sentence with status A and a matching (or no) checksum gives one position-data event at a
// subscribed client, the device login gets its device's events, the platform link gets every
// fix, and logins that name another id are rejected.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "support/e2e_host.h"
#include "support/nmea_reference.h"

using namespace e2e;

namespace {

// The reference itself, on the rows whose values are known by hand.
TEST(NmeaReference, KnownSentences)
{
    ExpectedFix f;
    ASSERT_TRUE(
        accepted_fix("NVR01", "$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A", &f));
    // The expected degrees are those of minutes cut, not rounded, after the third decimal:
    // 12130.5678 gives 121 + 30.567 / 60 = 121.50945, and 3127.1234 gives 31 + 27.123 / 60 =
    // 31.45205. The full minutes would give 121.509463, far outside the tolerance of 1e-9.
    EXPECT_NEAR(f.longitude, 121.50945, 1e-9);
    EXPECT_NEAR(f.latitude, 31.45205, 1e-9);
    EXPECT_NEAR(f.speed, 10.5, 1e-12);
    EXPECT_NEAR(f.course, 90.0, 1e-12);
    // The date field is day, month, year, so 170524 reads 24-05-17. The first two characters, the
    // century, are left out of the comparison.
    EXPECT_EQ(f.time.substr(2), "24-05-17 08:03:09");
    ASSERT_TRUE(accepted_fix("NVR01", "$GNRMC,080309,A,3127.1234,S,12130.5678,W,0,0,170524,,,A,123.4", &f));
    EXPECT_NEAR(f.latitude, -31.45205, 1e-9);
    EXPECT_NEAR(f.longitude, -121.50945, 1e-9);
    // The altitude is taken from an extra field after the mode letter; the sentence above had
    // none.
    EXPECT_NEAR(f.altitude, 123.4, 1e-9);
    std::string good = with_checksum("GPRMC,080309,A,3127.1234,N,12130.5678,E,1,2,170524,,,A");
    EXPECT_TRUE(accepted_fix("X", good, &f));
    std::string flipped = good;
    flipped[20] = flipped[20] == '1' ? '2' : '1';
    EXPECT_FALSE(accepted_fix("X", flipped, &f)) << "a digit changed on the way";
    EXPECT_FALSE(accepted_fix("X", good + "0", &f)) << "three digits after '*'";
    // Status V and an empty latitude are refused even though these sentences carry no checksum
    // that could fail.
    EXPECT_FALSE(accepted_fix("X", "$GPRMC,080309,V,3127.1234,N,12130.5678,E,1,2,170524,,,A", &f));
    EXPECT_FALSE(accepted_fix("X", "$GPRMC,080309,A,,N,12130.5678,E,1,2,170524,,,A", &f));
    // A sentence counts once a line end closes it. The first is broken off by the next '$' and the
    // last has no line end, so two of the four remain; the text "!AI" in front of a '$' does no
    // harm.
    std::vector<std::string> cut = rmc_sentences("$GPRMC,1,A,2$GPRMC,3,A,4\r\n!AI$GNRMC,5\r\n$GPRMC,6");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], "$GPRMC,3,A,4");
    EXPECT_EQ(cut[1], "$GNRMC,5");
    // Lines that start with '#' are dropped, a lone LF becomes CR LF, and an unfinished last line
    // stays as it is.
    EXPECT_EQ(receiver_stream("#c\na\nb\r\n#d\r\nc"), "a\r\nb\r\nc");
}

// The id names the recorder, its capture file in the test directory and the device in the events.
// The pieces text is pasted unchanged into the recorder's options.
struct Capture {
    const char *id;
    const char *file;
    const char *pieces;
};

// The order matters beyond the loops: a row's position is also its index in the "recorders.N"
// counters checked at the end.
const Capture CAPTURES[] = {
    {"NVR-BU353", "bu353s4.log", "pieces=1"},             // south and east, LF line ends
    {"NVR-GPSDF", "gpsdf.log", "pieces=1-64,seed=1"},     // west, CR LF
    {"NVR-TELIT", "telit-he910.log", "pieces=7"},         // LF line ends
    {"NVR-RTK", "nmea-rtk.log", "pieces=200-600,seed=2"}, // GN talker, 10 Hz
    {"NVR-QUECTEL", "quectel.log", "pieces=3-5,seed=3"},  // south
    {"NVR-F9P", "ublox-zed-f9p-nmea.log", "pieces=13"},   // south, binary packets between
};

// The last sentence of every replay: its event tells that everything before it has arrived.
std::string sentinel()
{
    // It is a valid fix itself, so it takes part in the expected list and in the counts.
    return with_checksum("GPRMC,235959.00,A,0101.0000,N,00101.0000,E,0.0,0.0,010199,,,A") + "\r\n";
}

void expect_event_matches(const JsonDoc &ev, const ExpectedFix &x, const std::string &id, size_t i)
{
    SCOPED_TRACE(id + " #" + std::to_string(i) + ": " + x.sentence);
    EXPECT_EQ(ev.integer("data.event"), 12);
    EXPECT_EQ(ev.str("data.obj.id"), id);
    // Events print six decimals, which rounds by up to 0.5e-6, so the tolerance is wider here than
    // for the platform's fixes.
    EXPECT_NEAR(ev.num("data.obj.Lon"), x.longitude, 1.1e-6);
    EXPECT_NEAR(ev.num("data.obj.Lat"), x.latitude, 1.1e-6);
    EXPECT_NEAR(ev.num("data.obj.Speed"), x.speed, 1.1e-6);
    EXPECT_NEAR(ev.num("data.obj.Direction"), x.course, 1.1e-6);
    EXPECT_EQ(ev.integer("data.obj.Status"), 1);
    if (x.time_known) {
        EXPECT_EQ(ev.str("data.obj.Time"), x.time);
    }
    EXPECT_EQ(ev.str("data.param"), "0");
    char lon[64];
    // Formats the parsed number again and looks for it in the raw text. A shorter spelling such as
    // 121.5 instead of 121.500000 has the same value but fails here.
    std::snprintf(lon, sizeof lon, "\"Lon\":%f,", ev.num("data.obj.Lon"));
    EXPECT_NE(ev.str("text").find(lon), std::string::npos) << "numbers in the %f form: " << ev.str("text");
}

class CapturesE2E : public HostTest {
  protected:
    CapturesE2E() { std::filesystem::create_directories(dir_ + "/caps"); }
};

TEST_F(CapturesE2E, EveryAcceptedSentenceReachesItsSubscribersOnce)
{
    // The sources wait for files that are not there yet; they appear once every client has
    // logged in and subscribed, so that no event is sent before anyone listens.
    std::map<std::string, std::vector<ExpectedFix>> expected;
    std::vector<std::string> args;
    std::string all_ids;
    for (const Capture &c : CAPTURES) {
        std::string text = read_file(data_path(std::string("nmea/") + c.file));
        ASSERT_FALSE(text.empty()) << c.file;
        // Without a line end, the capture's last sentence would run into the sentinel's '$' and be
        // lost.
        if (text.back() != '\n') {
            text += "\n";
        }
        text += sentinel();
        write_file(dir_ + "/caps/" + c.id + ".pending", text);
        // Computed from the stream after the same line changes the receiver sees, with the
        // sentinel included, so the host's output is held against an independent reading of the
        // text.
        expected[c.id] = expected_fixes(c.id, receiver_stream(text));
        // Guards against a capture that yields next to nothing, which would let the comparisons
        // below pass without proving much.
        ASSERT_GE(expected[c.id].size(), 5u) << c.file;
        if (std::string(c.id) == "NVR-BU353" || std::string(c.id) == "NVR-QUECTEL") {
            EXPECT_LT(expected[c.id][0].latitude, 0.0) << "southern positions are negative";
        }
        if (std::string(c.id) == "NVR-GPSDF") {
            EXPECT_LT(expected[c.id][0].longitude, 0.0) << "western positions are negative";
        }
        args.push_back("--recorder");
        // With wait=1 the recorder keeps trying for a file that does not exist yet, and the short
        // backoff lets it notice the rename soon.
        args.push_back(std::string(c.id) + "=file:" + dir_ + "/caps/" + c.id +
                       ".log,speed=max,wait=1,backoff=20,backoff-max=40," + c.pieces);
        all_ids += std::string(all_ids.empty() ? "" : ",") + c.id;
    }
    ASSERT_TRUE(host_.start(args)) << host_.log();

    auto subscriber = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", all_ids});
    auto partial = start_client(
        host_, {"--id", Host::LOCAL_ID, "--subscribe", "NVR-BU353,NVR-TELIT", "--unsubscribe", "NVR-TELIT"});
    auto device = start_client(host_, {"--login", "device", "--id", "NVR-GPSDF"});
    auto platform = start_client(host_, {"--login", "platform", "--id", Host::LOCAL_ID});
    auto wrong_gps = start_client(host_, {"--id", "SOMEONE-ELSE"});
    auto wrong_platform = start_client(host_, {"--login", "platform", "--id", "e2e-host"});
    // The numbers match the commands given: one for the subscriber, two for the client that also
    // unsubscribes, and none for the plain logins.
    ASSERT_TRUE(wait_logged_in(*subscriber, 1));
    ASSERT_TRUE(wait_logged_in(*partial, 2));
    ASSERT_TRUE(wait_logged_in(*device));
    ASSERT_TRUE(wait_logged_in(*platform));
    // The renames below release the data, so the device login has to be complete before them.
    ASSERT_TRUE(device->wait_for([](const auto &l) { return count_kind(l, "send_res") == 1; },
                                 std::chrono::seconds(10)));

    for (const Capture &c : CAPTURES) {
        // A rename makes the finished file appear under its final name in one step, so a recorder
        // cannot open a half-written one.
        std::filesystem::rename(dir_ + "/caps/" + c.id + ".pending", dir_ + "/caps/" + c.id + ".log");
    }
    auto got_all = [&](const std::vector<std::string> &lines) {
        for (const Capture &c : CAPTURES) {
            // Asks for at least the expected number. Surplus events end the wait as well and are
            // caught by the exact comparison below.
            if (count_with(lines, event_of(c.id)) < expected[c.id].size()) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(subscriber->wait_for(got_all, std::chrono::seconds(60))) << host_.log();

    auto lines = subscriber->lines();
    for (const auto &ret : lines_of_kind(lines, "ret")) {
        EXPECT_EQ(ret.str("text"), "{\"ret\":0}");
    }
    for (const Capture &c : CAPTURES) {
        auto events = lines_of_kind(lines, "event", "data.obj.id", c.id);
        const auto &want = expected[c.id];
        ASSERT_EQ(events.size(), want.size()) << c.id << ": one event per accepted sentence, no more";
        // Compares by position, so events of one device must also arrive in the order of its
        // sentences. The order between devices is left open.
        for (size_t i = 0; i < want.size(); ++i) {
            expect_event_matches(events[i], want[i], c.id, i);
        }
    }

    // The device login gets its device's events and nothing else.
    ASSERT_TRUE(device->wait_for(
        [&](const auto &l) { return count_kind(l, "event") >= expected["NVR-GPSDF"].size(); },
        std::chrono::seconds(20)));
    // Counts events without filtering by id, so one from another device would make the total too
    // large.
    auto dev_events = lines_of_kind(device->lines(), "event");
    ASSERT_EQ(dev_events.size(), expected["NVR-GPSDF"].size());
    for (size_t i = 0; i < dev_events.size(); ++i) {
        expect_event_matches(dev_events[i], expected["NVR-GPSDF"][i], "NVR-GPSDF", i);
    }

    // A subscription taken back gets nothing more.
    ASSERT_TRUE(partial->wait_for(
        [&](const auto &l) {
            return count_kind(l, "event", "data.obj.id", "NVR-BU353") >= expected["NVR-BU353"].size();
        },
        std::chrono::seconds(20)));
    // NVR-TELIT's events have already reached the subscriber by now, so the zero is asked for
    // after they were sent.
    EXPECT_EQ(count_kind(partial->lines(), "event", "data.obj.id", "NVR-TELIT"), 0u);
    EXPECT_EQ(count_kind(partial->lines(), "event"), expected["NVR-BU353"].size());

    // The platform link gets every fix of every device (the test's settings file says interval
    // 0), with the altitude and the forwarding time.
    auto got_fixes = [&](const std::vector<std::string> &l) {
        for (const Capture &c : CAPTURES) {
            if (count_with(l, fix_of(c.id)) < expected[c.id].size()) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(platform->wait_for(got_fixes, std::chrono::seconds(20)));
    for (const Capture &c : CAPTURES) {
        auto fixes = lines_of_kind(platform->lines(), "fix", "data.host_id", c.id);
        const auto &want = expected[c.id];
        ASSERT_EQ(fixes.size(), want.size()) << c.id;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(std::string(c.id) + " fix #" + std::to_string(i) + ": " + want[i].sentence);
            // Much tighter than the 1.1e-6 for events: the platform's fix has to carry more than
            // six decimals.
            EXPECT_NEAR(fixes[i].num("data.longitude"), want[i].longitude, 1e-9);
            EXPECT_NEAR(fixes[i].num("data.latitude"), want[i].latitude, 1e-9);
            EXPECT_NEAR(fixes[i].num("data.speed"), want[i].speed, 1e-9);
            EXPECT_NEAR(fixes[i].num("data.direction"), want[i].course, 1e-9);
            EXPECT_NEAR(fixes[i].num("data.altitude"), want[i].altitude, 1e-9);
            EXPECT_EQ(fixes[i].integer("data.status"), 1);
            // This is the forwarding time, which the capture cannot predict, so just the length of
            // a date and time to the second is checked.
            EXPECT_EQ(fixes[i].str("data.time").size(), 19u);
        }
    }

    // Logins that name another server are refused with the local id.
    for (auto *wrong : {wrong_gps.get(), wrong_platform.get()}) {
        auto rejects = lines_of_kind(wrong->lines(), "reject");
        ASSERT_EQ(rejects.size(), 1u);
        EXPECT_EQ(rejects[0].integer("reject_code"), 0x1000002);
        EXPECT_EQ(rejects[0].str("local_id"), Host::LOCAL_ID);
    }

    // Read while the host is still running, before stop() below.
    JsonDoc counters = host_.counters();
    ASSERT_TRUE(counters.ok());
    EXPECT_EQ(counters.integer("host.sent.login_reject"), 2);
    EXPECT_GE(counters.integer("host.sent.position_event"), 0);
    EXPECT_EQ(counters.integer("host.links_closed_overflow"), 0);
    EXPECT_EQ(counters.integer("module.receiver_objects_skipped"), 0);
    // The module's counters add up: every fix the platform link got was parsed, forwarded once
    // and sent as an event; nothing was dropped.
    int64_t platform_fixes = 0;
    // Adds up what the platform link received, so the module's counters are compared with observed
    // output and not with the reference again.
    for (const auto &c : CAPTURES) {
        platform_fixes += static_cast<int64_t>(lines_of_kind(platform->lines(), "fix", "data.host_id", c.id).size());
    }
    EXPECT_EQ(counters.integer("module.fixes_parsed"), platform_fixes);
    EXPECT_EQ(counters.integer("module.fixes_forwarded"), platform_fixes);
    // Counted per fix, not per receiver: an event of NVR-BU353 goes to two clients here and still
    // adds one.
    EXPECT_EQ(counters.integer("module.events_sent"), platform_fixes);
    EXPECT_EQ(counters.integer("module.items_dropped_queue_full"), 0);
    // A pushed item ends either as a parsed fix or under one of the refusal counters. A new reason
    // for refusal has to join this sum, or it no longer balances.
    EXPECT_EQ(counters.integer("module.items_pushed"),
              counters.integer("module.fixes_parsed") + counters.integer("module.refused_checksum") +
                  counters.integer("module.refused_status") + counters.integer("module.refused_no_latitude") +
                  counters.integer("module.refused_header") + counters.integer("module.refused_field_too_long") +
                  counters.integer("module.refused_number"));
    for (size_t i = 0; i < std::size(CAPTURES); ++i) {
        std::string base = "recorders." + std::to_string(i) + ".";
        EXPECT_EQ(counters.str(base + "state"), "finished");
        // The recorder counts the bytes it passes on, after comment lines are removed and line
        // ends changed, so the size of the file on disk would not match.
        EXPECT_EQ(counters.integer(base + "bytes_pushed"),
                  static_cast<int64_t>(
                      receiver_stream(read_file(dir_ + "/caps/" + CAPTURES[i].id + ".log")).size()));
    }

    EXPECT_EQ(host_.stop(), 0) << "SIGTERM ends the host cleanly";
    // The clients are still connected when the host stops, so each should note the closed
    // connection; the subscriber stands for them.
    EXPECT_TRUE(subscriber->wait_for([](const auto &l) { return count_kind(l, "closed") == 1; },
                                     std::chrono::seconds(10)));
    EXPECT_NE(host_.log().find("module cleaned up"), std::string::npos);
}

} // namespace

namespace {

// A patrol device that stands still: each 5-second window ends short of its 1000 meters, and
// every open link gets the out-of-range broadcast with the time of the fix that ended it.
TEST_F(CapturesE2E, PatrolDeviceThatStandsStillIsBroadcastToEveryLink)
{
    // The settings have to be in the working directory before the host starts below.
    write_file(
        host_.workdir() + "/gps_patrol_config.json",
        R"({"patrolHosts":[{"devId":"NVR-STILL","supervisorTime":5,"supervisorScope":1000,"driftSpeed":0}]})");
    std::string capture;
    // One fix per second from 0 to 20, all at the same position. Windows of 5 seconds end at 5,
    // 10, 15 and 20, which makes four broadcasts; with a shorter loop the last would be missing.
    for (int s = 0; s <= 20; ++s) {
        char body[128];
        std::snprintf(body, sizeof body, "GPRMC,1200%02d.00,A,3127.1234,N,12130.5678,E,0.0,0.0,010524,,,A",
                      s);
        capture += with_checksum(body) + "\r\n";
    }
    write_file(dir_ + "/caps/still.pending", capture);
    ASSERT_TRUE(host_.start(
        {"--recorder", "NVR-STILL=file:" + dir_ + "/caps/still.log,speed=max,wait=1,backoff=20,backoff-max=40"}))
        << host_.log();
    auto subscriber = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "NVR-STILL"});
    // Logs in as a device that sends nothing here, so what it receives can only come by broadcast.
    auto other = start_client(host_, {"--login", "device", "--id", "NVR-ELSEWHERE"});
    ASSERT_TRUE(wait_logged_in(*subscriber, 1));
    ASSERT_TRUE(wait_logged_in(*other));
    std::filesystem::rename(dir_ + "/caps/still.pending", dir_ + "/caps/still.log");

    // At least four ends the wait; the exact number is checked afterwards, so a surplus broadcast
    // already received still fails.
    auto four = [](const std::vector<std::string> &l) { return count_kind(l, "broadcast") >= 4; };
    ASSERT_TRUE(subscriber->wait_for(four, std::chrono::seconds(30))) << host_.log();
    ASSERT_TRUE(other->wait_for(four, std::chrono::seconds(10))) << "a broadcast reaches every link";
    for (Process *p : {subscriber.get(), other.get()}) {
        auto b = lines_of_kind(p->lines(), "broadcast");
        ASSERT_EQ(b.size(), 4u);
        for (size_t i = 0; i < b.size(); ++i) {
            std::tm tm{};
            tm.tm_year = 2024 - 1900;
            // Months count from zero, so 4 is May, matching the date field 010524.
            tm.tm_mon = 4;
            tm.tm_mday = 1;
            tm.tm_hour = 12;
            // The first broadcast belongs to second 5 and the fourth to second 20, the fixes that
            // close their windows.
            tm.tm_sec = static_cast<int>(5 * (i + 1));
            EXPECT_EQ(b[i].integer("data.event"), 96);
            // timegm() reads the fields as UTC, so the expected value does not depend on the time
            // zone of the machine.
            EXPECT_EQ(b[i].integer("data.time"), static_cast<int64_t>(timegm(&tm)))
                << "the fix time, read as UTC";
            EXPECT_EQ(b[i].str("data.obj.id"), "NVR-STILL");
        }
    }
    EXPECT_EQ(count_kind(other->lines(), "event"), 0u) << "no position data of a device it did not log in to";
    EXPECT_EQ(host_.stop(), 0);
}

} // namespace
