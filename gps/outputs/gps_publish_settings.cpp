// Reading var/platform/gps_publish.json. Every member is checked before anything is taken, so a
// refused file changes nothing. The Kafka properties are tried on a librdkafka configuration
// here, so a name or value librdkafka would refuse is refused with the settings.
#include "gps_publish_settings.h"

#include <json-c/json.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "gps_files.h"
#include "gps_log.h"
#include "gps_publish_topic.h"
#include "gps_registry.h"
#include "msg_service.h"

#if defined(_WIN32)
const char *const GPS_PUBLISH_CONFIG_PATH = "var\\platform\\gps_publish.json";
#else
const char *const GPS_PUBLISH_CONFIG_PATH = "var/platform/gps_publish.json";
#endif

namespace {

// Properties the publisher sets for its guarantees (order per device, nothing lost, the
// partitioning other clients use) or from members of its own.
constexpr const char *KAFKA_OWN_PROPERTIES[] = {
    "bootstrap.servers",  "metadata.broker.list",  "enable.idempotence", "acks",
    "request.required.acks", "partitioner",        "dr_cb",              "dr_msg_cb",
};

constexpr std::size_t MAX_TEXT = 4096;   // of a member's text
constexpr std::size_t MAX_CLIENT_ID = 256;

// A member name as it may appear in a log line: printable ASCII, at most 40 characters.
std::string shown(const char *name)
{
    std::string out;
    for (const char *p = name; *p != '\0' && out.size() < 40; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Each byte replaced gives one '?', so a two-byte UTF-8 letter shows as two.
        out += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
    }
    return out;
}

// Runs the checks on members and writes the reason for a refusal to the caller's string, which
// must not be null. Each check returns false on a fault, so checks chain with || and the first
// fault ends the parse.
class checker {
  public:
    explicit checker(std::string *why) : why_(why) {}

    bool fail(const std::string &member, const char *reason)
    {
        *why_ = member + ": " + reason;
        return false;
    }

    // A member that must be a string of 1 to max bytes, or absent when optional.
    bool text(json_object *o, const char *prefix, const char *name, bool required, std::string *out,
              std::size_t max = MAX_TEXT)
    {
        json_object *v = nullptr;
        const std::string member = std::string(prefix) + name;
        if (!json_object_object_get_ex(o, name, &v)) {
            // An absent optional member leaves *out as it was. As a text of no bytes is refused
            // further down, an empty *out afterwards means absent, which the callers use for
            // events_topic and client_id.
            return required ? fail(member, "missing") : true;
        }
        if (!json_object_is_type(v, json_type_string)) {
            return fail(member, "not a string");
        }
        const int len = json_object_get_string_len(v);
        if (len <= 0 || static_cast<std::size_t>(len) > max) {
            return fail(member, ("not 1 to " + std::to_string(max) + " bytes long").c_str());
        }
        const char *s = json_object_get_string(v);
        if (std::memchr(s, '\0', static_cast<std::size_t>(len)) != nullptr) {
            return fail(member, "holds a NUL");
        }
        out->assign(s, static_cast<std::size_t>(len));
        return true;
    }

    // The names of o's members must all be among known.
    bool only(json_object *o, const char *prefix, std::initializer_list<const char *> known)
    {
        json_object_object_foreach(o, key, value)
        {
            (void)value;
            if (std::none_of(known.begin(), known.end(), [&](const char *k) { return std::strcmp(k, key) == 0; })) {
                return fail(std::string(prefix) + shown(key), "unknown member");
            }
        }
        return true;
    }

