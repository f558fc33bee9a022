/*
 * Answers the browser over HTTP with the map page, the login, the live state, an event stream and
 * past tracks read from the history. add_map_routes ties each path to a handler that holds the
 * shared MapContext by reference; the data handlers first pass api_allowed, which lets everyone
 * through when no users file is in use. The track and event replies outlive their handlers, so
 * they capture shared pointers that httplib keeps until the body is finished or broken off. JSON
 * is put together by hand as text, with the append helpers doing the escaping.
 */
#include "map_server.h"

#include <cmath>

#include "gps_version.h"
#include "json_text.h"
#include "login_page.h"
#include "map_page.h"
#include "rate_log.h"
#include "track_export.h"
#include "utc_time.h"

namespace gps_map {

namespace {

const char *const COOKIE = "gps_map_session";

void json_error(httplib::Response &res, int status, const std::string &why)
{
    std::string body = "{\"error\":";
    append_json_string(&body, why);
    body += "}";
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

// Walks the header one semicolon at a time. For a=1; gps_map_session=xyz the second part starts
// with a space, which is skipped; the 16 characters of gps_map_session= then match and xyz is
// returned. Comparing the equals sign too keeps a longer name with the same beginning from
// matching. The first match wins, and an absent cookie gives the same empty string as an empty
// one.
std::string cookie_value(const httplib::Request &req, const std::string &name)
{
    const std::string header = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        std::string part = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t start = part.find_first_not_of(' ');
        if (start != std::string::npos && part.compare(start, name.size() + 1, name + "=") == 0) {
            return part.substr(start + name.size() + 1);
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

// The user of the request's session; "" without a login in force. Nothing: no session.
std::optional<std::string> session_user(const MapContext &ctx, const httplib::Request &req)
{
    // An empty name is still an engaged optional, so callers that only test for a value let the
    // request pass. Past this line ctx.sessions must be set.
    if (ctx.users == nullptr) {
        return std::string();
    }
    return ctx.sessions->user_of(cookie_value(req, COOKIE), std::chrono::steady_clock::now());
}

// For the JSON API and the stream: 401 without a session.
bool api_allowed(const MapContext &ctx, const httplib::Request &req, httplib::Response &res)
{
    // On false the answer is already written, so the caller has to leave res alone and return.
    if (session_user(ctx, req)) {
        return true;
    }
    json_error(res, 401, "no session");
    return false;
}

void page_headers(const MapContext &ctx, httplib::Response &res)
{
    res.set_header("Content-Security-Policy",
                   content_security_policy(ctx.tiles ? &*ctx.tiles : nullptr, ctx.page_scripts));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

// Puts the message in place of the first mark in a copy of the page. It is escaped because it
// lands in markup; an empty message just removes the mark, and a page without the mark is sent
// without the message.
void login_page(const MapContext &ctx, httplib::Response &res, int status, const std::string &message)
{
    std::string page = LOGIN_PAGE;
    std::string escaped;
    append_xml_text(&escaped, message);
    const std::string mark = "<!--message-->";
    if (size_t at = page.find(mark); at != std::string::npos) {
        page.replace(at, mark.size(), escaped);
    }
    page_headers(ctx, res);
    res.status = status;
    res.set_content(page, "text/html; charset=utf-8");
}

bool valid_id(const std::string &id, std::string *why)
{
    if (id.empty()) {
        *why = "id: missing (id=DEVICE)";
        return false;
    }
    if (id.size() > 128) {
        *why = "id: longer than 128 bytes";
        return false;
    }
    // Unsigned, because the bytes of non-ASCII UTF-8 text would be negative in a signed char and
    // fall under 0x20.
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7F) {
            *why = "id: holds a control character";
            return false;
        }
    }
    return true;
}

bool time_param(const httplib::Request &req, const char *name, int64_t *out, std::string *why)
{
    if (!req.has_param(name)) {
        *why = std::string(name) + ": missing (" + name + "=YYYY-MM-DDTHH:MM:SS[.sss]Z)";
        return false;
    }
    auto t = parse_iso_utc_ms(req.get_param_value(name));
    if (!t) {
        *why = std::string(name) + ": not a UTC time YYYY-MM-DDTHH:MM:SS[.sss]Z: " + req.get_param_value(name);
        return false;
    }
    *out = *t;
    return true;
}

bool range_params(const httplib::Request &req, int64_t *from, int64_t *to, std::string *why)
{
    if (!time_param(req, "from", from, why) || !time_param(req, "to", to, why)) {
        return false;
    }
    if (*to <= *from) {
        *why = "to <= from";
        return false;
    }
    if (*to - *from > TRACK_MAX_RANGE_MS) {
        *why = "to - from > 31 days";
        return false;
    }
    return true;
}

// For an optional parameter: when it is absent, *out keeps the default the caller put there and
// the result is true. Both bounds are themselves allowed.
bool number_param(const httplib::Request &req, const char *name, double lo, double hi, double *out, std::string *why)
{
    if (!req.has_param(name)) {
        return true;
    }
    const std::string text = req.get_param_value(name);
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so 5kn leaves end short of the text's end
    // and is refused. An empty text needs its own test, since there end is already at the end.
    // isfinite is needed for nan, which is neither below lo nor above hi.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < lo || v > hi) {
        *why = std::string(name) + ": not a number from " + std::to_string(static_cast<long>(lo)) + " to " +
               std::to_string(static_cast<long>(hi)) + ": " + text;
        return false;
    }
    *out = v;
    return true;
}

void config(const MapContext &ctx, const httplib::Request &req, httplib::Response &res)
{
    std::string out = "{\"now\":";
    append_int(&out, wall_ms());
    out += ",\"version\":";
    append_json_string(&out, gps_version_line("gps-map"));
    out += ",\"tiles\":";
    if (ctx.tiles) {
        out += "{\"url\":";
        append_json_string(&out, ctx.tiles->url_template);
        out += ",\"attribution\":";
        append_json_string(&out, ctx.tiles->attribution);
        out += ",\"max_zoom\":";
        append_int(&out, ctx.tiles->max_zoom);
        out += "}";
    } else {
        out += "null";
    }
    out += ",\"basemap\":{\"countries\":\"assets/world-atlas/countries-50m.json\","
           "\"countries_low\":\"assets/world-atlas/countries-110m.json\"}";
    const FleetLimits &l = ctx.fleet->limits();
    out += ",\"quiet_after\":";
    append_int(&out, l.quiet_after.count());
    out += ",\"track_points\":";
    append_int(&out, static_cast<int64_t>(l.track_points));
    out += ",\"update_rate\":";
    append_int(&out, ctx.update_rate);
    out += ",\"max_devices\":";
    append_int(&out, static_cast<int64_t>(l.max_devices));
    out += ",\"history\":";
    out += ctx.history != nullptr ? "true" : "false";
    out += ",\"keep_days\":";
    // null covers both cases without an age limit: no history, or a keep_days of 0, which keeps
    // every day.
    if (ctx.history != nullptr && ctx.keep_days > 0) {
        append_int(&out, ctx.keep_days);
    } else {
        out += "null";
    }
    out += ",\"login\":";
    out += ctx.users != nullptr ? "true" : "false";
    out += ",\"user\":";
    auto user = session_user(ctx, req);
    // Without a users file session_user gives an empty name, not nothing; testing ctx.users turns
    // that into null.
    if (ctx.users != nullptr && user) {
        append_json_string(&out, *user);
    } else {
        out += "null";
    }
    out += "}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(out, "application/json");
}

void devices(const MapContext &ctx, const httplib::Request &req, httplib::Response &res)
{
    if (ctx.history == nullptr) {
        json_error(res, 404, "no history: gps-map runs without --history");
        return;
    }
    int64_t from = 0, to = 0;
    std::string why;
    if (!range_params(req, &from, &to, &why)) {
        json_error(res, 400, why);
        return;
    }
    std::vector<DeviceSummary> list;
    if (!ctx.history->devices(from, to, &list, &why)) {
        map_log().line("history read", "history: %s", why.c_str());
        json_error(res, 500, "history: " + why);
        return;
    }
    std::string out = "{\"now\":";
    append_int(&out, wall_ms());
    out += ",\"from\":\"" + iso_utc(from, true) + "\",\"to\":\"" + iso_utc(to, true) + "\",\"devices\":[";
    for (size_t i = 0; i < list.size(); ++i) {
        out += i > 0 ? ",{\"id\":" : "{\"id\":";
        append_json_string(&out, list[i].name);
        out += ",\"first\":";
        append_int(&out, list[i].first);
        out += ",\"last\":";
        append_int(&out, list[i].last);
        out += ",\"fixes\":";
        append_int(&out, static_cast<int64_t>(list[i].fixes));
        out += "}";
    }
    out += "]}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(out, "application/json");
}

// Track exports under way, over all requests. Each one that adds itself must take itself off
// exactly once: straight away when refused, otherwise through Release.
std::atomic<int> g_exports{0};

// Checks the parameters before taking an export slot, so a bad request never occupies one. The
// slot is then held from before the history is read until the body is finished.
void track(const MapContext &ctx, const httplib::Request &req, httplib::Response &res)
{
    if (ctx.history == nullptr) {
        json_error(res, 404, "no history: gps-map runs without --history");
        return;
    }
    TrackRequest r;
    std::string why;
    r.id = req.get_param_value("id");
    if (!valid_id(r.id, &why) || !range_params(req, &r.from_ms, &r.to_ms, &why)) {
        json_error(res, 400, why);
        return;
    }
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "geojson";
    if (format == "geojson") {
        r.format = TrackFormat::geojson;
    } else if (format == "gpx") {
        r.format = TrackFormat::gpx;
    } else if (format == "csv") {
        r.format = TrackFormat::csv;
    } else {
        json_error(res, 400, "format: not geojson, gpx or csv: " + format);
        return;
    }
    double stop_kn = 1.0, stop_s = 60;
    if (!number_param(req, "stop_kn", 0, 100, &stop_kn, &why) || !number_param(req, "stop_s", 1, 86400, &stop_s, &why)) {
        json_error(res, 400, why);
        return;
    }
    r.stop_speed_e6 = to_e6(stop_kn);
    r.stop_ms = static_cast<int64_t>(std::llround(stop_s * 1000));
    // fetch_add returns the count before this request: were the limit 2, the third would see 2 and
    // be refused. Adding first and testing after keeps two requests from both taking the last
    // slot. The refused one has to undo its own step, or the slot would be lost for good.
    if (g_exports.fetch_add(1) >= TRACK_EXPORTS_AT_ONCE) {
        g_exports.fetch_sub(1);
        map_log().line("exports", "track exports >= %d at once: one is refused (503)", TRACK_EXPORTS_AT_ONCE);
        res.set_header("Retry-After", "2");
        json_error(res, 503, "busy: other exports are being sent; try again");
        return;
    }
    struct Release {
        ~Release() { g_exports.fetch_sub(1); }
    };
    // Shared by this function and the content provider. On an early return the only copy goes here
    // and frees the slot; otherwise the provider's copy keeps it until httplib drops the provider.
    // Built in place, because a temporary Release would free the slot a second time.
    auto release = std::make_shared<Release>();
    TrackQuery q{r.id, r.from_ms, r.to_ms, TRACK_MAX_FIXES};
    TrackResult t;
    if (!ctx.history->track(q, &t, &why)) {
        map_log().line("history read", "history: %s", why.c_str());
        json_error(res, 500, "history: " + why);
        return;
    }
    if (t.too_many) {
        json_error(res, 400, "the range holds more than " + std::to_string(TRACK_MAX_FIXES) +
                                 " fixes of " + r.id + ": narrow the range");
        return;
    }
    if (!t.known) {
        json_error(res, 404, "no device " + r.id + " in the history from " + iso_utc(r.from_ms, true) + " to " +
                                 iso_utc(r.to_ms, true));
        return;
    }
    // The provider runs after this function has returned, so the text lives in a shared pointer. r
    // and t are moved from here and must not be read below.
    auto text = std::make_shared<TrackText>(std::move(r), std::move(t));
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"" + text->file_name() + "\"");
    History *history = ctx.history;
    // httplib calls the provider again and again, and each call writes one piece. A failed write
    // returns false and breaks the reply off; sink.done() ends it properly once next() has no
    // more. The last callback runs in either case and hands the fixes back to the history, which
    // therefore must outlive the reply.
    res.set_chunked_content_provider(
        text->content_type(),
        [text, release](size_t, httplib::DataSink &sink) {
            std::string piece;
            if (text->next(&piece)) {
                return sink.write(piece.data(), piece.size());
            }
            sink.done();
            return true;
        },
        [text, history](bool) { history->give_back(text->take_fixes()); });
}

// Keeps one page's live stream open. The page takes its place through ctx.feed->join(), which
// gives nothing when it is refused, and gives it up through hub->leave() however the reply ends.
void events(MapContext &ctx, httplib::Response &res)
{
    auto w = ctx.feed->join();
    if (!w) {
        map_log().line("pages", "pages watching >= max pages: a page is refused (503)");
        res.status = 503;
        res.set_header("Retry-After", "5");
        res.set_content("too many pages watch this map\n", "text/plain");
        return;
    }
    Hub *hub = ctx.hub;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [hub, w](size_t, httplib::DataSink &sink) {
            bool ended = false;
            auto messages = hub->next(w, std::chrono::seconds(5), &ended);
            std::string out;
            for (const auto &m : messages) {
                // The 8 is the framing of one message: 6 characters for the data prefix with its
                // space, and 2 newlines. A blank line ends an event, so a message must not hold
                // line breaks itself.
                out.reserve(out.size() + m->size() + 8);
                out += "data: ";
                out += *m;
                out += "\n\n";
            }
            // A line that starts with a colon is a comment in an event stream, and browsers ignore
            // it. Writing one gives a dead connection the chance to fail, and a failed write leads
            // to leave(), which frees the place. A stream about to end needs none.
            if (out.empty() && !ended) {
                out = ": still here\n\n"; // finds a page that has gone
            }
            if (!out.empty() && !sink.write(out.data(), out.size())) {
                return false;
            }
            // Tested after the write, so that messages handed over together with the end still
            // reach the page.
            if (ended) {
                sink.done();
            }
            return true;
        },
        [hub, w](bool) { hub->leave(w); });
}

// Tries one login. The waiting time of the address is looked up before the form is read, so a
// throttled client gets no password checked. The gate is told of each failure and success; a
// success also opens a session, whose token goes out as the cookie.
void login_post(MapContext &ctx, const httplib::Request &req, httplib::Response &res)
{
    const auto now = std::chrono::steady_clock::now();
    const std::string address = req.remote_addr;
    if (int64_t wait = ctx.gate->wait_for(address, now); wait > 0) {
        map_log().line("login throttled", "login from %s refused: failed logins before it, %lld s to wait",
                       address.c_str(), static_cast<long long>(wait));
        res.set_header("Retry-After", std::to_string(wait));
        login_page(ctx, res, 429, "Too many failed logins: try again in " + std::to_string(wait) + " s.");
        return;
    }
    const std::string user = req.get_param_value("user");
    const std::string password = req.get_param_value("password");
    bool ok;
    {
        // One password check at a time: the lock covers the check alone, not the gate's
        // bookkeeping. The conditions run left to right, so a malformed name or a password over
        // 1024 bytes never reaches users->check().
        std::lock_guard<std::mutex> lock(ctx.gate->check_mutex());
        ok = valid_user_name(user) && password.size() <= 1024 && ctx.users->check(user, password);
    }
    if (!ok) {
        uint64_t n = ctx.gate->failed(address, std::chrono::steady_clock::now());
        // The name may have failed valid_user_name, so it is cut to 64 bytes and escaped before it
        // goes into the log line.
        std::string shown;
        append_json_string(&shown, user.substr(0, 64));
        map_log().line("login failed", "login failed for user %s from %s (%llu in a row from there)", shown.c_str(),
                       address.c_str(), static_cast<unsigned long long>(n));
        login_page(ctx, res, 401, "Wrong user or password.");
        return;
    }
    ctx.gate->succeeded(address);
    const std::string token = ctx.sessions->open(user, std::chrono::steady_clock::now());
    std::fprintf(stderr, "gps-map: login of %s from %s\n", user.c_str(), address.c_str());
    // Secure makes the browser return the cookie only over HTTPS, which is why --users needs the
    // TLS options. Max-Age is taken from the sessions' ttl, so the two cannot be set apart.
    res.set_header("Set-Cookie", std::string(COOKIE) + "=" + token + "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=" +
                                     std::to_string(ctx.sessions->ttl().count()));
    res.set_header("Cache-Control", "no-store");
    res.set_redirect("./", 303);
}

} // namespace

