/*
 * Feeds the fleet from an MQTT broker. init() reads the URL, checks the topic filters and sets up
 * the client with its callbacks; run() then connects and stays in the client's loop, waiting up to
 * a second between failed tries, until stop() sets stopping_ and disconnects. Messages reach
 * on_message() on the thread of run(), are read as an event or a published fix, and go to the
 * fleet and, if accepted there, to the history. init() must have returned true before run(), which
 * uses the client made there.
 */
#include "mqtt_source.h"

#include <json-c/json.h>
#include <mosquitto.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "json_read.h"
#include "json_text.h"
#include "map_event.h"
#include "page_feed.h"
#include "rate_log.h"

namespace gps_map {

namespace {

// A fix as the module publishes it: the platform links' JSON text ("host_id", "longitude",
// "latitude", "status", "speed", "direction", "altitude", "time"). Its "time" is the publishing
// server's local time, so it is shown, not taken for the receiver's UTC time.
MapEvent read_published_fix(const char *text, size_t len, std::string *refusal)
{
    // e keeps its default kind unless the checks below pass, and on_message() goes by that kind.
    // The checks are chained, so no field is taken over from a text that is refused.
    MapEvent e;
    json_object *root = json_parse_text(text, len);
    json_object *id = json_member(root, "host_id");
    double lat = 0, lon = 0, speed = 0, course = 0;
    if (id == nullptr || !json_object_is_type(id, json_type_string)) {
        *refusal = "no \"host_id\" text";
    } else if (!json_number(root, "latitude", &lat) || !json_number(root, "longitude", &lon) || std::fabs(lat) > 90 ||
               std::fabs(lon) > 180) {
        *refusal = "no latitude or longitude number, or |latitude| > 90 || |longitude| > 180";
    } else if ((json_number(root, "speed", &speed) && std::fabs(speed) > 1e9) ||
               (json_number(root, "direction", &course) && std::fabs(course) > 1e9)) {
        *refusal = "|speed| > 1e9 || |direction| > 1e9";
    } else {
        e.kind = MapEvent::Kind::position;
        e.id.assign(json_object_get_string(id), static_cast<size_t>(json_object_get_string_len(id)));
        e.lat_e6 = to_e6(lat);
        e.lon_e6 = to_e6(lon);
        e.speed_e6 = to_e6(speed);
        e.course_e6 = to_e6(course);
        json_object *status = json_member(root, "status");
        e.status = status != nullptr ? json_object_get_int(status) : 0;
        json_object *time = json_member(root, "time");
        if (time != nullptr && json_object_is_type(time, json_type_string)) {
            e.fix_time = json_object_get_string(time);
        }
    }
    // Frees the whole tree, with the text of id and time, so it must come after the last read of
    // them.
    json_object_put(root);
    return e;
}

int hex(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Undoes percent-encoding: "p%40w" gives "p@w", as 4 * 16 + 0 is 64. A '%' without two hex digits
// after it, as in "50%" or "%4g", gives false, with out filled up to that point.
bool decode(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out->push_back(in[i]);
        } else if (i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out->push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_mqtt_url(const std::string &url, std::string *host, int *port, std::string *user, std::string *password,
                    std::string *why)
{
    const std::string scheme = "mqtt://";
    if (url.rfind(scheme, 0) != 0) {
        *why = "not of the scheme mqtt://";
        return false;
    }
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find_first_of("/?#") != std::string::npos) {
        *why = "has a path, a query or a fragment";
        return false;
    }
    // The last '@' ends the user info, so a password may hold a bare '@'. The first ':' ends the
    // user, so a colon in the user must come as %3A. Without a colon, password is left as the
    // caller gave it.
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string info = rest.substr(0, at);
        const size_t colon = info.find(':');
        if (!decode(info.substr(0, colon), user) ||
            (colon != std::string::npos && !decode(info.substr(colon + 1), password))) {
            *why = "has a user-info part that is not well encoded";
            return false;
        }
        rest = rest.substr(at + 1);
    }
    std::string port_text;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
            *why = "has an IPv6 address that is not [ADDRESS] or [ADDRESS]:PORT";
            return false;
        }
        *host = rest.substr(1, close - 1);
        // For "[::1]:1884" close is 4, so the port text starts at 6; nothing after the bracket
        // means the default port.
        port_text = close + 1 < rest.size() ? rest.substr(close + 2) : "";
        if (close + 1 < rest.size() && port_text.empty()) {
            *why = "has a port that is not 1 to 65535";
            return false;
        }
    } else {
        const size_t colon = rest.find(':');
        *host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) {
                *why = "has a port that is not 1 to 65535";
                return false;
            }
        }
    }
    if (host->empty()) {
        *why = "names no host";
        return false;
    }
    *port = 1883;
    if (!port_text.empty()) {
        int p = 0;
        const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
        // from_chars stops at the first character it can't use, so r.ptr must be at the end: "18x"
        // parses as 18 but is refused.
        if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || p < 1 || p > 65535) {
            *why = "has a port that is not 1 to 65535";
            return false;
        }
        *port = p;
    }
    return true;
}

