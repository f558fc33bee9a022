// The push event as the platform hands it to the module: a JSON object text that carries the
// addresses, in this process, of the command text, the recorder record and a reply buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct nvr_host;

namespace gps_host {

constexpr size_t PUSH_REPLY_SIZE = 1024;
// The reply room of a settings command: get_gps_stats with the publisher's members is about
// 2,000 bytes, and every counter at 20 digits fits.
constexpr size_t SETTINGS_REPLY_SIZE = 8192;

// Where the module writes a command's reply: the text and its length, NUL included.
struct PushReply {
    char text[PUSH_REPLY_SIZE] = {};
    int32_t size = 0;
};

// The push request for the command text (cmd_size bytes at cmd, followed by a NUL), for the
// recorder host (null: no "hostaddr" member, as for settings commands) and the reply.
std::string build_push_request(const char *cmd, size_t cmd_size, const nvr_host *host, PushReply *reply);

// Pushes a settings command (a JSON object text, no recorder) to the module and returns the
// reply it wrote ("" for none, or for one that does not fit reply_capacity bytes).
std::string push_settings_command(const std::string &command, size_t reply_capacity = SETTINGS_REPLY_SIZE);

// The reply text the module left, or an empty string when it wrote none (or one that does not
// fit its buffer).
std::string reply_text(const PushReply &reply);

} // namespace gps_host
