/*
 * Asks the host for its address and devices over a local socket, then keeps a network link to it
 * up until told to stop. run() connects, hands the connection to session() and waits for the pause
 * that session() returned, or a growing one while connecting fails. Within a session the calling
 * thread only reads into a pipe, while a parser thread cuts the bytes into packages, answers the
 * login and subscription steps and passes events to on_event(). The session's flags belong to the
 * parser thread and are read by the other one after the join. stop() comes from another thread and
 * wakes whichever wait or read is going on.
 */
#include "host_link.h"

#include <json-c/json.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "json_read.h"
#include "link_pipe.h"
#include "mp_wire.h"
#include "package_json.h"
#include "rate_log.h"

namespace gps_map {

namespace {

// Splits at the last colon, so that "[::1]:8900" gives host "::1" and port "8900". An empty host
// or port, as in ":8900" or "host:", is refused and leaves the outputs untouched.
bool split_address(const std::string &a, std::string *host, std::string *port)
{
    size_t colon = a.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == a.size()) {
        return false;
    }
    *host = a.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    *port = a.substr(colon + 1);
    return true;
}

// A subscribe command of this many ids of the longest kind (59 characters) stays well inside a package.
constexpr size_t IDS_PER_COMMAND = 500;
// What the parser may fall behind the reader: five seconds at the design point (12 MB/s).
constexpr size_t LINK_PIPE_BYTES = 64u << 20;
// The size asked of the pipe for each read, 256 KiB; a read may fill less of it, and put() is told
// how much.
constexpr size_t READ_BLOCK_BYTES = 256u << 10;

// A host that is still starting answers its status with "running": false and the recorders
// started so far; the list is taken once it runs (a host without the member runs).
bool host_running(json_object *status)
{
    json_object *running = json_member(status, "running");
    return running == nullptr || !json_object_is_type(running, json_type_boolean) ||
           json_object_get_boolean(running) != 0;
}

} // namespace

