/*
 * Gives the fuzz targets a started module in a private temporary folder, plus the checks they
 * report through. start_module has to run before the relative file paths are used, because it
 * changes the process's working directory. Targets then write input files, wait for a
 * configuration update to end and test outputs with json_object_ok. A broken invariant ends in
 * fail, which aborts so that the fuzzer keeps the input.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gps_clock.h"
#include "gps_module.h"
#include "gps_sender.h"
#include "log_settings.h"
#include "ms_host.h"

#ifndef GPS_FUZZ_STRICT_JSON
#define GPS_FUZZ_STRICT_JSON 1
#endif

namespace fuzz {

const char *const kSettingsFile = "var/platform/gps_config.json";
const char *const kPatrolFile = "gps_patrol_config.json";

namespace {
// Empty until start_module has entered its folder; a non-empty value also marks the module as
// started.
std::string g_dir;

int64_t pinned_clock()
{
    return 1717243200; // 2024-06-01 12:00:00 UTC
}

// The known faults the relaxed check tolerates: number text outside strings (the words nan and
// inf included, and forms only json-c reads such as "0.") becomes 0, bytes above 0x7F become '?'.
std::string relax(std::string_view text)
{
    // One pass that tracks whether it is inside a string. For example {"a":-nan,"b":0.} becomes
    // {"a":0,"b":0}, while the same characters inside quotes stay as they are.
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            out.push_back('?');
            continue;
        }
        if (in_string) {
            out.push_back(static_cast<char>(c));
            // The escaped character is consumed together with its backslash, so an escaped quote
            // does not end the string.
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(static_cast<unsigned char>(text[++i]) >= 0x80 ? '?' : text[i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back('"');
            continue;
        }
        if ((c == '-' || c == '+') && i + 1 < text.size() &&
            std::isalpha(static_cast<unsigned char>(text[i + 1]))) {
            continue; // the sign of a word such as -nan or -inf
        }
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
            // Any number text, also a form only json-c takes ("0.", "+1", "00.5").
            size_t j = i;
            // The first character always matches, so j ends past i and the loop's own increment
            // resumes at the first character not consumed.
            while (j < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '-' || text[j] == '+' ||
                    text[j] == '.' || text[j] == 'e' || text[j] == 'E')) {
                ++j;
            }
            out.push_back('0');
            i = j - 1;
            continue;
        }
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            size_t j = i;
            while (j < text.size() && ((text[j] | 0x20) >= 'a' && (text[j] | 0x20) <= 'z')) {
                ++j;
            }
            std::string word(text.substr(i, j - i));
            for (char &w : word) {
                w = static_cast<char>(w | 0x20);
            }
            // Compared in lower case, so NaN matches too; other words are copied with their case
            // kept, so TRUE is still refused by the parser.
            if (word == "nan" || word == "inf" || word == "infinity") {
                out.push_back('0');
            } else {
                out.append(text.substr(i, j - i));
            }
            i = j - 1;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}
} // namespace

void fail(const char *what, std::string_view detail)
{
    std::fprintf(stderr, "INVARIANT FAILED: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::fflush(stderr);
    std::abort();
}

bool strict_json_on()
{
    // Read once per process. Unset, empty or "0" keeps the strict check; another value relaxes it,
    // and a build with the macro at 0 is relaxed whatever the environment says.
    static const bool on = [] {
        const char *lax = std::getenv("GPS_FUZZ_LAX_JSON");
        return GPS_FUZZ_STRICT_JSON != 0 && (lax == nullptr || std::string(lax) == "0" || *lax == '\0');
    }();
    return on;
}

bool json_ok(std::string_view text)
{
    return strict_json_on() ? nlohmann::json::accept(text) : nlohmann::json::accept(relax(text));
}

bool json_object_ok(std::string_view text)
{
    size_t at = text.find_first_not_of(" \t\r\n");
    // The npos test comes before the index, so blank text never reads out of range.
    return json_ok(text) && at != std::string_view::npos && text[at] == '{';
}

void wait_for_update()
{
    for (int i = 0; i < 5000 && gps_sender_get_update_status() != 0; ++i) {
        usleep(1000);
    }
    // The status is read again because the loop also ends when its 5000 polls run out.
    if (gps_sender_get_update_status() != 0) {
        fail("a configuration update ends", "still running after 5 s");
    }
}

void write_file(const std::string &path, std::string_view bytes)
{
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::filesystem::create_directories(p.parent_path());
    }
    // The stream closes on return, so the module can read the bytes straight afterwards.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

const std::string &work_dir()
{
    return g_dir;
}

void start_module(const std::string &settings_json)
{
    // Later calls do nothing, so only the first call's settings take effect.
    if (!g_dir.empty()) {
        return;
    }
    char tmpl[] = "/tmp/gps-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0) {
        fail("a working folder", tmpl);
    }
    g_dir = tmpl;
    // Settings, log destination, clock and device id are all set before gps_startup, so the module
    // starts with them in place.
    if (!settings_json.empty()) {
        write_file(kSettingsFile, settings_json);
    }
    log_set_destination_discard();
    gps_clock_set(pinned_clock);
    ms_set_local_devid("GPS-SERVER");
    if (gps_startup() != 1) {
        fail("gps_startup", "");
    }
    // At a normal end the module stops (its threads must be gone before the process's static
    // objects are destroyed) and the folder goes; a crash leaves it for a look.
    std::atexit([] {
        gps_cleanup();
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing, and an exception
        // leaving an exit handler would terminate the process.
        std::filesystem::remove_all(g_dir, ignored);
    });
}

} // namespace fuzz
