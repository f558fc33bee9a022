/*
 * Gives a test a fresh temporary folder as working directory, then restores the previous one and
 * deletes the folder; a second guard clears injected faults at scope end. The working directory
 * belongs to the whole process, so nested folders must be released in reverse order.
 */
#if defined(_WIN32)
#include <process.h>
#include <random>
#else
#include <unistd.h>
#endif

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
#if defined(_WIN32)
    // No mkdtemp: a random name, made only if no folder has it yet.
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
        const std::string name = "gps-test-" + std::to_string(_getpid()) + "-" + std::to_string(rd());
        const std::filesystem::path p = std::filesystem::temp_directory_path() / name;
        std::error_code ec;
        // Returns false for a folder that already exists, so a name in use leads to another try.
        if (std::filesystem::create_directory(p, ec)) {
            path_ = p.string();
            break;
        }
        // Attempts run from 0 to 16, so the seventeenth failure throws.
        if (attempt == 16) {
            throw std::runtime_error("cannot make a temporary folder");
        }
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "gps-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, leaving the real path in pattern.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
#endif
    std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir()
{
    std::error_code ec;
    // Leaves the folder before deleting it, as Windows refuses to remove a current directory. The
    // error_code forms report failures without throwing from the destructor.
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedFaultReset::~ScopedFaultReset()
{
    ms_clear_faults();
    os_fault_clear_all();
}

} // namespace gps_test