// Text and newline are written under one lock, so lines from different threads do not mix. The
// flush matters when standard output is a pipe, where the C library would otherwise hold lines
// back until its buffer is full.
void out_line(const std::string &line)
{
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Keeps the first of each id and the order: a, b, a becomes a, b. Needed because host_status()
// adds the recorders to ids that may already have been given.
void drop_repeated_ids(std::vector<std::string> *ids)
{
    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (const auto &id : *ids) {
        if (seen.insert(id).second) {
            unique.push_back(id);
        }
    }
    *ids = std::move(unique);
}

// Tries until the host runs or the time is up, 100 ms apart. The deadline is looked at after an
// attempt, so even a timeout of 0 makes one. On failure *cfg may be partly filled, so a caller
// should pass a copy it can throw away.
bool host_status(const std::string &path, double timeout_s, LinkConfig *cfg, std::string *error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    std::string answer;
    json_object *o = nullptr; // the answer, parsed
    for (;;) {
        std::string why;
        try {
            asio::io_context io;
            asio::local::stream_protocol::socket sock(io);
            sock.connect(asio::local::stream_protocol::endpoint(path));
            timeval tv{10, 0};
            ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            asio::write(sock, asio::buffer(std::string("{\"cmd\":\"status\"}\n")));
            // Takes at most 4 MiB; a longer answer without a newline makes read_until() throw,
            // which counts as a failed attempt.
            asio::streambuf buf(1 << 22);
            size_t n = asio::read_until(sock, buf, '\n');
            // read_until() may have buffered bytes past the newline; n counts up to and including
            // it.
            answer.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
            o = json_tokener_parse(answer.c_str());
            if (host_running(json_member(o, "status"))) {
                break;
            }
            json_object_put(o);
            o = nullptr;
            why = "the host at " + path + " is still starting";
        } catch (const std::exception &e) {
            why = "no status from the host at " + path + ": " + e.what();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = why;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    json_object *status = json_member(o, "status");
    json_object *recorders = json_member(status, "recorders");
    if (status == nullptr || recorders == nullptr || !json_object_is_type(recorders, json_type_object)) {
        *error = "the host's status has no recorders: " + answer;
        json_object_put(o);
        return false;
    }
    // key points into the parsed answer, so it is copied into the list before the answer is
    // released below.
    json_object_object_foreach(recorders, key, val)
    {
        (void)val;
        cfg->subscribe.push_back(key);
    }
    json_object *links = json_member(status, "links");
    // An address given by the user wins over the host's, and the same holds for the id below.
    if (!cfg->connect_given && links != nullptr &&
        !split_address(json_object_get_string(links), &cfg->host, &cfg->port)) {
        *error = std::string("the host's status names no link address: ") + json_object_get_string(links);
        json_object_put(o);
        return false;
    }
    json_object *local_id = json_member(status, "local_id");
    if (!cfg->id_given && local_id != nullptr) {
        cfg->id = json_object_get_string(local_id);
    }
    json_object_put(o);
    return true;
}

// The fleet, link state and feed are kept by reference and must outlive this object. history may
// be null, and then events are not recorded.
HostLink::HostLink(const LinkConfig &given, const LinkConfig &cfg, Fleet &fleet, LinkState &link, PageFeed &feed,
                   History *history)
    : given_(given), cfg_(cfg), fleet_(fleet), link_(link), feed_(feed), history_(history)
{
}

// The state is stored before the pages are told, so that a page woken by the feed finds the new
// one.
void HostLink::set(const std::string &state, const std::string &reason, bool keep_reason)
{
    link_.set(state, reason, wall_ms(), keep_reason);
    feed_.link_changed();
}

void HostLink::run()
{
    double timeout = cfg_.connect_timeout;
    auto backoff = std::chrono::milliseconds(200);
    bool first = true;
    while (!stopping_) {
        if (!first && !given_.ctl_socket.empty()) {
            // A host started again may listen elsewhere or have other recorders.
            LinkConfig fresh = given_;
            std::string error;
            if (host_status(given_.ctl_socket, 0.5, &fresh, &error)) {
                drop_repeated_ids(&fresh.subscribe);
                cfg_ = fresh;
            } else {
                map_log().line("status", "%s (the link address and devices stay as they were)", error.c_str());
            }
        }
        first = false;
        // Counts the attempts since the last full subscription, where session() sets the number
        // back to 0.
        link_.change([&](LinkView &v) {
            v.host = cfg_.host + ":" + cfg_.port;
            ++v.attempt;
        });
        set("connecting", "", true);
        auto client = std::make_shared<gps_client::ClientConnection>();
        std::string error;
        // One attempt at a time, so that a stop does not wait for the timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        bool connected = false;
        // The wait between attempts ends early on stop(), as does the loop itself.
        while (!(connected = client->connect(cfg_.host, cfg_.port, 0, 0, &error)) && !stopping_ &&
               std::chrono::steady_clock::now() < deadline) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_.load(); });
        }
        if (!connected) {
            map_log().line("connect", "%s", error.c_str());
            link_.set("retrying", error, wall_ms());
        } else {
            {
                // current_ is published before stopping_ is tested, and stop() sets the flag under
                // the same lock. So either stop() finds the connection and shuts it down, or the
                // test below sees the flag; a stop cannot slip between the two.
                std::lock_guard<std::mutex> lock(mu_);
                current_ = client;
            }
            if (!stopping_) {
                backoff = session(*client);
            }
            std::lock_guard<std::mutex> lock(mu_);
            current_.reset();
        }
        if (stopping_) {
            break;
        }
        timeout = 1.0; // after the start, one attempt per turn
        const int64_t retry_at = wall_ms() + backoff.count();
        link_.change([&](LinkView &v) {
            // since_ms marks when the retrying began, so further failed turns leave it alone.
            if (v.state != "retrying") {
                v.since_ms = wall_ms();
            }
            v.state = "retrying";
            v.retry_at_ms = retry_at;
        });
        feed_.link_changed();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, backoff, [&] { return stopping_.load(); });
        // Doubles up to 5 s. While connecting keeps failing the pauses are 200, 400, 800, 1600,
        // 3200 and then 5000 ms; after a session the series starts from the value it returned.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
}

void HostLink::stop()
{
    // The flag changes under mu_, so a thread that has just tested it and is about to wait cannot
    // miss the notification. The call does not wait for run() to return.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (current_) {
        current_->shutdown();
    }
    cv_.notify_all();
}

