// Recorders: what reaches the module through the push event, piece by piece.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "counters.h"
#include "nvr_host.h"
#include "recorder.h"
#include "settings.h"
#include "support/host_test_support.h"

using namespace gps_host;
using host_test::BoundModule;
using host_test::wait_until;

namespace {

// What on_push collects, for the tests to read. The mutex guards the maps and the list of
// requests, which are filled during pushes; the two atomics are used without it.
struct Pushed {
    std::mutex mu;
    std::map<std::string, std::string> stream; // per host id, the pieces joined
    std::map<std::string, std::vector<size_t>> sizes;
    std::vector<std::string> requests;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

void on_push(Pushed &p, int ev, void *arg)
{
    if (ev != MS_CLIENT_EV_PUSH) {
        return;
    }
    // fetch_add returns the count before this call, so anything but 0 means another push is still
    // inside the handler.
    if (p.inside.fetch_add(1) != 0) {
        p.overlapped = true;
    }
    const char *text = static_cast<const char *>(arg);
    json_object *o = json_tokener_parse(text);
    ASSERT_NE(o, nullptr) << text;
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o, "cmd", &v));
    // cmd and hostaddr carry addresses as integers, which works because the sender and this
    // handler share a process. The bytes and the id are copied before the handler returns, so the
    // tests don't depend on how long the sender keeps them.
    const char *cmd = reinterpret_cast<const char *>(static_cast<intptr_t>(json_object_get_int64(v)));
    ASSERT_TRUE(json_object_object_get_ex(o, "cmd_size", &v));
    size_t size = static_cast<size_t>(json_object_get_int64(v));
    ASSERT_TRUE(json_object_object_get_ex(o, "hostaddr", &v));
    const nvr_host *host =
        reinterpret_cast<const nvr_host *>(static_cast<intptr_t>(json_object_get_int64(v)));
    // With no place for the value, json_object_object_get_ex only tells whether the key is there.
    for (const char *key : {"ret", "ret_buf_size", "ret_size"}) {
        EXPECT_TRUE(json_object_object_get_ex(o, key, nullptr)) << key;
    }
    // cmd_size does not count this NUL, so cmd[size] is the byte just past the piece.
    EXPECT_EQ(cmd[size], '\0') << "the piece is followed by a NUL";
    {
        std::lock_guard<std::mutex> lock(p.mu);
        // Appending by length rather than as a C string keeps any NUL within a piece, so the
        // joined stream is byte for byte what was pushed.
        p.stream[host->id].append(cmd, size);
        p.sizes[host->id].push_back(size);
        p.requests.emplace_back(text);
    }
    json_object_put(o);
    p.inside.fetch_sub(1);
}

