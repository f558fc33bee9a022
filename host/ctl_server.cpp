/*
 * Accepts operator connections on a Unix stream socket, reads one JSON line from each admitted
 * peer, writes one JSON line back and closes. Accepting, reading, handling and stopping share one
 * strand, so requests are handled one at a time and a slow command delays the ones behind it. A
 * request goes from the session to the server and then either to the host's own counters and
 * status or, rebuilt, to the module as a settings command. start() must succeed before stop() has
 * any effect, and the io_context must be running for either's posted work to proceed.
 */
#include "ctl_server.h"

#include <grp.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "host_log.h"
#include "ms_host.h"
#include "push_request.h"

namespace gps_host {

namespace {
// Capacity in bytes of a session's read buffer. When it fills without a newline, the read ends
// with an error and the peer gets an error answer.
constexpr size_t MAX_REQUEST = 65536;

// Takes over the caller's reference to o, so o must not be used afterwards.
std::string answer(json_object *o)
{
    // The text belongs to o, so it is copied into a string before o is released.
    std::string s =
        json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(o);
    return s + "\n";
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(const std::string &text)
{
    // Bytes are compared as unsigned: with a signed char, 0x80 and above would be negative and the
    // range tests would fail.
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        unsigned char c = *p++;
        if (c < 0x80) {
            continue;
        }
        // The lead byte gives the number of bytes that follow: 0xE2 gives 2, so E2 82 AC is read
        // as one character. 0xC0, 0xC1 and a stray 0x80 to 0xBF give -1.
        int more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        // This also guarantees that p[0] below exists, since more is at least 1 from here on.
        if (more < 0 || end - p < more) {
            return false;
        }
        // Four lead bytes narrow the second byte's range. For example E0 80 80 would be an
        // overlong form and ED A0 80 a surrogate; both fail here, although each of their bytes
        // looks like a continuation byte.
        unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        } else if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
        if (p[0] < lo || p[0] > hi) {
            return false;
        }
        for (int i = 1; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
        }
        p += more;
    }
    return true;
}

std::string error_answer(const std::string &why)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "ok", json_object_new_boolean(0));
    json_object_object_add(o, "error", json_object_new_string(why.c_str()));
    return answer(o);
}
} // namespace

// Creates the folder when it is missing, then checks whatever stands at the path, new or old. An
// existing folder is never changed, only accepted or refused. A null group means that no group
// access is allowed.
bool ensure_private_dir(const std::string &dir, std::string *error, const unsigned *group)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    // An error here is not reported by itself: if the parent is still missing, the mkdir below
    // fails and gives the reason.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ignored);
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The new folder is opened to group access only after it has the right group; until then
        // it stays at 0700. The -1 leaves the owner as it is.
        if (group != nullptr &&
            (::chown(dir.c_str(), static_cast<uid_t>(-1), *group) != 0 || ::chmod(dir.c_str(), 0750) != 0)) {
            *error = "cannot give " + dir + " to its group: " + std::strerror(errno);
            return false;
        }
    } else if (errno != EEXIST) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path fails the directory test below
    // even when it points to a suitable folder.
    if (::lstat(dir.c_str(), &st) != 0) {
        *error = "cannot inspect " + dir + ": " + std::strerror(errno);
        return false;
    }
    // With a group given, 0750 of that group passes and so does 0700, while 0770 fails for its
    // write bit and 0750 of another group fails for its gid.
    bool group_ok =
        (st.st_mode & 070) == 0 || (group != nullptr && st.st_gid == *group && (st.st_mode & 020) == 0);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07) != 0 || !group_ok) {
        *error = "the control socket's folder " + dir + " must be a directory of this user with mode 0700" +
                 (group != nullptr ? " (or 0750 of the control group)" : "");
        return false;
    }
    return true;
}

namespace {
// The peer's groups (primary and supplementary) hold gid.
bool peer_in_group(int fd, const ucred &cred, gid_t gid)
{
    if (cred.gid == gid) {
        return true;
    }
    // The kernel sets len to the number of bytes filled in. A peer with more than 256
    // supplementary groups makes the call fail and counts as not being a member.
    gid_t groups[256];
    socklen_t len = sizeof(groups);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) {
        return false;
    }
    for (size_t i = 0; i < len / sizeof(gid_t); ++i) {
        if (groups[i] == gid) {
            return true;
        }
    }
    return false;
}
} // namespace

