// libFuzzer target: a recorder's receiver output through the assembly, the intake item and the
// worker's per-item step (parse, patrol check, forwarding, position-data event). The stream is
// run twice on fresh recorder records, once whole and once cut into pieces whose sizes the
// input's first two bytes choose: the events and the forwarded fixes must be the same, and each
// one strict JSON.
//
// Input: byte 0 picks the recorder id and with byte 1 seeds the cuts; the rest is the stream.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gps_assembly.h"
#include "gps_intake.h"
#include "gps_login.h"
#include "gps_worker.h"
#include "mp_wire.h"
#include "nvr_host.h"
#include "support/fuzz_support.h"
#include "test_platform.h"

namespace {

// A plain id, one with a comma and one with the characters JSON escapes.
const char *const kIds[] = {"FZ01", "FZ,02", "FZ\"\\03"};
constexpr size_t kIdCount = sizeof(kIds) / sizeof(kIds[0]);

struct Rig {
    std::unique_ptr<gps_test::TestLink> bound[kIdCount]; // logged in as each recorder's device
    std::unique_ptr<gps_test::TestLink> platform;
    gps_worker_ctx *ctx = nullptr;
};

std::unique_ptr<gps_test::TestLink> login(uint16_t kind, const std::string &id)
{
    auto link = std::make_unique<gps_test::TestLink>();
    link->read(gps_test::login_request(id, kind));
    if (link->sent_count() != 1 || link->sent()[0].code() != MP_CODE_LOGIN_ACCEPT) {
        fuzz::fail("a login of the rig was not accepted", id);
    }
    link->clear_sent();
    return link;
}

Rig &rig()
{
    static Rig *r = [] {
        // Interval 0: every fix is forwarded, so both runs forward the same ones.
        fuzz::start_module("{\"url\":\"none://localhost/\",\"interval\":0}");
        auto *made = new Rig;
        for (size_t i = 0; i < kIdCount; ++i) {
            made->bound[i] = login(MP_LOGIN_DEVICE, kIds[i]);
        }
        made->platform = login(MP_LOGIN_PLATFORM, "GPS-SERVER");
        made->ctx = new gps_worker_ctx{};
        return made;
    }();
    return *r;
}

// The intake item of a complete sentence, as the intake queues it, handed to the worker's step.
void handle_sentence(nvr_host *host, void *ctx)
{
    const size_t id_len = strnlen(host->id, NVR_HOST_ID_LEN);
    const size_t text_len = strnlen(host->assembly, NVR_HOST_ASSEMBLY_LEN);
    if (id_len + 1 + text_len >= GPS_ITEM_LEN) {
        return;
    }
    char item[GPS_ITEM_LEN] = {};
    std::memcpy(item, host->id, id_len);
    item[id_len] = ',';
    std::memcpy(item + id_len + 1, host->assembly, text_len);
    gps_worker_handle_item(item, static_cast<gps_worker_ctx *>(ctx));
}

struct Outputs {
    std::vector<std::string> events;
    std::vector<std::string> forwarded;
};

std::vector<std::string> texts(gps_test::TestLink &link)
{
    std::vector<std::string> out;
    for (const gps_test::DecodedPackage &p : link.sent()) {
        out.push_back(p.text(MP_ATTR_DATA));
    }
    link.clear_sent();
    return out;
}

Outputs run(size_t id_index, const uint8_t *data, size_t size, uint32_t seed, bool cut)
{
    Rig &r = rig();
    auto host = std::make_unique<nvr_host>();
    std::memset(host.get(), 0, sizeof(nvr_host));
    std::strncpy(host->id, kIds[id_index], NVR_HOST_ID_LEN - 1);
    const char *bytes = reinterpret_cast<const char *>(data);
    if (!cut) {
        gps_assemble(host.get(), bytes, size, handle_sentence, r.ctx);
    } else {
        uint32_t state = seed * 2654435761u + 1;
        for (size_t at = 0; at < size;) {
            state = state * 1103515245u + 12345u;
            size_t n = std::min<size_t>(size - at, 1 + (state >> 16) % 80);
            gps_assemble(host.get(), bytes + at, n, handle_sentence, r.ctx);
            at += n;
        }
    }
    return Outputs{texts(*r.bound[id_index]), texts(*r.platform)};
}

void check_json(const std::vector<std::string> &outputs, const char *what)
{
    for (const std::string &o : outputs) {
        if (!fuzz::json_object_ok(o)) {
            fuzz::fail(what, o);
        }
    }
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &t : v) {
        s += t + "\n";
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const size_t id_index = data[0] % kIdCount;
    const uint32_t seed = static_cast<uint32_t>(data[0]) << 8 | data[1];
    Outputs whole = run(id_index, data + 2, size - 2, seed, false);
    Outputs pieces = run(id_index, data + 2, size - 2, seed, true);
    check_json(whole.events, "a position-data event is strict JSON");
    check_json(whole.forwarded, "a forwarded fix is strict JSON");
    if (whole.events != pieces.events) {
        fuzz::fail("the events do not depend on the cuts",
                   joined(whole.events) + "--- cut:\n" + joined(pieces.events));
    }
    if (whole.forwarded != pieces.forwarded) {
        fuzz::fail("the forwarded fixes do not depend on the cuts",
                   joined(whole.forwarded) + "--- cut:\n" + joined(pieces.forwarded));
    }
    return 0;
}
