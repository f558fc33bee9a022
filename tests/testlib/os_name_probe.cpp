// Prints the OS name the common functions give, and the version record behind it, for the
// Windows versions that a Wine prefix can present (tests/testlib/os_name_versions.cmake).
#include <cstdio>

#include "cf_platform.h"
#include "os_name.h"

int main()
{
    cf_platform::os_version v{};
    char name[OS_NAME_LEN];
    if (!cf_platform::version_record(&v) || get_os_name(name) != 1) {
        std::fprintf(stderr, "no version record\n");
        return 1;
    }
    std::printf("%u.%u product %u arch %d: %s\n", v.major, v.minor, unsigned{v.product_type},
                cf_platform::processor_architecture(), name);
    return 0;
}