bool CtlServer::admitted(int fd, const ucred &cred) const
{
    // group_id_ is looked at only when a group was named; its default of 0 would otherwise match
    // the group with gid 0.
    return cred.uid == ::geteuid() || cred.uid == 0 ||
           (!group_.empty() && peer_in_group(fd, cred, static_cast<gid_t>(group_id_)));
}

// One connection from request to closed socket. Each pending handler holds a shared pointer to the
// session, so it lives exactly as long as an operation is outstanding. The server is held by plain
// reference and must outlive its sessions.
class CtlServer::Session : public std::enable_shared_from_this<CtlServer::Session> {
  public:
    Session(CtlServer &server, asio::local::stream_protocol::socket sock)
        : server_(server), socket_(std::move(sock)), buf_(MAX_REQUEST)
    {
    }

    void start()
    {
        asio::async_read_until(
            socket_, buf_, '\n',
            [self = shared_from_this()](std::error_code ec, size_t n) { self->on_request(ec, n); });
    }

  private:
    // A peer that closes before sending a newline gets no answer, nor does a cancelled read. Other
    // errors, such as a full buffer, are answered.
    void on_request(std::error_code ec, size_t n)
    {
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
                reply_ = error_answer("request not read: " + ec.message());
                send();
            }
            return;
        }
        // n counts the bytes up to and including the newline. The buffer may hold more than that,
        // and whatever follows the first line is ignored.
        std::string line(asio::buffers_begin(buf_.data()),
                         asio::buffers_begin(buf_.data()) + static_cast<long>(n));
        reply_ = server_.handle(line);
        send();
    }

    void send()
    {
        // asio keeps only a reference to the bytes, so the answer is stored in the member reply_
        // and not in a local variable. The session is closed whether or not the write succeeded.
        asio::async_write(socket_, asio::buffer(reply_),
                          [self = shared_from_this()](std::error_code, size_t) {
                              std::error_code ignored;
                              self->socket_.shutdown(asio::socket_base::shutdown_both, ignored);
                              self->socket_.close(ignored);
                          });
    }

    CtlServer &server_;
    asio::local::stream_protocol::socket socket_;
    asio::streambuf buf_;
    std::string reply_;
};

// The acceptor and the timer are both bound to the strand, so their handlers cannot overlap with
// each other or with the step that stop() posts.
CtlServer::CtlServer(asio::io_context &io, std::string path, CounterRegistry &counters, StatusFn status,
                     std::string group)
    : io_(io), path_(std::move(path)), group_(std::move(group)), counters_(counters),
      status_(std::move(status)), strand_(asio::make_strand(io)), acceptor_(strand_), accept_timer_(strand_),
      accept_backoff_(ACCEPT_BACKOFF_FIRST_MS, ACCEPT_BACKOFF_MAX_MS)
{
}

CtlServer::~CtlServer()
{
    if (started_ && !stopped_) {
        stop();
    }
}

// Prepares the folder first, then clears an old socket, binds, sets mode and group, and listens
// last. On failure it returns false with the reason in error, and started_ stays false, so stop()
// and the destructor do nothing.
bool CtlServer::start(std::string *error)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    std::filesystem::path p(path_);
    // The >= keeps room for the terminating zero byte in sun_path.
    if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
        *error = "control socket path too long: " + path_;
        return false;
    }
    if (!group_.empty()) {
        group *g = ::getgrnam(group_.c_str());
        if (g == nullptr) {
            *error = "the control group " + group_ + " does not exist";
            return false;
        }
        group_id_ = g->gr_gid;
    }
    if (!ensure_private_dir(p.parent_path().string(), error, group_.empty() ? nullptr : &group_id_)) {
        return false;
    }
    struct stat st {};
    // bind fails on an existing path, so an old socket has to go first. Anything that is not a
    // socket is left alone and reported.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path_ + " exists and is not a socket";
            return false;
        }
        ::unlink(path_.c_str()); // left behind by a host that did not stop cleanly
    }
    std::error_code ec;
    asio::local::stream_protocol::endpoint ep(path_);
    // The umask is process-wide, so it is changed only around the open and bind and then restored.
    // 0777 without 0177 leaves 0600, and without 0117 leaves 0660.
    mode_t old = ::umask(group_.empty() ? 0177 : 0117); // the socket is born with mode 0600 (0660)
    acceptor_.open(ep.protocol(), ec);
    if (!ec) {
        acceptor_.bind(ep, ec);
    }
    ::umask(old);
    if (!ec) {
        ::chmod(path_.c_str(), group_.empty() ? 0600 : 0660);
        // Done before listen(), so no connection can be made while the socket still has its
        // original group.
        if (!group_.empty() && ::chown(path_.c_str(), static_cast<uid_t>(-1), group_id_) != 0) {
            *error = "cannot give " + path_ + " to the group " + group_ + ": " + std::strerror(errno);
            return false;
        }
        acceptor_.listen(16, ec);
    }
    if (ec) {
        *error = "cannot listen on " + path_ + ": " + ec.message();
        return false;
    }
    started_ = true;
    HOST_LOG(LOG_LEVEL_PROGRESS, "ctl: listening on %s", path_.c_str());
    // start() runs on the caller's thread, so the first accept is posted to the strand like
    // everything that follows it.
    asio::post(strand_, [this] { do_accept(); });
    return true;
}

