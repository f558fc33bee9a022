// gps-loadbench: puts a fleet's load on gps-host and measures what comes out.
//
// It starts gps-host with a generated configuration (N recorders, each with a TCP listening
// source), optionally gps-webserver for the upload, connects K GPS clients with their
// subscriptions, L platform links and idle logins, then plays N receivers that each send R RMC
// sentences a second. Every sentence carries its recorder's sequence number in its speed field
// (seq / 1000 knots), so each event and fix read back is matched to the moment its sentence was
// sent, in this one process: loss, duplicates and push-to-event latency follow. It reads the
// host's threads' CPU time from /proc, its memory, and its counters through `gps-host ctl`.
#include <json-c/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_wire.h"
#include "gps_version.h"
#include "loadbench_options.h"
#include "mp_wire.h"
#include "publish_target.h"

// Handed to posix_spawn as it is, so the host, the web server and the busy child inherit this
// tool's environment.
extern char **environ;

namespace {

using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Send and read times both come from this steady clock in one process, so their difference is a
// latency that a step of the wall clock cannot disturb.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

using Options = LoadbenchOptions;

// ---------------------------------------------------------------------------------------------
// Child processes

struct Child {
    // -1 while there is no child: before a start, after a failed one, and again once stop_child
    // has collected it.
    pid_t pid = -1;
    std::string out_file;
};

// Starts argv[0] as a path, without a search through PATH. Standard output starts a fresh file,
// while standard error is appended, so a second run of the web server adds to the messages of the
// first. A failed start is told by a pid of -1.
Child spawn(const std::vector<std::string> &argv, const std::string &out_file, const std::string &err_file)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char *> args;
    for (const auto &a : argv) {
        // posix_spawn wants pointers to non-const characters. They point into argv's strings,
        // which outlive the call, and the list has to end with the null added below.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    Child c;
    c.out_file = out_file;
    if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        c.pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

// SIGTERM, then SIGKILL after the timeout. The exit status, or 128 + signal.
int stop_child(Child &c, double timeout_s = 20)
{
    if (c.pid <= 0) {
        return -1;
    }
    kill(c.pid, SIGTERM);
    auto deadline = steady::now() + std::chrono::duration<double>(timeout_s);
    int st = 0;
    for (;;) {
        // Polled without blocking so that the deadline can be noticed. After SIGKILL the wait may
        // block, since the child cannot hold that signal off.
        pid_t r = waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid) {
            break;
        }
        if (steady::now() > deadline) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c.pid = -1;
    // A child that ended by SIGKILL gives 128 + 9 = 137, which cannot be mistaken for a clean exit
    // of 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// With WNOHANG, waitpid answers 0 while the child runs. Its pid, once it has ended, and an error
// both count as not alive.
bool child_alive(const Child &c)
{
    int st = 0;
    return c.pid > 0 && waitpid(c.pid, &st, WNOHANG) == 0;
}

// Reads to the end of the stream without asking for a size, as files under /proc report a size of
// 0. A file that cannot be opened gives an empty string.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the command through the shell and returns its standard output. The exit status is not
// looked at, so a failed command shows as empty or unparsable text, which the callers test for.
std::string run_capture(const std::vector<std::string> &argv)
{
    std::string cmd;
    for (const auto &a : argv) {
        std::string q = "'";
        for (char ch : a) {
            // Each argument stands in single quotes, so the shell expands nothing in it. A quote
            // inside closes them, adds an escaped quote and opens them again: a'b becomes
            // 'a'\''b'.
            q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        }
        cmd += q + "' ";
    }
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Takes a null object too, so lookups can be nested, as in get(get(ready, "recorders"), id). The
// result is borrowed from o, and a JSON null looks like a missing member.
json_object *get(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// A missing member gives 0 just like a counter that stands at zero. Where that difference matters,
// callers ask get first.
int64_t get_int(json_object *o, const char *key)
{
    json_object *v = get(o, key);
    return v != nullptr ? json_object_get_int64(v) : 0;
}

// ---------------------------------------------------------------------------------------------
// /proc

struct ThreadCpu {
    std::string name;
    int tid = 0;
    // User plus system time in clock ticks, of which sysconf(_SC_CLK_TCK) make a second.
    uint64_t ticks = 0;
};

// Takes one reading per thread of the process. The totals run from each thread's start, so main
// takes one reading before and one after the load and subtracts by tid.
std::vector<ThreadCpu> thread_cpu(pid_t pid)
{
    std::vector<ThreadCpu> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string stat = read_text(e.path().string() + "/stat");
        // The name may itself hold blanks and parentheses, so it reaches from the first '(' to the
        // last ')'. A thread that ended since the folder was listed has no text here and is
        // skipped.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        ThreadCpu t;
        t.tid = std::atoi(e.path().filename().c_str());
        t.name = stat.substr(open + 1, close - open - 1);
        // After the name: state (3), ... utime (14), stime (15).
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        // The stream starts after ") ", so the first field read is number 3. Splitting the whole
        // line at blanks would miscount for a name with a blank in it.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) {
                t.ticks += std::strtoull(field.c_str(), nullptr, 10);
            }
        }
        out.push_back(t);
    }
    std::sort(out.begin(), out.end(), [](const ThreadCpu &a, const ThreadCpu &b) { return a.tid < b.tid; });
    return out;
}

// VmRSS and VmHWM in kB.
std::pair<long, long> rss_kb(pid_t pid)
{
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    long rss = 0, hwm = 0;
    while (std::getline(in, line)) {
        // rfind with position 0 matches at the start of the line alone. The label is 6 characters
        // long, and atol skips the blanks after it and stops before "kB". Both values stay 0 when
        // the process is gone.
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = std::atol(line.c_str() + 6);
        } else if (line.rfind("VmHWM:", 0) == 0) {
            hwm = std::atol(line.c_str() + 6);
        }
    }
    return {rss, hwm};
}

std::string load_average()
{
    std::string s = read_text("/proc/loadavg");
    std::istringstream in(s);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---------------------------------------------------------------------------------------------
// The fleet's send times: one ring of send times per recorder, indexed by sequence number.

class SendTimes {
  public:
    // All rings lie in one vector: with a ring of 128, sequence number 130 of recorder 2 is at 2 *
    // 128 + 130 % 128 = 258. The sizes are fixed here, because atomics cannot be moved and the
    // vectors therefore cannot grow.
    SendTimes(int recorders, size_t ring)
        : ring_(ring), t_(static_cast<size_t>(recorders) * ring), sent_(recorders)
    {
        for (auto &v : t_) {
            // Relaxed order is enough, as no other thread has the object yet.
            v.store(0, std::memory_order_relaxed);
        }
        for (auto &v : sent_) {
            v.store(0, std::memory_order_relaxed);
        }
    }
    void put(int rec, uint64_t seq, int64_t ns)
    {
        // The time goes in before the count, both with release order. A reader that sees the new
        // count in at() then also sees the time that belongs to it; the other way round it could
        // pick up a stale slot. Each recorder has a single writer, the generator thread that owns
        // it.
        t_[static_cast<size_t>(rec) * ring_ + seq % ring_].store(ns, std::memory_order_release);
        sent_[static_cast<size_t>(rec)].store(seq + 1, std::memory_order_release);
    }
    // 0 when the sequence number was not sent (or is out of the ring).
    int64_t at(int rec, uint64_t seq) const
    {
        uint64_t sent = sent_[static_cast<size_t>(rec)].load(std::memory_order_acquire);
        // The first test keeps the subtraction from wrapping. With a ring of 128 and 200 sent, 72
        // to 199 can be looked up (200 - 72 = 128), while the slot of 71 has been overwritten by
        // 199.
        if (seq >= sent || sent - seq > ring_) {
            return 0;
        }
        return t_[static_cast<size_t>(rec) * ring_ + seq % ring_].load(std::memory_order_acquire);
    }
    // generate calls put before it writes, so this count includes a sentence whose write then
    // failed. Such a run already counts as not ok.
    uint64_t sent(int rec) const { return sent_[static_cast<size_t>(rec)].load(std::memory_order_acquire); }

  private:
    size_t ring_;
    std::vector<std::atomic<int64_t>> t_;
    // Per recorder, the highest sequence number put so far plus one; 0 means none.
    std::vector<std::atomic<uint64_t>> sent_;
};

// ---------------------------------------------------------------------------------------------
// Clients

enum class Role { all, one, platform, idle };

const char *role_name(Role r)
{
    switch (r) {
    case Role::all:
        return "all-device subscribers";
    case Role::one:
        return "one-device subscribers";
    case Role::platform:
        return "platform links";
    case Role::idle:
        return "idle links";
    }
    return "?";
}

// Index 42 becomes "LB00042". recorder_index reads back exactly seven characters, so the pair
// holds for indexes 0 to 99999.
std::string recorder_id(int i)
{
    char b[16];
    std::snprintf(b, sizeof b, "LB%05d", i);
    return b;
}

// The recorder index of "LB00042", or -1.
int recorder_index(const char *id, size_t len)
{
    // Other lengths and prefixes are refused here, so a foreign identifier ends up among the
    // unmatched packages and is not taken for a recorder.
    if (len != 7 || id[0] != 'L' || id[1] != 'B') {
        return -1;
    }
    int v = 0;
    for (size_t i = 2; i < len; ++i) {
        if (id[i] < '0' || id[i] > '9') {
            return -1;
        }
        v = v * 10 + (id[i] - '0');
    }
    return v;
}

// One connection to the host and what was read from it. setup_client uses the socket blocking,
// then Reader::start makes it non-blocking and hands it to a read chain. That chain has one
// handler at a time, so the plain counters need no lock; main reads them after joining the io
// threads.
struct Client {
    Role role;
    std::vector<int> devices; // for Role::one
    asio::ip::tcp::socket sock;
    std::unique_ptr<uint32_t[]> buf; // 4-byte aligned for the decoder
    // Capacity of buf in bytes, though buf is allocated in words.
    size_t cap = 0;
    // Bytes at the start of buf that do not yet make a whole package.
    size_t len = 0;
    // Written by its read chain only, read after the io threads have stopped or atomically.
    std::atomic<uint64_t> data{0}; // events or fixes
    uint64_t unknown = 0;          // data packages naming no recorder of this run or no sent seq
    uint64_t reordered = 0;        // a sequence number not above the last one of its recorder
    uint64_t broadcasts = 0;
    // Packages of kinds that are not measured, and those that mp_decode refused.
    uint64_t other = 0;
    // Set when the connection ended before this tool closed it. main then stops waiting for this
    // client and counts the run as not ok.
    std::atomic<bool> cut{false};
    // Written before cut is set, so whoever sees cut can read the reason.
    std::string cut_reason;
    // The plus one leaves 0 free to mean that nothing has been read of that recorder yet.
    std::vector<uint64_t> last_seq; // per recorder, seq + 1 of the last one read
    // One sample for each data package matched to a send time, duplicates and late ones included.
    std::vector<uint32_t> latency_us;

    Client(asio::io_context &io, Role r) : role(r), sock(io) {}
};

// Reads one whole package from a blocking socket (during the setup).
bool read_package(Client &c, package *pkg, std::vector<uint32_t> &store)
{
    std::vector<uint8_t> bytes;
    // The head is read by itself first, since the length of the whole package has to be worked out
    // from it.
    uint8_t head[MP_HEAD_LEN];
    std::error_code ec;
    asio::read(c.sock, asio::buffer(head), ec);
    if (ec) {
        return false;
    }
    long n = mp_frame_length(head, sizeof head);
    // 0 would mean that more bytes are needed and a negative value a head that is no package's.
    // With a full head at hand both end the set-up.
    if (n <= 0) {
        return false;
    }
    // Words, not bytes, so that the decoder sees 4-byte alignment. The store belongs to the caller
    // because pkg's attributes are read after this function has returned.
    store.assign((static_cast<size_t>(n) + 3) / 4, 0);
    auto *b = reinterpret_cast<uint8_t *>(store.data());
    std::memcpy(b, head, sizeof head);
    asio::read(c.sock, asio::buffer(b + sizeof head, static_cast<size_t>(n) - sizeof head), ec);
    return !ec && mp_decode(b, static_cast<size_t>(n), pkg) == MP_DECODE_OK;
}

// Logs in, sends the send request and the subscriptions, and waits for their answers.
bool setup_client(Client &c, const asio::ip::tcp::endpoint &ep, const std::string &local_id,
                  const std::vector<std::string> &subscribe, std::string *error)
{
    // The calls that take an error_code report through it and do not throw, so a refused
    // connection becomes a message and a false result.
    std::error_code ec;
    c.sock.connect(ep, ec);
    if (ec) {
        *error = "connect: " + ec.message();
        return false;
    }
    // Small commands go out at once and do not wait to be merged with later data.
    c.sock.set_option(asio::ip::tcp::no_delay(true), ec);
    uint16_t kind = c.role == Role::platform ? gps_client::LOGIN_PLATFORM : gps_client::LOGIN_GPS;
    asio::write(c.sock, asio::buffer(gps_client::login_request(local_id, kind)), ec);
    std::vector<uint32_t> store;
    package pkg{};
    if (ec || !read_package(c, &pkg, store)) {
        *error = "no answer to the login";
        return false;
    }
    if (gps_client::package_kind(pkg) != gps_client::Kind::accept) {
        *error = "login not accepted";
        return false;
    }
    // Platform and idle links come with an empty subscription list, so for them the loop below
    // does not run and no further answer is awaited.
    asio::write(c.sock, asio::buffer(gps_client::send_request()), ec);
    // Commands of at most 500 identifiers each; every one is answered.
    uint32_t serial = 0;
    // 1200 identifiers make three commands of 500, 500 and 200, with serials 1, 2 and 3. Each is
    // answered before the next is sent.
    for (size_t i = 0; i < subscribe.size(); i += 500) {
        std::vector<std::string> part(subscribe.begin() + static_cast<long>(i),
                                      subscribe.begin() +
                                          static_cast<long>(std::min(subscribe.size(), i + 500)));
        asio::write(
            c.sock,
            asio::buffer(gps_client::command_request(gps_client::ids_command("subscribe", part), ++serial)),
            ec);
        // Other packages may come ahead of the answer and are passed over. No fix is lost by that,
        // because the recorders connect after all clients are set up.
        for (;;) {
            if (ec || !read_package(c, &pkg, store)) {
                *error = "no answer to the subscription";
                return false;
            }
            gps_client::Kind k = gps_client::package_kind(pkg);
            if (k == gps_client::Kind::ret) {
                bool present = false;
                std::string text = gps_client::attr_text(pkg, MP_ATTR_DATA, &present);
                if (text.find("\"ret\":0") == std::string::npos) {
                    *error = "subscription refused: " + text;
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

// The start of the value of "key" (a member name with its quotes) in JSON text, blanks skipped
// (the fix package's text is json-c's spaced form), or null.
const char *value_of(const char *text, size_t len, const char *key)
{
    const char *end = text + len;
    // The key includes its quotes, so "id" cannot match inside "dev_id". The first occurrence
    // decides: if no colon follows it, the search does not go on. memmem works by length, as the
    // text need not end in a zero byte.
    const char *p = static_cast<const char *>(memmem(text, len, key, std::strlen(key)));
    if (p == nullptr) {
        return nullptr;
    }
    p += std::strlen(key);
    while (p < end && *p == ' ') {
        ++p;
    }
    if (p == end || *p != ':') {
        return nullptr;
    }
    ++p;
    while (p < end && *p == ' ') {
        ++p;
    }
    return p < end ? p : nullptr;
}

// The number that is the value of key, or NAN.
double number_after(const char *text, size_t len, const char *key)
{
    const char *p = value_of(text, len, key);
    if (p == nullptr) {
        return NAN;
    }
    const char *end = text + len;
    char tmp[40];
    size_t n = 0;
    // Copies at most 39 characters into a buffer of its own, because strtod needs a terminating
    // zero that the package text may not have.
    while (p < end && n + 1 < sizeof tmp &&
           (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-' || *p == 'e' ||
            *p == 'E' || *p == '+')) {
        tmp[n++] = *p++;
    }
    tmp[n] = 0;
    // A value that does not start like a number, a quoted one for instance, copies nothing and
    // gives NAN.
    return n > 0 ? std::strtod(tmp, nullptr) : NAN;
}

// The recorder index named by the string value of key, or -1.
int id_after(const char *text, size_t len, const char *key)
{
    const char *p = value_of(text, len, key);
    if (p == nullptr || *p != '"') {
        return -1;
    }
    ++p;
    // For "LB00042" the characters between the quotes go to recorder_index, which gives 42. A
    // string whose closing quote is missing gives -1.
    const char *q = static_cast<const char *>(std::memchr(p, '"', static_cast<size_t>(text + len - p)));
    return q == nullptr ? -1 : recorder_index(p, static_cast<size_t>(q - p));
}

// Reads all clients' packages and matches them to their send times. Each client runs in a circle:
// read_more starts a read, its handler lets frames split the bytes, one counts each package, and
// read_more starts the next read. As a client has one read under way at most, several io threads
// can serve the clients without locks. The handlers hold this object, so it has to outlive the io
// threads.
class Reader {
  public:
    Reader(const SendTimes &times) : times_(times) {}

    void start(const std::shared_ptr<Client> &c, int recorders)
    {
        // Room for two packages of the largest size: an unfinished one left over by frames still
        // leaves space for the next read.
        c->cap = 2 * MP_MAX_PACKAGE_LEN;
        c->buf.reset(new uint32_t[(c->cap + 3) / 4]);
        if (c->role != Role::idle) {
            // Idle links keep an empty list, which saves memory when there are many of them. A
            // data package that reaches one is then counted as unmatched.
            c->last_seq.assign(static_cast<size_t>(recorders), 0);
        }
        c->sock.non_blocking(true);
        read_more(c);
    }

  private:
    void read_more(const std::shared_ptr<Client> &c)
    {
        auto *b = reinterpret_cast<uint8_t *>(c->buf.get());
        // The handler holds the shared pointer, so the client and its buffer live as long as a
        // read is pending.
        c->sock.async_read_some(
            asio::buffer(b + c->len, c->cap - c->len), [this, c](std::error_code ec, size_t n) {
                if (ec) {
                    // An aborted read comes from main closing the socket at the end of the run,
                    // and that is no cut.
                    if (ec != asio::error::operation_aborted) {
                        c->cut_reason = ec == asio::error::eof ? "closed by the host" : ec.message();
                        c->cut.store(true);
                    }
                    return;
                }
                c->len += n;
                // Once a head is invalid, the start of the next package cannot be found, so the
                // chain ends here.
                if (!frames(*c)) {
                    c->cut_reason = "invalid package head";
                    c->cut.store(true);
                    return;
                }
                read_more(c);
            });
    }

    // Handles every whole package in the buffer and moves the rest to the front. False means an
    // invalid head.
    bool frames(Client &c)
    {
        auto *b = reinterpret_cast<uint8_t *>(c.buf.get());
        size_t off = 0;
        // One time for all packages of a read: the latency ends when the bytes arrived and leaves
        // out the time spent on parsing the packages ahead in the buffer.
        int64_t now = now_ns();
        for (;;) {
            long n = mp_frame_length(b + off, c.len - off);
            if (n < 0) {
                return false;
            }
            // Either the head or the body is still incomplete. The bytes stay for the next read.
            if (n == 0 || static_cast<size_t>(n) > c.len - off) {
                break;
            }
            package pkg{};
            const uint8_t *p = b + off;
            std::vector<uint32_t> copy;
            // Packages follow each other without padding: after one of 30 bytes the next starts at
            // offset 30, which is no multiple of 4. Only then is a copy needed, as buf itself is
            // aligned.
            if (off % 4 != 0) {
                copy.resize((static_cast<size_t>(n) + 3) / 4);
                std::memcpy(copy.data(), p, static_cast<size_t>(n));
                p = reinterpret_cast<const uint8_t *>(copy.data());
            }
            if (mp_decode(p, static_cast<size_t>(n), &pkg) == MP_DECODE_OK) {
                one(c, pkg, now);
            } else {
                ++c.other;
            }
            off += static_cast<size_t>(n);
        }
        // memmove, because the remainder may overlap its new place. It lands at offset 0 and is
        // aligned again.
        std::memmove(b, b + off, c.len - off);
        c.len -= off;
        return true;
    }

    void one(Client &c, const package &pkg, int64_t now)
    {
        gps_client::Kind k = gps_client::package_kind(pkg);
        if (k == gps_client::Kind::broadcast) {
            ++c.broadcasts;
            return;
        }
        if (k != gps_client::Kind::event && k != gps_client::Kind::fix) {
            ++c.other;
            return;
        }
        // Counted before any matching, so this includes duplicates and unmatched packages. main's
        // waiting loop compares this number, and the report takes the others out again.
        c.data.fetch_add(1, std::memory_order_relaxed);
        MpAttrData *a = mp_get_attr(&pkg, MP_ATTR_DATA);
        if (a == nullptr) {
            ++c.unknown;
            return;
        }
        const char *text = reinterpret_cast<const char *>(mp_attr_data(a));
        // The text ends at a zero byte or at the end of the attribute, whichever comes first.
        size_t len = strnlen(text, mp_attr_data_len(a));
        bool event = k == gps_client::Kind::event;
        // Events and platform fixes spell the same two values differently.
        int rec = id_after(text, len, event ? "\"id\"" : "\"host_id\"");
        double speed = number_after(text, len, event ? "\"Speed\"" : "\"speed\"");
        if (rec < 0 || rec >= static_cast<int>(c.last_seq.size()) || std::isnan(speed)) {
            ++c.unknown;
            return;
        }
        // Undoes what rmc did: a speed of 1.234 knots is sequence number 1234. Rounding matters,
        // since 1.234 * 1000 may come out just below 1234 and a plain cast would give 1233.
        auto seq = static_cast<uint64_t>(std::llround(speed * 1000));
        int64_t sent = times_.at(rec, seq);
        if (sent == 0) {
            ++c.unknown;
            return;
        }
        // After number 7 the entry is 8. A second 7 gives 8 <= 8 and counts as reordered, and so
        // does a late 5. A jump ahead to 9 is not counted here; the gap shows up as loss in the
        // report.
        if (seq + 1 <= c.last_seq[static_cast<size_t>(rec)]) {
            ++c.reordered;
        } else {
            c.last_seq[static_cast<size_t>(rec)] = seq + 1;
        }
        int64_t us = (now - sent) / 1000;
        // Held within 32 bits of microseconds, about 71 minutes, to keep each sample at four
        // bytes.
        c.latency_us.push_back(static_cast<uint32_t>(std::clamp<int64_t>(us, 0, UINT32_MAX)));
    }

    const SendTimes &times_;
};

// ---------------------------------------------------------------------------------------------
// The generator

struct Recorder {
    // One simulated receiver with its stream into the host. After main has set it up, it belongs
    // to a single generator thread, so its fields need no lock.
    int index;
    asio::ip::tcp::socket sock;
    double phase; // seconds into each period
    // The number of the next sentence, raised after a successful write.
    uint64_t seq = 0;
    uint64_t bytes = 0;
    // After the first failed write the recorder gets no more sentences, as its stream may have
    // been cut in the middle of one.
    bool failed = false;
    Recorder(asio::io_context &io, int i) : index(i), sock(io) {}
};

// XOR of the characters between '$' and '*', so body has to come without both. "AB" gives 0x41 ^
// 0x42 = 0x03, printed as "03".
int nmea_checksum(const char *body)
{
    int x = 0;
    for (const char *p = body; *p != 0; ++p) {
        x ^= static_cast<unsigned char>(*p);
    }
    return x;
}

// One RMC sentence of this recorder, with its sequence number as the speed.
size_t rmc(char *out, size_t cap, int index, uint64_t seq)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    // Gives each index a place of its own with minutes below 60. Index 12345 gives 2345 * 0.01 +
    // 0.001 = 23.451 minutes of latitude and 12345 / 5000 % 50 + 0.5 = 2.5 of longitude.
    double lat_min = (index % 5000) * 0.01 + 0.001;
    double lon_min = (index / 5000 % 50) * 1.0 + 0.5;
    char body[160];
    // Three decimals carry the sequence number without loss: 1234 is written as 1.234. Fewer would
    // give neighbouring sentences the same speed. The minutes are padded to nine characters, as in
    // 02.500000, because the degrees stand directly before them.
    std::snprintf(body, sizeof body,
                  "GPRMC,%02d%02d%02d.%02ld,A,31%09.6f,N,121%09.6f,E,%.3f,%d.0,%02d%02d%02d,,,A", t.tm_hour,
                  t.tm_min, t.tm_sec, ts.tv_nsec / 10000000, lat_min, lon_min,
                  static_cast<double>(seq) / 1000.0, index % 360, t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    // The length returned leaves out the terminating zero, so it is the number of bytes to send.
    return static_cast<size_t>(std::snprintf(out, cap, "$%s*%02X\r\n", body, nmea_checksum(body)));
}

// What one generator thread did. main adds up the counts and keeps the largest lag.
struct GenResult {
    uint64_t sent = 0;
    uint64_t bytes = 0;
    uint64_t failed_recorders = 0;
    double elapsed = 0;
    double max_lag_ms = 0;
};

// Sends at rate Hz to each of its recorders for duration seconds, each at its own phase.
GenResult generate(std::vector<Recorder *> mine, double rate, double duration, steady::time_point start,
                   SendTimes &times, const std::atomic<bool> &stop)
{
    GenResult r;
    // Sorted by phase, and with each phase shorter than a period, the list can be walked round
    // after round with due times that do not go backwards. One thread can so serve many recorders
    // with plain sleeps.
    std::sort(mine.begin(), mine.end(), [](Recorder *a, Recorder *b) { return a->phase < b->phase; });
    const double period = 1.0 / rate;
    // Rounded, so that 10 s at 2.5 Hz makes 25 rounds even if the product falls slightly short.
    const auto rounds = static_cast<uint64_t>(std::llround(duration * rate));
    char line[200];
    size_t pos = 0;
    uint64_t round = 0;
    while (!mine.empty() && round < rounds && !stop.load(std::memory_order_relaxed)) {
        Recorder *rec = mine[pos];
        // Worked out from the common start and not from the last send, so one delay does not shift
        // everything after it. At 2 Hz, round 3 of a recorder with phase 0.125 is due 3 * 0.5 +
        // 0.125 = 1.625 s after the start.
        auto due = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(
                               static_cast<double>(round) * period + rec->phase));
        auto now = steady::now();
        if (due > now) {
            std::this_thread::sleep_until(due);
        } else {
            // A sentence that is already late goes out at once, and the thread catches up without
            // sleeping. The largest lag shows whether the generator kept to the rate asked for.
            r.max_lag_ms =
                std::max(r.max_lag_ms, std::chrono::duration<double, std::milli>(now - due).count());
        }
        if (!rec->failed) {
            size_t n = rmc(line, sizeof line, rec->index, rec->seq);
            // Noted before the write: the host may answer so fast that an io thread reads the
            // event before the write returns, and without a send time it would count as unmatched.
            times.put(rec->index, rec->seq, now_ns());
            std::error_code ec;
            // A blocking write. If the host stops reading, this thread waits here and its other
            // recorders fall behind too, which shows up in the lag.
            asio::write(rec->sock, asio::buffer(line, n), ec);
            if (ec) {
                rec->failed = true;
                ++r.failed_recorders;
            } else {
                ++rec->seq;
                rec->bytes += n;
                ++r.sent;
                r.bytes += n;
            }
        }
        if (++pos == mine.size()) {
            pos = 0;
            ++round;
        }
    }
    r.elapsed = std::chrono::duration<double>(steady::now() - start).count();
    return r;
}

// ---------------------------------------------------------------------------------------------

struct Percentiles {
    // A summary of microsecond samples, in milliseconds. Without samples everything stays 0, so n
    // tells a real 0 from an empty set.
    size_t n = 0;
    double p50 = 0, p99 = 0, max = 0; // ms
};

// Takes the samples by value because nth_element rearranges them.
Percentiles percentiles(std::vector<uint32_t> v)
{
    Percentiles p;
    p.n = v.size();
    if (v.empty()) {
        return p;
    }
    auto at = [&](double q) {
        // With 10 samples, 0.50 gives index 5, the sixth smallest. The limit keeps the index
        // inside the list whatever q is.
        size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
        // Puts the k-th smallest value in its place without sorting everything, which matters with
        // millions of samples.
        std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
        return v[k] / 1000.0;
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = *std::max_element(v.begin(), v.end()) / 1000.0;
    return p;
}

// The folder of the running binary. The host and the web server are looked for relative to it
// unless the options name them.
std::string self_dir()
{
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

// A CPU list such as "0-3,8" as a set; false when it names no CPU or is not such a list.
bool parse_cpus(const std::string &text, cpu_set_t *set)
{
    // "0-3,8" sets CPUs 0, 1, 2, 3 and 8. A range that runs backwards adds nothing, and numbers
    // from CPU_SETSIZE on are left out, so the final count decides whether the list was usable.
    CPU_ZERO(set);
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        unsigned a = 0, b = 0;
        char dash = 0;
        std::istringstream p(part);
        if (!(p >> a)) {
            return false;
        }
        b = a;
        // Nothing after the first number means a single CPU. Otherwise a dash and a second number
        // have to follow.
        if (p >> dash && (dash != '-' || !(p >> b))) {
            return false;
        }
        for (unsigned c = a; c <= b && c < CPU_SETSIZE; ++c) {
            CPU_SET(c, set);
        }
    }
    return CPU_COUNT(set) > 0;
}

// The busy child: threads that only spin, pinned to the CPUs given, until SIGTERM or SIGINT.
int burn(int threads, const std::string &cpus)
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before the threads start, since they inherit the mask. The signals then stay pending
    // until sigtimedwait below takes them, and do not end the process at once.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    cpu_set_t set;
    if (!cpus.empty() && (!parse_cpus(cpus, &set) || sched_setaffinity(0, sizeof set, &set) != 0)) {
        std::fprintf(stderr, "gps-loadbench: --burn-cpus %s cannot be used\n", cpus.c_str());
        return 2;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinning;
    for (int i = 0; i < threads; ++i) {
        spinning.emplace_back([&stop] {
            // volatile makes the compiler keep the counting, so the loop does real work.
            volatile uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                n = n + 1;
            }
        });
    }
    // Never left spinning: it ends with the run that started it, however that run ends.
    const pid_t parent = getppid();
    // Asks the kernel for SIGTERM when the parent ends. If the parent was gone before this call
    // took effect, no signal comes, and the comparison with getppid every second notices it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    timespec one_second{1, 0};
    // Gives the signal's number when one arrives, or -1 after a second without one. The loop goes
    // on in the second case alone, and while the parent is the same.
    while (sigtimedwait(&stop_signals, nullptr, &one_second) < 0 && getppid() == parent) {
    }
    stop = true;
    for (auto &t : spinning) {
        t.join();
    }
    return 0;
}

// The web server's modes as its options.
std::vector<std::string> web_args(const std::string &mode)
{
    // "status:503" becomes --status 503, and "delay:200" becomes --delay-ms 200. Other modes add
    // no option; "down:" is acted out by main, which stops and starts the server itself.
    if (mode == "hang") {
        return {"--hang"};
    }
    if (mode.rfind("status:", 0) == 0) {
        return {"--status", mode.substr(7)};
    }
    if (mode.rfind("delay:", 0) == 0) {
        return {"--delay-ms", mode.substr(6)};
    }
    return {};
}

struct WebTotals {
    int64_t posts = 0, fixes = 0, bytes = 0;
};

// The web server that receives the uploads. It can be stopped and started again within a run: the
// port stays the same, each start writes an output file of its own, and totals adds them up after
// the last stop.
class Web {
  public:
    Web(std::string bin, std::string dir, std::vector<std::string> mode_args)
        : bin_(std::move(bin)), dir_(std::move(dir)), mode_args_(std::move(mode_args))
    {
    }
    // Also ends the server when main returns early. After an explicit stop there is nothing left
    // to do.
    ~Web() { stop(); }

    bool start()
    {
        // The first start asks for port 0 and lets the system choose. Later starts ask for the
        // port learned then, because the host's settings already carry it in the URL.
        std::string listen = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> argv = {bin_, "--listen", listen, "--count"};
        argv.insert(argv.end(), mode_args_.begin(), mode_args_.end());
        // spawn truncates the output file, so a shared name would wipe out the totals of the run
        // before.
        std::string out = dir_ + "/webserver." + std::to_string(++runs_) + ".out";
        child_ = spawn(argv, out, dir_ + "/webserver.err");
        if (child_.pid <= 0) {
            return false;
        }
        outs_.push_back(out);
        auto deadline = steady::now() + std::chrono::seconds(10);
        while (steady::now() < deadline) {
            std::string first = read_text(out);
            size_t nl = first.find('\n');
            // Waits for a complete first line, so that one still being written is not parsed.
            if (nl != std::string::npos) {
                json_object *o = json_tokener_parse(first.substr(0, nl).c_str());
                std::string l =
                    o != nullptr && get(o, "listening") ? json_object_get_string(get(o, "listening")) : "";
                json_object_put(o);
                port_ = std::atoi(l.substr(l.rfind(':') + 1).c_str());
                return port_ > 0;
            }
            if (!child_alive(child_)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop()
    {
        if (child_.pid > 0) {
            stop_child(child_, 5);
        }
    }

    int port() const { return port_; }

    // The totals lines every run printed at its end.
    WebTotals totals() const
    {
        WebTotals t;
        for (const auto &f : outs_) {
            std::istringstream in(read_text(f));
            std::string line, last;
            while (std::getline(in, line)) {
                // The last such line of each file counts. A run that printed none adds nothing.
                if (line.find("\"totals\"") != std::string::npos) {
                    last = line;
                }
            }
            json_object *o = json_tokener_parse(last.c_str());
            json_object *tot = get(o, "totals");
            t.posts += get_int(tot, "posts");
            t.fixes += get_int(tot, "fixes");
            t.bytes += get_int(tot, "bytes");
            json_object_put(o);
        }
        return t;
    }

  private:
    std::string bin_, dir_;
    std::vector<std::string> mode_args_;
    Child child_;
    // 0 until the first start has reported the port.
    int port_ = 0;
    int runs_ = 0;
    // One file for each start, read by totals.
    std::vector<std::string> outs_;
};

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    gps_cli::Parsed parsed = parse_loadbench_args(std::vector<std::string>(argv + 1, argv + argc), &opt);
    if (parsed.kind == gps_cli::Parsed::Kind::help || parsed.kind == gps_cli::Parsed::Kind::version) {
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    }
    if (parsed.kind == gps_cli::Parsed::Kind::refused) {
        std::fprintf(stderr, "gps-loadbench: %s\n", parsed.text.c_str());
        return gps_cli::USAGE_ERROR;
    }
    // The busy child is this same program started with --burn. It branches off here, before it
    // would create folders or start a host of its own.
    if (opt.burn > 0) {
        return burn(opt.burn, opt.burn_cpus);
    }
    // A write to a connection the host has closed then returns an error, which generate counts as
    // a failed recorder. With the default action the signal would end the whole tool.
    signal(SIGPIPE, SIG_IGN);
    // Every link and recorder is a socket here and in the host (which inherits the limit).
    rlimit lim{};
    // Raises the soft limit to the hard one. This has to come before the host is started, since a
    // child takes over the limits in force at that moment.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::string here = self_dir();
    if (opt.host_bin.empty()) {
        opt.host_bin = here + "/../../host/gps-host";
    }
    if (opt.webserver_bin.empty()) {
        opt.webserver_bin = here + "/../webserver/gps-webserver";
    }
    // A folder named by the user is kept in every case. One made here is removed at the end,
    // unless a check failed.
    bool keep = !opt.dir.empty();
    if (!keep) {
        char tmpl[] = "/tmp/gps-loadbench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        opt.dir = tmpl;
    }
    // The paths below go into the host's configuration, where a relative one would depend on the
    // host's working folder.
    opt.dir = fs::absolute(opt.dir).string();
    fs::create_directories(opt.dir + "/work/var/platform");
    fs::create_directories(opt.dir + "/ctl");
    // Replaces the mode that the umask left: the folder of the control socket is open to its owner
    // alone.
    fs::permissions(opt.dir + "/ctl", fs::perms::owner_all, fs::perm_options::replace);

    unsigned cores = std::thread::hardware_concurrency();
    // Taken before any child runs, so it shows what the machine was doing without this tool.
    std::string load_before = load_average();
    std::printf("load: %d recorders x %g Hz for %g s (%.0f fixes/s); subscribers: %d to all, %d to one; "
                "%d platform links; %d idle links; interval %d; upload %s\n",
                opt.recorders, opt.rate, opt.duration, opt.recorders * opt.rate, opt.subs_all, opt.subs_one,
                opt.platform, opt.idle, opt.interval, opt.upload ? opt.web_mode.c_str() : "off");
    std::printf("machine: %u cores, load average %s (1, 5, 15 min) at the start\n", cores,
                load_before.c_str());
    std::printf("run folder: %s\n", opt.dir.c_str());
    std::fflush(stdout);

    // The web server first: its port goes into the module's settings.
    std::unique_ptr<Web> web;
    std::string url = "none://upload-off/";
    if (opt.upload) {
        web = std::make_unique<Web>(opt.webserver_bin, opt.dir, web_args(opt.web_mode));
        if (!web->start()) {
            std::fprintf(stderr, "gps-loadbench: gps-webserver did not start (%s)\n",
                         opt.webserver_bin.c_str());
            return 2;
        }
        url = "http://127.0.0.1:" + std::to_string(web->port()) + "/GPS/jsp/";
    }
    // The publisher's broker: its address goes into the module's settings; the fixes it delivers
    // are matched to the generator's send times, which exist from the clients' set-up on.
    std::atomic<SendTimes *> send_times{nullptr};
    std::unique_ptr<loadbench::PublishTarget> publish;
    if (!opt.publish.empty()) {
        std::string why;
        publish = loadbench::PublishTarget::make(
            opt.publish, opt.dir, std::max(opt.recorders, 1),
            [&send_times](int rec, uint64_t seq) {
                // The target is built before the send times exist, because its settings have to be
                // on disk when the host starts. Until the pointer is set every lookup gives 0, the
                // value for a number that was not sent.
                SendTimes *t = send_times.load(std::memory_order_acquire);
                return t != nullptr ? t->at(rec, seq) : int64_t{0};
            },
            &why);
        if (publish == nullptr) {
            std::fprintf(stderr, "gps-loadbench: %s\n", why.c_str());
            return 2;
        }
        std::ofstream cfg(opt.dir + "/work/var/platform/gps_publish.json");
        cfg << publish->settings() << "\n";
        std::printf("publish: %s\n", publish->name());
    }
    {
        // The block closes the file before the host starts, so the host finds it complete.
        std::ofstream cfg(opt.dir + "/work/var/platform/gps_config.json");
        cfg << "{\"url\":\"" << url << "\",\"interval\":" << opt.interval;
        // Written when asked for and otherwise left out, so that the module's own default applies.
        // The optional host settings below follow the same pattern.
        if (opt.upload_connections > 0) {
            cfg << ",\"connections\":" << opt.upload_connections;
        }
        cfg << "}\n";
    }
    if (opt.patrols > 0) {
        // Windows long enough that no device is reported during the run: the check's cost only.
        std::ofstream patrol(opt.dir + "/work/gps_patrol_config.json");
        patrol << "{\"patrolHosts\":[";
        for (int i = 0; i < opt.patrols; ++i) {
            patrol << (i == 0 ? "" : ",") << "{\"devId\":\"" << recorder_id(i)
                   << "\",\"supervisorTime\":3600,\"supervisorScope\":1}";
        }
        patrol << "]}\n";
    }
    {
        // Every object added passes into the ownership of its parent, so the single
        // json_object_put at the end of this block frees the whole tree.
        json_object *c = json_object_new_object();
        // Port 0 lets the system choose a free one, here and for each recorder. The ready file
        // tells which ports they became.
        json_object_object_add(c, "listen", json_object_new_string("127.0.0.1:0"));
        json_object_object_add(c, "local_id", json_object_new_string("LOADBENCH"));
        json_object_object_add(c, "workdir", json_object_new_string((opt.dir + "/work").c_str()));
        json_object_object_add(c, "ctl_socket", json_object_new_string((opt.dir + "/ctl/ctl.sock").c_str()));
        json_object_object_add(c, "ready_file", json_object_new_string((opt.dir + "/ready.json").c_str()));
        if (opt.host_threads > 0) {
            json_object_object_add(c, "threads", json_object_new_int(opt.host_threads));
        }
        if (opt.send_queue_bytes > 0) {
            json_object_object_add(c, "send_queue_bytes", json_object_new_int64(opt.send_queue_bytes));
        }
        json_object *log = json_object_new_object();
        json_object_object_add(log, "file", json_object_new_string((opt.dir + "/gps-host.log").c_str()));
        json_object_object_add(log, "min_level", json_object_new_string("failure"));
        json_object_object_add(c, "log", log);
        json_object *recs = json_object_new_array();
        for (int i = 0; i < opt.recorders; ++i) {
            json_object *r = json_object_new_object();
            json_object_object_add(r, "id", json_object_new_string(recorder_id(i).c_str()));
            json_object_object_add(r, "source", json_object_new_string("listen:127.0.0.1:0"));
            json_object_array_add(recs, r);
        }
        json_object_object_add(c, "recorders", recs);
        json_object_to_file_ext((opt.dir + "/host.json").c_str(), c, JSON_C_TO_STRING_PRETTY);
        json_object_put(c);
    }
    std::vector<std::string> host_argv = {opt.host_bin, "--config", opt.dir + "/host.json"};
    host_argv.insert(host_argv.end(), opt.host_args.begin(), opt.host_args.end());
    // The host on its CPUs (a child takes the affinity of the thread that spawns it), this tool
    // on the others, so that a busy machine's threads meet the host and not the generator.
    cpu_set_t all_cpus, host_cpus;
    sched_getaffinity(0, sizeof all_cpus, &all_cpus);
    // Without --host-cpus both sets are the same, and the later count of the host's CPUs still
    // holds.
    host_cpus = all_cpus;
    if (!opt.host_cpus.empty()) {
        if (!parse_cpus(opt.host_cpus, &host_cpus) || sched_setaffinity(0, sizeof host_cpus, &host_cpus) != 0) {
            std::fprintf(stderr, "gps-loadbench: --host-cpus %s cannot be used\n", opt.host_cpus.c_str());
            return 2;
        }
    }
    Child host = spawn(host_argv, opt.dir + "/gps-host.out", opt.dir + "/gps-host.err");
    if (!opt.host_cpus.empty()) {
        cpu_set_t others;
        // Leaves the allowed CPUs that are not the host's: of 0-7 with the host on 0-3, the XOR
        // gives 4-7. A CPU of the host's that was not allowed at first would survive the XOR, and
        // the AND takes it out.
        CPU_XOR(&others, &all_cpus, &host_cpus);
        CPU_AND(&others, &others, &all_cpus);
        // Threads started later inherit this affinity, so it is set before the io and generator
        // threads exist. If the host took every CPU, the tool goes back to the full set.
        sched_setaffinity(0, sizeof(cpu_set_t), CPU_COUNT(&others) > 0 ? &others : &all_cpus);
    }
    if (host.pid <= 0) {
        std::fprintf(stderr, "gps-loadbench: cannot start %s\n", opt.host_bin.c_str());
        return 2;
    }
    int status = 0;
    // Ends a run that did not get as far as the load: gives the reason, stops the host and yields
    // main's exit status. The run's folder stays, and the message names it.
    auto fail = [&](const std::string &why) {
        std::fprintf(stderr, "gps-loadbench: %s (see %s)\n", why.c_str(), opt.dir.c_str());
        stop_child(host);
        return 2;
    };

    // Ready: the link port and every recorder's bound endpoint.
    json_object *ready = nullptr;
    auto deadline = steady::now() + std::chrono::seconds(120);
    while (ready == nullptr) {
        if (!child_alive(host)) {
            return fail("gps-host ended before it was ready");
        }
        if (steady::now() > deadline) {
            return fail("gps-host not ready within 120 s");
        }
        if (fs::exists(opt.dir + "/ready.json")) {
            // The file may exist before it is fully written. Its text then does not parse, ready
            // stays null, and the next turn reads it again.
            ready = json_tokener_parse(read_text(opt.dir + "/ready.json").c_str());
        }
        if (ready == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string links = json_object_get_string(get(ready, "links"));
    asio::ip::tcp::endpoint link_ep(
        asio::ip::make_address("127.0.0.1"),
        static_cast<uint16_t>(std::atoi(links.substr(links.rfind(':') + 1).c_str())));
    std::vector<uint16_t> rec_ports(static_cast<size_t>(opt.recorders), 0);
    for (int i = 0; i < opt.recorders; ++i) {
        std::string ep;
        // The recorders are members named by identifier, not an array. A missing entry or endpoint
        // leaves ep empty, which gives port 0 and ends the run below.
        json_object *r = get(get(ready, "recorders"), recorder_id(i).c_str());
        if (get(r, "endpoint") != nullptr) {
            ep = json_object_get_string(get(r, "endpoint"));
        }
        rec_ports[static_cast<size_t>(i)] =
            static_cast<uint16_t>(std::atoi(ep.substr(ep.rfind(':') + 1).c_str()));
        if (rec_ports[static_cast<size_t>(i)] == 0) {
            json_object_put(ready);
            return fail("recorder " + recorder_id(i) + " has no listening endpoint");
        }
    }
    // Copied into a string because the parsed tree is released on the next line.
    std::string ctl_socket = json_object_get_string(get(ready, "ctl_socket"));
    json_object_put(ready);
    // The host's memory with its listeners up and no client connected, the base for the later
    // readings.
    auto rss_start = rss_kb(host.pid);

    // Clients.
    const size_t ring = std::bit_ceil(static_cast<size_t>((opt.duration + 5) * opt.rate) + 64);
    // The ring has a margin over the expected count, so no send time is overwritten during a run:
    // 60 s at 1 Hz gives 65 + 64 = 129, rounded up to 256 slots.
    SendTimes times(std::max(opt.recorders, 1), ring);
    // From here on the publisher's lookups find the send times. The release order pairs with the
    // acquire in the lookup above.
    send_times.store(&times, std::memory_order_release);
    asio::io_context io;
    // Keeps io.run from returning while no read is pending, for instance in a run without clients.
    // It is given up at shutdown.
    auto work = asio::make_work_guard(io);
    Reader reader(times);
    std::vector<std::shared_ptr<Client>> clients;
    std::vector<std::string> all_ids;
    for (int i = 0; i < opt.recorders; ++i) {
        all_ids.push_back(recorder_id(i));
    }
    auto t_setup = steady::now();
    // Sets the clients up one after the other on blocking sockets. reader.start already queues
    // their first reads, which are served once the io threads run.
    auto add_clients = [&](Role role, int count) -> bool {
        for (int i = 0; i < count; ++i) {
            auto c = std::make_shared<Client>(io, role);
            std::vector<std::string> subs;
            if (role == Role::all) {
                subs = all_ids;
            } else if (role == Role::one && opt.recorders > 0) {
                // Picks the device by the client's place in the common list, so the one-device
                // clients spread over the fleet: after 2 clients for all devices and with 10
                // recorders, they get devices 2, 3, 4 and so on, wrapping at 10.
                int d = static_cast<int>(clients.size()) % opt.recorders;
                c->devices.push_back(d);
                subs.push_back(recorder_id(d));
            }
            std::string error;
            if (!setup_client(*c, link_ep, "LOADBENCH", subs, &error)) {
                std::fprintf(stderr, "gps-loadbench: %s %d: %s\n", role_name(role), i, error.c_str());
                return false;
            }
            reader.start(c, std::max(opt.recorders, 1));
            clients.push_back(c);
        }
        return true;
    };
    if (!add_clients(Role::all, opt.subs_all) || !add_clients(Role::one, opt.subs_one) ||
        !add_clients(Role::platform, opt.platform) || !add_clients(Role::idle, opt.idle)) {
        return fail("a client could not log in");
    }
    std::vector<std::thread> io_threads;
    // Several threads run one io_context. This is sound because each client has a single read
    // chain.
    for (int i = 0; i < opt.io_threads; ++i) {
        io_threads.emplace_back([&io] { io.run(); });
    }
    std::printf("setup: %zu clients logged in and subscribed in %.2f s\n", clients.size(),
                std::chrono::duration<double>(steady::now() - t_setup).count());

    // Recorders: one stream each.
    std::vector<std::unique_ptr<Recorder>> recs;
    for (int i = 0; i < opt.recorders; ++i) {
        auto r = std::make_unique<Recorder>(io, i);
        std::error_code ec;
        r->sock.connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), rec_ports[static_cast<size_t>(i)]),
            ec);
        if (ec) {
            return fail("recorder " + recorder_id(i) + ": connect: " + ec.message());
        }
        r->sock.set_option(asio::ip::tcp::no_delay(true), ec);
        // Spreads the fleet evenly over one period: 4 recorders at 2 Hz get phases 0, 0.125, 0.25
        // and 0.375 s. Without that all sentences of a round would be due at the same moment.
        r->phase = (static_cast<double>(i) / std::max(opt.recorders, 1)) / opt.rate;
        recs.push_back(std::move(r));
    }
    if (opt.idle > 0) {
        // Lets the idle links rest for a while before the memory reading that follows.
        std::this_thread::sleep_for(std::chrono::duration<double>(opt.idle_settle));
    }
    auto rss_ready = rss_kb(host.pid);

    // The busy machine: spinning threads on the host's CPUs, from here to the end of the drain.
    Child busy;
    if (opt.busy >= 0) {
        // 0 asks for twice as many threads as the host has CPUs, and a negative value means no
        // busy threads. The report repeats this calculation, so the two have to change together.
        const int n = opt.busy > 0 ? opt.busy : 2 * CPU_COUNT(&host_cpus);
        std::vector<std::string> busy_argv = {self_dir() + "/gps-loadbench", "--burn", std::to_string(n)};
        if (!opt.host_cpus.empty()) {
            busy_argv.insert(busy_argv.end(), {"--burn-cpus", opt.host_cpus});
        }
        busy = spawn(busy_argv, opt.dir + "/busy.out", opt.dir + "/busy.err");
        if (busy.pid <= 0) {
            return fail("the busy threads did not start");
        }
        std::printf("busy machine: %d CPU-bound threads on %s\n", n,
                    opt.host_cpus.empty() ? "every CPU" : ("CPUs " + opt.host_cpus + ", the host's").c_str());
    }

    // The load.
    auto cpu_before = thread_cpu(host.pid);
    rusage self_before{};
    getrusage(RUSAGE_SELF, &self_before);
    // Slightly ahead, so that all generator threads are running when the first sentence is due and
    // their start does not count as lag.
    auto t0 = steady::now() + std::chrono::milliseconds(100);
    // Set when the host ends during the load, so that the generators do not play on for the full
    // duration.
    std::atomic<bool> stop_gen{false};
    // One slot for each thread, written by that thread alone and read after the join.
    std::vector<GenResult> results(static_cast<size_t>(opt.gen_threads));
    std::vector<std::thread> gen;
    // The web server's outage, timed from the load's start.
    double down_at = -1, down_for = 0;
    if (opt.upload && opt.web_mode.rfind("down:", 0) == 0) {
        // "down:10:5" stops the server 10 s into the load and starts it again 5 s later. down_at
        // stays -1 in the other modes, which turns web_tick off.
        std::sscanf(opt.web_mode.c_str() + 5, "%lf:%lf", &down_at, &down_for);
    }
    bool web_down = false, web_restarted = false;
    // Called from the sampling loop below, so its times are good to about a tenth of a second. The
    // two flags let each step happen once; a start that failed is tried again at the next call.
    auto web_tick = [&](double t) {
        if (web && down_at >= 0 && !web_down && t >= down_at) {
            web->stop();
            web_down = true;
            std::printf("web server stopped %.1f s into the load\n", t);
        } else if (web && web_down && !web_restarted && t >= down_at + down_for) {
            web_restarted = web->start();
            std::printf("web server %s %.1f s into the load\n",
                        web_restarted ? "started again" : "did NOT start again", t);
        }
    };
    // The publisher's broker away and back, timed from the load's start; the module's spool is
    // read as the outage ends.
    bool broker_down = false, broker_back = false;
    steady::time_point broker_up_at{};
    std::string outage_counters;
    auto broker_tick = [&](double t) {
        if (!publish || opt.publish_down_at < 0) {
            return;
        }
        if (!broker_down && t >= opt.publish_down_at) {
            publish->down();
            broker_down = true;
            std::printf("publish: broker away %.1f s into the load\n", t);
        } else if (broker_down && !broker_back && t >= opt.publish_down_at + opt.publish_down_for) {
            // Read before the broker comes back, because the spool starts to drain as soon as it
            // does.
            outage_counters = run_capture({opt.host_bin, "ctl", "--socket", ctl_socket, "counters"});
            broker_back = publish->up();
            // The start of the drain time in the report. It is set again with each attempt, so the
            // successful one counts.
            broker_up_at = steady::now();
            std::printf("publish: broker %s %.1f s into the load\n", broker_back ? "back" : "NOT back", t);
        }
    };
    const double broker_cpu_before = publish ? publish->broker_cpu_s() : 0;
    for (int g = 0; g < opt.gen_threads; ++g) {
        std::vector<Recorder *> mine;
        // Deals the recorders out in turn: with 3 threads, thread 1 gets 1, 4, 7 and so on. Each
        // recorder so has one owner, and each thread's work is spread over the whole period and
        // not bunched in one part of it.
        for (size_t i = static_cast<size_t>(g); i < recs.size(); i += static_cast<size_t>(opt.gen_threads)) {
            mine.push_back(recs[i].get());
        }
        // g and mine are copied because they change or go away with the loop's turn. The rest is
        // held by reference and outlives the threads, which are joined below.
        gen.emplace_back([&, g, mine] {
            results[static_cast<size_t>(g)] = generate(mine, opt.rate, opt.duration, t0, times, stop_gen);
        });
    }
    // Memory at its highest during the load: sampled every 100 ms.
    long rss_max_load = 0;
    for (bool running = true; running;) {
        running = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A peak between two samples is missed here; the kernel's own high-water mark is reported
        // beside it.
        rss_max_load = std::max(rss_max_load, rss_kb(host.pid).first);
        web_tick(std::chrono::duration<double>(steady::now() - t0).count());
        broker_tick(std::chrono::duration<double>(steady::now() - t0).count());
        // Tested after the sample, so even a very short load gets one.
        running = steady::now() < t0 + std::chrono::duration<double>(opt.duration);
        if (!child_alive(host)) {
            // The run goes on to its report, with status 2 kept for the exit.
            stop_gen = true;
            status = 2;
            std::fprintf(stderr, "gps-loadbench: gps-host ended during the load\n");
            break;
        }
    }
    for (auto &t : gen) {
        t.join();
    }
    auto t_end = steady::now();
    // The upload's progress when the load ends: what the lanes had posted by then and what
    // waited in their spools (the web server's own totals also count the drain).
    json_object *counters_at_end = nullptr;
    if (opt.upload) {
        // Asks the running host over its control socket. Text that does not parse gives null, and
        // the report then leaves these numbers out.
        counters_at_end = json_tokener_parse(run_capture({opt.host_bin, "ctl", "--socket", ctl_socket, "counters"}).c_str());
    }
    const double broker_cpu_after = publish ? publish->broker_cpu_s() : 0;
    // Taken before the drain, so the CPU figures cover the load alone.
    auto cpu_after = thread_cpu(host.pid);
    rusage self_after{};
    getrusage(RUSAGE_SELF, &self_after);
    auto rss_load = rss_kb(host.pid);
    std::string load_after = load_average();

    GenResult gen_total;
    for (const auto &r : results) {
        gen_total.sent += r.sent;
        gen_total.bytes += r.bytes;
        gen_total.failed_recorders += r.failed_recorders;
        gen_total.max_lag_ms = std::max(gen_total.max_lag_ms, r.max_lag_ms);
    }
    // The real length of the load, including any time the generators needed beyond the planned
    // duration. Rates and CPU shares are divided by it.
    double window = std::chrono::duration<double>(t_end - t0).count();

    // What each client should get, and the wait for it.
    auto expected_of = [&](const Client &c) -> uint64_t {
        // Counts what was really sent and not what was asked for, so a slow generator does not
        // look like loss. Idle links expect nothing.
        uint64_t e = 0;
        if (c.role == Role::all || c.role == Role::platform) {
            for (int i = 0; i < opt.recorders; ++i) {
                e += times.sent(i);
            }
        } else if (c.role == Role::one) {
            for (int d : c.devices) {
                e += times.sent(d);
            }
        }
        return e;
    };
    // Platform links get every fix only at interval 0.
    bool platform_all = opt.interval == 0;
    uint64_t sent_total = 0;
    for (int i = 0; i < opt.recorders; ++i) {
        sent_total += times.sent(i);
    }
    // An outage that outlasts the load ends now.
    while (publish && broker_down && !broker_back) {
        // Passes the planned end of the outage as the time, so the broker comes back now and not
        // when the clock gets there. It is tried again until it is up.
        broker_tick(opt.publish_down_at + opt.publish_down_for);
        if (!broker_back) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    steady::time_point published_all{};
    // True when everything expected has arrived. It also notes, once, the moment when the
    // publisher's last fix was read back, so it is called even where its answer is not used.
    auto complete = [&] {
        if (publish && publish->unique() < sent_total) {
            return false;
        }
        if (publish && published_all == steady::time_point{}) {
            published_all = steady::now();
        }
        for (const auto &c : clients) {
            // Nothing more comes from a cut client, idle links expect no data, and thinned
            // platform links have no number to wait for.
            if (c->cut.load() || c->role == Role::idle || (c->role == Role::platform && !platform_all)) {
                continue;
            }
            if (c->data.load(std::memory_order_relaxed) < expected_of(*c)) {
                return false;
            }
        }
        return true;
    };
    auto drain_end = steady::now() + std::chrono::duration<double>(opt.drain);
    // The wait ends in one of three ways: everything has arrived, the drain time is over, or no
    // count has moved for 3 s. The last keeps a run with real loss from using up the whole drain
    // time.
    uint64_t last_total = 0;
    auto last_change = steady::now();
    while (steady::now() < drain_end && !complete()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t total = 0;
        for (const auto &c : clients) {
            total += c->data.load(std::memory_order_relaxed);
        }
        if (publish) {
            total += publish->unique();
        }
        if (total != last_total) {
            last_total = total;
            last_change = steady::now();
        } else if (steady::now() - last_change > std::chrono::seconds(3)) {
            break; // nothing moves any more
        }
    }
    // The upload's last batches: a post waits for six fixes or 40 s, so some stay in the module.
    if (opt.upload) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Has to be read while the host still runs, since it is the host that answers.
    std::string counters_text = run_capture({opt.host_bin, "ctl", "--socket", ctl_socket, "counters"});
    json_object *counters = json_tokener_parse(counters_text.c_str());
    if (busy.pid > 0) {
        stop_child(busy, 5);
    }

    // Stop everything: the clients first, then the host, then the web server.
    work.reset();
    // Closing the sockets ends each pending read as aborted, which the handler does not count as a
    // cut. With the work guard gone, io.run returns after the last handler and the threads can be
    // joined.
    asio::post(io, [&] {
        for (auto &c : clients) {
            std::error_code ignored;
            c->sock.close(ignored);
        }
    });
    for (auto &t : io_threads) {
        t.join();
    }
    for (auto &r : recs) {
        std::error_code ignored;
        r->sock.close(ignored);
    }
    // Stopped while the web server and the broker are still there, so what the host delivers on
    // its way out can still be received.
    int host_exit = stop_child(host);
    loadbench::PublishTotals pub_totals;
    if (publish) {
        complete(); // notes when the last fix came, if it came during the drain's last turn
        pub_totals = publish->finish();
    }
    WebTotals web_totals;
    if (web) {
        // The totals are read after the stop, because the server prints them as it ends.
        web->stop();
        web_totals = web->totals();
    }

    // Report.
    json_object *res = json_object_new_object();
    std::printf("machine: load average %s at the end of the load\n", load_after.c_str());
    if (opt.recorders == 0) {
        std::printf("generator: no recorders\n");
    } else {
        // The CPU share is user plus system time of this whole process, so it includes reading the
        // clients' packages as well as sending. Child processes are not in it.
        std::printf("generator: %" PRIu64 " fixes (%" PRIu64
                    " bytes) in %.2f s = %.0f fixes/s (asked %.0f/s), "
                    "latest send %.1f ms behind its time, %" PRIu64 " recorder streams failed; "
                    "its own CPU %.0f%% of a core\n",
                    gen_total.sent, gen_total.bytes, window, static_cast<double>(gen_total.sent) / window,
                    opt.recorders * opt.rate, gen_total.max_lag_ms, gen_total.failed_recorders,
                    100.0 *
                        ((self_after.ru_utime.tv_sec - self_before.ru_utime.tv_sec) +
                         (self_after.ru_stime.tv_sec - self_before.ru_stime.tv_sec) +
                         ((self_after.ru_utime.tv_usec - self_before.ru_utime.tv_usec) +
                          (self_after.ru_stime.tv_usec - self_before.ru_stime.tv_usec)) /
                             1e6) /
                        window);
    }
    json_object_object_add(res, "cores", json_object_new_int(static_cast<int>(cores)));
    json_object_object_add(res, "load_average_start", json_object_new_string(load_before.c_str()));
    json_object_object_add(res, "load_average_end", json_object_new_string(load_after.c_str()));
    json_object_object_add(res, "fixes_sent", json_object_new_int64(static_cast<int64_t>(gen_total.sent)));
    json_object_object_add(res, "bytes_sent", json_object_new_int64(static_cast<int64_t>(gen_total.bytes)));
    json_object_object_add(res, "seconds", json_object_new_double(window));
    json_object_object_add(res, "rate_achieved",
                           json_object_new_double(static_cast<double>(gen_total.sent) / window));
    json_object_object_add(res, "rate_asked", json_object_new_double(opt.recorders * opt.rate));
    json_object_object_add(res, "generator_max_lag_ms", json_object_new_double(gen_total.max_lag_ms));
    json_object_object_add(res, "busy_threads", json_object_new_int(opt.busy < 0 ? 0
                                                                     : opt.busy > 0 ? opt.busy
                                                                                    : 2 * CPU_COUNT(&host_cpus)));
    json_object_object_add(res, "recorder_streams_failed",
                           json_object_new_int64(static_cast<int64_t>(gen_total.failed_recorders)));

    // Starts from the generator and the host's survival. The sections below can turn it false but
    // not back to true.
    bool ok = gen_total.failed_recorders == 0 && status == 0;
    uint64_t data_total = 0, events_total = 0;
    json_object *roles = json_object_new_object();
    // The io threads have been joined, so the clients' plain counters can be read here.
    for (Role role : {Role::all, Role::one, Role::platform, Role::idle}) {
        uint64_t n = 0, expected = 0, got = 0, unknown = 0, reordered = 0, cut = 0, broadcasts = 0;
        std::vector<uint32_t> lat;
        std::map<std::string, int> reasons;
        for (const auto &c : clients) {
            if (c->role != role) {
                continue;
            }
            ++n;
            expected += expected_of(*c);
            got += c->data.load();
            unknown += c->unknown;
            reordered += c->reordered;
            broadcasts += c->broadcasts;
            if (c->cut.load()) {
                ++cut;
                ++reasons[c->cut_reason];
            }
            lat.insert(lat.end(), c->latency_us.begin(), c->latency_us.end());
        }
        // A role without clients appears neither in the text nor in the JSON result.
        if (n == 0) {
            continue;
        }
        data_total += got;
        // Events are kept apart from the platform links' fixes, because the host counts the two
        // separately. data_total - events_total then gives the fixes.
        if (role != Role::platform) {
            events_total += got;
        }
        json_object *r = json_object_new_object();
        json_object_object_add(r, "clients", json_object_new_int64(static_cast<int64_t>(n)));
        json_object_object_add(r, "received", json_object_new_int64(static_cast<int64_t>(got)));
        json_object_object_add(r, "cut", json_object_new_int64(static_cast<int64_t>(cut)));
        json_object_object_add(r, "unmatched", json_object_new_int64(static_cast<int64_t>(unknown)));
        json_object_object_add(r, "reordered", json_object_new_int64(static_cast<int64_t>(reordered)));
        json_object_object_add(r, "broadcasts", json_object_new_int64(static_cast<int64_t>(broadcasts)));
        std::string cut_text;
        for (const auto &[why, k] : reasons) {
            cut_text += " (" + std::to_string(k) + " " + why + ")";
        }
        if (role == Role::idle) {
            std::printf("%s (%" PRIu64 "): %" PRIu64 " data packages, %" PRIu64 " cut%s\n", role_name(role),
                        n, got, cut, cut_text.c_str());
        } else if (role == Role::platform && !platform_all) {
            std::printf("%s (%" PRIu64 "): %" PRIu64 " fixes (interval %d: thinned), %" PRIu64 " cut%s\n",
                        role_name(role), n, got, opt.interval, cut, cut_text.c_str());
        } else {
            Percentiles p = percentiles(lat);
            // Takes out of the received packages those that prove no new fix. With 100 expected
            // and 101 received, of which 1 is unmatched and 2 are reordered, 98 count and 2 are
            // lost. Signed, so that more packages than expected show as a negative loss.
            int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(got - unknown - reordered);
            std::printf("%s (%" PRIu64 "): expected %" PRIu64 ", received %" PRIu64 ", lost %" PRId64
                        " (%.3f%%), duplicate or reordered %" PRIu64 ", unmatched %" PRIu64 ", cut %" PRIu64
                        "%s\n    latency sent to read: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n",
                        role_name(role), n, expected, got, lost,
                        expected > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected)
                                     : 0.0,
                        reordered, unknown, cut, cut_text.c_str(), p.p50, p.p99, p.max, p.n);
            json_object_object_add(r, "expected", json_object_new_int64(static_cast<int64_t>(expected)));
            json_object_object_add(r, "lost", json_object_new_int64(lost));
            json_object_object_add(r, "latency_p50_ms", json_object_new_double(p.p50));
            json_object_object_add(r, "latency_p99_ms", json_object_new_double(p.p99));
            json_object_object_add(r, "latency_max_ms", json_object_new_double(p.max));
            // Thinned platform links and idle links are not judged by loss, as no exact number is
            // known for the first and none is expected for the second.
            ok = ok && lost == 0 && reordered == 0 && unknown == 0;
        }
        // A connection cut by the host fails the check for every role, idle links included.
        ok = ok && cut == 0;
        json_object_object_add(roles,
                               role == Role::all        ? "all"
                               : role == Role::one      ? "one"
                               : role == Role::platform ? "platform"
                                                        : "idle",
                               r);
    }
    json_object_object_add(res, "clients", roles);

    if (web) {
        // For information: the difference includes fixes the module was still holding when it
        // stopped, so the upload does not decide ok.
        std::printf("upload (%s): %" PRId64 " posts, %" PRId64 " fixes of %" PRIu64
                    " sent (not taken by the server: %" PRId64 "), %" PRId64
                    " body bytes, %.0f posts/s over the load\n",
                    opt.web_mode.c_str(), web_totals.posts, web_totals.fixes, gen_total.sent,
                    static_cast<int64_t>(gen_total.sent) - web_totals.fixes, web_totals.bytes,
                    static_cast<double>(web_totals.posts) / window);
        // The module's counters when the load ended, if they were read.
        json_object *at_end = get(counters_at_end, "module");
        // An answer without this counter is treated like none at all. Otherwise the lines below
        // would print zeros that look like measurements.
        if (get(at_end, "posts_ok") == nullptr) {
            at_end = nullptr;
        }
        if (at_end != nullptr) {
            std::printf("    at the end of the load: %" PRId64 " posts taken (%.0f/s) of %" PRId64
                        " batches made, %" PRId64 " batches in the spool (oldest %" PRId64 " s)\n",
                        get_int(at_end, "posts_ok"), static_cast<double>(get_int(at_end, "posts_ok")) / window,
                        get_int(at_end, "batches_made"), get_int(at_end, "spool_batches"),
                        get_int(at_end, "spool_oldest_age_s"));
        }
        if (json_object *m = get(counters, "module"); get(m, "spool_batches") != nullptr) {
            std::printf("    the module's spool at the end: %" PRId64 " batches, %" PRId64
                        " bytes, oldest %" PRId64 " s\n",
                        get_int(m, "spool_batches"), get_int(m, "spool_bytes"),
                        get_int(m, "spool_oldest_age_s"));
        }
        json_object *w = json_object_new_object();
        json_object_object_add(w, "posts", json_object_new_int64(web_totals.posts));
        json_object_object_add(w, "fixes", json_object_new_int64(web_totals.fixes));
        json_object_object_add(w, "bytes", json_object_new_int64(web_totals.bytes));
        if (at_end != nullptr) {
            json_object_object_add(w, "posts_by_load_end", json_object_new_int64(get_int(at_end, "posts_ok")));
            json_object_object_add(w, "spool_batches_at_load_end",
                                   json_object_new_int64(get_int(at_end, "spool_batches")));
        }
        json_object_object_add(res, "upload", w);
    }

    auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf("host memory: RSS %.1f MB at its start, %.1f MB with the clients connected, %.1f MB highest "
                "during the load, %.1f MB at its end (peak %.1f MB)\n",
                mb(rss_start.first), mb(rss_ready.first), mb(rss_max_load), mb(rss_load.first),
                mb(rss_load.second));
    json_object *mem = json_object_new_object();
    json_object_object_add(mem, "rss_start_kb", json_object_new_int64(rss_start.first));
    json_object_object_add(mem, "rss_ready_kb", json_object_new_int64(rss_ready.first));
    json_object_object_add(mem, "rss_max_load_kb", json_object_new_int64(rss_max_load));
    json_object_object_add(mem, "rss_end_kb", json_object_new_int64(rss_load.first));
    json_object_object_add(mem, "rss_peak_kb", json_object_new_int64(rss_load.second));
    json_object_object_add(res, "host_memory", mem);

    long hz = sysconf(_SC_CLK_TCK);
    std::printf("host threads, CPU over the load (%% of one core):\n");
    json_object *threads = json_object_new_array();
    for (const auto &a : cpu_after) {
        // Stays 0 for a thread that started during the load, so all its time is counted.
        uint64_t before = 0;
        for (const auto &b : cpu_before) {
            if (b.tid == a.tid) {
                before = b.ticks;
            }
        }
        // Ticks to seconds to a share of one core: 150 ticks at 100 a second are 1.5 s, which over
        // a window of 10 s makes 15 %.
        double pct = 100.0 * static_cast<double>(a.ticks - before) / static_cast<double>(hz) / window;
        std::printf("    %-16s tid %-8d %6.1f%%\n", a.name.c_str(), a.tid, pct);
        json_object *t = json_object_new_object();
        json_object_object_add(t, "name", json_object_new_string(a.name.c_str()));
        json_object_object_add(t, "tid", json_object_new_int(a.tid));
        json_object_object_add(t, "cpu_percent", json_object_new_double(pct));
        json_object_array_add(threads, t);
    }
    json_object_object_add(res, "host_threads", threads);

    if (publish) {
        const Percentiles p = percentiles(pub_totals.latency_us);
        // Counts distinct fixes, so a duplicate cannot hide a lost one.
        const int64_t lost = static_cast<int64_t>(sent_total) - static_cast<int64_t>(pub_totals.unique);
        json_object *m = get(counters, "module");
        // The module's counters for the two brokers have the same names behind different prefixes.
        const std::string b = opt.publish == "mqtt" ? "mqtt_" : "kafka_";
        auto mod = [&](const std::string &name) { return get_int(m, (b + name).c_str()); };
        double pub_cpu = 0;
        for (const auto &a : cpu_after) {
            // "os-thread-3" gives 3, and a name of another form gives 0. Threads numbered 3 and up
            // are added, and those whose name starts with "rdk:" whatever their number.
            const int n = a.name.rfind("os-thread-", 0) == 0 ? std::atoi(a.name.c_str() + 10) : 0;
            if (n < 3 && a.name.rfind("rdk:", 0) != 0) {
                continue; // os-thread-1 is the worker, os-thread-2 the uploader
            }
            uint64_t before = 0;
            for (const auto &x : cpu_before) {
                before = x.tid == a.tid ? x.ticks : before;
            }
            pub_cpu += 100.0 * static_cast<double>(a.ticks - before) / static_cast<double>(hz) / window;
        }
        std::printf("publish (%s): %" PRIu64 " fixes sent, %" PRIu64 " read back (%" PRIu64 " distinct), lost %" PRId64
                    ", duplicates %" PRIu64 ", reordered %" PRIu64 ", unmatched %" PRIu64
                    "\n    latency sent to read: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n"
                    "    module: published %" PRId64 ", confirmed %" PRId64 ", failed %" PRId64 " (time-out %" PRId64
                    ", refused %" PRId64 ", connection %" PRId64 ", other %" PRId64 "), hand-off dropped %" PRId64
                    ", spool dropped %" PRId64 "; hand-off to confirmation p50 %.2f ms, p99 %.2f ms\n"
                    "    CPU over the load: the publisher's threads (os-thread-3 on, rdk:*) %.1f%% of a core, the "
                    "broker %.1f%%\n",
                    opt.publish.c_str(), sent_total, pub_totals.received, pub_totals.unique, lost,
                    pub_totals.duplicates, pub_totals.reordered, pub_totals.unmatched, p.p50, p.p99, p.max, p.n,
                    mod("published"), mod("confirmed"),
                    mod("failed_timeout") + mod("failed_refused") + mod("failed_connection") + mod("failed_other"),
                    mod("failed_timeout"), mod("failed_refused"), mod("failed_connection"), mod("failed_other"),
                    get_int(m, "publish_handoff_dropped"), mod("spool_dropped_full"),
                    static_cast<double>(mod("confirm_p50_us")) / 1000.0,
                    static_cast<double>(mod("confirm_p99_us")) / 1000.0, pub_cpu,
                    100.0 * (broker_cpu_after - broker_cpu_before) / window);
        json_object *pj = json_object_new_object();
        json_object_object_add(pj, "mode", json_object_new_string(opt.publish.c_str()));
        json_object_object_add(pj, "sent", json_object_new_int64(static_cast<int64_t>(sent_total)));
        json_object_object_add(pj, "distinct", json_object_new_int64(static_cast<int64_t>(pub_totals.unique)));
        json_object_object_add(pj, "lost", json_object_new_int64(lost));
        json_object_object_add(pj, "duplicates", json_object_new_int64(static_cast<int64_t>(pub_totals.duplicates)));
        json_object_object_add(pj, "reordered", json_object_new_int64(static_cast<int64_t>(pub_totals.reordered)));
        json_object_object_add(pj, "latency_p50_ms", json_object_new_double(p.p50));
        json_object_object_add(pj, "latency_p99_ms", json_object_new_double(p.p99));
        json_object_object_add(pj, "confirm_p50_ms", json_object_new_double(mod("confirm_p50_us") / 1000.0));
        json_object_object_add(pj, "confirm_p99_ms", json_object_new_double(mod("confirm_p99_us") / 1000.0));
        json_object_object_add(pj, "publisher_cpu_percent", json_object_new_double(pub_cpu));
        if (opt.publish_down_at >= 0) {
            json_object *oc = json_tokener_parse(outage_counters.c_str());
            json_object *om = get(oc, "module");
            const double drain_s =
                published_all != steady::time_point{} && broker_back
                    ? std::chrono::duration<double>(published_all - broker_up_at).count()
                    : -1;
            std::printf("    outage of %.0f s: at its end the spool held %" PRId64 " records, %.1f MB (oldest %" PRId64
                        " s); every fix read back %.2f s after the broker came back%s\n",
                        opt.publish_down_for, get_int(om, (b + "spool_batches").c_str()),
                        static_cast<double>(get_int(om, (b + "spool_bytes").c_str())) / 1e6,
                        get_int(om, (b + "spool_oldest_age_s").c_str()), drain_s,
                        drain_s < 0 ? " (NOT all read back)" : "");
            json_object_object_add(pj, "outage_spool_bytes", json_object_new_int64(get_int(om, (b + "spool_bytes").c_str())));
            json_object_object_add(pj, "drain_seconds", json_object_new_double(drain_s));
            json_object_put(oc);
        }
        json_object_object_add(res, "publish", pj);
        // Duplicates are reported but do not fail the run; lost, reordered and unmatched fixes do.
        ok = ok && lost == 0 && pub_totals.reordered == 0 && pub_totals.unmatched == 0;
    }

    // The host's counters against what went in and came out.
    json_object *h = get(counters, "host");
    if (h == nullptr) {
        std::printf("host counters: not read (%s)\n",
                    counters_text.empty() ? "no answer" : counters_text.c_str());
        // Without the host's counters the run cannot be confirmed, so it does not count as ok.
        ok = false;
    } else {
        int64_t pushed = 0;
        json_object *rl = get(counters, "recorders");
        for (size_t i = 0; rl != nullptr && i < json_object_array_length(rl); ++i) {
            // The bytes are counted per recorder, so the sum is what has to equal the generator's
            // total.
            pushed += get_int(json_object_array_get_idx(rl, i), "bytes_pushed");
        }
        json_object *sent = get(h, "sent");
        int64_t events = get_int(sent, "position_event"), fixes = get_int(sent, "platform_fix");
        std::printf("host counters: bytes pushed %" PRId64 " (the generator sent %" PRIu64
                    "); sent position_event %" PRId64 " (clients read %" PRIu64 "), platform_fix %" PRId64
                    " (read %" PRIu64 "); links closed not reading %" PRId64 ", overflow %" PRId64
                    ", budget %" PRId64 ", by peer %" PRId64 ", error %" PRId64 "; sends refused %" PRId64
                    "; log lines suppressed %" PRId64 "\n",
                    pushed, gen_total.bytes, events, events_total, fixes, data_total - events_total,
                    get_int(h, "links_closed_not_reading"), get_int(h, "links_closed_overflow"),
                    get_int(h, "links_closed_budget"), get_int(h, "links_closed_by_peer"),
                    get_int(h, "links_closed_error"), get_int(h, "sends_refused"),
                    get_int(h, "log_lines_suppressed"));
        // Bytes in, and events and fixes out, have to agree exactly with what this tool sent and
        // read. Links the host closed for reading too slowly, and refused sends, have to be zero.
        bool adds_up = pushed == static_cast<int64_t>(gen_total.bytes) &&
                       events == static_cast<int64_t>(events_total) &&
                       fixes == static_cast<int64_t>(data_total - events_total) &&
                       get_int(h, "links_closed_overflow") == 0 && get_int(h, "links_closed_not_reading") == 0 &&
                       get_int(h, "links_closed_budget") == 0 && get_int(h, "sends_refused") == 0;
        std::printf("host counters %s\n", adds_up ? "add up" : "do NOT add up");
        ok = ok && adds_up;
        // The object still belongs to counters, which is released later. json_object_get takes a
        // second reference, so that res can own one too; module_counters below needs the same.
        json_object_object_add(res, "host_counters", json_object_get(h));
        json_object_object_add(res, "host_counters_add_up", json_object_new_boolean(adds_up));
    }
    if (json_object *m = get(counters, "module")) {
        std::printf("module counters: %s\n", json_object_to_json_string_ext(m, JSON_C_TO_STRING_PLAIN));
        json_object_object_add(res, "module_counters", json_object_get(m));
        // The members of docs/outputs.md against the run, each only when the module has it.
        const auto sent = static_cast<int64_t>(gen_total.sent);
        // One counter of the module, with the value this run should have given it. applies is
        // false where the options leave that value open.
        struct Expect {
            const char *name;
            int64_t want;
            bool applies;
        };
        const Expect expects[] = {
            {"items_pushed", sent, true},
            {"items_dropped_queue_full", 0, true},
            {"items_dropped_too_long", 0, true},
            {"fixes_parsed", sent, true},
            {"events_sent", sent, opt.subs_all > 0},
            {"fixes_forwarded", sent, opt.platform > 0 && opt.interval == 0},
            {"fixes_uploaded", sent, opt.upload && opt.platform == 0 && opt.interval == 0},
        };
        std::string mismatches;
        for (const Expect &e : expects) {
            // A counter the module does not have is passed over, as get_int would read it as 0 and
            // report a false mismatch.
            if (e.applies && get(m, e.name) != nullptr && get_int(m, e.name) != e.want) {
                mismatches += std::string(" ") + e.name + " " + std::to_string(get_int(m, e.name)) +
                              " (expected " + std::to_string(e.want) + ")";
            }
        }
        std::printf("module counters %s%s\n",
                    mismatches.empty() ? "add up" : "do NOT add up:", mismatches.c_str());
        ok = ok && mismatches.empty();
        json_object_object_add(res, "module_counters_add_up", json_object_new_boolean(mismatches.empty()));
        // The second test also keeps the division from being by zero.
        if (get(m, "worker_busy_us") != nullptr && get_int(m, "fixes_parsed") > 0) {
            std::printf("worker: %.2f us busy per fix parsed\n",
                        static_cast<double>(get_int(m, "worker_busy_us")) /
                            static_cast<double>(get_int(m, "fixes_parsed")));
        }
    } else {
        std::printf("module counters: none in the host's counters\n");
    }
    json_object_put(counters);
    json_object_put(counters_at_end);
    std::printf("host exit status %d\n", host_exit);
    ok = ok && host_exit == 0;
    json_object_object_add(res, "host_exit", json_object_new_int(host_exit));
    json_object_object_add(res, "ok", json_object_new_boolean(ok));
    // Written whether or not the run was ok; the member "ok" tells which.
    if (!opt.json_out.empty()) {
        json_object_to_file_ext(opt.json_out.c_str(), res, JSON_C_TO_STRING_PRETTY);
    }
    json_object_put(res);
    // A temporary folder goes away after a good run, or when no check was asked for. After a
    // failed check it stays for inspection, and a folder given by the user stays in any case.
    if (!keep && (ok || !opt.check)) {
        std::error_code ec;
        fs::remove_all(opt.dir, ec);
    }
    if (opt.check && !ok) {
        std::printf("check failed; the run's folder is kept: %s\n", opt.dir.c_str());
    }
    // 2 when the host ended during the load, with or without --check; 1 for a failed check;
    // otherwise 0. Without --check a run that is not ok still ends with 0.
    return status != 0 ? status : opt.check && !ok ? 1 : 0;
}
