#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "ms_host.h"
#include "os_faults.h"
#include "test_platform.h"

namespace gps_test {

ScopedWorkDir::ScopedWorkDir()
{
    previous_ = std::filesystem::current_path().string();
    std::string pattern = (std::filesystem::temp_directory_path() / "gps-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir()
{
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedFaultReset::~ScopedFaultReset()
{
    ms_clear_faults();
    os_fault_clear_all();
}

} // namespace gps_test
