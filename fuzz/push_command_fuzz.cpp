// libFuzzer target: a settings command (gps_info, update_gps_config, update_config,
// get_update_config_status, get_gps_stats) pushed to the module as the platform pushes it, with
// a reply buffer of a size the input chooses. The reply stays within its buffer and its size (a
// NUL-terminated JSON object that begins {"ret":N, or nothing), and the settings file is strict
// JSON after every command.
//
// Input: byte 0 gives the reply buffer's size; the rest is the command text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gps_push_cmd.h"
#include "gps_sender.h"
#include "support/fuzz_support.h"

namespace {

std::string address(const void *p)
{
    return std::to_string(reinterpret_cast<intptr_t>(p));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const bool started = [] {
        fuzz::start_module("{\"url\":\"http://127.0.0.1:9/GPS/jsp/\",\"interval\":1}");
        fuzz::write_file(fuzz::kPatrolFile, "[]");
        return true;
    }();
    (void)started;
    // 0 to 127 bytes one by one, then up to 4096 in steps of 32 (a whole get_gps_stats reply).
    const int32_t ret_buf_size = data[0] < 128 ? data[0] : (data[0] - 127) * 32;
    // The command and the reply area live in heap blocks of exactly their sizes, so that a
    // write past either is seen.
    std::vector<char> cmd(reinterpret_cast<const char *>(data) + 1,
                          reinterpret_cast<const char *>(data) + size);
    cmd.push_back('\0');
    std::vector<char> ret(static_cast<size_t>(ret_buf_size) + (ret_buf_size == 0 ? 1 : 0), '\x7f');
    int32_t *ret_size = new int32_t(-12345);
    std::string request = "{\"cmd\":" + address(cmd.data()) + ",\"cmd_size\":" + std::to_string(size - 1) +
                          ",\"ret\":" + address(ret.data()) +
                          ",\"ret_buf_size\":" + std::to_string(ret_buf_size) +
                          ",\"ret_size\":" + address(ret_size) + "}";
    deal_nvr_push_msg(request.c_str());
    fuzz::wait_for_update();

    const int32_t n = *ret_size;
    delete ret_size;
    if (n != -12345) {
        if (n < 0 || n > ret_buf_size) {
            fuzz::fail("the reply size lies within the buffer", std::to_string(n));
        }
        if (n > 0) {
            if (ret[static_cast<size_t>(n) - 1] != '\0' ||
                std::strlen(ret.data()) + 1 != static_cast<size_t>(n)) {
                fuzz::fail("the reply is a NUL-terminated text of its size",
                           std::string(ret.data(), static_cast<size_t>(n)));
            }
            std::string reply(ret.data());
            if (!fuzz::json_object_ok(reply) || reply.rfind("{\"ret\":", 0) != 0) {
                fuzz::fail("the reply is a JSON object that begins {\"ret\":", reply);
            }
        }
    }
    std::string settings;
    if (fuzz::read_file(fuzz::kSettingsFile, &settings) && !fuzz::json_object_ok(settings)) {
        fuzz::fail("the settings file is a strict JSON object", settings);
    }
    return 0;
}
