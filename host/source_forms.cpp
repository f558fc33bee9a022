// The source forms of a recorder: TYPE:ARGS[,key=value...] on the command line, the same text
// or an object of the same keys in the config file.
#include <json-c/json.h>

#include <climits>
#include <sstream>

#include "settings.h"
#include "value_parse.h"

namespace gps_host {

namespace fs = std::filesystem;

// Turns the text and JSON forms of a recorder into RecorderSettings, and source settings back into
// a short text. Both inputs meet in parse_source_text(): the command line hands over what follows
// the id, while a config object is first rewritten as the same comma-separated text, so that one
// set of rules checks both. The head of the form fixes the source type before apply_option() sees
// the options, because which keys are allowed depends on it. Parsers write into the caller's
// settings as they go, so a false return can leave them partly filled.
const char *source_type_name(SourceType t)
{
    switch (t) {
    case SourceType::file:
        return "file";
    case SourceType::tcp_listen:
        return "listen";
    case SourceType::tcp_connect:
        return "tcp";
    case SourceType::serial:
        return "serial";
    case SourceType::gpsd:
        return "gpsd";
    }
    // Reached only by a value that none of the cases name.
    return "?";
}

// A summary and not a full round trip: crlf, the back-off times, max-gap and gpsd's nmea flag are
// left out. A speed given as "max" shows up as speed=0.
std::string SourceSettings::describe() const
{
    std::ostringstream o;
    o << source_type_name(type) << ":";
    switch (type) {
    case SourceType::file:
        o << path << ",speed=" << speed << (loop ? ",loop" : ",once") << (wait ? ",wait" : "");
        break;
    case SourceType::serial:
        o << path << ",baud=" << baud;
        break;
    case SourceType::tcp_listen:
    case SourceType::tcp_connect:
    case SourceType::gpsd:
        o << host << ":" << port;
        if (type == SourceType::gpsd && !gpsd_device.empty()) {
            o << ",device=" << gpsd_device;
        }
        break;
    }
    return o.str();
}

namespace {

// "64" gives min and max of 64, "100-200" gives 100 and 200, and "200-100" is refused. p is
// written only once both ends are accepted, so min never ends up above max.
bool parse_pieces(const std::string &s, PieceSettings *p)
{
    unsigned long long a = 0, b = 0;
    size_t dash = s.find('-');
    if (dash == std::string::npos) {
        if (!parse_uint(s, 1, 65536, &a)) {
            return false;
        }
        b = a;
    } else if (!parse_uint(s.substr(0, dash), 1, 65536, &a) ||
               !parse_uint(s.substr(dash + 1), 1, 65536, &b) || b < a) {
        return false;
    }
    p->min = a;
    p->max = b;
    return true;
}

bool parse_speed(const std::string &s, double *speed)
{
    if (s == "real") {
        *speed = 1.0;
        return true;
    }
    // Zero stands for no pacing: the file source tests speed > 0 before it looks at sentence times
    // or divides by the speed.
    if (s == "max") {
        *speed = 0.0;
        return true;
    }
    return parse_double(s, 1e6, speed);
}

} // namespace

bool valid_recorder_id(const std::string &id, std::string *error)
{
    // The module's device registry holds identifiers of at most 59 characters.
    if (id.empty() || id.size() > 59) {
        *error = "a recorder id has 1 to 59 characters: \"" + id + "\"";
        return false;
    }
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative, fall below
    // 0x20 and count as control characters.
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f) {
            *error = "a recorder id holds no control characters";
            return false;
        }
    }
    return true;
}