std::string write_file(const std::string &dir, const std::string &name, const std::string &content)
{
    std::string path = dir + "/" + name;
    // Binary mode keeps the line ends as given. The temporary stream closes at the end of this
    // statement, so the content is written out before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Binds on_push for the length of a test and gives recorders their threads and counters. The order
// of the members matters: pushed_ comes before bound_, whose handler writes to it, and so outlives
// the binding, and io_ is destroyed, its threads joined, before the module is unbound. A Recorder
// made in a test body goes before all of them.
class RecorderTest : public ::testing::Test {
  protected:
    RecorderTest()
        : bound_([this](mslink_t *, int ev, void *arg) { on_push(pushed_, ev, arg); }),
          dir_(host_test::temp_dir())
    {
    }

    RecorderSettings file_recorder(const std::string &id, const std::string &form)
    {
        // Settings go through the parser of the command argument, as in
        // "R=file:/tmp/c.log,speed=max". The form may name any source; the tests below also pass
        // listen, serial and gpsd. A parse error is reported but does not end the test.
        RecorderSettings rec;
        std::string error;
        EXPECT_TRUE(parse_recorder_arg(id + "=" + form, &rec, &error)) << error;
        return rec;
    }

    bool finished(Recorder &r)
    {
        // False when the state is not reached within the default time of wait_until.
        return wait_until(
            [&] { return r.counters().state.load() == static_cast<int>(SourceState::finished); });
    }

    Pushed pushed_;
    BoundModule bound_;
    std::string dir_;
    host_test::IoThreads io_;
    CounterRegistry counters_;
};

// Mixes what a capture may hold: two comment lines, two sentences ending in LF and one already
// ending in CR LF.
const char *CAPTURE = "# a receiver's comment line\n"
                      "$GPRMC,120000.00,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C\n"
                      "$GPGGA,120000.00,3127.1234,N,12130.5678,E,1,08,1.0,10.0,M,0.0,M,,*5B\r\n"
                      "#another comment\n"
                      "$GPRMC,120001.00,A,3127.1240,N,12130.5690,E,10.4,90.1,170524,,,A*61\n";

// The expected stream, 208 bytes: the comments are gone, LF has become CR LF, and the CR that was
// already there is not doubled.
const char *SENT = "$GPRMC,120000.00,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C\r\n"
                   "$GPGGA,120000.00,3127.1234,N,12130.5678,E,1,08,1.0,10.0,M,0.0,M,,*5B\r\n"
                   "$GPRMC,120001.00,A,3127.1240,N,12130.5690,E,10.4,90.1,170524,,,A*61\r\n";

// Pieces are cut by size alone, across sentence ends. With 7, the 208 bytes make 29 full pieces
// and a last one of 5; with 64, three full ones and a last one of 16; with 4096, a single piece of
// 208.
TEST_F(RecorderTest, CaptureArrivesWithoutCommentsWithCrLfInPiecesOfTheChosenSize)
{
    for (size_t size : {1, 7, 64, 4096}) {
        std::string path = write_file(dir_, "c.log", CAPTURE);
        // pushed_ is kept over all rounds, so each size has an id of its own and starts with an
        // empty stream.
        std::string id = "NVR-" + std::to_string(size);
        Recorder r(io_.io(), file_recorder(id, "file:" + path + ",speed=max,pieces=" + std::to_string(size)),
                   counters_);
        std::string error;
        ASSERT_TRUE(r.start(&error)) << error;
        ASSERT_TRUE(finished(r));
        // Stop comes before the lock: a push still under way needs the same mutex in on_push.
        r.stop();
        std::lock_guard<std::mutex> lock(pushed_.mu);
        EXPECT_EQ(pushed_.stream[id], SENT) << "piece size " << size;
        const auto &sizes = pushed_.sizes[id];
        ASSERT_FALSE(sizes.empty());
        // Writing i + 1 < size() leaves out the last piece, which may be shorter, without an
        // unsigned subtraction.
        for (size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i], size) << "only the last piece is shorter";
        }
        EXPECT_LE(sizes.back(), size);
        EXPECT_EQ(r.counters().bytes_pushed.load(), std::string(SENT).size());
        EXPECT_EQ(r.counters().pieces_pushed.load(), sizes.size());
    }
    // Holds for all the rounds together: no push began while another was inside the handler.
    EXPECT_FALSE(pushed_.overlapped.load());
}

TEST_F(RecorderTest, RandomPieceSizesStayWithinTheirBounds)
{
    std::string path = write_file(dir_, "c.log", CAPTURE);
    Recorder r(io_.io(), file_recorder("R", "file:" + path + ",speed=max,pieces=3-11,seed=42"), counters_);
    std::string error;
    ASSERT_TRUE(r.start(&error)) << error;
    ASSERT_TRUE(finished(r));
    r.stop();
    std::lock_guard<std::mutex> lock(pushed_.mu);
    EXPECT_EQ(pushed_.stream["R"], SENT);
    // At most 11 bytes a piece make at least 19 pieces of the 208 bytes, enough to expect more
    // than three of the nine possible sizes. The last piece is left out, as it is whatever
    // remains.
    std::set<size_t> seen;
    const auto &sizes = pushed_.sizes["R"];
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
        EXPECT_GE(sizes[i], 3u);
        EXPECT_LE(sizes[i], 11u);
        seen.insert(sizes[i]);
    }
    EXPECT_GT(seen.size(), 3u) << "the sizes vary";
}