void CtlServer::do_accept()
{
    // Passing the strand makes it the executor of the new socket, so the session's handlers run
    // there too, as handle() requires.
    acceptor_.async_accept(strand_, [this](std::error_code ec, asio::local::stream_protocol::socket sock) {
        // stopped_ is tested as well because an accept that completed just before the close
        // arrives here without an error.
        if (ec == asio::error::operation_aborted || stopped_) {
            return;
        }
        if (ec) {
            counters_.host().ctl_accept_failures.fetch_add(1, std::memory_order_relaxed);
            auto delay = accept_backoff_.next();
            HOST_LOG(LOG_LEVEL_FAILURE, "ctl: accept failed: %s; accepting again in %lld ms",
                     ec.message().c_str(), static_cast<long long>(delay.count()));
            // Accepting again at once could spin, since a lasting cause such as having no free
            // file descriptor would fail each time. The delay comes from accept_backoff_, which
            // the next success resets.
            accept_timer_.expires_after(delay);
            accept_timer_.async_wait([this](std::error_code tec) {
                // An expiry already queued when stop() cancels the timer comes without an error,
                // hence the second test.
                if (!tec && !stopped_) {
                    do_accept();
                }
            });
            return;
        }
        accept_backoff_.reset();
        {
            ucred cred{};
            socklen_t len = sizeof(cred);
            bool known = ::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
            // Credentials that cannot be read count as a refusal. A refused peer is closed without
            // an answer and without reading its request.
            if (!known || !admitted(sock.native_handle(), cred)) {
                HOST_LOG(LOG_LEVEL_FAILURE,
                         "ctl: refused a connection of uid %d (not this user, root or the group)",
                         static_cast<int>(cred.uid));
                std::error_code ignored;
                sock.close(ignored);
            } else {
                // No reference is kept here: start() hands one to the pending read, which keeps
                // the session alive.
                std::make_shared<Session>(*this, std::move(sock))->start();
            }
        }
        do_accept();
    });
}

// The module's counters (get_gps_stats) without its "ret", or null when it answered none.
static json_object *ctl_module_stats()
{
    const std::string text = push_settings_command("{\"cmd\":\"get_gps_stats\"}");
    json_object *stats = text.empty() ? nullptr : json_tokener_parse(text.c_str());
    // The parser also accepts bare numbers, strings and arrays. Those are released and reported as
    // null, so the caller gets an object or nothing.
    if (stats != nullptr && !json_object_is_type(stats, json_type_object)) {
        json_object_put(stats);
        return nullptr;
    }
    if (stats != nullptr) {
        json_object_object_del(stats, "ret");
    }
    return stats;
}