// Without a history the history_ fields keep their defaults, and history_on tells that apart from
// counts of zero.
StatsView stats_view(const MapContext &ctx)
{
    StatsView s;
    auto fc = ctx.fleet->counters();
    s.events_per_s = ctx.events_per_s->load();
    s.events = fc.events;
    s.devices = ctx.fleet->size();
    s.refused = fc.refused_devices + fc.invalid_events;
    if (ctx.history != nullptr) {
        auto hc = ctx.history->counters();
        s.history_on = true;
        s.history_recorded = hc.recorded;
        s.history_queued = hc.queued;
        s.history_dropped = hc.dropped;
        s.history_failed = hc.failed;
    }
    return s;
}

// Each group of counters is copied by its own call with no lock over all of them, so figures from
// different groups can be slightly apart in time.
std::string stats_json(const MapContext &ctx)
{
    auto fc = ctx.fleet->counters();
    auto hc = ctx.hub->counters();
    auto lv = ctx.link->view();
    std::string out = "{\"now\":";
    append_int(&out, wall_ms());
    // Starts with a comma, so a member must already stand in the object; now does. Names go in
    // unescaped and have to be plain literals.
    auto field = [&](const char *name, uint64_t v) {
        out += ",\"";
        out += name;
        out += "\":";
        append_int(&out, static_cast<int64_t>(v));
    };
    field("events_received", ctx.events_received->load());
    field("link_pipe_high_bytes", ctx.link_pipe_high != nullptr ? ctx.link_pipe_high->load() : 0);
    field("events_per_s", ctx.events_per_s->load());
    field("events", fc.events);
    field("outrange", fc.outrange);
    field("refused_devices", fc.refused_devices);
    field("invalid_events", fc.invalid_events);
    field("devices", ctx.fleet->size());
    out += ",\"link\":";
    append_link(&out, lv);
    out += ",\"pages\":{\"joined\":";
    append_int(&out, static_cast<int64_t>(hc.joined));
    out += ",\"refused\":";
    append_int(&out, static_cast<int64_t>(hc.refused));
    out += ",\"dropped\":";
    append_int(&out, static_cast<int64_t>(hc.dropped));
    out += ",\"watching\":";
    append_int(&out, static_cast<int64_t>(hc.watching));
    out += ",\"published\":";
    append_int(&out, static_cast<int64_t>(hc.published));
    out += "},\"history\":";
    if (ctx.history != nullptr) {
        auto h = ctx.history->counters();
        out += "{\"recorded\":";
        append_int(&out, static_cast<int64_t>(h.recorded));
        out += ",\"outrange_recorded\":";
        append_int(&out, static_cast<int64_t>(h.outrange_recorded));
        out += ",\"queued\":";
        append_int(&out, static_cast<int64_t>(h.queued));
        out += ",\"dropped\":";
        append_int(&out, static_cast<int64_t>(h.dropped));
        out += ",\"failed\":";
        append_int(&out, static_cast<int64_t>(h.failed));
        out += ",\"write_errors\":";
        append_int(&out, static_cast<int64_t>(h.write_errors));
        out += ",\"files_removed\":";
        append_int(&out, static_cast<int64_t>(h.files_removed));
        out += "}";
    } else {
        out += "null";
    }
    out += ",\"logins\":";
    if (ctx.gate != nullptr && ctx.users != nullptr) {
        auto g = ctx.gate->counters();
        out += "{\"ok\":";
        append_int(&out, static_cast<int64_t>(g.ok));
        out += ",\"failed\":";
        append_int(&out, static_cast<int64_t>(g.failed));
        out += ",\"throttled\":";
        append_int(&out, static_cast<int64_t>(g.throttled));
        out += "}";
    } else {
        out += "null";
    }
    out += "}";
    return out;
}

