// What a peer of the links needs to log in, subscribe and tell the packages it reads apart:
// shared by gps-client and the load generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msg_service.h"

namespace gps_client {

constexpr uint16_t LOGIN_DEVICE = 1;
constexpr uint16_t LOGIN_GPS = 32779;
constexpr uint16_t LOGIN_PLATFORM = 32800;
constexpr uint8_t SEQ_HI = 0x12, SEQ_LO = 0x34; // never the 130/x of data packages

// "gps", "platform" or "device" to its login kind; 0 for anything else.
uint16_t login_kind(const std::string &name);

// "A,B,,C" to {"A","B","C"}.
std::vector<std::string> split_ids(const std::string &s);

// The kinds a client tells apart.
enum class Kind { accept, reject, send_res, fix, event, ret, broadcast, other, invalid };

// By code and head values (fix and event are send responses with 130/1 and 130/2).
Kind package_kind(const package &pkg);

// The text of an attribute up to its first NUL; present says whether the package has it.
std::string attr_text(const package &pkg, uint8_t type, bool *present);

// The encoded requests; empty when they do not fit a package.
std::vector<uint8_t> login_request(const std::string &id, uint16_t login_kind);
std::vector<uint8_t> send_request();
// A command with the four routing attributes (this peer names itself "gps-client") and a serial.
std::vector<uint8_t> command_request(const std::string &json, uint32_t serial);
// {"cmd":CMD,"param":{"dev_ids":[...]}}, for "subscribe" and "unsubscribe".
std::string ids_command(const char *cmd, const std::vector<std::string> &ids);

} // namespace gps_client
