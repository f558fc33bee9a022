// Shared parts of the fuzz targets: a started module in a private working folder, the strict
// JSON check every output must pass, and the way a target reports a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// Prints what broke and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const char *what, std::string_view detail);

// RFC 8259 JSON with valid UTF-8, no NaN and no Infinity. The check can be relaxed to tolerate
// faulty number text (nan, inf, NaN, Infinity, "0.") and bytes above 0x7F, with
// GPS_FUZZ_LAX_JSON=1 in the environment or -DGPS_FUZZ_STRICT_JSON=0 at build time; the
// structure is still checked.
bool strict_json_on();
bool json_ok(std::string_view text);
// json_ok, and the text is an object.
bool json_object_ok(std::string_view text);

// A private working folder made current, the settings file written there with settings_json
// (empty: none), a pinned clock, the module's log discarded and the module started. Once per
// process; later calls do nothing.
void start_module(const std::string &settings_json);
const std::string &work_dir();
// The module's settings file path and its patrol file path, relative to the working folder.
extern const char *const kSettingsFile;
extern const char *const kPatrolFile;

// Waits until no configuration update runs (an update reads the patrol file on a thread of its
// own, so the next input must not meet the previous one's thread); fails after 5 s.
void wait_for_update();

void write_file(const std::string &path, std::string_view bytes);
// The file's bytes; false when it cannot be read.
bool read_file(const std::string &path, std::string *out);

} // namespace fuzz