  private:
    std::string *why_;
};

// Checks the member names first, then the texts, the topics and the properties. It writes to *out
// as it goes, so a fault leaves *out half filled; gps_publish_settings_parse() passes part of a
// local object and drops it then.
bool parse_kafka(json_object *o, checker &c, gps_kafka_settings *out)
{
    if (!json_object_is_type(o, json_type_object)) {
        return c.fail("kafka", "not an object");
    }
    if (!c.only(o, "kafka.", {"brokers", "topic", "events_topic", "properties"}) ||
        !c.text(o, "kafka.", "brokers", true, &out->brokers) || !c.text(o, "kafka.", "topic", true, &out->topic) ||
        !c.text(o, "kafka.", "events_topic", false, &out->events_topic)) {
        return false;
    }
    if (const char *fault = gps_kafka_topic_fault(out->topic)) {
        return c.fail("kafka.topic", fault);
    }
    if (!out->events_topic.empty()) {
        if (const char *fault = gps_kafka_topic_fault(out->events_topic)) {
            return c.fail("kafka.events_topic", fault);
        }
    }
    json_object *props = nullptr;
    if (!json_object_object_get_ex(o, "properties", &props)) {
        return true;
    }
    if (!json_object_is_type(props, json_type_object)) {
        return c.fail("kafka.properties", "not an object");
    }
    // Each property is tried on a configuration of librdkafka's, which knows its names and values.
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    // Faults in the loop set ok and break rather than return, so that conf is destroyed on each
    // way out.
    bool ok = true;
    json_object_object_foreach(props, key, value)
    {
        const std::string member = "kafka.properties." + shown(key);
        std::string text;
        // librdkafka takes its values as text, so integers and booleans are turned into it: 100
        // gives "100", true gives "true". A fraction, a null, an array or an object is refused.
        switch (json_object_get_type(value)) {
        case json_type_string:
            text.assign(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
            break;
        case json_type_int:
            text = std::to_string(json_object_get_int64(value));
            break;
        case json_type_boolean:
            text = json_object_get_boolean(value) ? "true" : "false";
            break;
        default:
            ok = c.fail(member, "not a string, an integer or a boolean");
            break;
        }
        if (!ok) {
            break;
        }
        // Tested before the trial below, because librdkafka may well accept these names although
        // they belong to the publisher.
        if (std::any_of(std::begin(KAFKA_OWN_PROPERTIES), std::end(KAFKA_OWN_PROPERTIES),
                        [&](const char *own) { return std::strcmp(own, key) == 0; })) {
            ok = c.fail(member, "set by the publisher itself");
            break;
        }
        char err[512];
        const rd_kafka_conf_res_t res = rd_kafka_conf_set(conf, key, text.c_str(), err, sizeof err);
        if (res == RD_KAFKA_CONF_UNKNOWN) {
            ok = c.fail(member, "not a property librdkafka knows");
            break;
        }
        if (res != RD_KAFKA_CONF_OK) {
            // librdkafka's text may quote the value, which may be a secret: only the name is given.
            ok = c.fail(member, "a value librdkafka refuses");
            break;
        }
        out->properties.emplace_back(key, text);
    }
    rd_kafka_conf_destroy(conf);
    return ok;
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// RFC 3986 percent-decoding of a user-info part; false for a bad escape or a NUL.
bool percent_decode(std::string_view in, std::string *out)
{
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // Both digits have to lie inside the text: in "%4" i is 0 and 2 >= 2 refuses it, while
        // "%41" has size 3 and passes.
        if (i + 2 >= in.size()) {
            return false;
        }
        const int hi = hex_digit(in[i + 1]);
        const int lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
            return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        // Steps over the two digits; the loop's own step covers the percent sign. In "a%40b" hi is
        // 4 and lo 0, so character 64, '@', is added and the loop goes on at 'b'.
        i += 2;
    }
    return true;
}

// "mqtt://[user[:password]@]host[:port][/]"; the host may be an IPv6 address in brackets.
bool parse_mqtt_url(const std::string &url, checker &c, gps_mqtt_settings *out)
{
    // Cuts the URL down step by step: scheme, one final slash, user-info, then host and port. The
    // username and password go to *out here and may be replaced later in parse_mqtt().
    constexpr std::string_view SCHEME = "mqtt://";
    std::string_view rest(url);
    if (rest.substr(0, SCHEME.size()) != SCHEME) {
        return c.fail("mqtt.url", "not of the scheme mqtt://");
    }
    rest.remove_prefix(SCHEME.size());
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    // Comes before the user-info is split off, so a '/', '?' or '#' in a password has to be
    // percent-encoded.
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        return c.fail("mqtt.url", "has a path, a query or a fragment");
    }
    // The last '@' ends the user-info, and the first ':' inside it ends the username: u:p@x:y@h
    // gives user u, password p@x:y and host h.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = rest.substr(0, at);
        const std::size_t colon = info.find(':');
        if (!percent_decode(info.substr(0, colon), &out->username) ||
            (colon != std::string_view::npos && !percent_decode(info.substr(colon + 1), &out->password))) {
            return c.fail("mqtt.url", "has a user-info part that is not well encoded");
        }
        rest.remove_prefix(at + 1);
    }
    std::string_view port_text;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return c.fail("mqtt.url", "has an IPv6 address without its closing bracket");
        }
        // [::1]:8883 gives the host ::1, without the brackets, and leaves :8883 in rest.
        out->host.assign(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return c.fail("mqtt.url", "has text after the IPv6 address");
            }
            port_text = rest.substr(1);
        }
    } else {
        // An IPv6 address without brackets is cut at its first colon and then refused: fe80::1
        // leaves the port text ":1", and ::1 leaves no host.
        const std::size_t colon = rest.find(':');
        out->host.assign(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = rest.substr(colon + 1);
        }
    }
    if (out->host.empty()) {
        return c.fail("mqtt.url", "names no host");
    }
    out->port = 1883;
    // The second test catches a colon with nothing after it, which would otherwise pass as the
    // default port. For a bracketed host, rest now starts after the bracket, so the address's own
    // colons do not count.
    if (!port_text.empty() || rest.find(':') != std::string_view::npos) {
        int port = 0;
        // from_chars() stops at the first character that is no digit, so the end pointer is
        // compared as well: 18x stops after 18 and is refused. A number too big for int gives an
        // error code.
        const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (port_text.empty() || r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port < 1 ||
            port > 65535) {
            return c.fail("mqtt.url", "has a port that is not 1 to 65535");
        }
        out->port = port;
    }
    return true;
}

