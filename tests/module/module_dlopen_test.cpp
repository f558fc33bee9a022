// The built module loaded by path at run time, as the platform loads it: its two exports, and
// one start, event and stop through the stand-in.
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "gps_login.h"
#include "ms_host.h"
#include "test_platform.h"

namespace {
#if defined(_WIN32)
const std::string kModulePath = std::string(GPS_BUILD_DIR) + "/bin/gps.dll";

// The platform's loader: LoadLibraryW, and the entries by name.
void *load_module(std::string *error)
{
    const std::wstring wide(kModulePath.begin(), kModulePath.end());
    HMODULE lib = LoadLibraryW(wide.c_str());
    if (lib == nullptr) {
        *error = "LoadLibraryW failed, error " + std::to_string(GetLastError());
    }
    return lib;
}
void *entry_point(void *lib, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
#else
const std::string kModulePath = std::string(GPS_BUILD_DIR) + "/gps/libgps.so";

void *load_module(std::string *error)
{
    void *lib = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        *error = dlerror();
    }
    return lib;
}
void *entry_point(void *lib, const char *name)
{
    return dlsym(lib, name);
}
#endif
} // namespace

TEST(ModuleLibrary, LoadsByPathStartsHandlesAnEventAndStops)
{
    gps_test::ScopedWorkDir dir; // the module reads its settings files relative to it
    gps_test::LogCapture log;
    std::string error;
    void *lib = load_module(&error);
    ASSERT_NE(lib, nullptr) << error;
    using entry = int (*)();
    auto startup = reinterpret_cast<entry>(entry_point(lib, "gps_startup"));
    auto cleanup = reinterpret_cast<entry>(entry_point(lib, "gps_cleanup"));
    ASSERT_NE(startup, nullptr);
    ASSERT_NE(cleanup, nullptr);

    ASSERT_EQ(startup(), 1);
    EXPECT_EQ(ms_bound_module(), MODULE_GPS);
    // The sender logs its own start (settings files missing here); only the shell's lines count.
    auto shell_lines = [&] {
        std::vector<gps_test::LogLine> out;
        for (const gps_test::LogLine &l : log.lines()) {
            if (l.file == "gps_module.cpp") {
                out.push_back(l);
            }
        }
        return out;
    };
    {
        gps_test::TestLink link;
        ms_deliver_event(link.link(), MS_CLIENT_EV_NONE, nullptr);
        EXPECT_TRUE(shell_lines().empty());
        ASSERT_TRUE(link.read(gps_test::login_request("GPS-SERVER-01", 2)));
        auto lines = shell_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 2);
        EXPECT_EQ(lines[0].message, "default");
        EXPECT_EQ(link.sent_count(), 0u);

        // A GPS client's login, send request and subscription through the loaded module.
        ASSERT_TRUE(link.read(gps_test::login_request("GPS-SERVER-01", MP_LOGIN_GPS, 0x56, 0x78)));
        // The library's own link table, fresh from loading: its first record is slot 0, serial 0.
        const auto *record = static_cast<const gpslink *>(mslink_get_udata(link.link()));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->index.load(), 0);
        EXPECT_EQ(record->serial, 0u);
        ASSERT_TRUE(link.read(gps_test::send_request(0x9A, 0xBC)));
        ASSERT_TRUE(link.read(
            gps_test::cmd_request("{\"cmd\":\"subscribe\",\"param\":{\"dev_ids\":[\"NVR-1\"]}}", 5)));
        auto sent = link.sent();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].code(), MP_CODE_LOGIN_ACCEPT);
        EXPECT_EQ(sent[0].head(9), 0x56);
        EXPECT_EQ(sent[0].head(8), 0x78);
        EXPECT_EQ(sent[1].code(), MP_CODE_SEND_RES);
        EXPECT_EQ(sent[1].head(9), 0x9A);
        EXPECT_EQ(sent[2].code(), MP_CODE_CMD_RET);
        EXPECT_EQ(sent[2].text(MP_ATTR_DATA), "{\"ret\":0}");
        EXPECT_EQ(sent[2].u32(MP_ATTR_CMD_SERIAL), 5u);
    }
    EXPECT_EQ(cleanup(), 1);
    EXPECT_EQ(ms_bound_module(), -1);
    // Not unloaded: the cleanup leaves the link table, its lock and its records in place for a
    // later start, so unloading would lose them (the platform unloads modules at its exit).
}

// The DLL's export table is read by objdump on the build machine (tests/module/exports.cmake).
#if !defined(_WIN32)
TEST(ModuleLibrary, ExportsOnlyItsStartAndStop)
{
    FILE *nm = popen(("nm -D --defined-only " + kModulePath).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> functions;
    char line[1024];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        char type = 0;
        char name[900];
        if (std::sscanf(line, "%*s %c %899s", &type, name) == 2 &&
            (type == 'T' || type == 'W' || type == 'D' || type == 'B' || type == 'R' || type == 'V')) {
            functions.insert(name);
        }
    }
    ASSERT_EQ(pclose(nm), 0) << "nm failed";
    EXPECT_EQ(functions, (std::set<std::string>{"gps_cleanup", "gps_startup"}));
}
#endif
