// Test controls of the common functions. Outside Windows the version record, the processor
// architecture and the system metrics come from a stand-in that these set; on Windows these
// override the system's answers until reset_os_stand_in. The random source, the GUID generator
// and the uptime can be made to fail or pinned; the disk-status folder can be moved to a folder
// of the test's own. Production code never calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cf_platform.h"

namespace cf_testing {

// nullopt: the version query fails. The default stand-in is a zeroed record (major 0).
void set_version_record(std::optional<cf_platform::os_version> record);
void set_processor_architecture(int arch);
void set_system_metric(int index, int value);
// Restores the defaults: outside Windows a zeroed record, architecture 0, all metrics 0; on
// Windows the system's own answers.
void reset_os_stand_in();

void set_random_fails(bool fails);
void set_guid_fails(bool fails);

// nullopt: the real uptime of the system.
void pin_uptime(std::optional<int64_t> seconds);

// The folder (with its trailing '/') that replaces "/var/run/diskstatus/"; empty restores it.
void set_diskstatus_dir(const std::string &dir);

} // namespace cf_testing
