// gps-capture-events: pushes receiver captures through the module in one process with the
// platform stand-in, with the clock pinned and the zone set, and writes every package that a
// subscribed GPS client and a platform link receive, as hexadecimal bytes one per line. Built
// for Linux and for Windows, its outputs from the same captures must be the same bytes.
//   gps-capture-events OUTPUT CAPTURE...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gps_clock.h"
#include "log_settings.h"
#include "gps_login.h"
#include "gps_module.h"
#include "ms_host.h"
#include "nvr_host.h"
#include "test_platform.h"

namespace {

constexpr int64_t PINNED_NOW = 1715932989; // 2024-05-17 08:03:09 UTC
// UTC+8 without daylight saving: a zone that glibc and the Windows C runtime read alike.
constexpr const char *ZONE = "CST-8";
constexpr const char *SENTINEL = "SENTINEL";
constexpr const char *SENTINEL_RMC = "$GPRMC,080309.00,A,3127.123,N,12130.567,E,0.5,90.0,170524,,,A*67\r\n";

int64_t pinned_clock()
{
    return PINNED_NOW;
}

void set_zone()
{
#if defined(_WIN32)
    _putenv_s("TZ", ZONE);
    _tzset();
#else
    setenv("TZ", ZONE, 1);
    tzset();
#endif
}

// "#" lines left out, every line ended with CR LF, as a receiver sends them.
bool read_capture(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        *out += line + "\r\n";
    }
    return true;
}

std::string device_of(const std::string &path)
{
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    name = name.substr(0, name.find('.'));
    return name.substr(0, NVR_HOST_ID_LEN - 1);
}

// The platform's push of a piece of receiver output: the addresses of the text and the record.
void push(const std::string &piece, nvr_host *host)
{
    std::ostringstream request;
    request << "{\"cmd\":" << reinterpret_cast<intptr_t>(piece.c_str()) << ",\"cmd_size\":" << piece.size()
            << ",\"hostaddr\":" << reinterpret_cast<intptr_t>(host) << "}";
    ms_deliver_push(request.str().c_str());
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::unique_ptr<gps_test::TestLink> login(uint16_t kind)
{
    auto link = std::make_unique<gps_test::TestLink>();
    char id[MS_DEVID_LEN] = {};
    ms_get_local_devid(id);
    if (!link->read(gps_test::login_request(id, kind)) || link->sent_count() != 1) {
        return nullptr;
    }
    link->clear_sent();
    return link;
}

int count_with(const gps_test::TestLink &link, const std::string &fragment)
{
    int n = 0;
    for (const auto &p : link.sent()) {
        const auto &b = p.bytes();
        n += std::string(b.begin(), b.end()).find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Waits until the link has received n packages naming the sentinel device.
bool wait_for_sentinel(const gps_test::TestLink &link, int n)
{
    const std::string fragment = std::string("\"") + SENTINEL + "\"";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_with(link, fragment) < n) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct recorder {
    explicit recorder(const std::string &id) : host(std::make_unique<nvr_host>())
    {
        std::memset(host.get(), 0, sizeof *host);
        std::memcpy(host->id, id.data(), id.size());
    }
    void push_stream(const std::string &stream)
    {
        for (std::size_t at = 0; at < stream.size(); at += 64) {
            push(stream.substr(at, 64), host.get());
        }
    }
    std::unique_ptr<nvr_host> host;
};

bool subscribe(gps_test::TestLink &link, const std::vector<std::string> &ids)
{
    std::string json = "{\"cmd\":\"subscribe\",\"param\":{\"dev_ids\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        json += (i ? ",\"" : "\"") + ids[i] + "\"";
    }
    json += "]}}";
    const std::size_t before = link.sent_count();
    return link.read(gps_test::cmd_request(json)) && link.sent_count() == before + 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gps-capture-events OUTPUT CAPTURE...\n");
        return 2;
    }
    set_zone();
    gps_clock_set(pinned_clock);
    log_set_destination_discard();
    gps_test::ScopedWorkDir dir; // no settings files: the module's defaults
    if (gps_startup() != 1) {
        std::fprintf(stderr, "gps-capture-events: gps_startup failed\n");
        return 1;
    }
    int status = 0;
    {
        auto client = login(MP_LOGIN_GPS);
        auto platform = login(MP_LOGIN_PLATFORM);
        if (client == nullptr || platform == nullptr) {
            std::fprintf(stderr, "gps-capture-events: login refused\n");
            gps_cleanup();
            return 1;
        }
        std::vector<std::string> ids;
        std::vector<std::string> streams;
        for (int i = 2; i < argc; ++i) {
            std::string stream;
            if (!read_capture(argv[i], &stream)) {
                std::fprintf(stderr, "gps-capture-events: cannot read %s\n", argv[i]);
                gps_cleanup();
                return 1;
            }
            ids.push_back(device_of(argv[i]));
            streams.push_back(stream);
        }
        // A device is subscribed to once it is known, that is after its first fix. The first
        // round makes every device known (the platform link gets their first fixes); the second
        // round's events reach the client. After each capture the sentinel's event shows that
        // the worker has finished it, so the packages come in the captures' order.
        recorder sentinel(SENTINEL);
        std::vector<recorder> recorders;
        for (const std::string &id : ids) {
            recorders.emplace_back(id);
        }
        sentinel.push_stream(SENTINEL_RMC);
        bool ok = wait_for_sentinel(*platform, 1);
        for (std::size_t c = 0; ok && c < streams.size(); ++c) {
            recorders[c].push_stream(streams[c]);
        }
        ok = ok && subscribe(*client, {SENTINEL});
        sentinel.push_stream(SENTINEL_RMC);
        ok = ok && wait_for_sentinel(*client, 1) && subscribe(*client, ids);
        for (std::size_t c = 0; ok && c < streams.size(); ++c) {
            recorders[c].push_stream(streams[c]);
            sentinel.push_stream(SENTINEL_RMC);
            ok = wait_for_sentinel(*client, static_cast<int>(c) + 2);
        }
        if (!ok) {
            std::fprintf(stderr, "gps-capture-events: the module did not finish the captures\n");
            status = 1;
        }

        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        for (const auto &p : client->sent()) {
            out << "client " << hex(p.bytes()) << "\n";
        }
        for (const auto &p : platform->sent()) {
            out << "platform " << hex(p.bytes()) << "\n";
        }
        out.close();
        if (!out) {
            std::fprintf(stderr, "gps-capture-events: cannot write %s\n", argv[1]);
            status = 1;
        }
    }
    gps_cleanup();
    return status;
}
