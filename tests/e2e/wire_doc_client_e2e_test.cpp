// The Python client written from docs/wire-format.md alone (tools/pyclient/gps_wire_client.py)
// against a running gps-host: if the document misses or misstates something a client needs, the
// client gets no answer, refuses a package, or prints wrong values, and these tests fail.
//
// The expected positions are computed here from the capture's text, on their own: every line with
// a "$GPRMC"/"$GNRMC" sentence whose checksum holds and whose status is "A" gives one fix; degrees
// are the first 2 (latitude) or 3 (longitude) characters, minutes the next 6, S and W negative.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/e2e_host.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Runs the Python client as a child process and judges it by the JSON lines it prints, its exit
// status and its standard error. Two tests put it in front of a real host; the first compares the
// printed events with fixes parsed here from the capture text, the second expects a rejected
// login. The other two use ScriptedServer, which builds packages byte by byte and plays one
// scripted conversation on its own thread. The fixture owns the host and the clients and stops
// them after the test. What the scripted server received belongs to its thread until join() has
// returned.
struct CaptureFix {
    double lon = 0;
    double lat = 0;
    std::string time; // "YYYY-MM-DD hh:mm:ss"
};

// degrees from "ddmm.mmmm" (deg_chars = 2) or "dddmm.mmmm" (3), minutes read to 6 characters.
double degrees(const std::string &field, size_t deg_chars, const std::string &hemisphere)
{
    // The minutes are cut, not rounded, at 6 characters: "2503.7137" gives 25 + 03.713 / 60 =
    // 25.061883. The dropped digit is worth about 1.2e-5 degrees, more than the 1e-6 tolerance of
    // the comparisons below, so changing the 6 makes correct events fail. The field must hold
    // digits in both parts, since stod throws on empty text.
    const double value = std::stod(field.substr(0, deg_chars)) + std::stod(field.substr(deg_chars, 6)) / 60.0;
    // The sign comes from the hemisphere letter alone; any letter other than S or W leaves the
    // value positive.
    return hemisphere == "S" || hemisphere == "W" ? -value : value;
}

// Keeps empty parts, so a field's index in an RMC sentence does not shift when an earlier field is
// blank: "a,,b" gives three parts. Empty text gives no parts at all.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) {
        out.push_back(part);
    }
    // getline reports nothing after a final separator, so "a," would give one part instead of two.
    // The missing empty part is added here.
    if (!text.empty() && text.back() == sep) {
        out.emplace_back();
    }
    return out;
}

// The status-A RMC fixes of a clean capture, in order.
std::vector<CaptureFix> capture_fixes(const std::string &path)
{
    std::vector<CaptureFix> fixes;
    for (std::string line : split(e2e::read_file(path), '\n')) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // At least 3 characters must stand before "RMC," to hold "$GP" or "$GN". The start < 3
        // test below also keeps start - 3 from wrapping around, as size_t is unsigned.
        const size_t start = line.find("RMC,");
        if (line.empty() || line[0] == '#' || start == std::string::npos || start < 3) {
            continue;
        }
        const std::string talker = line.substr(start - 3, 3);
        if (talker != "$GP" && talker != "$GN") {
            continue;
        }
        // Drops whatever stands before the "$", such as a prefix on the line, so that the checksum
        // and the field indexes count from the sentence itself.
        const std::string sentence = line.substr(start - 3);
        const size_t star = sentence.find('*');
        // Two characters must follow the star and end the line; a cut checksum or trailing text
        // disqualifies the sentence.
        if (star == std::string::npos || star + 3 != sentence.size()) {
            continue;
        }
        // The checksum is the XOR of the characters between "$" and "*", neither included, which
        // is why the loop starts at 1. For "$AB*03" that is 0x41 ^ 0x42 = 0x03.
        unsigned sum = 0;
        for (size_t i = 1; i < star; ++i) {
            sum ^= static_cast<unsigned char>(sentence[i]);
        }
        if (sum != std::stoul(sentence.substr(star + 1), nullptr, 16)) {
            continue;
        }
        const std::vector<std::string> f = split(sentence.substr(0, star), ',');
        // The size test comes first because f[9] is read in the same condition. Time needs its six
        // digits hhmmss and the date exactly six, ddmmyy, or the substr calls below would cut
        // wrong pieces.
        if (f.size() < 10 || f[2] != "A" || f[1].size() < 6 || f[9].size() != 6) {
            continue;
        }
        CaptureFix fix;
        fix.lat = degrees(f[3], 2, f[4]);
        fix.lon = degrees(f[5], 3, f[6]);
        const std::string &d = f[9];
        const std::string &t = f[1];
        // Date "150721" and time "083015.00" give "2021-07-15 08:30:15": day and year change
        // places, the century is fixed at 20 and fractions of a second are dropped. The events'
        // Time must equal this text exactly.
        fix.time = "20" + d.substr(4, 2) + "-" + d.substr(2, 2) + "-" + d.substr(0, 2) + " " +
                   t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2);
        fixes.push_back(fix);
    }
    return fixes;
}

