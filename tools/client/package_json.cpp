/*
 * Turns a received package into one JSON line, and such a line into words for people.
 * describe_package decodes a copy of the bytes, sorts the package by kind and adds the members
 * that belong to that kind, then add_data adds the attribute text. as_text starts from the JSON
 * text, not from the package, and reaches nested members by dotted paths through member, str and
 * num. The member names are therefore the contract between the two halves: a name changed in one
 * has to change in the other. No state is kept between calls.
 */
#include "package_json.h"

#include <json-c/json.h>

#include <cstring>
#include <vector>

#include "mp_wire.h"
#include "msg_service.h"

namespace gps_client {

namespace {

// Gives the first four bytes of the attribute in this machine's byte order. A missing attribute or
// one shorter than 4 bytes sets *present to false and gives 0, so callers test *present and not
// the value.
uint32_t attr_u32(const package &pkg, uint8_t type, bool *present)
{
    MpAttrData *a = mp_get_attr(&pkg, type);
    *present = a != nullptr && mp_attr_data_len(a) >= 4;
    uint32_t v = 0;
    if (*present) {
        std::memcpy(&v, mp_attr_data(a), 4);
    }
    return v;
}

// The data text: parsed when it is JSON, and always as the exact text.
void add_data(json_object *o, const package &pkg)
{
    bool present = false;
    std::string text = attr_text(pkg, MP_ATTR_DATA, &present);
    if (!present) {
        return;
    }
    // The length is passed, so a zero byte inside the text would not end this copy, while
    // json_tokener_parse below reads up to the first one.
    json_object_object_add(o, "text", json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    json_object *parsed = json_tokener_parse(text.c_str());
    if (parsed != nullptr) {
        // The object takes over parsed, so it is not released here. The text "null" also parses to
        // a null pointer and, like text that is not JSON, gets no "data" member.
        json_object_object_add(o, "data", parsed);
    }
}

// as_text compares these very strings. Kind::other comes out as "package", which as_text has no
// wording for and hands back as JSON.
const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::accept:
        return "accept";
    case Kind::reject:
        return "reject";
    case Kind::send_res:
        return "send_res";
    case Kind::fix:
        return "fix";
    case Kind::event:
        return "event";
    case Kind::ret:
        return "ret";
    case Kind::broadcast:
        return "broadcast";
    case Kind::other:
        return "package";
    case Kind::invalid:
        return "invalid";
    }
    return "package";
}

} // namespace

Described describe_package(const uint8_t *bytes, size_t len)
{
    if (bytes == nullptr) {
        return Described{Kind::invalid, "{\"kind\":\"invalid\",\"error\":\"bytes == NULL\"}"};
    }
    // The decoder's attribute pointers need 4-byte alignment.
    std::vector<uint32_t> aligned((len + 3) / 4);
    // The buffer is whole words: 5 bytes take (5 + 3) / 4 = 2 words. The decoder still gets len
    // itself, and aligned has to live until the last attribute of pkg has been read.
    std::memcpy(aligned.data(), bytes, len);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(aligned.data());
    package pkg{};
    json_object *o = json_object_new_object();
    Kind kind = Kind::other;
    mp_decode_result r = mp_decode(b, len, &pkg);
    if (r != MP_DECODE_OK) {
        kind = Kind::invalid;
        json_object_object_add(o, "kind", json_object_new_string(kind_name(kind)));
        json_object_object_add(o, "error", json_object_new_string(mp_decode_result_text(r)));
    } else {
        uint8_t code = pkg.head[MP_HEAD_CODE];
        uint8_t hi = pkg.head[MP_HEAD_SEQ_HI], lo = pkg.head[MP_HEAD_SEQ_LO];
        bool present = false;
        kind = package_kind(pkg);
        json_object_object_add(o, "kind", json_object_new_string(kind_name(kind)));
        json_object_object_add(o, "code", json_object_new_int(code));
        json_object *seq = json_object_new_array();
        json_object_array_add(seq, json_object_new_int(hi));
        json_object_array_add(seq, json_object_new_int(lo));
        json_object_object_add(o, "seq", seq);
        json_object_object_add(o, "size", json_object_new_int64(pkg.size));
        if (kind == Kind::reject) {
            uint32_t rc = attr_u32(pkg, MP_ATTR_REJECT, &present);
            if (present) {
                // Stored as 64 bits because json-c's plain int is signed 32 bits: a code of
                // 0x80000001 stays 2147483649 and does not turn negative.
                json_object_object_add(o, "reject_code", json_object_new_int64(rc));
            }
            std::string id = attr_text(pkg, MP_ATTR_DEVID, &present);
            if (present) {
                json_object_object_add(o, "local_id", json_object_new_string(id.c_str()));
            }
        } else if (kind == Kind::ret) {
            uint32_t serial = attr_u32(pkg, MP_ATTR_CMD_SERIAL, &present);
            if (present) {
                json_object_object_add(o, "serial", json_object_new_int64(serial));
            }
        } else if (kind == Kind::broadcast) {
            uint32_t bkind = attr_u32(pkg, MP_ATTR_BROADCAST_INFO, &present);
            if (present) {
                json_object_object_add(o, "broadcast_kind", json_object_new_int64(bkind));
            }
        }
        add_data(o, pkg);
    }
    // The serialized text belongs to o, so it is copied into d before json_object_put frees it.
    Described d{kind,
                json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)};
    json_object_put(o);
    return d;
}