MqttSource::MqttSource(const MqttConfig &cfg, Fleet &fleet, LinkState &link, History *history)
    : cfg_(cfg), fleet_(fleet), link_(link), history_(history)
{
}

MqttSource::~MqttSource()
{
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

bool MqttSource::init(std::string *why)
{
    if (!parse_mqtt_url(cfg_.url, &host_, &port_, &user_, &password_, why)) {
        *why = "--mqtt: the URL " + *why; // not shown: it may hold a password
        return false;
    }
    // An IPv6 host gets its brackets back, ::1 becoming [::1]:1883. User and password are left
    // out, since this text goes to the log and the link state.
    shown_ = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    for (const std::string &t : cfg_.topics) {
        if (mosquitto_sub_topic_check(t.c_str()) != MOSQ_ERR_SUCCESS) {
            *why = "--mqtt-topic " + t + ": not a topic filter";
            return false;
        }
    }
    mosquitto_lib_init();
    // A null id has the library make one up, which it allows only with a clean session (true). The
    // callbacks get this back as self, so the object must stay where it is while the client
    // exists.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) {
        *why = "mosquitto_new failed";
        return false;
    }
    if (!user_.empty()) {
        mosquitto_username_pw_set(mosq_, user_.c_str(), password_.empty() ? nullptr : password_.c_str());
    }
    mosquitto_connect_callback_set(mosq_, [](struct mosquitto *m, void *self, int rc) {
        auto *s = static_cast<MqttSource *>(self);
        if (rc != 0) {
            s->link_.set("refused", std::string("the broker refused the connection: ") + mosquitto_connack_string(rc),
                         wall_ms());
            return;
        }
        // Subscribes on each successful connect, not once in init(): with a clean session the
        // broker forgets the subscriptions when the connection ends.
        for (const std::string &t : s->cfg_.topics) {
            mosquitto_subscribe(m, nullptr, t.c_str(), 1);
        }
        s->link_.set("subscribed", "", wall_ms());
        map_log().line("mqtt", "connected to mqtt://%s, subscribed", s->shown_.c_str());
    });
    mosquitto_message_callback_set(mosq_, [](struct mosquitto *, void *self, const struct mosquitto_message *m) {
        static_cast<MqttSource *>(self)->on_message(static_cast<const char *>(m->payload),
                                                    static_cast<size_t>(m->payloadlen));
    });
    link_.change([&](LinkView &v) { v.host = "mqtt://" + shown_; });
    return true;
}

// The first 9 bytes choose the reader, so an event text with a space before its key is read as a
// fix.
void MqttSource::on_message(const char *payload, size_t len)
{
    std::string refusal;
    // An out-of-range event is the broadcast's text; anything else is a fix.
    const bool event = len > 9 && std::memcmp(payload, "{\"event\":", 9) == 0;
    MapEvent e = event ? read_map_event(payload, len, &refusal) : read_published_fix(payload, len, &refusal);
    if (e.kind == MapEvent::Kind::invalid || e.kind == MapEvent::Kind::other) {
        fleet_.count_invalid();
        map_log().line("mqtt", "message refused: %s", e.kind == MapEvent::Kind::other ? "an event neither 12 nor 96"
                                                                                       : refusal.c_str());
        return;
    }
    // Counts the messages that could be read, also those the fleet then refuses.
    received_.fetch_add(1, std::memory_order_relaxed);
    e.rx_ms = wall_ms();
    // An event time of 0 is replaced by the arrival time in seconds: rx_ms 1700000000123 gives
    // 1700000000.
    if (e.event_time == 0) {
        e.event_time = e.rx_ms / 1000;
    }
    if (!fleet_.apply(e, Clock::now(), &refusal)) {
        map_log().line("mqtt", "message refused: %s", refusal.c_str());
        return;
    }
    if (history_ != nullptr) {
        history_->record(e);
    }
}

void MqttSource::run()
{
    while (!stopping_.load()) {
        int rc = mosquitto_connect(mosq_, host_.c_str(), port_, 30);
        if (rc == MOSQ_ERR_SUCCESS) {
            if (stopping_.load()) {
                mosquitto_disconnect(mosq_); // a stop while the connect was under way
                break;
            }
            // Reconnects by itself after a loss; returns once stop() disconnects.
            rc = mosquitto_loop_forever(mosq_, 1000, 1);
        }
        if (stopping_.load()) {
            break;
        }
        const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        map_log().line("mqtt", "no connection to mqtt://%s: %s", shown_.c_str(), why.c_str());
        link_.set("retrying", why, wall_ms());
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_.load(); });
    }
}

void MqttSource::stop()
{
    stopping_.store(true);
    {
        // Taking the mutex after setting the flag means run() either sees the flag in its
        // predicate or is already waiting and gets the notify. Without it the notify could fall
        // between the two, and the wait would last its full second.
        std::lock_guard<std::mutex> lock(mu_);
    }
    cv_.notify_all();
    if (mosq_ != nullptr) {
        mosquitto_disconnect(mosq_);
    }
}

} // namespace gps_map