namespace {

// One key=value (or bare flag) of a recorder form.
bool apply_option(const std::string &key, const std::string &value, bool has_value, RecorderSettings *rec,
                  std::string *error)
{
    SourceSettings &s = rec->source;
    unsigned long long n = 0;
    // Fills in the error and returns false, so that "parse(...) || bad()" yields true on success
    // and reports the option otherwise.
    auto bad = [&] {
        *error = "recorder " + rec->id + ": invalid option " + key + (has_value ? "=" + value : "");
        return false;
    };
    // The keys from here to backoff-max are accepted for every source type; the ones after them
    // are tied to one type, and a key that fits nowhere falls through to the final bad().
    if (key == "pieces") {
        return parse_pieces(value, &rec->pieces) || bad();
    }
    if (key == "seed") {
        if (!parse_uint(value, 0, ULLONG_MAX, &n)) {
            return bad();
        }
        rec->pieces.seed = n;
        return true;
    }
    if (key == "crlf") {
        if (value != "0" && value != "1") {
            return bad();
        }
        s.crlf = value == "1";
        return true;
    }
    if (key == "backoff" || key == "backoff-max") {
        // In milliseconds, so from 1 ms to one hour.
        if (!parse_uint(value, 1, 3600000, &n)) {
            return bad();
        }
        (key == "backoff" ? s.backoff_ms : s.backoff_max_ms) = static_cast<unsigned>(n);
        return true;
    }
    if (s.type == SourceType::file) {
        if (key == "speed") {
            return parse_speed(value, &s.speed) || bad();
        }
        // loop and once are bare flags, so "loop=1" matches neither branch and is refused. When
        // both are given, the later one counts.
        if (key == "loop" && !has_value) {
            s.loop = true;
            return true;
        }
        if (key == "once" && !has_value) {
            s.loop = false;
            return true;
        }
        // "wait" and "wait=1" turn it on and "wait=0" turns it off.
        if (key == "wait" && (!has_value || value == "0" || value == "1")) {
            s.wait = !has_value || value == "1";
            return true;
        }
        if (key == "max-gap") {
            return parse_double(value, 3600, &s.max_gap) || bad();
        }
    }
    if (s.type == SourceType::serial && key == "baud") {
        if (!parse_uint(value, 1, 4000000, &n)) {
            return bad();
        }
        s.baud = static_cast<unsigned>(n);
        return true;
    }
    if (s.type == SourceType::gpsd) {
        if (key == "device" && has_value && !value.empty()) {
            s.gpsd_device = value;
            return true;
        }
        if (key == "nmea" && !has_value) {
            s.gpsd_nmea = true;
            return true;
        }
    }
    return bad();
}

} // namespace

bool parse_source_text(const std::string &form, RecorderSettings *rec, const fs::path &base,
                       std::string *error)
{
    std::vector<std::string> parts;
    std::stringstream ss(form);
    std::string item;
    // Splits at every comma, so neither a path nor an option value can contain one. An empty form
    // yields no parts; an empty part between two commas becomes an option with an empty key, which
    // is refused.
    while (std::getline(ss, item, ',')) {
        parts.push_back(item);
    }
    if (parts.empty()) {
        *error = "recorder " + rec->id + ": no source";
        return false;
    }
    const std::string &head = parts[0];
    size_t colon = head.find(':');
    std::string type = head.substr(0, colon);
    std::string arg = colon == std::string::npos ? std::string() : head.substr(colon + 1);
    SourceSettings &s = rec->source;
    if (type == "file") {
        s.type = SourceType::file;
        if (arg.empty()) {
            *error = "recorder " + rec->id + ": file source without a path";
            return false;
        }
        s.path = absolute_from(arg, base);
    } else if (type == "serial") {
        s.type = SourceType::serial;
        if (arg.empty()) {
            *error = "recorder " + rec->id + ": serial source without a device";
            return false;
        }
        // Kept as written, unlike a file path, which goes through absolute_from() with the base
        // directory.
        s.path = arg;
    } else if (type == "listen" || type == "tcp" || type == "gpsd") {
        s.type = type == "listen" ? SourceType::tcp_listen
                 : type == "tcp"  ? SourceType::tcp_connect
                                  : SourceType::gpsd;
        // Lets plain "gpsd" stand for a daemon on this machine at its usual port; listen and tcp
        // have no such default.
        if (arg.empty() && s.type == SourceType::gpsd) {
            arg = "127.0.0.1:2947";
        }
        if (!parse_endpoint(arg, &s.host, &s.port)) {
            *error = "recorder " + rec->id + ": " + type + " source needs ADDR:PORT, not \"" + arg + "\"";
            return false;
        }
    } else {
        *error = "recorder " + rec->id + ": unknown source type \"" + type + "\"";
        return false;
    }
    // Applied from left to right, so the last of several equal keys wins.
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        bool has_value = eq != std::string::npos;
        if (!apply_option(parts[i].substr(0, eq), has_value ? parts[i].substr(eq + 1) : std::string(),
                          has_value, rec, error)) {
            return false;
        }
    }
    return true;
}