// A stream source pushes what each read brings, JSON objects included (the module skips an object
// that begins a recorder's piece); each line written alone is one piece.
TEST_F(RecorderTest, EveryReadIsPushedAsItCame)
{
    // Port 0 lets the system choose a free port. The endpoint stays empty until the source
    // listens, so the test waits for it and then takes the port from the text after the last ':'.
    Recorder r(io_.io(), file_recorder("J", "listen:127.0.0.1:0,pieces=4096"), counters_);
    std::string error;
    ASSERT_TRUE(r.start(&error)) << error;
    ASSERT_TRUE(wait_until([&] { return !r.endpoint().empty(); }));
    uint16_t port = static_cast<uint16_t>(std::stoi(r.endpoint().substr(r.endpoint().rfind(':') + 1)));
    host_test::Peer receiver(port);
    // Returns a copy made under the lock, since a push may append while the test compares.
    auto pushed = [&] {
        std::lock_guard<std::mutex> lock(pushed_.mu);
        return pushed_.stream["J"];
    };
    const std::string rmc = "$GPRMC,120000.00,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C\r\n";
    const std::string lines[] = {rmc, " {\"cmd\":\"update_config\"}\r\n", "[1,2]\r\n",
                                 "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n" + rmc};
    std::string expected;
    for (const std::string &line : lines) {
        receiver.write(std::vector<uint8_t>(line.begin(), line.end()));
        expected += line;
        // Waiting for each line before writing the next keeps two writes from being taken in by
        // one read. Only so can the test expect exactly four pieces; the last write holds two
        // lines and is still one piece.
        ASSERT_TRUE(wait_until([&] { return pushed().size() == expected.size(); })) << line;
    }
    r.stop();
    EXPECT_EQ(pushed(), expected);
    EXPECT_EQ(r.counters().pieces_pushed.load(), 4u);
}

TEST_F(RecorderTest, ReplayKeepsThePaceOfTheSentenceTimes)
{
    // Three one-second gaps at twenty times the pace: at least 150 ms.
    std::string capture;
    // The sentence times run from 12:00:00 to 12:00:03; at speed=20 each second between them takes
    // 50 ms.
    for (int s = 0; s < 4; ++s) {
        capture += "$GPZDA,12000" + std::to_string(s) + ".00,17,05,2024,00,00*00\n";
    }
    std::string path = write_file(dir_, "p.log", capture);
    Recorder r(io_.io(), file_recorder("P", "file:" + path + ",speed=20"), counters_);
    auto t0 = std::chrono::steady_clock::now();
    std::string error;
    ASSERT_TRUE(r.start(&error)) << error;
    ASSERT_TRUE(finished(r));
    // Only the lower bound is checked, so a slow machine does not break the test. The clock starts
    // before start(), which can only lengthen the measured time.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    r.stop();
}

// Without wait=1 a missing file makes start() fail, with an error that names the option. With it
// start() succeeds and the source keeps trying until the file is there.
TEST_F(RecorderTest, MissingFileIsAnErrorUnlessTheSourceWaitsForIt)
{
    std::string path = dir_ + "/later.log";
    {
        Recorder refused(io_.io(), file_recorder("N", "file:" + path + ",speed=max"), counters_);
        std::string error;
        EXPECT_FALSE(refused.start(&error));
        EXPECT_NE(error.find("wait=1"), std::string::npos) << error;
        refused.stop();
    }
    Recorder r(io_.io(), file_recorder("L", "file:" + path + ",speed=max,wait=1,backoff=10,backoff-max=20"),
               counters_);
    std::string error;
    ASSERT_TRUE(r.start(&error)) << error;
    // Two failures before the file is written show that the source tries again more than once.
    ASSERT_TRUE(wait_until([&] { return r.counters().source_failures.load() >= 2; }));
    write_file(dir_, "later.log", CAPTURE);
    ASSERT_TRUE(finished(r));
    r.stop();
    std::lock_guard<std::mutex> lock(pushed_.mu);
    EXPECT_EQ(pushed_.stream["L"], SENT);
}

TEST_F(RecorderTest, LoopedReplayStartsOverAndStopEndsThePushes)
{
    std::string path = write_file(dir_, "c.log", CAPTURE);
    Recorder r(io_.io(), file_recorder("O", "file:" + path + ",speed=max,loop,pieces=16"), counters_);
    std::string error;
    ASSERT_TRUE(r.start(&error)) << error;
    // A third start means two whole passes are over, so the stream must begin with two copies of
    // SENT, 416 bytes. What follows them depends on when the stop came and is not compared.
    ASSERT_TRUE(wait_until([&] { return r.counters().source_starts.load() >= 3; }));
    r.stop();
    uint64_t after_stop = r.counters().pieces_pushed.load();
    std::string joined;
    {
        std::lock_guard<std::mutex> lock(pushed_.mu);
        joined = pushed_.stream["O"];
    }
    EXPECT_EQ(joined.substr(0, 2 * std::string(SENT).size()), std::string(SENT) + SENT);
    // The count was taken right after stop(); once no handler is running it must still be the
    // same.
    EXPECT_TRUE(wait_until([&] { return pushed_.inside.load() == 0; }));
    EXPECT_EQ(r.counters().pieces_pushed.load(), after_stop) << "nothing is pushed after stop";
}

