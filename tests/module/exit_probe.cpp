// A platform that ends without the module's cleanup: loads the built module by path, starts it
// with the upload on (to a port where nothing listens, so the uploader retries and spools),
// pushes receiver output for a few recorders and returns from main while the module's threads
// still run. The process must end, and end cleanly (exit status 0, nothing reported by a
// sanitizer): no object of the module that its threads use may be destroyed under them.
//   gps-exit-probe MODULE_PATH WORK_DIR busy|idle
// busy: returns right after the pushes, while the worker and the uploader are at work;
// idle:  returns once every fix has been parsed, with the worker waiting for items.
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <dlfcn.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ms_host.h"
#include "nvr_host.h"

namespace {

constexpr int RECORDERS = 32;
constexpr int ROUNDS = 40;

using entry = int (*)();

void *load(const std::string &path)
{
#if defined(_WIN32)
    const std::wstring wide(path.begin(), path.end());
    return LoadLibraryW(wide.c_str());
#else
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
    }
    return lib;
#endif
}

entry symbol(void *lib, const char *name)
{
#if defined(_WIN32)
    return reinterpret_cast<entry>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name)));
#else
    return reinterpret_cast<entry>(dlsym(lib, name));
#endif
}

long long address_of(const void *p)
{
    return static_cast<long long>(reinterpret_cast<intptr_t>(p));
}

std::string rmc(int second)
{
    char body[128];
    std::snprintf(body, sizeof body, "GPRMC,0803%02d.00,A,3127.1230,N,12130.5670,E,10.5,90.0,170524,,,A",
                  second % 60);
    unsigned sum = 0;
    for (const char *p = body; *p != '\0'; ++p) {
        sum ^= static_cast<unsigned char>(*p);
    }
    char sentence[160];
    std::snprintf(sentence, sizeof sentence, "$%s*%02X\r\n", body, sum);
    return sentence;
}

void push_piece(nvr_host *host, const std::string &piece)
{
    char request[256];
    std::snprintf(request, sizeof request, "{\"cmd\":%lld,\"cmd_size\":%zu,\"hostaddr\":%lld}",
                  address_of(piece.c_str()), piece.size(), address_of(host));
    ms_deliver_push(request);
}

// The module's counter "fixes_parsed", through its get_gps_stats command; -1 without a reply.
long long fixes_parsed()
{
    static const char command[] = "{\"cmd\":\"get_gps_stats\"}";
    char reply[4096] = {};
    int32_t size = 0;
    char request[256];
    std::snprintf(request, sizeof request,
                  "{\"cmd\":%lld,\"cmd_size\":%zu,\"ret\":%lld,\"ret_buf_size\":%zu,\"ret_size\":%lld}",
                  address_of(command), sizeof command - 1, address_of(reply), sizeof reply - 1,
                  address_of(&size));
    ms_deliver_push(request);
    const char *at = std::strstr(reply, "\"fixes_parsed\":");
    return at != nullptr ? std::atoll(at + std::strlen("\"fixes_parsed\":")) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[3], "busy") != 0 && std::strcmp(argv[3], "idle") != 0)) {
        std::fprintf(stderr, "usage: gps-exit-probe MODULE_PATH WORK_DIR busy|idle\n");
        return 2;
    }
    const bool idle = std::strcmp(argv[3], "idle") == 0;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(argv[2], ec);
    fs::create_directories(fs::path(argv[2]) / "var" / "platform");
    fs::current_path(argv[2]);
    std::ofstream(fs::path("var") / "platform" / "gps_config.json")
        << "{\"url\":\"http://127.0.0.1:1/GPS/jsp/\",\"interval\":0}";

    void *lib = load(argv[1]);
    entry startup = lib != nullptr ? symbol(lib, "gps_startup") : nullptr;
    if (startup == nullptr || startup() != 1) {
        std::fprintf(stderr, "the module did not start\n");
        return 3;
    }
    // The records stay for the life of the process, as the platform's would.
    static nvr_host hosts[RECORDERS];
    for (int i = 0; i < RECORDERS; ++i) {
        std::snprintf(hosts[i].id, sizeof hosts[i].id, "EXIT-%02d", i);
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (nvr_host &host : hosts) {
            push_piece(&host, rmc(round));
        }
    }
    if (idle) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fixes_parsed() < RECORDERS * ROUNDS) {
            if (std::chrono::steady_clock::now() > until) {
                std::fprintf(stderr, "the fixes were not parsed in time\n");
                return 4;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::printf("returning from main with the module running (%s)\n", argv[3]);
    return 0;
}
