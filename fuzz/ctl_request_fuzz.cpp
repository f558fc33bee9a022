// libFuzzer target: one request line of the control socket, handled as a session handles it
// but without the socket, against a started module. The answer is one line of strict JSON: an
// object whose "ok" is a boolean, with an "error" text when it is false.
#include <json-c/json.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "counters.h"
#include "ctl_server.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static gps_host::CounterRegistry *counters = [] {
        fuzz::start_module("{\"url\":\"http://127.0.0.1:9/GPS/jsp/\",\"interval\":1}");
        fuzz::write_file(fuzz::kPatrolFile, "[]");
        return new gps_host::CounterRegistry;
    }();
    const std::string request(reinterpret_cast<const char *>(data), size);
    std::string answer = gps_host::ctl_handle_request(request, *counters, [] {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "pid", json_object_new_int(1));
        return o;
    });
    if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) {
        fuzz::fail("the answer is one line", answer);
    }
    answer.pop_back();
    if (!fuzz::json_object_ok(answer)) {
        fuzz::fail("the answer is a strict JSON object", answer);
    }
    // The relaxed check has passed; read the members from the relaxed form when it is on.
    nlohmann::json a = nlohmann::json::parse(answer, nullptr, false);
    if (a.is_discarded()) {
        return 0;
    }
    if (!a.contains("ok") || !a["ok"].is_boolean()) {
        fuzz::fail("the answer has a boolean \"ok\"", answer);
    }
    if (!a["ok"].get<bool>() && (!a.contains("error") || !a["error"].is_string())) {
        fuzz::fail("a refusal carries an \"error\" text", answer);
    }
    return 0;
}
