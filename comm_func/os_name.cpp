/*
 * Asks the platform layer for a version record, maps it to a fixed text and copies that text to
 * the caller. Major and minor numbers are the main key; platform id, product type, processor and a
 * system metric are consulted where releases share a number. A failed query returns before
 * system_type is written, while an unrecognised version still counts as success.
 */
#include "os_name.h"

#include <cstring>

#include "cf_platform.h"
#include "comm_log.h"

namespace {

// 未知操作系统 ("operating system not identified") in GBK.
constexpr const char UNKNOWN_OS[] = "\xCE\xB4\xD6\xAA\xB2\xD9\xD7\xF7\xCF\xB5\xCD\xB3";

// The result points to constant text with static lifetime, so it is not to be freed.
const char *name_of(const cf_platform::os_version &v)
{
    const bool workstation = v.product_type == cf_platform::PRODUCT_WORKSTATION;
    switch (v.major) {
    case 4:
        // Two releases report 4.0, so the platform id decides: 2 for NT, 1 for 95.
        if (v.minor == 0 && v.platform_id == 2) {
            return "Microsoft Windows NT 4.0";
        }
        if (v.minor == 0 && v.platform_id == 1) {
            return "Microsoft Windows 95";
        }
        if (v.minor == 10) {
            return "Microsoft Windows 98";
        }
        if (v.minor == 90) {
            return "Microsoft Windows Me";
        }
        break;
    case 5:
        if (v.minor == 0) {
            return "Microsoft Windows 2000";
        }
        if (v.minor == 1) {
            return "Microsoft Windows XP";
        }
        if (v.minor == 2) {
            // Version 5.2 is shared by a desktop release and the servers; both conditions must
            // hold, or the metric below picks a server name.
            if (workstation && cf_platform::processor_architecture() == cf_platform::ARCH_AMD64) {
                return "Microsoft Windows XP Professional x64 Edition";
            }
            return cf_platform::system_metric(cf_platform::METRIC_SERVER_R2) == 0 ? "Microsoft Windows Server 2003"
                                                                             : "Microsoft Windows Server 2003 R2";
        }
        break;
    case 6:
        if (v.minor == 0) {
            return workstation ? "Microsoft Windows Vista" : "Microsoft Windows Server 2008";
        }
        if (v.minor == 1) {
            return workstation ? "Microsoft Windows 7" : "Microsoft Windows Server 2008 R2";
        }
        if (v.minor == 2) {
            return "Microsoft Windows 7";
        }
        break;
    default:
        break;
    }
    // Known majors with an unlisted minor also end here: 6.3 leaves the switch through break.
    return UNKNOWN_OS;
}

} // namespace

extern "C" int get_os_name(char *system_type)
{
    if (system_type == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "system_type == NULL");
        return 0;
    }
    cf_platform::os_version version{};
    if (!cf_platform::version_record(&version)) {
        return 0;
    }
    const char *name = name_of(version);
    std::memcpy(system_type, name, std::strlen(name) + 1);
    return 1;
}
