// The file seam's system calls on Windows.
#if defined(_WIN32)

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "gps_files.h"
#include "gps_files_os.h"

namespace gps_files_os {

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

namespace {
HANDLE handle_of(intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

// WriteFile and ReadFile move at most a DWORD at a time.
constexpr std::size_t CHUNK = 1u << 30;
} // namespace

bool gps_file::open(const std::string &path, mode m)
{
    close();
    std::wstring w;
    if (!gps_files_os::to_wide(path.c_str(), &w)) {
        return false;
    }
    const DWORD access = m == mode::append ? FILE_APPEND_DATA : (GENERIC_READ | GENERIC_WRITE);
    HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
}

void gps_file::close()
{
    if (handle_ != -1) {
        CloseHandle(handle_of(handle_));
        handle_ = -1;
    }
}

bool gps_file::append(const void *data, std::size_t len)
{
    // Opened with FILE_APPEND_DATA only: every write goes to the end.
    const auto *p = static_cast<const char *>(data);
    while (handle_ != -1 && len > 0) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(len < CHUNK ? len : CHUNK);
        if (!WriteFile(handle_of(handle_), p, n, &written, nullptr) || written == 0) {
            return false;
        }
        p += written;
        len -= written;
    }
    return handle_ != -1;
}

bool gps_file::write_at(uint64_t offset, const void *data, std::size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (handle_ != -1 && len > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(len < CHUNK ? len : CHUNK);
        if (!WriteFile(handle_of(handle_), p, n, &written, &at) || written == 0) {
            return false;
        }
        p += written;
        offset += written;
        len -= written;
    }
    return handle_ != -1;
}

bool gps_file::read_at(uint64_t offset, void *data, std::size_t len)
{
    auto *p = static_cast<char *>(data);
    while (handle_ != -1 && len > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD n = static_cast<DWORD>(len < CHUNK ? len : CHUNK);
        if (!ReadFile(handle_of(handle_), p, n, &got, &at) || got == 0) {
            return false;
        }
        p += got;
        offset += got;
        len -= got;
    }
    return handle_ != -1;
}

#endif
