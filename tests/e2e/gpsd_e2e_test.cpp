// gpsd as a real source: gpsfake (Debian's gpsd-tools) replays a capture into gpsd, the host
// reads the receivers' raw NMEA through gpsd's JSON protocol, and the fixes a subscribed client
// receives are compared with gpsd's own reports of the same RMC sentences (a second watcher of
// the test asks gpsd for its JSON reports and the sentences they came from).
//
// Expected differences, listed when they occur: gpsd does not pass on some sentences that the
// sentence rules accept (truncated or run together); a sentence without a course has no "track"
// in gpsd's report while the module gives 0; minutes are read to six characters (about 2e-5
// degrees); gpsd's speed is in m/s with three decimals; gpsd moves the dates of a receiver that
// lost count of the GPS weeks forward by 1024 weeks, while the module takes the sentence's date
// (with the century of the clock).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/e2e_host.h"
#include "support/nmea_reference.h"

using namespace e2e;

namespace {

constexpr double KNOTS_PER_MPS = 1.0 / 0.514444;

// A watcher of gpsd's own reports: ?WATCH={"enable":true,"json":true,"nmea":true} gives the
// sentences as gpsd passes them on, each followed by the reports made of them.
class GpsdWatcher {
  public:
    explicit GpsdWatcher(uint16_t port) : port_(port), sock_(io_)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~GpsdWatcher()
    {
        stop_ = true;
        std::error_code ignored;
        sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        thread_.join();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    bool connected() const { return connected_; }

  private:
    void run()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
            if (!ec) {
                break;
            }
            sock_.close(ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::error_code ec;
        asio::write(sock_,
                    asio::buffer(std::string("?WATCH={\"enable\":true,\"json\":true,\"nmea\":true}\n")), ec);
        if (ec) {
            return;
        }
        connected_ = true;
        std::string partial;
        char buf[65536];
        while (!stop_) {
            size_t n = sock_.read_some(asio::buffer(buf), ec);
            if (ec) {
                break;
            }
            partial.append(buf, n);
            size_t start = 0;
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string line = partial.substr(start, nl - start);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                lines_.push_back(line);
            }
            partial.erase(0, start);
        }
    }

    uint16_t port_;
    asio::io_context io_;
    asio::ip::tcp::socket sock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mu_;
    std::vector<std::string> lines_;
};

struct GpsdFix {
    std::string time; // "YYYY-MM-DD hh:mm:ss"
    double lat = 0, lon = 0;
    bool has_speed = false, has_track = false;
    double speed_knots = 0, track = 0;
};

// "YYYY-MM-DD hh:mm:ss" texts as UTC seconds, and their difference.
long long seconds_apart(const std::string &a, const std::string &b)
{
    auto utc = [](const std::string &t) {
        std::tm tm{};
        if (strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
            return 0LL;
        }
        return static_cast<long long>(timegm(&tm));
    };
    return utc(b) - utc(a);
}

bool is_rmc(const std::string &line)
{
    return line.size() > 7 && line[0] == '$' && line.compare(3, 4, "RMC,") == 0;
}

// gpsd's report of each RMC sentence it passed on: the first TPV after it with the sentence's
// time of day.
std::map<std::string, GpsdFix> gpsd_reports(const std::vector<std::string> &lines,
                                            std::vector<std::string> *rmc_seen)
{
    std::map<std::string, GpsdFix> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!is_rmc(lines[i])) {
            continue;
        }
        // A receiver that ends its lines in CR CR LF: gpsd passes the sentence on with the CR.
        std::string sentence = lines[i];
        if (!sentence.empty() && sentence.back() == '\r') {
            sentence.pop_back();
        }
        rmc_seen->push_back(sentence);
        std::string hhmmss = sentence.substr(7, 6);
        for (size_t k = i + 1; k < lines.size() && k < i + 60; ++k) {
            if (lines[k].rfind("{\"class\":\"TPV\"", 0) != 0) {
                continue;
            }
            JsonDoc tpv(lines[k]);
            std::string t = tpv.str("time"); // 2020-03-18T13:28:24.800Z
            if (t.size() < 19 || t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2) != hhmmss) {
                continue;
            }
            GpsdFix f;
            f.time = t.substr(0, 10) + " " + t.substr(11, 8);
            f.lat = tpv.num("lat");
            f.lon = tpv.num("lon");
            f.has_speed = tpv.has("speed");
            f.speed_knots = tpv.num("speed") * KNOTS_PER_MPS;
            f.has_track = tpv.has("track");
            f.track = tpv.num("track");
            out[sentence] = f;
            break;
        }
    }
    return out;
}

