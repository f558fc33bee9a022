/*
 * Builds the requests a client sends and sorts the packages it receives. Each request is encoded
 * into a local buffer that the package record points into, and the finished bytes are copied out
 * before that buffer goes away. A request that cannot be built comes back as an empty vector,
 * which the connection refuses to send. Commands are JSON text carried inside a command package,
 * so a subscription passes through ids_command and then command_request.
 */
#include "client_wire.h"

#include <json-c/json.h>

#include <cstring>
#include <sstream>

#include "mp_wire.h"

namespace gps_client {

uint16_t login_kind(const std::string &name)
{
    return name == "gps"        ? LOGIN_GPS
           : name == "platform" ? LOGIN_PLATFORM
           : name == "device"   ? LOGIN_DEVICE
                                : 0;
}

std::vector<std::string> split_ids(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    // Two commas in a row yield an empty item, which is skipped; spaces around an id are kept as
    // part of it.
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

Kind package_kind(const package &pkg)
{
    uint8_t hi = pkg.head[MP_HEAD_SEQ_HI], lo = pkg.head[MP_HEAD_SEQ_LO];
    switch (pkg.head[MP_HEAD_CODE]) {
    case MP_CODE_LOGIN_ACCEPT:
        return Kind::accept;
    case MP_CODE_LOGIN_REJECT:
        return Kind::reject;
    case MP_CODE_SEND_RES:
        // Data packages share the code of the answer to a send request, and only the head's
        // sequence pair tells them apart. 130/1 is a fix and 130/2 an event; an answer carrying
        // 0x12/0x34 (18/52) stays send_res.
        return hi == 130 && lo == 1 ? Kind::fix : hi == 130 && lo == 2 ? Kind::event : Kind::send_res;
    case MP_CODE_CMD_RET:
        return Kind::ret;
    case MP_CODE_BROADCAST:
        return Kind::broadcast;
    default:
        return Kind::other;
    }
}

std::string attr_text(const package &pkg, uint8_t type, bool *present)
{
    MpAttrData *a = mp_get_attr(&pkg, type);
    *present = a != nullptr;
    if (a == nullptr) {
        return std::string();
    }
    const char *d = reinterpret_cast<const char *>(mp_attr_data(a));
    size_t n = mp_attr_data_len(a);
    // The text may fill the attribute without a closing NUL, so the search is bounded by the data
    // length. The result is a copy and does not depend on the package's buffer.
    return std::string(d, strnlen(d, n));
}

namespace {
// The package points into the caller's buffer, still alive here.
std::vector<uint8_t> bytes_of(bool built, const package &pkg)
{
    if (!built) {
        return {};
    }
    const uint8_t *b = mp_package_bytes(&pkg);
    // Takes only pkg.size bytes, the encoded length, and not the whole buffer, which is usually
    // larger.
    return std::vector<uint8_t>(b, b + pkg.size);
}
} // namespace

std::vector<uint8_t> login_request(const std::string &id, uint16_t login_kind)
{
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    package pkg{};
    bool built = mp_build_package_login_req(buf.data(), static_cast<uint32_t>(buf.size()), SEQ_HI, SEQ_LO,
                                            id.c_str(), login_kind, &pkg) != 0;
    return bytes_of(built, pkg);
}

std::vector<uint8_t> send_request()
{
    std::vector<uint8_t> buf(64);
    package pkg{};
    bool built =
        mp_build_package_send_req(buf.data(), static_cast<uint32_t>(buf.size()), SEQ_HI, SEQ_LO, &pkg) != 0;
    return bytes_of(built, pkg);
}

// The JSON is passed as a C string, so it ends at its first NUL. The serial comes from the caller,
// which must vary it to tell commands apart.
std::vector<uint8_t> command_request(const std::string &json, uint32_t serial)
{
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    package pkg{};
    // Routing attributes are echoed by the answer; this client names itself there.
    bool built = mp_build_package_cmd_req(buf.data(), static_cast<uint32_t>(buf.size()), SEQ_HI, SEQ_LO,
                                          "gps-client", "", "", "", serial, json.c_str(), &pkg) != 0;
    return bytes_of(built, pkg);
}

std::string ids_command(const char *cmd, const std::vector<std::string> &ids)
{
    json_object *o = json_object_new_object();
    json_object *param = json_object_new_object();
    json_object *arr = json_object_new_array();
    for (const auto &id : ids) {
        // The array takes over the new string, as the objects below take over what is added to
        // them, so only the outermost object is released at the end.
        json_object_array_add(arr, json_object_new_string(id.c_str()));
    }
    json_object_object_add(param, "dev_ids", arr);
    json_object_object_add(o, "cmd", json_object_new_string(cmd));
    json_object_object_add(o, "param", param);
    // The returned text belongs to the object, so it is copied into a std::string before
    // json_object_put frees it. The plain flag leaves out spaces, and the other keeps "/"
    // unescaped.
    std::string text =
        json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(o);
    return text;
}

} // namespace gps_client