namespace {

// Returns null both for a missing member and for one of another type. The text belongs to the JSON
// object, so callers copy it before that object is released.
const char *json_string_member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) {
        return nullptr;
    }
    return json_object_get_string(v);
}

// A recorder of the config file: {"id":..., "source": "TYPE:ARGS[,opts]" or an object whose
// members are the form's options ("type", "path", "address", "speed", "loop", ...),
// "pieces": N or "MIN-MAX", "seed": N}.
} // namespace

bool parse_config_recorder(json_object *r, const fs::path &base, RecorderSettings *rec, std::string *error)
{
    if (!json_object_is_type(r, json_type_object)) {
        *error = "every recorder is an object";
        return false;
    }
    const char *id = json_string_member(r, "id");
    if (id == nullptr) {
        *error = "a recorder without an \"id\" string";
        return false;
    }
    rec->id = id;
    json_object *src = nullptr;
    if (!json_object_object_get_ex(r, "source", &src)) {
        *error = "recorder " + rec->id + " has no \"source\"";
        return false;
    }
    std::string form;
    if (json_object_is_type(src, json_type_string)) {
        form = json_object_get_string(src);
    } else if (json_object_is_type(src, json_type_object)) {
        const char *type = json_string_member(src, "type");
        if (type == nullptr) {
            *error = "recorder " + rec->id + ": source without a \"type\"";
            return false;
        }
        // Rebuilds the command-line form: type "file", path "a.nmea", speed 10 and max_gap 2
        // become "file:a.nmea,speed=10,max-gap=2".
        form = type;
        const char *target = json_string_member(src, "path");
        if (target == nullptr) {
            // The address counts only when there is no path string; if both are missing,
            // parse_source_text() sees an empty argument.
            target = json_string_member(src, "address");
        }
        if (target != nullptr) {
            form += std::string(":") + target;
        }
        json_object_object_foreach(src, key, val)
        {
            std::string k = key;
            if (k == "type" || k == "path" || k == "address") {
                continue;
            }
            // Config keys may be spelt with underscores, while apply_option() knows only the
            // dashed names.
            for (char &c : k) {
                c = c == '_' ? '-' : c;
            }
            // Flags have no value in the text form, so true becomes the bare key. False is
            // dropped, except for loop, whose opposite is once, and crlf, which always carries 0
            // or 1.
            if (json_object_is_type(val, json_type_boolean)) {
                if (k == "crlf") {
                    form += ",crlf=" + std::string(json_object_get_boolean(val) ? "1" : "0");
                } else if (json_object_get_boolean(val)) {
                    form += "," + k;
                } else if (k == "loop") {
                    form += ",once";
                }
            } else {
                form += "," + k + "=" + json_object_get_string(val);
            }
        }
    } else {
        *error = "recorder " + rec->id + ": \"source\" is a string or an object";
        return false;
    }
    json_object *v = nullptr;
    // Appended after the source's own options, so the recorder's pieces and seed override any
    // given inside "source".
    if (json_object_object_get_ex(r, "pieces", &v)) {
        form += std::string(",pieces=") + json_object_get_string(v);
    }
    if (json_object_object_get_ex(r, "seed", &v)) {
        form += std::string(",seed=") + json_object_get_string(v);
    }
    return parse_source_text(form, rec, base, error);
}

bool parse_recorder_arg(const std::string &form, RecorderSettings *rec, std::string *error)
{
    if (rec == nullptr || error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "rec == NULL || error == NULL");
        return false;
    }
    // The first "=" ends the id, so an id cannot contain one, while those in later options are
    // untouched: "base=file:a.nmea,speed=2" has the id "base".
    size_t eq = form.find('=');
    if (eq == std::string::npos) {
        *error = "--recorder is ID=TYPE:ARGS[,key=value...], not \"" + form + "\"";
        return false;
    }
    rec->id = form.substr(0, eq);
    if (!valid_recorder_id(rec->id, error)) {
        return false;
    }
    // Here the base is the working directory; for a config recorder the caller chooses it.
    return parse_source_text(form.substr(eq + 1), rec, fs::current_path(), error);
}

} // namespace gps_host
