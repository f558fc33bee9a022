#include "package_json.h"

#include <json-c/json.h>

#include <cstring>
#include <vector>

#include "mp_wire.h"
#include "msg_service.h"

namespace gps_client {

namespace {

std::string attr_text(const package &pkg, uint8_t type, bool *present)
{
    MpAttrData *a = mp_get_attr(&pkg, type);
    *present = a != nullptr;
    if (a == nullptr) {
        return std::string();
    }
    const char *d = reinterpret_cast<const char *>(mp_attr_data(a));
    size_t n = mp_attr_data_len(a);
    return std::string(d, strnlen(d, n));
}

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
    json_object_object_add(o, "text", json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    json_object *parsed = json_tokener_parse(text.c_str());
    if (parsed != nullptr) {
        json_object_object_add(o, "data", parsed);
    }
}

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::accept: return "accept";
    case Kind::reject: return "reject";
    case Kind::send_res: return "send_res";
    case Kind::fix: return "fix";
    case Kind::event: return "event";
    case Kind::ret: return "ret";
    case Kind::broadcast: return "broadcast";
    case Kind::other: return "package";
    case Kind::invalid: return "invalid";
    }
    return "package";
}

} // namespace

Described describe_package(const uint8_t *bytes, size_t len)
{
    // The decoder's attribute pointers need 4-byte alignment.
    std::vector<uint32_t> aligned((len + 3) / 4);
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
        switch (code) {
        case MP_CODE_LOGIN_ACCEPT: kind = Kind::accept; break;
        case MP_CODE_LOGIN_REJECT: kind = Kind::reject; break;
        case MP_CODE_SEND_RES: kind = hi == 130 && lo == 1 ? Kind::fix : hi == 130 && lo == 2 ? Kind::event : Kind::send_res; break;
        case MP_CODE_CMD_RET: kind = Kind::ret; break;
        case MP_CODE_BROADCAST: kind = Kind::broadcast; break;
        default: kind = Kind::other; break;
        }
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
    Described d{kind, json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)};
    json_object_put(o);
    return d;
}

} // namespace gps_client
