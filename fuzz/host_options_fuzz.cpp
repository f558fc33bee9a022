// libFuzzer target: the host's config file and its --recorder forms. Whatever the bytes, the
// parse ends with an answer: a refusal carries a reason, and accepted settings keep the limits
// the host relies on (recorder ids of 1 to 59 characters without control characters and
// unique, piece sizes from 1 with min <= max, a local id of 1 to 59 characters).
//
// Input: byte 0 even: the rest is a config file; odd: the rest is one --recorder form.
#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"
#include "support/fuzz_support.h"

namespace {

void check_recorder(const gps_host::RecorderSettings &r, const std::string &input)
{
    if (r.id.empty() || r.id.size() > 59) {
        fuzz::fail("an accepted recorder id has 1 to 59 characters", input);
    }
    for (unsigned char c : r.id) {
        if (c < 0x20 || c == 0x7f) {
            fuzz::fail("an accepted recorder id has no control characters", input);
        }
    }
    if (r.pieces.min == 0 || r.pieces.min > r.pieces.max) {
        fuzz::fail("accepted piece sizes are 1 <= min <= max", input);
    }
    if (r.source.backoff_ms == 0) {
        fuzz::fail("an accepted back-off is at least 1 ms", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const bool started = [] {
        fuzz::start_module(""); // only for the private folder and the quiet log
        return true;
    }();
    (void)started;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string error;
    if (data[0] % 2 == 1) {
        gps_host::RecorderSettings rec;
        if (gps_host::parse_recorder_arg(text, &rec, &error)) {
            check_recorder(rec, text);
        } else if (error.empty()) {
            fuzz::fail("a refused recorder form has a reason", text);
        }
        return 0;
    }
    fuzz::write_file("host.json", text);
    std::vector<std::string> args = {"gps-host", "--config", "host.json"};
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    gps_host::HostSettings s;
    int r = gps_host::parse_host_options(static_cast<int>(args.size()), argv.data(), &s, &error);
    if (r != 0) {
        if (error.empty()) {
            fuzz::fail("a refused config file has a reason", text);
        }
        return 0;
    }
    if (s.local_id.empty() || s.local_id.size() > 59) {
        fuzz::fail("an accepted local id has 1 to 59 characters", text);
    }
    if (s.threads < 1 || s.threads > 256) {
        fuzz::fail("accepted I/O threads are 1 to 256", text);
    }
    if (s.links.send_queue_max_bytes < s.links.send_queue_bytes || s.links.send_stall_timeout_ms == 0) {
        fuzz::fail("an accepted hard bound is at least the bound, and the stall timeout above 0", text);
    }
    if (s.links.keepalive_probes < 1 || s.links.keepalive_probes > 127 || s.links.keepalive_interval_s < 1) {
        fuzz::fail("accepted keep-alive probes are 1 to 127, their interval at least 1 s", text);
    }
    for (size_t i = 0; i < s.recorders.size(); ++i) {
        check_recorder(s.recorders[i], text);
        for (size_t j = 0; j < i; ++j) {
            if (s.recorders[i].id == s.recorders[j].id) {
                fuzz::fail("accepted recorder ids are unique", text);
            }
        }
    }
    return 0;
}