// Runs on the parser thread. Checks the text, stamps the time of receipt and passes the event to
// the fleet, then to the history, which gets only events the fleet accepted.
void HostLink::on_event(const char *text, size_t len, bool broadcast)
{
    std::string refusal;
    MapEvent e = read_map_event(text, len, &refusal);
    if (e.kind == MapEvent::Kind::invalid) {
        fleet_.count_invalid();
        map_log().line(broadcast ? "broadcast" : "event", "%s refused: %s", broadcast ? "broadcast" : "event",
                       refusal.c_str());
        return;
    }
    if (e.kind == MapEvent::Kind::other) {
        if (!broadcast) {
            fleet_.count_invalid();
            map_log().line("event", "event refused: event is neither 12 nor 96");
        }
        return; // other broadcasts are not for the map
    }
    // Counted before the fleet decides, so events it refuses are included. Relaxed order is
    // enough, as no other data depends on this number.
    received_.fetch_add(1, std::memory_order_relaxed);
    e.rx_ms = wall_ms();
    if (!fleet_.apply(e, Clock::now(), &refusal)) {
        map_log().line("event", "event refused: %s", refusal.c_str());
        return;
    }
    if (history_ != nullptr) {
        history_->record(e);
    }
}

// One connection from login to its end. Returns how long run() should wait before the next one.
std::chrono::milliseconds HostLink::session(gps_client::ClientConnection &client)
{
    if (!client.send_login(cfg_.id, gps_client::LOGIN_GPS)) {
        map_log().line("login", "cannot send the login request");
        link_.set("retrying", "cannot send the login request", wall_ms());
        return std::chrono::milliseconds(1000);
    }
    bool logged_in = false;
    bool subscribed = false;
    bool rejected = false;
    size_t answers_due = 0;
    bool refused = false;
    // The decoder reads attributes in place: a 4-byte aligned copy of each package.
    std::vector<uint32_t> aligned(MP_MAX_PACKAGE_LEN / 4 + 1);
    // Handles one whole package. False ends the session; true goes on to the next package, also
    // for one that is skipped.
    auto on_frame = [&](const uint8_t *bytes, size_t len) {
        std::memcpy(aligned.data(), bytes, len);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(aligned.data());
        package pkg{};
        if (mp_decode(b, len, &pkg) != MP_DECODE_OK) {
            return true; // described and skipped as gps-client would; the framing is intact
        }
        gps_client::Kind kind = gps_client::package_kind(pkg);
        if (kind == gps_client::Kind::event || kind == gps_client::Kind::broadcast) {
            MpAttrData *a = mp_get_attr(&pkg, MP_ATTR_DATA);
            if (a != nullptr) {
                const char *d = reinterpret_cast<const char *>(mp_attr_data(a));
                // The text ends at its first zero byte or at the attribute's length, so it needs
                // no terminator.
                on_event(d, strnlen(d, mp_attr_data_len(a)), kind == gps_client::Kind::broadcast);
            }
            return true;
        }
        gps_client::Described desc = gps_client::describe_package(b, len);
        // Counts as a refused login only before the accept; a later reject falls through and is
        // ignored.
        if (kind == gps_client::Kind::reject && !logged_in) {
            json_object *o = json_tokener_parse(desc.line.c_str());
            std::string server =
                json_member(o, "local_id") ? json_object_get_string(json_member(o, "local_id")) : "?";
            json_object_put(o);
            std::string why = "login rejected (the server's local id is " + server + ", not " + cfg_.id + ")";
            map_log().line("login", "%s", why.c_str());
            set("rejected", why);
            out_line("{\"link\":\"rejected\"}");
            rejected = true;
            return false;
        }
        if (kind == gps_client::Kind::accept && !logged_in) {
            logged_in = true;
            if (!client.send_send_request()) {
                return false;
            }
            set("logged_in", "");
            // With nothing to subscribe to no answer will come, so the session is marked as done
            // here and the link stays up for broadcasts.
            if (cfg_.subscribe.empty()) {
                subscribed = true;
                set("no_devices", "");
                return true;
            }
            // In commands that fit a package, however many recorders the host has.
            for (size_t i = 0; i < cfg_.subscribe.size(); i += IDS_PER_COMMAND) {
                size_t n = std::min(IDS_PER_COMMAND, cfg_.subscribe.size() - i);
                std::vector<std::string> ids(cfg_.subscribe.begin() + static_cast<long>(i),
                                             cfg_.subscribe.begin() + static_cast<long>(i + n));
                if (!client.send_ids("subscribe", ids)) {
                    map_log().line("subscribe", "cannot send the subscribe command");
                    return false;
                }
                ++answers_due;
            }
            return true;
        }
        if (kind == gps_client::Kind::ret && answers_due > 0) {
            json_object *o = json_tokener_parse(desc.line.c_str());
            json_object *ret = json_member(json_member(o, "data"), "ret");
            // An answer without a ret member counts as -1, a refusal.
            int rc = ret != nullptr ? json_object_get_int(ret) : -1;
            json_object_put(o);
            // One refusal marks the whole subscription as refused, but the verdict waits until
            // each command has its answer.
            refused = refused || rc != 0;
            if (--answers_due > 0) {
                return true;
            }
            // Set after a refusal too: it says that the exchange was completed and only selects
            // the pause at the end.
            subscribed = true;
            if (refused) {
                map_log().line("subscribe", "the subscription was refused: ret %d", rc);
                set("refused", "the host refused the subscription: ret " + std::to_string(rc));
                return true;
            }
            link_.change([&](LinkView &v) {
                v.devices = cfg_.subscribe.size();
                v.attempt = 0;
            });
            set("subscribed", "");
            std::string line = "{\"link\":\"subscribed\",\"devices\":[";
            for (size_t i = 0; i < cfg_.subscribe.size(); ++i) {
                // json-c quotes and escapes the id. The string belongs to s, so it is copied
                // before s is released.
                json_object *s = json_object_new_string(cfg_.subscribe[i].c_str());
                line += (i > 0 ? "," : "") + std::string(json_object_to_json_string_ext(s, JSON_C_TO_STRING_NOSLASHESCAPE));
                json_object_put(s);
            }
            out_line(line + "]}");
            return true;
        }
        return true;
    };
    // This thread reads; the parser thread frames and handles what it read.
    LinkPipe pipe(LINK_PIPE_BYTES);
    auto end = gps_client::ClientConnection::End::closed;
    std::string reason;
    std::thread parser([&] {
        pthread_setname_np(pthread_self(), "map-parse");
        std::vector<uint8_t> buf;
        std::string why;
        bool go_on = true;
        while (go_on && pipe.take(&buf, &why)) {
            size_t off = 0;
            for (;;) {
                // Negative means a head that cannot be right, and with it the place of the next
                // package is lost. Zero, or more than is left, means waiting for more bytes. With
                // 100 bytes holding a package of 40 and the start of one of 80, the first is
                // handled and 60 bytes stay.
                long n = mp_frame_length(buf.data() + off, buf.size() - off);
                if (n < 0) {
                    end = gps_client::ClientConnection::End::broken;
                    why = "the stream is broken (invalid package head)";
                    go_on = false;
                    break;
                }
                if (n == 0 || static_cast<size_t>(n) > buf.size() - off) {
                    break;
                }
                const uint8_t *frame = buf.data() + off;
                off += static_cast<size_t>(n);
                if (!on_frame(frame, static_cast<size_t>(n))) {
                    end = gps_client::ClientConnection::End::stopped;
                    go_on = false;
                    break;
                }
            }
            // Removes the handled packages in one go after the loop; frame points into buf, so
            // nothing may move while they are being handled.
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(off));
        }
        reason = why;
        if (!go_on) {
            // Both are needed to free the reader: closing the pipe stops a put(), and the shutdown
            // ends a read that waits for the host.
            pipe.close();
            client.shutdown(); // the reader's read returns
        }
    });
    for (;;) {
        std::vector<uint8_t> block = pipe.block(READ_BLOCK_BYTES);
        std::string why;
        size_t got = client.read_some(block.data(), block.size(), &why);
        // Zero bytes means the link has ended; the reason travels through the pipe to the parser,
        // which stores it for the log.
        if (got == 0) {
            pipe.end(why);
            break;
        }
        if (!pipe.put(std::move(block), got)) {
            pipe.end("");
            break;
        }
    }
    // After this end, reason and the flags can be read without a lock.
    parser.join();
    size_t high = pipe.high_water();
    size_t seen = pipe_high_.load();
    // Keeps the maximum over all sessions. A failed exchange loads the current value into seen,
    // and the loop stops once that is no smaller than high.
    while (high > seen && !pipe_high_.compare_exchange_weak(seen, high)) {
    }
    if (stopping_) {
        return std::chrono::milliseconds(0);
    }
    // The same id would be turned down again at once, so this pause is the longest.
    if (rejected) {
        return std::chrono::milliseconds(5000);
    }
    // The host's side or a bad stream ended the link, which counts as a cut. A session the parser
    // stopped itself is not reported here.
    if (end == gps_client::ClientConnection::End::broken || end == gps_client::ClientConnection::End::closed) {
        map_log().line("closed", "the link to %s:%s ended: %s", cfg_.host.c_str(), cfg_.port.c_str(), reason.c_str());
        link_.change([](LinkView &v) { ++v.cuts; });
        set("cut", reason);
        out_line("{\"link\":\"closed\"}");
    }
    // A link that got as far as the subscription starts over at once.
    return subscribed ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
}

} // namespace gps_map