std::string warmup_lines(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += with_checksum("GPTXT,01,01,02,warm-up " + std::to_string(i)) + "\r\n";
    }
    return s;
}

using GpsdE2E = HostTest;

TEST_F(GpsdE2E, FixesThroughGpsdMatchGpsdsOwnReports)
{
    if (::access("/usr/bin/gpsfake", X_OK) != 0 || ::access("/usr/sbin/gpsd", X_OK) != 0) {
        GTEST_SKIP() << "gpsd and gpsfake are not installed (scripts/setup.sh installs them)";
    }
    struct Feed {
        std::string id;
        std::string file;
        uint16_t port = 0;
        std::string copy;
        std::string sentinel;
    };
    // A 10 Hz receiver; one in the south and east with LF line ends; one that also sends $GARMC
    // and ends its lines in CR CR LF.
    std::vector<Feed> feeds = {
        {"GPSD-RTK", "nmea-rtk.log"}, {"GPSD-BU353", "bu353s4.log"}, {"GPSD-PLS", "telit-pls83-w.log"}};
    std::vector<std::string> args;
    for (size_t i = 0; i < feeds.size(); ++i) {
        Feed &f = feeds[i];
        f.port = pick_port();
        ASSERT_NE(f.port, 0);
        // The warm-up gives both watchers time to attach before the first fix; the sentinel
        // (and a few lines after it, so that gpsd ends its cycle) marks the end.
        f.sentinel = with_checksum("GPRMC,235959.00,A,0101.0000,N,00101.0000,E,1.0,45.0,010120,,,A");
        std::string text = read_file(data_path("nmea/" + f.file));
        if (!text.empty() && text.back() != '\n') {
            text += "\n";
        }
        f.copy = dir_ + "/" + f.file;
        write_file(f.copy, warmup_lines(150) + text + f.sentinel + "\r\n" + warmup_lines(20));
        args.push_back("--recorder");
        args.push_back(f.id + "=gpsd:127.0.0.1:" + std::to_string(f.port) +
                       ",backoff=20,backoff-max=40,pieces=1-64,seed=" + std::to_string(i + 1));
    }
    ASSERT_TRUE(host_.start(args)) << host_.log();
    auto client = start_client(
        host_, {"--id", Host::LOCAL_ID, "--subscribe", feeds[0].id + "," + feeds[1].id + "," + feeds[2].id});
    ASSERT_TRUE(wait_logged_in(*client, 1));

    std::vector<std::unique_ptr<Process>> fakes;
    std::vector<std::unique_ptr<GpsdWatcher>> watchers;
    for (Feed &f : feeds) {
        // Its own process group, so that its gpsd goes with it whatever happens; its control
        // socket in the test's folder.
        Process::Options o;
        o.argv = {"/usr/bin/gpsfake",     "-1",  "-q", "-W", "1", "-c", "0.01", "-P",
                  std::to_string(f.port), f.copy};
        o.cwd = dir_;
        o.stderr_file = dir_ + "/gpsfake.stderr";
        o.stdout_file = dir_ + "/gpsfake.stdout";
        o.own_group = true;
        o.env = {"TMPDIR=" + dir_};
        fakes.push_back(std::make_unique<Process>(o));
        ASSERT_TRUE(fakes.back()->started());
        watchers.push_back(std::make_unique<GpsdWatcher>(f.port));
    }

    auto sentinel_seen = [&](const std::vector<std::string> &l) {
        for (const Feed &f : feeds) {
            if (count_with(l, {"\"kind\":\"event\"", "\"id\":\"" + f.id + "\"", "-01-01 23:59:59\""}) == 0) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(client->wait_for(sentinel_seen, std::chrono::seconds(60)))
        << host_.log() << read_file(dir_ + "/gpsfake.stderr");
    for (auto &w : watchers) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto has_sentinel = [&] {
            auto l = w->lines();
            return std::any_of(l.begin(), l.end(), [](const std::string &s) {
                return s.find("\"time\":\"2020-01-01T23:59:59") != std::string::npos;
            });
        };
        while (!has_sentinel() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(has_sentinel()) << "gpsd reported the last fix";
    }
    // Replaying once, gpsfake ends a second after its last line and stops its gpsd.
    for (auto &p : fakes) {
        if (!p->wait_exit(std::chrono::seconds(20))) {
            p->stop(SIGTERM, std::chrono::seconds(20));
        }
    }

    auto client_lines = client->lines();
    for (size_t fi = 0; fi < feeds.size(); ++fi) {
        const Feed &f = feeds[fi];
        SCOPED_TRACE(f.file);
        std::vector<std::string> seen;
        auto reports = gpsd_reports(watchers[fi]->lines(), &seen);
        std::set<std::string> passed(seen.begin(), seen.end());
        auto reference = expected_fixes(f.id, receiver_stream(read_file(f.copy)));
        std::vector<ExpectedFix> through_gpsd;
        std::vector<std::string> differences;
        for (const auto &x : reference) {
            if (passed.count(x.sentence) != 0) {
                through_gpsd.push_back(x);
            } else {
                differences.push_back("not passed on by gpsd: " + x.sentence);
            }
        }
        std::set<std::string> accepted;
        for (const auto &x : reference) {
            accepted.insert(x.sentence);
        }
        for (const auto &s : seen) {
            if (accepted.count(s) != 0 || reports.count(s) == 0) {
                continue;
            }
            ExpectedFix unused;
            ADD_FAILURE() << "gpsd reported an RMC sentence that the module's rules refuse for no listed reason: "
                          << s << (accepted_fix(f.id, s, &unused) ? " (the rules accept it)" : "");
        }
        ASSERT_GE(through_gpsd.size() * 10, reference.size() * 9)
            << "nearly every sentence went through gpsd";

        auto events = lines_of_kind(client_lines, "event", "data.obj.id", f.id);
        ASSERT_EQ(events.size(), through_gpsd.size())
            << "one event per accepted sentence that gpsd passed on";
        size_t compared = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            const ExpectedFix &x = through_gpsd[i];
            SCOPED_TRACE(x.sentence);
            EXPECT_NEAR(events[i].num("data.obj.Lat"), x.latitude, 1.1e-6);
            EXPECT_NEAR(events[i].num("data.obj.Lon"), x.longitude, 1.1e-6);
            auto r = reports.find(x.sentence);
            if (r == reports.end()) {
                differences.push_back("no report of gpsd for: " + x.sentence);
                continue;
            }
            const GpsdFix &g = r->second;
            std::string t = events[i].str("data.obj.Time");
            if (t != g.time && seconds_apart(t, g.time) == 1024LL * 7 * 86400) {
                // gpsd takes a date before its own release for one of a receiver that lost
                // count of the GPS weeks and moves it forward by 1024 weeks.
                differences.push_back("gpsd moved the date by 1024 weeks (" + g.time + "): " + x.sentence);
            } else {
                EXPECT_EQ(t, g.time);
            }
            EXPECT_NEAR(events[i].num("data.obj.Lat"), g.lat, 2e-5);
            EXPECT_NEAR(events[i].num("data.obj.Lon"), g.lon, 2e-5);
            if (g.has_speed) {
                EXPECT_NEAR(events[i].num("data.obj.Speed"), g.speed_knots, 0.002);
            } else {
                differences.push_back("no speed in gpsd's report: " + x.sentence);
            }
            if (g.has_track) {
                EXPECT_NEAR(events[i].num("data.obj.Direction"), g.track, 1e-3);
            } else {
                EXPECT_EQ(events[i].num("data.obj.Direction"), 0.0);
                differences.push_back("no course in the sentence, 0 at the module, no track at gpsd: " +
                                      x.sentence);
            }
            ++compared;
        }
        EXPECT_GE(compared * 10, through_gpsd.size() * 9) << "gpsd reported nearly every fix";
        std::cout << f.file << ": " << compared << " fixes compared with gpsd's reports; "
                  << differences.size() << " expected differences\n";
        for (const auto &d : differences) {
            std::cout << "  " << d << "\n";
        }
    }
    EXPECT_EQ(host_.stop(), 0);
}

} // namespace