// A pseudo terminal stands in for the serial line: the recorder opens the slave side by its name
// and the test writes to the master side.
TEST_F(RecorderTest, SerialDeviceIsReadInRawModeAndLfEndsBecomeCrLf)
{
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Recorder r(io_.io(), file_recorder("S", std::string("serial:") + name + ",baud=9600,pieces=1-16"),
               counters_);
    std::string error;
    ASSERT_TRUE(r.start(&error)) << error;
    // Bytes written before the recorder has set up the line would meet the terminal's default
    // settings, so the test waits for running first.
    ASSERT_TRUE(
        wait_until([&] { return r.counters().state.load() == static_cast<int>(SourceState::running); }));
    // Raw mode: the line discipline neither holds lines back nor turns CR into LF.
    const std::string sent =
        "$GPRMC,120000.00,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C\n$GPGGA,1\r\n";
    ASSERT_EQ(write(master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // The LF of the first line gains a CR; the CR LF of the second stays as it is.
    const std::string want =
        "$GPRMC,120000.00,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C\r\n$GPGGA,1\r\n";
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(pushed_.mu);
        return pushed_.stream["S"] == want;
    })) << pushed_.stream["S"];
    r.stop();
    close(slave);
    close(master);
}

TEST_F(RecorderTest, SerialDeviceThatIsMissingIsRetried)
{
    Recorder r(io_.io(), file_recorder("M", "serial:" + dir_ + "/no-such-tty,backoff=10,backoff-max=20"),
               counters_);
    std::string error;
    // Unlike a missing file without wait=1, a missing device does not make start() fail; it shows
    // as a growing count of failures.
    ASSERT_TRUE(r.start(&error)) << error;
    EXPECT_TRUE(wait_until([&] { return r.counters().source_failures.load() >= 3; }));
    EXPECT_EQ(r.counters().state.load(), static_cast<int>(SourceState::waiting));
    r.stop();
}

// The test plays gpsd on a port of its own: it accepts the connection, checks the command sent to
// it, and answers with reports and sentences mixed.
TEST_F(RecorderTest, GpsdSourceAsksForRawNmeaAndPassesOnlyTheReceiversLines)
{
    asio::io_context io;
    asio::ip::tcp::acceptor gpsd(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string form =
        "gpsd:127.0.0.1:" + std::to_string(gpsd.local_endpoint().port()) + ",device=/dev/pts/9";
    Recorder r(io_.io(), file_recorder("G", form), counters_);
    std::string error;
    ASSERT_TRUE(r.start(&error)) << error;
    asio::ip::tcp::socket conn(io);
    gpsd.accept(conn);
    asio::streambuf watch;
    // read_until may take in more than the line; comparing the whole buffer also shows that
    // nothing came along behind the command.
    asio::read_until(conn, watch, '\n');
    std::string command(asio::buffers_begin(watch.data()), asio::buffers_end(watch.data()));
    EXPECT_EQ(command, "?WATCH={\"enable\":true,\"raw\":1,\"device\":\"/dev/pts/9\"}\n");
    // Three JSON reports around two sentences. Here the JSON lines are dropped, while the listen
    // source above passes them on.
    const std::string from_gpsd = "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n"
                                  "$GPRMC,120000.00,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C\n"
                                  "{\"class\":\"TPV\",\"mode\":3}\r\n"
                                  "$GPGGA,1\r\n{\"class\":\"ERROR\",\"message\":\"no such device\"}\r\n";
    asio::write(conn, asio::buffer(from_gpsd));
    const std::string want =
        "$GPRMC,120000.00,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C\r\n$GPGGA,1\r\n";
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(pushed_.mu);
        return pushed_.stream["G"] == want;
    })) << pushed_.stream["G"];
    // gpsd goes away: the source tries again.
    conn.close();
    // With the acceptor closed as well, a new attempt to connect is refused.
    gpsd.close();
    EXPECT_TRUE(wait_until([&] { return r.counters().source_failures.load() >= 1; }));
    r.stop();
    std::lock_guard<std::mutex> lock(pushed_.mu);
    // Compared again after the stop, so that anything pushed after the first match would show.
    EXPECT_EQ(pushed_.stream["G"], want) << "gpsd's own reports are never pushed";
}

} // namespace
