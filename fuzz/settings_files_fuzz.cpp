// libFuzzer target: the module's settings file and patrol file, with any bytes, read at the
// start, by "update_gps_config" and by a configuration update. Each read ends (no crash, no
// hang), the URL the worker then sees is NUL-terminated, and the same bytes read twice give the
// same settings.
//
// Input: byte 0 picks the file (even: settings, odd: patrol); the rest is its content.
#include <cstdint>
#include <cstring>
#include <string>

#include "gps_config_file.h"
#include "gps_patrol.h"
#include "gps_push_cmd.h"
#include "gps_sender.h"
#include "gps_settings.h"
#include "support/fuzz_support.h"

namespace {

void check_settings(gps_upload_settings *out)
{
    gps_sender_settings(out);
    if (strnlen(out->url, sizeof(out->url)) == sizeof(out->url)) {
        fuzz::fail("the upload URL is NUL-terminated", std::string(out->url, sizeof(out->url)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // Each input is read by the functions the start and the update use.
    static const bool started = [] {
        fuzz::start_module("{\"url\":\"http://127.0.0.1:9/GPS/jsp/\",\"interval\":1}");
        return true;
    }();
    (void)started;
    const std::string content(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        fuzz::write_file(fuzz::kSettingsFile, content);
        gps_sender_get_gpsserver_addr();
        gps_upload_settings first{};
        check_settings(&first);
        gps_sender_get_gpsserver_addr();
        gps_upload_settings second{};
        check_settings(&second);
        if (std::strcmp(first.url, second.url) != 0 || first.interval != second.interval) {
            fuzz::fail("the same settings file reads the same twice",
                       std::string(first.url) + " / " + second.url);
        }
    } else {
        fuzz::write_file(fuzz::kPatrolFile, content);
        // As the start reads it: into a list of its own.
        adt_dlist_t *list = adt_dlist_create(sizeof(void *));
        if (list != nullptr) {
            init_outrange_list(list);
            gps_patrol_list_free(list);
        }
        // As an update reads it: on the update thread, then put in place.
        gps_sender_update();
        fuzz::wait_for_update();
    }
    return 0;
}
