// The file seam's system calls on Windows.
#if defined(_WIN32)

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "gps_files_os.h"

namespace gps_files_os {

namespace {
// Names are in the system's code page, as the C runtime's fopen reads them.
bool to_wide(const char *text, std::wstring *out)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    out->assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, out->data(), n) != n) {
        return false;
    }
    out->resize(static_cast<size_t>(n - 1));
    return true;
}
} // namespace

bool is_dir(const char *path)
{
    std::wstring w;
    if (!to_wide(path, &w)) {
        return false;
    }
    const DWORD attrs = GetFileAttributesW(w.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool make_dir(const char *path)
{
    std::wstring w;
    if (!to_wide(path, &w)) {
        return false;
    }
    return CreateDirectoryW(w.c_str(), nullptr) != 0 || (GetLastError() == ERROR_ALREADY_EXISTS && is_dir(path));
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace gps_files_os

#endif