bool parse_mqtt(json_object *o, checker &c, const std::string &default_client_id, gps_mqtt_settings *out)
{
    if (!json_object_is_type(o, json_type_object)) {
        return c.fail("mqtt", "not an object");
    }
    if (!c.only(o, "mqtt.",
                {"url", "topic", "events_topic", "qos", "retain", "client_id", "username", "password", "version"}) ||
        !c.text(o, "mqtt.", "url", true, &out->url) || !parse_mqtt_url(out->url, c, out) ||
        !c.text(o, "mqtt.", "topic", true, &out->topic) ||
        !c.text(o, "mqtt.", "events_topic", false, &out->events_topic) ||
        !c.text(o, "mqtt.", "client_id", false, &out->client_id, MAX_CLIENT_ID) ||
        !c.text(o, "mqtt.", "username", false, &out->username) ||
        !c.text(o, "mqtt.", "password", false, &out->password)) {
        return false;
    }
    // The length passed is the longest identifier that fits an array of GPS_DEVICE_ID_LEN with its
    // final NUL.
    if (const char *fault = gps_mqtt_topic_template_fault(out->topic, GPS_DEVICE_ID_LEN - 1)) {
        return c.fail("mqtt.topic", fault);
    }
    if (!out->events_topic.empty()) {
        if (const char *fault = gps_mqtt_topic_template_fault(out->events_topic, GPS_DEVICE_ID_LEN - 1)) {
            return c.fail("mqtt.events_topic", fault);
        }
    }
    if (out->client_id.empty()) {
        out->client_id = default_client_id;
    }
    if (!out->password.empty() && out->username.empty()) {
        return c.fail("mqtt.password", "given without a username");
    }
    json_object *v = nullptr;
    if (json_object_object_get_ex(o, "qos", &v)) {
        // The range is tested on 64 bits before the cast to int, which could turn 4294967297 into
        // 1. A value written 1.0 is a double to json-c and is refused.
        if (!json_object_is_type(v, json_type_int) || json_object_get_int64(v) < 0 || json_object_get_int64(v) > 2) {
            return c.fail("mqtt.qos", "not 0, 1 or 2");
        }
        out->qos = static_cast<int>(json_object_get_int64(v));
    }
    if (json_object_object_get_ex(o, "retain", &v)) {
        if (!json_object_is_type(v, json_type_boolean)) {
            return c.fail("mqtt.retain", "not true or false");
        }
        out->retain = json_object_get_boolean(v) != 0;
    }
    if (json_object_object_get_ex(o, "version", &v)) {
        const char *s = json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
        // The numbers stored are the protocol levels an MQTT client sends when it connects: 4 for
        // 3.1.1 and 5 for 5.
        if (std::strcmp(s, "3.1.1") == 0) {
            out->version = 4;
        } else if (std::strcmp(s, "5") == 0) {
            out->version = 5;
        } else {
            return c.fail("mqtt.version", "not \"3.1.1\" or \"5\"");
        }
    }
    return true;
}

} // namespace