std::string ctl_handle_request(const std::string &request, CounterRegistry &counters,
                               const CtlServer::StatusFn &status)
{
    // Text that is not UTF-8 is refused: the answer may echo parts of the request, and an
    // answer is always valid JSON.
    if (!utf8_valid(request)) {
        return error_answer("the request is not valid UTF-8");
    }
    json_object *req = json_tokener_parse(request.c_str());
    if (req == nullptr || !json_object_is_type(req, json_type_object)) {
        // Covers both cases: json_object_put accepts null and does nothing.
        json_object_put(req);
        return error_answer("the request is not a JSON object");
    }
    json_object *cmd_obj = nullptr;
    const char *cmd =
        json_object_object_get_ex(req, "cmd", &cmd_obj) && json_object_is_type(cmd_obj, json_type_string)
            ? json_object_get_string(cmd_obj)
            : nullptr;
    // cmd points into req, so it is copied. A missing or non-string "cmd" becomes an empty name
    // and ends in the unknown command answer.
    std::string name = cmd != nullptr ? cmd : "";
    std::string result;
    if (name == "counters" || name == "status") {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "ok", json_object_new_boolean(1));
        // body passes to o when it is added below, and answer() releases the whole tree.
        json_object *body = name == "counters" ? counters.to_json() : status();
        if (name == "counters") {
            // The module's own counters beside the host's, as the module answers them.
            if (json_object *module = ctl_module_stats()) {
                json_object_object_add(body, "module", module);
            }
        }
        json_object_object_add(o, name.c_str(), body);
        result = answer(o);
    } else if (name == "gps_info" || name == "update_gps_config" || name == "update_config" ||
               name == "get_update_config_status" || name == "get_gps_stats") {
        json_object *param = nullptr;
        bool has_param =
            json_object_object_get_ex(req, "param", &param) && json_object_is_type(param, json_type_object);
        if (name == "gps_info" && !has_param) {
            result = error_answer("gps_info needs a \"param\" object");
        } else {
            // The command is built anew from the name and, for gps_info, the param; other members
            // of the request do not reach the module.
            json_object *command = json_object_new_object();
            json_object_object_add(command, "cmd", json_object_new_string(name.c_str()));
            if (name == "gps_info") {
                // Adding takes over a reference while req still holds its own, so json_object_get
                // supplies a second one. Without it param would be released twice.
                json_object_object_add(command, "param", json_object_get(param));
            }
            std::string text = json_object_to_json_string_ext(command, JSON_C_TO_STRING_PLAIN |
                                                                           JSON_C_TO_STRING_NOSLASHESCAPE);
            counters.host().commands.fetch_add(1, std::memory_order_relaxed);
            // The log gets the text with the URL's credentials removed, while the module receives
            // the full text made above.
            HOST_LOG(LOG_LEVEL_PROGRESS, "ctl: pushing %s", command_log_text(command).c_str());
            json_object_put(command);
            std::string r = push_settings_command(text);
            json_object *o = json_object_new_object();
            json_object_object_add(o, "ok", json_object_new_boolean(1));
            if (!r.empty()) {
                json_object_object_add(o, "reply", json_object_new_string(r.c_str()));
            }
            result = answer(o);
        }
    } else {
        result = error_answer(
            "unknown command \"" + name +
            "\" (gps_info, update_gps_config, update_config, get_update_config_status, get_gps_stats, "
            "counters, status)");
    }
    json_object_put(req);
    return result;
}

std::string CtlServer::handle(const std::string &request)
{
    // Reached by a session whose connection was accepted before stop() and whose line arrived
    // after it.
    if (stopped_) {
        return error_answer("the host is stopping");
    }
    return ctl_handle_request(request, counters_, status_);
}

// Blocks until the strand has closed the acceptor, so it must not be called from the strand
// itself. A second call returns at once.
void CtlServer::stop()
{
    if (!started_ || stopped_) {
        return;
    }
    std::promise<void> done;
    // done lives on this stack frame and is captured by reference, which holds because the wait
    // below keeps the frame alive until the handler has set it.
    asio::post(strand_, [this, &done] {
        stopped_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        accept_timer_.cancel();
        done.set_value();
    });
    done.get_future().wait();
    ::unlink(path_.c_str());
}

namespace {
std::string url_without_userinfo(const std::string &url)
{
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) {
        authority_end = url.size();
    }
    // The last @ counts, as a password may contain one: in user:p@ss@host it is at index 9, and
    // host is what remains. The search stops at the authority's end, so an @ in the path or query
    // is kept.
    const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string::npos) {
        return url;
    }
    return url.substr(0, authority) + url.substr(authority + at + 1);
}
} // namespace

std::string command_log_text(json_object *command)
{
    // Works on a deep copy, so the caller's command keeps its full URL. If the copy fails, a fixed
    // word is returned and not the unredacted text.
    json_object *copy = nullptr;
    if (json_object_deep_copy(command, &copy, nullptr) != 0 || copy == nullptr) {
        return "(command)";
    }
    json_object *param = nullptr;
    json_object *url = nullptr;
    if (json_object_object_get_ex(copy, "param", &param) && json_object_is_type(param, json_type_object) &&
        json_object_object_get_ex(param, "url", &url) && json_object_is_type(url, json_type_string)) {
        const std::string hidden = url_without_userinfo(json_object_get_string(url));
        // Adding under an existing key releases the old value, which is why hidden was copied out
        // of it first.
        json_object_object_add(param, "url", json_object_new_string(hidden.c_str()));
    }
    std::string text =
        json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(copy);
    return text;
}

} // namespace gps_host