// Looks through PATH in order and returns the first executable match, or "" when there is none,
// which SetUp turns into a failure. An empty entry in PATH means the current directory.
std::string find_python3()
{
    const char *path = std::getenv("PATH");
    for (const std::string &dir : split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/python3";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

struct Recorder {
    std::string id;
    std::string capture; // under data/nmea
};

// Each test gets its own temporary directory and a host that does not run until start_host is
// called. Clients are kept in the order they were started, so client n writes its standard error
// to client_err(n).
class WireDocClientTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A failed assertion here leaves host_ null and dir_ empty. GoogleTest still calls
        // TearDown after that, which is why TearDown tests both.
        python_ = find_python3();
        ASSERT_FALSE(python_.empty()) << "python3 not found in PATH";
        dir_ = e2e::make_temp_dir();
        host_ = std::make_unique<e2e::Host>(dir_);
    }

    void TearDown() override
    {
        // Clients are stopped before the host, so the host's exit status is taken with no client
        // of this test still running.
        for (auto &client : clients_) {
            client->stop(SIGTERM, 5s);
        }
        clients_.clear();
        // The scripted-server tests create the host without starting it, so its exit status is
        // checked just when it runs.
        if (host_ && host_->running()) {
            EXPECT_EQ(host_->stop(), 0) << host_->log();
        }
        host_.reset();
        if (!dir_.empty()) {
            e2e::remove_unless_failed(dir_);
        }
    }

    // Replays every capture fast and in a loop, so a client that logs in after the start still
    // sees each capture begin again.
    bool start_host(const std::vector<Recorder> &recorders)
    {
        std::vector<std::string> args;
        for (const Recorder &r : recorders) {
            args.push_back("--recorder");
            // One recorder becomes, for example, "E2E-SE=file:PATH,speed=50,loop", PATH being the
            // capture's full path. An empty list starts the host without recorders, as the reject
            // test does.
            args.push_back(r.id + "=file:" + e2e::data_path("nmea/" + r.capture) + ",speed=50,loop");
        }
        return host_->start(args);
    }

    e2e::Process &client(const std::vector<std::string> &args)
    {
        return client_at(host_->link_address(), args);
    }

    // The returned reference stays valid when more clients are added: the vector holds
    // unique_ptrs, so growing it moves the pointers and not the processes.
    e2e::Process &client_at(const std::string &address, const std::vector<std::string> &args)
    {
        e2e::Process::Options options;
        options.argv = {python_,     std::string(GPS_SOURCE_DIR) + "/tools/pyclient/gps_wire_client.py",
                        "--connect", address,
                        "--timeout", "15"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        // The size is read before the new client is stored, so it equals the index the client is
        // about to get.
        options.stderr_file = client_err(clients_.size());
        clients_.push_back(std::make_unique<e2e::Process>(options));
        return *clients_.back();
    }
    std::string client_err(size_t n) const { return dir_ + "/client" + std::to_string(n) + ".err"; }

    std::string python_;
    std::string dir_;
    std::unique_ptr<e2e::Host> host_;
    std::vector<std::unique_ptr<e2e::Process>> clients_;
};

// Gives one document per line in the same order, so the tests can index both alike. A line that
// does not parse is not dropped here; the caller has to test ok().
std::vector<e2e::JsonDoc> parsed(const std::vector<std::string> &lines)
{
    std::vector<e2e::JsonDoc> docs;
    for (const std::string &line : lines) {
        docs.emplace_back(line);
    }
    return docs;
}

// Where the capture's first fixes begin as a consecutive run among this device's events, or -1.
long first_fixes_run(const std::vector<const e2e::JsonDoc *> &events, const std::vector<CaptureFix> &fixes,
                     size_t run)
{
    // The tolerance of 1e-6 degrees, about 0.1 m of latitude, absorbs rounding in the printed
    // numbers. The time has to match as text.
    auto same = [](const e2e::JsonDoc &ev, const CaptureFix &fix) {
        return std::abs(ev.num("data.obj.Lon") - fix.lon) <= 1e-6 &&
               std::abs(ev.num("data.obj.Lat") - fix.lat) <= 1e-6 && ev.str("data.obj.Time") == fix.time;
    };
    // Written as start + run <= size so that fewer events than run skip the loop; size - run would
    // wrap around. The list of fixes must hold at least run entries, because it is indexed without
    // a check.
    for (size_t start = 0; start + run <= events.size(); ++start) {
        size_t i = 0;
        // A mismatch gives up this start and the outer loop tries the next event, so a partial run
        // before the loop restarts does no harm.
        while (i < run && same(*events[start + i], fixes[i])) {
            ++i;
        }
        if (i == run) {
            return static_cast<long>(start);
        }
    }
    return -1;
}

// Every event of the device is one of the capture's fixes (catches wrong decoding anywhere, not
// only in the run that is compared in order).
void expect_all_from_capture(const std::vector<const e2e::JsonDoc *> &events,
                             const std::vector<CaptureFix> &fixes)
{
    for (const e2e::JsonDoc *ev : events) {
        bool found = false;
        for (const CaptureFix &fix : fixes) {
            // The time is left out, so any fix at the same position will do; order and time are
            // the business of first_fixes_run.
            found = found || (std::abs(ev->num("data.obj.Lon") - fix.lon) <= 1e-6 &&
                              std::abs(ev->num("data.obj.Lat") - fix.lat) <= 1e-6);
        }
        EXPECT_TRUE(found) << ev->text();
    }
}

// Two clients are served at the same time: a GPS login that subscribes to two recorders, and a
// device login that sends no subscription and gets the events of its own id.
TEST_F(WireDocClientTest, SubscribedGpsClientGetsTheCapturesFixesInOrder)
{
    // Southern/eastern and northern/western positions; the haicom capture begins with status-V
    // sentences, which give no event. A third recorder nobody subscribes to must stay unseen.
    const std::vector<Recorder> recorders = {
        {"E2E-SE", "haicom-305N.log"}, {"E2E-NW", "cat-ms352.log"}, {"E2E-OTHER", "bu353s4.log"}};
    // Shares its indexes with recorders. The third recorder has no entry, because none of its
    // events may show up.
    std::vector<std::vector<CaptureFix>> expected;
    for (size_t i = 0; i < 2; ++i) {
        expected.push_back(capture_fixes(e2e::data_path("nmea/" + recorders[i].capture)));
        // Guards the test itself: with few or no fixes the checks further down would prove little,
        // and the ordered comparison reads the first 10 by index.
        ASSERT_GE(expected.back().size(), 20u) << recorders[i].capture;
    }
    constexpr size_t RUN = 10;
    ASSERT_TRUE(start_host(recorders)) << host_->log();

    e2e::Process &gps = client({"--login", "gps", "--id", e2e::Host::LOCAL_ID, "--subscribe", recorders[0].id,
                                "--subscribe", recorders[1].id});
    e2e::Process &device = client({"--login", "device", "--id", recorders[1].id});

    // One full loop plus the run guarantees that a capture's beginning was seen whole.
    auto enough = [&](const std::vector<std::string> &lines, size_t first, size_t last) {
        // The range is half open over recorders: (0, 2) asks for both subscribed ones, (1, 2) just
        // for the second.
        for (size_t i = first; i < last; ++i) {
            // With 20 fixes in a capture, 30 events are awaited. A client that joins at the second
            // fix gets 19 events before the capture restarts, and the next 10 complete the run, 29
            // in all. The search is for exact text, so it relies on the client printing no spaces
            // around the colons.
            if (e2e::count_with(lines, {"\"kind\":\"event\"", "\"id\":\"" + recorders[i].id + "\""}) <
                expected[i].size() + RUN) {
                return false;
            }
        }
        return true;
    };
    // Nothing may be judged before both waits have passed, since the run is looked for in whatever
    // lines have arrived by then.
    ASSERT_TRUE(gps.wait_for([&](const auto &lines) { return enough(lines, 0, 2); }, 15s))
        << "gps client lines: " << gps.lines().size() << "\n"
        << e2e::read_file(client_err(0));
    ASSERT_TRUE(device.wait_for([&](const auto &lines) { return enough(lines, 1, 2); }, 15s))
        << e2e::read_file(client_err(1));

    const std::vector<e2e::JsonDoc> gps_lines = parsed(gps.lines());
    ASSERT_GE(gps_lines.size(), 3u);
    EXPECT_EQ(gps_lines[0].str("kind"), "accept") << gps_lines[0].text();
    EXPECT_EQ(gps_lines[1].str("kind"), "send_response") << gps_lines[1].text();
    // Events may come before the command's answer: the subscription is in force before the
    // answer goes out.
    size_t answers = 0;
    // Both --subscribe options are expected to travel in one command: there must be a single
    // answer, and its serial is 1 as no --serial was given.
    for (const e2e::JsonDoc &line : gps_lines) {
        ASSERT_TRUE(line.ok()) << line.text();
        if (line.str("kind") == "answer") {
            ++answers;
            EXPECT_EQ(line.integer("reply.ret"), 0) << line.text();
            EXPECT_EQ(line.integer("serial"), 1) << line.text();
        }
    }
    EXPECT_EQ(answers, 1u);

    const std::vector<e2e::JsonDoc> device_lines = parsed(device.lines());
    ASSERT_GE(device_lines.size(), 2u);
    EXPECT_EQ(device_lines[0].str("kind"), "accept");

    // The recorder member indexes recorders and expected alike. The GPS client appears twice, once
    // for each of its subscriptions.
    struct Check {
        const char *who;
        const std::vector<e2e::JsonDoc> *lines;
        size_t recorder;
    };
    for (const Check &check :
         {Check{"gps", &gps_lines, 0}, Check{"gps", &gps_lines, 1}, Check{"device", &device_lines, 1}}) {
        SCOPED_TRACE(std::string(check.who) + " client, " + recorders[check.recorder].id);
        // Holds pointers into gps_lines or device_lines, so neither vector may change while the
        // checks run.
        std::vector<const e2e::JsonDoc *> events;
        for (const e2e::JsonDoc &line : *check.lines) {
            if (line.str("kind") != "event") {
                continue;
            }
            EXPECT_EQ(line.integer("data.event"), 12) << line.text();
            const std::string id = line.str("data.obj.id");
            // The GPS client sees only what it subscribed to; the device login only its device.
            if (check.lines == &device_lines) {
                EXPECT_EQ(id, recorders[1].id) << line.text();
            } else {
                EXPECT_TRUE(id == recorders[0].id || id == recorders[1].id) << line.text();
            }
            // The other subscribed recorder's events are legitimate but belong to another round of
            // the loop. Left in, they would break up the consecutive run.
            if (id == recorders[check.recorder].id) {
                events.push_back(&line);
            }
        }
        const std::vector<CaptureFix> &fixes = expected[check.recorder];
        EXPECT_GE(first_fixes_run(events, fixes, RUN), 0)
            << "the capture's first " << RUN << " status-A fixes, e.g. " << fixes[0].time << " "
            << fixes[0].lon << " " << fixes[0].lat << ", are not among " << events.size() << " events";
        expect_all_from_capture(events, fixes);
    }
}

TEST_F(WireDocClientTest, GpsLoginWithAnotherDeviceIdGetsTheReject)
{
    ASSERT_TRUE(start_host({})) << host_->log();
    e2e::Process &gps = client({"--login", "gps", "--id", "NOT-THE-HOST", "--subscribe", "E2E-X"});
    ASSERT_TRUE(gps.wait_exit(10s)) << e2e::read_file(client_err(0));
    // Status 1 goes with a login that the host turned down; ClientRefusesBrokenPackages expects 2,
    // which keeps the two kinds of failure apart.
    EXPECT_EQ(gps.exit_status(), 1) << e2e::read_file(client_err(0));
    const std::vector<std::string> lines = gps.lines();
    ASSERT_EQ(lines.size(), 1u) << e2e::read_file(client_err(0));
    const e2e::JsonDoc reject(lines[0]);
    EXPECT_EQ(reject.str("kind"), "reject") << reject.text();
    EXPECT_EQ(reject.integer("code"), 0x1000002) << reject.text();
    // The reject carries the host's own id, not the wrong one that the client sent.
    EXPECT_EQ(reject.str("local_id"), e2e::Host::LOCAL_ID) << reject.text();
}

// A scripted server on loopback for the client's own framing: it answers with packages split
// into small pieces, several in one piece, or with bytes that break the format.
using Bytes = std::vector<uint8_t>;

// Builds a 16-byte header and then the attributes, each padded to a multiple of 4. The caller
// supplies header bytes 8 and 9, which the scripts copy from the request they answer.
Bytes package_bytes(uint8_t code, uint8_t lo, uint8_t hi, const std::vector<std::pair<uint8_t, Bytes>> &attrs)
{
    Bytes out(16, 0);
    out[0] = 'M';
    out[1] = 'P';
    out[2] = 1;
    out[5] = code;
    out[8] = lo;
    out[9] = hi;
    for (const auto &[type, data] : attrs) {
        // The length counts the 4-byte attribute head and the data but not the padding. One byte
        // of data gives len 5 and takes 8 bytes, so such a package is 24 bytes long. It is stored
        // low byte first and must fit in 16 bits.
        const size_t len = 4 + data.size();
        out.push_back(type);
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(len & 0xFF));
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.insert(out.end(), data.begin(), data.end());
        // Rounds the package up to the next multiple of 4, so 21 becomes 24, and fills with zeros.
        // The next attribute therefore starts aligned.
        out.resize((out.size() + 3) & ~size_t{3}, 0);
    }
    // The total is known once all attributes are in place, so bytes 12 to 15 are filled last, low
    // byte first: 300 becomes 2C 01 00 00.
    const uint32_t total = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) {
        out[12 + i] = static_cast<uint8_t>(total >> (8 * i));
    }
    return out;
}