// Parses into a local object and moves it to *out only when the whole text has passed; on a fault
// *out is untouched and *why names the first one. An object with no members is accepted and turns
// neither backend on.
bool gps_publish_settings_parse(std::string_view text, const std::string &default_client_id,
                                gps_publish_settings *out, std::string *why)
{
    checker c(why);
    // This bound also keeps the size within int for the cast in the parse call.
    if (text.size() > GPS_PUBLISH_CONFIG_MAX) {
        return c.fail("gps_publish.json", "longer than 64 KiB");
    }
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        return c.fail("gps_publish.json", "no memory to read it");
    }
    // Strict JSON, well-formed UTF-8, and nothing after the object.
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object *root = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    // Both values have to be read before the tokener is freed. A text that breaks off reports
    // json_tokener_continue, not success, so it is refused as well.
    const bool whole = json_tokener_get_error(tok) == json_tokener_success &&
                       json_tokener_get_parse_end(tok) == text.size();
    json_tokener_free(tok);
    gps_publish_settings s;
    bool ok = true;
    if (root == nullptr || !whole) {
        ok = c.fail("gps_publish.json", "not a JSON text");
    } else if (!json_object_is_type(root, json_type_object)) {
        ok = c.fail("gps_publish.json", "not a JSON object");
    } else {
        json_object_object_foreach(root, key, value)
        {
            if (std::strcmp(key, "kafka") == 0) {
                s.kafka_on = true;
                ok = parse_kafka(value, c, &s.kafka);
            } else if (std::strcmp(key, "mqtt") == 0) {
                s.mqtt_on = true;
                ok = parse_mqtt(value, c, default_client_id, &s.mqtt);
            } else {
                ok = c.fail(shown(key), "unknown backend (\"kafka\" and \"mqtt\" are known)");
            }
            if (!ok) {
                break;
            }
        }
    }
    // The settings hold copies of the texts, so the JSON tree can go. json_object_put() accepts
    // the null root that a failed parse leaves.
    json_object_put(root);
    if (ok) {
        *out = std::move(s);
    }
    return ok;
}

// Gives one of three answers: absent, refused with a logged reason, or read; only the last changes
// *out.
gps_publish_file gps_publish_settings_read(gps_publish_settings *out)
{
    // The folder's listing tells a missing file (the publisher is off) from one that cannot be read.
    const std::filesystem::path path(GPS_PUBLISH_CONFIG_PATH);
    const std::vector<std::string> names = gps_list_files(path.parent_path().string());
    if (std::find(names.begin(), names.end(), path.filename().string()) == names.end()) {
        return gps_publish_file::absent;
    }
    std::string text;
    if (!gps_read_whole_file(GPS_PUBLISH_CONFIG_PATH, &text, GPS_PUBLISH_CONFIG_MAX)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gps_publish.json: cannot be read, or longer than 64 KiB");
        return gps_publish_file::refused;
    }
    char local_id[MS_DEVID_LEN] = {};
    std::string client_id = "gps-";
    // Without a local identifier the client id is just "gps-"; it is used only when the file gives
    // no client_id.
    if (ms_get_local_devid(local_id)) {
        client_id += local_id;
    }
    std::string why;
    if (!gps_publish_settings_parse(text, client_id, out, &why)) {
        // The reason is passed as an argument and not as the format, since it may hold a '%' from
        // a member name in the file.
        GPS_LOG(LOG_LEVEL_FAILURE, "%s", why.c_str());
        return gps_publish_file::refused;
    }
    return gps_publish_file::read;
}