namespace {
// Walks the path one key at a time: "data.obj.id" looks up data, then obj in it, then id. A
// missing key, a JSON null or a step into something that is not an object ends the walk with null.
// The result is borrowed from o.
json_object *member(json_object *o, const char *path)
{
    std::string p = path;
    size_t start = 0;
    while (o != nullptr && start <= p.size()) {
        size_t dot = p.find('.', start);
        std::string key = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        json_object *next = nullptr;
        o = json_object_object_get_ex(o, key.c_str(), &next) ? next : nullptr;
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return o;
}

// Gives "?" for a missing member. A number comes out as its JSON text, so a serial of 7 reads "7".
std::string str(json_object *o, const char *path)
{
    json_object *v = member(o, path);
    return v != nullptr ? json_object_get_string(v) : std::string("?");
}

// A missing member counts as 0, since json-c converts a null object to 0.0.
double num(json_object *o, const char *path)
{
    return json_object_get_double(member(o, path));
}
} // namespace

std::string as_text(const std::string &json_line)
{
    json_object *o = json_tokener_parse(json_line.c_str());
    if (o == nullptr) {
        return json_line;
    }
    std::string kind = str(o, "kind");
    // snprintf cuts longer wording at 511 characters. Text that is not JSON, and kinds or shapes
    // with no wording below, come back as the line they were.
    char buf[512];
    if (kind == "event" && member(o, "data.obj") != nullptr) {
        std::snprintf(buf, sizeof buf, "event  %-12s %s  lat %11.6f  lon %11.6f  %7.2f kn  course %6.2f",
                      str(o, "data.obj.id").c_str(), str(o, "data.obj.Time").c_str(), num(o, "data.obj.Lat"),
                      num(o, "data.obj.Lon"), num(o, "data.obj.Speed"), num(o, "data.obj.Direction"));
    } else if (kind == "fix" && member(o, "data") != nullptr) {
        std::snprintf(buf, sizeof buf,
                      "fix    %-12s %s  lat %11.6f  lon %11.6f  %7.2f kn  course %6.2f  alt %.1f",
                      str(o, "data.host_id").c_str(), str(o, "data.time").c_str(), num(o, "data.latitude"),
                      num(o, "data.longitude"), num(o, "data.speed"), num(o, "data.direction"),
                      num(o, "data.altitude"));
    } else if (kind == "broadcast" && json_object_get_int(member(o, "data.event")) == 96) {
        std::snprintf(buf, sizeof buf, "out of range  %s  (fix time %lld)", str(o, "data.obj.id").c_str(),
                      static_cast<long long>(json_object_get_int64(member(o, "data.time"))));
    } else if (kind == "accept") {
        std::snprintf(buf, sizeof buf, "login accepted");
    } else if (kind == "reject") {
        std::snprintf(buf, sizeof buf, "login rejected: code 0x%llx, the server is %s",
                      static_cast<unsigned long long>(json_object_get_int64(member(o, "reject_code"))),
                      str(o, "local_id").c_str());
    } else if (kind == "send_res") {
        std::snprintf(buf, sizeof buf, "link established");
    } else if (kind == "ret") {
        std::snprintf(buf, sizeof buf, "answer to command %s: %s", str(o, "serial").c_str(),
                      str(o, "text").c_str());
    } else if (kind == "closed") {
        // kind_name has no "closed", so a line of this kind is made by the caller and not by
        // describe_package.
        std::snprintf(buf, sizeof buf, "connection closed: %s", str(o, "reason").c_str());
    } else {
        json_object_put(o);
        return json_line;
    }
    json_object_put(o);
    return buf;
}

} // namespace gps_client