// The handlers keep a reference to ctx, so it has to outlive the server. Call this before the
// server starts: page_scripts is written here without a lock and later read by the page handlers.
void add_map_routes(httplib::Server &server, MapContext &ctx)
{
    ctx.page_scripts = inline_script_sources(MAP_PAGE);
    server.Get("/", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (!session_user(ctx, req)) {
            res.set_header("Cache-Control", "no-store");
            res.set_redirect("login", 303);
            return;
        }
        page_headers(ctx, res);
        res.set_content(MAP_PAGE, "text/html; charset=utf-8");
    });
    server.Get("/login", [&ctx](const httplib::Request &, httplib::Response &res) {
        if (ctx.users == nullptr) {
            res.set_redirect("./", 303);
            return;
        }
        login_page(ctx, res, 200, "");
    });
    server.Post("/login", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (ctx.users == nullptr) {
            res.set_redirect("./", 303);
            return;
        }
        login_post(ctx, req, res);
    });
    server.Post("/logout", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (ctx.users != nullptr) {
            // Ends the session on the server as well, since deleting the cookie alone would leave
            // its token usable. The cookie is removed by setting it again with the same name and
            // path and a Max-Age of 0.
            ctx.sessions->close(cookie_value(req, COOKIE));
            res.set_header("Set-Cookie", std::string(COOKIE) + "=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0");
        }
        res.set_redirect(ctx.users != nullptr ? "login" : "./", 303);
    });
    // Browsers ask for an icon on their own; the map has none to give.
    server.Get("/favicon.ico", [](const httplib::Request &, httplib::Response &res) {
        res.status = 204;
        res.set_header("Cache-Control", "max-age=86400");
    });
    server.Get(R"(/assets/(.+))", [&ctx](const httplib::Request &req, httplib::Response &res) {
        const Asset *a = ctx.assets != nullptr ? ctx.assets->find(req.matches[1]) : nullptr;
        if (a == nullptr) {
            res.status = 404;
            res.set_content("no such file\n", "text/plain");
            return;
        }
        // Asked again at each load (an upgrade changes them), sent again only when they changed.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-cache");
        // Set before the comparison so that the 304 carries the tag too. The comparison is exact:
        // another form of If-None-Match gets the whole file, which is still correct, only longer.
        res.set_header("ETag", a->etag);
        if (req.get_header_value("If-None-Match") == a->etag) {
            res.status = 304;
            return;
        }
        res.set_content(a->body, a->content_type.c_str());
    });
    server.Get("/api/config", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (api_allowed(ctx, req, res)) {
            config(ctx, req, res);
        }
    });
    server.Get("/state", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (api_allowed(ctx, req, res)) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(snapshot_message(ctx.fleet->snapshot(), ctx.link->view(), ctx.fleet->limits(), wall_ms()),
                            "application/json");
        }
    });
    server.Get("/api/stats", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (api_allowed(ctx, req, res)) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(stats_json(ctx), "application/json");
        }
    });
    server.Get("/api/devices", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (api_allowed(ctx, req, res)) {
            devices(ctx, req, res);
        }
    });
    server.Get("/api/track", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (api_allowed(ctx, req, res)) {
            track(ctx, req, res);
        }
    });
    // An open stream holds one of httplib's worker threads until it ends, so the pool needs more
    // threads than the pages that may watch at once.
    server.Get("/events", [&ctx](const httplib::Request &req, httplib::Response &res) {
        if (api_allowed(ctx, req, res)) {
            events(ctx, res);
        }
    });
}

} // namespace gps_map