Bytes text_bytes(const std::string &text) // with its NUL
{
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

// Low byte first, whatever the byte order of the machine: 77 gives 4D 00 00 00.
Bytes u32_bytes(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The number n shows up as the longitude n.5, which lets a test tell events apart: n = 3 prints as
// 3.5, a value a double holds exactly.
Bytes event_package(const std::string &id, int n)
{
    const std::string text =
        "{\"event\":12,\"time\":1,\"obj\":{\"id\":\"" + id + "\",\"Lon\":" + std::to_string(n) +
        ".5,\"Lat\":-1.25,\"Status\":1,\"Speed\":0.0,\"Direction\":0.0,\"Time\":\"t\"},\"param\":\"0\"}";
    // Header bytes 8 and 9 are fixed at 2 and 130 and echo no request, so the client has to accept
    // this package at any point between its answers.
    return package_bytes(13, 2, 130, {{9, u32_bytes(3)}, {8, text_bytes(text)}});
}

// The attributes of a package read by the server, the first of each type.
std::map<uint8_t, Bytes> attributes_of(const Bytes &pkg)
{
    std::map<uint8_t, Bytes> attrs;
    for (size_t pos = 16; pos + 4 <= pkg.size();) {
        const size_t len = pkg[pos + 2] | (pkg[pos + 3] << 8);
        // Ends the walk at the first malformed attribute and returns those read before it. A len
        // of 0 would otherwise leave pos where it is and loop forever.
        if (len < 4 || pos + len > pkg.size()) {
            break;
        }
        attrs.emplace(pkg[pos], Bytes(pkg.begin() + long(pos) + 4, pkg.begin() + long(pos + len)));
        // Steps over the padding too: an attribute with len 5 at offset 16 is followed by one at
        // 24.
        pos += (len + 3) & ~size_t{3};
    }
    return attrs;
}

// Serves a single connection. The constructor leaves the socket listening before it returns, so a
// client may connect at once; the script then runs on the server's thread. When the setup fails,
// port() stays 0 and no thread starts, so tests check the port first.
class ScriptedServer {
  public:
    using Script = std::function<void(ScriptedServer &)>;

    explicit ScriptedServer(Script script)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets the kernel pick a free one, which getsockname reads back, so tests
        // running side by side do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // The script is copied because the constructor's parameter is gone before the thread ends.
        // The thread also uses this object, so the object must outlive it; the destructor sees to
        // that by joining.
        thread_ = std::thread([this, script] {
            // The wait is bounded, so join() still returns when the client never connects.
            if (wait_readable(listen_fd_)) {
                fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd_ >= 0) {
                    const int one = 1;
                    // Without this the kernel may hold back small writes and merge them, which
                    // would undo the splitting that send_pieces is for.
                    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    script(*this);
                }
            }
        });
    }
    ~ScriptedServer()
    {
        // Joined before the descriptors are closed, since the thread may still be using them.
        join();
        if (fd_ >= 0) {
            close(fd_);
        }
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    // May be called twice: a test joins in order to read received, and the destructor joins again
    // without effect.
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const { return port_; }

    // The client's next package (empty when it sent none in time or broke the format).
    Bytes read_package()
    {
        Bytes pkg(16);
        if (!read_exact(pkg.data(), 16)) {
            return {};
        }
        // The top byte is cast first, because shifting a value of 128 or more by 24 does not fit
        // in an int.
        const uint32_t total = pkg[12] | (pkg[13] << 8) | (pkg[14] << 16) | (uint32_t(pkg[15]) << 24);
        // The range is tested before the resize: a total below 16 would make total - 16 wrap
        // around below.
        if (pkg[0] != 'M' || pkg[1] != 'P' || pkg[2] != 1 || total < 16 || total > 65535 || total % 4 != 0) {
            return {};
        }
        pkg.resize(total);
        if (!read_exact(pkg.data() + 16, total - 16)) {
            return {};
        }
        // Whole packages are stored in order of arrival, so a test can address the login, the send
        // request and the command by index.
        received.push_back(pkg);
        return pkg;
    }
    // Sends the bytes in pieces of this size, pausing between them so that the client's reads
    // end inside packages.
    void send_pieces(const Bytes &bytes, size_t piece)
    {
        // For 24 bytes and a piece of 7, the sends are 7, 7, 7 and 3 bytes. The piece must be
        // above 0 or pos would not advance.
        for (size_t pos = 0; pos < bytes.size(); pos += piece) {
            const size_t n = std::min(piece, bytes.size() - pos);
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the whole test program.
            if (send(fd_, bytes.data() + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                return;
            }
            if (pos + n < bytes.size()) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    // Waits until the client closes its side.
    void wait_close()
    {
        // Discards what still arrives and ends when the client closes, on an error, or after 10
        // seconds of silence.
        uint8_t buf[256];
        while (wait_readable(fd_) && recv(fd_, buf, sizeof buf, 0) > 0) {
        }
    }
    // Ends both directions at once but keeps the descriptor, which the destructor closes later.
    void close_now() { shutdown(fd_, SHUT_RDWR); }

    std::vector<Bytes> received; // written by the server thread, read after it was joined

  private:
    // A timeout and a poll error both count as not readable. A closed peer counts as readable, and
    // recv then returns 0.
    static bool wait_readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 10000) == 1;
    }
    bool read_exact(uint8_t *out, size_t n)
    {
        // TCP may deliver fewer bytes than asked for, so reading goes on until n have come. For n
        // = 0 it succeeds without touching the socket, as with a package that is just a header.
        for (size_t got = 0; got < n;) {
            if (!wait_readable(fd_)) {
                return false;
            }
            const ssize_t r = recv(fd_, out + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }

    int listen_fd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Copies bytes 8 and 9 from the login, which must not be empty; the scripts check that first. With
// 100 bytes of data the package is 16 + 104 = 120 bytes long.
Bytes accept_for(const Bytes &login)
{
    return package_bytes(10, login[8], login[9], {{5, Bytes(100, 0)}});
}

TEST_F(WireDocClientTest, ClientFramesSplitAndJoinedPackagesAndDataBetweenAnswers)
{
    ScriptedServer server([](ScriptedServer &s) {
        const Bytes login = s.read_package();
        // When the expected package does not come, the script just ends. The failure shows in the
        // test body, through the client's exit status and lines.
        if (login.empty()) {
            return;
        }
        // Pieces of 3 bytes cut the 120-byte accept into 40 sends, so neither the header nor the
        // attribute head arrives in one.
        s.send_pieces(accept_for(login), 3);
        const Bytes send_req = s.read_package();
        if (send_req.empty()) {
            return;
        }
        // The send response and an event in one piece.
        s.send_pieces(
            concat({package_bytes(13, send_req[8], send_req[9], {{9, Bytes{0}}}), event_package("DEV-1", 1)}),
            4096);
        const Bytes cmd = s.read_package();
        if (cmd.empty()) {
            return;
        }
        std::map<uint8_t, Bytes> a = attributes_of(cmd);
        const Bytes reply = text_bytes("{\"ret\":0}");
        // Twelve bytes holding three numbers, low byte first: 1, the reply's size with its NUL (10
        // for {"ret":0}), and 0.
        Bytes numbers = {1, 0, 0, 0};
        const Bytes n = u32_bytes(static_cast<uint32_t>(reply.size()));
        numbers.insert(numbers.end(), n.begin(), n.end());
        numbers.insert(numbers.end(), 4, 0);
        // The answer returns the command's header bytes 8 and 9 and its attributes 1 to 4 and 7
        // unchanged. An attribute that the client left out comes back empty here; the checks after
        // the join report it.
        const Bytes answer =
            package_bytes(16, cmd[8], cmd[9],
                          {{1, a[1]}, {2, a[2]}, {3, a[3]}, {4, a[4]}, {7, a[7]}, {11, numbers}, {8, reply}});
        // An event before the answer, the answer cut inside its head, then an event in two pieces.
        s.send_pieces(concat({event_package("DEV-1", 2), answer}), 7);
        // Ten bytes stop short of the length at byte 12, so the client cannot yet know how much to
        // wait for.
        const Bytes last = event_package("DEV-1", 3);
        s.send_pieces(Bytes(last.begin(), last.begin() + 10), 10);
        std::this_thread::sleep_for(5ms);
        s.send_pieces(Bytes(last.begin() + 10, last.end()), 1000);
        // The connection stays open until the client leaves by itself, so its exit comes from
        // --count 3 and not from a closed link.
        s.wait_close();
    });
    ASSERT_NE(server.port(), 0);
    e2e::Process &c = client_at(server.address(), {"--login", "gps", "--id", "HOST-ID", "--subscribe",
                                                   "DEV-1", "--count", "3", "--serial", "77"});
    ASSERT_TRUE(c.wait_exit(10s)) << e2e::read_file(client_err(0));
    EXPECT_EQ(c.exit_status(), 0) << e2e::read_file(client_err(0));

    // Two events precede the answer and one follows it, so the client has to print packages as
    // they come instead of holding events back.
    const std::vector<std::string> want = {"accept", "send_response", "event", "event", "answer", "event"};
    const std::vector<std::string> lines = c.lines();
    ASSERT_EQ(lines.size(), want.size()) << e2e::read_file(client_err(0));
    for (size_t i = 0; i < want.size(); ++i) {
        const e2e::JsonDoc line(lines[i]);
        EXPECT_EQ(line.str("kind"), want[i]) << line.text();
    }
    EXPECT_EQ(e2e::JsonDoc(lines[4]).integer("reply.ret"), 0);
    EXPECT_EQ(e2e::JsonDoc(lines[5]).num("data.obj.Lon"), 3.5) << lines[5];

    // What the client sent, as the server read it.
    server.join();
    ASSERT_EQ(server.received.size(), 3u);
    const Bytes &login = server.received[0];
    // Byte 5 is the package code: the requests use 9, 12 and 15, and the script's replies to them
    // 10, 13 and 16.
    EXPECT_EQ(login[5], 9);
    std::map<uint8_t, Bytes> a = attributes_of(login);
    EXPECT_EQ(a[1], text_bytes("HOST-ID"));
    EXPECT_EQ(a[6], (Bytes{0x0B, 0x80}));
    const Bytes &send_req = server.received[1];
    // The size is that of the header alone, so the send request carries no attributes.
    EXPECT_EQ(send_req.size(), 16u);
    EXPECT_EQ(send_req[5], 12);
    const Bytes &cmd = server.received[2];
    EXPECT_EQ(cmd[5], 15);
    a = attributes_of(cmd);
    for (uint8_t type : {1, 2, 3, 4}) {
        EXPECT_EQ(a.count(type), 1u) << "routing attribute " << int(type);
    }
    EXPECT_EQ(a[7], u32_bytes(77));
    // The text is parsed without its final NUL. The condition keeps the iterator from stepping
    // back when the attribute is missing.
    const e2e::JsonDoc command(std::string(a[8].begin(), a[8].end() - (a[8].empty() ? 0 : 1)));
    EXPECT_EQ(a[8].back(), 0);
    EXPECT_EQ(command.str("cmd"), "subscribe") << command.text();
    json_object *ids = command.get("param.dev_ids");
    ASSERT_TRUE(json_object_is_type(ids, json_type_array)) << command.text();
    ASSERT_EQ(json_object_array_length(ids), 1u) << command.text();
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(ids, 0)), "DEV-1") << command.text();
}

// Bytes that break the format, sent where the send response belongs: the client prints nothing
// for them, says why on its standard error and ends with status 2.
TEST_F(WireDocClientTest, ClientRefusesBrokenPackages)
{
    // This 24-byte package is the base for the cases: total at bytes 12 to 15, the attribute's
    // type at 16, its len at 18 and 19, one data byte at 20, then padding.
    const Bytes good = package_bytes(13, 0x34, 0x12, {{9, Bytes{0}}});
    // Overwrites bytes of a copy, so a case differs from the valid package in just those places.
    // The bytes written must stay inside its 24.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
        return b;
    };
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // Each case breaks one rule. The length of 25 gets an extra byte so that 25 really arrive; 0,
    // 0, 1, 0 is 65536, one above the limit; an attribute len of 9 from offset 16 ends at 25, past
    // 24. The last case has an intact header promising 24 bytes, but 20 are sent.
    const std::vector<Case> cases = {
        {"magic", with(0, {'X'})},
        {"version", with(2, {2})},
        {"length below 16", with(12, {12, 0, 0, 0})},
        {"length not a multiple of 4", concat({with(12, {25, 0, 0, 0}), Bytes{0}})},
        {"length above 65535", with(12, {0, 0, 1, 0})},
        {"attribute len below 4", with(18, {3})},
        {"attribute past the package", with(18, {9, 0})},
        {"link closed inside a package", Bytes(good.begin(), good.begin() + 20)},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(bad.what);
        // The script refers to the loop's variables, which is sound because the server is
        // destroyed, and its thread joined, before the round ends.
        ScriptedServer server([&](ScriptedServer &s) {
            const Bytes login = s.read_package();
            if (login.empty()) {
                return;
            }
            s.send_pieces(accept_for(login), 1000);
            if (s.read_package().empty()) {
                return;
            }
            s.send_pieces(bad.bytes, 1000);
            s.close_now();
        });
        ASSERT_NE(server.port(), 0);
        // Clients pile up across the cases, so the number of the standard error file has to be
        // taken before this one is added.
        const size_t n = clients_.size();
        e2e::Process &c = client_at(server.address(), {"--login", "gps", "--id", "HOST-ID"});
        ASSERT_TRUE(c.wait_exit(10s)) << e2e::read_file(client_err(n));
        EXPECT_EQ(c.exit_status(), 2) << e2e::read_file(client_err(n));
        // The accept shows that the client got through the login, and nothing after it shows that
        // no part of the broken package was printed.
        EXPECT_EQ(c.lines(), std::vector<std::string>{"{\"kind\":\"accept\"}"});
        EXPECT_NE(e2e::read_file(client_err(n)).find("refused"), std::string::npos)
            << e2e::read_file(client_err(n));
    }
}

} // namespace
