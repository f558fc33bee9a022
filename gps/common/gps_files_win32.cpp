// The file seam's system calls on Windows. No call follows a reparse point (a symbolic link, a
// junction) at the end of its path: names are judged by their attributes, files opened with
// FILE_FLAG_OPEN_REPARSE_POINT, and an opened name that is not a plain file on a disk is closed
// again.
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
    // With a length of -1 the system reads up to the terminating null and counts it too, so "abc"
    // gives 4 and an empty text gives 1; 0 means failure.
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    out->assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, out->data(), n) != n) {
        return false;
    }
    // Drops the terminator that the conversion wrote, so "abc" ends with size 3, not 4.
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
    // INVALID_FILE_ATTRIBUTES has every bit set, so it would pass the directory test if it were
    // not ruled out first.
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool make_dir(const char *path)
{
    std::wstring w;
    if (!to_wide(path, &w)) {
        return false;
    }
    // ERROR_ALREADY_EXISTS only says that the name is taken, perhaps by a file, so is_dir decides
    // whether it counts as success.
    return CreateDirectoryW(w.c_str(), nullptr) != 0 ||
           (GetLastError() == ERROR_ALREADY_EXISTS && is_dir(path));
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

gps_entry_kind kind_of_attributes(DWORD attrs)
{
    // Tested before the directory bit: a junction carries both attributes and would otherwise be
    // reported as a plain folder.
    if ((attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return gps_entry_kind::other;
    }
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? gps_entry_kind::directory : gps_entry_kind::regular;
}

bool missing_error(DWORD error)
{
    // The second code means that a folder on the way to the name does not exist.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::string narrow(const wchar_t *text)
{
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so 1 is an empty text and 0 a failure; both return an
    // empty string.
    if (n <= 1) {
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}
} // namespace

gps_entry_kind gps_entry_kind_of(const std::string &path)
{
    std::wstring w;
    if (!gps_files_os::to_wide(path.c_str(), &w)) {
        return gps_entry_kind::error;
    }
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        return missing_error(GetLastError()) ? gps_entry_kind::missing : gps_entry_kind::error;
    }
    return kind_of_attributes(attrs);
}

bool gps_list_dir(const std::string &dir, std::vector<gps_dir_entry> *entries)
{
    entries->clear();
    std::wstring w;
    if (!gps_files_os::to_wide((dir + "\\*").c_str(), &w)) {
        return false;
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(w.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty folder
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        // The kind comes from the attributes the search already returned, so no entry needs a
        // second call.
        entries->push_back({narrow(data.cFileName), kind_of_attributes(data.dwFileAttributes)});
    } while (FindNextFileW(find, &data));
    // The loop ends both at the last entry and on an error. The code is read before FindClose,
    // which may change it; after an error the entries found so far stay in the list.
    const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return ok;
}

bool gps_remove_file(const std::string &path)
{
    std::wstring w;
    return gps_files_os::to_wide(path.c_str(), &w) && DeleteFileW(w.c_str()) != 0;
}

bool gps_remove_dir(const std::string &path)
{
    std::wstring w;
    // The system removes only an empty folder, so one that still has entries gives false.
    return gps_files_os::to_wide(path.c_str(), &w) && RemoveDirectoryW(w.c_str()) != 0;
}

bool gps_rename_file(const std::string &from, const std::string &to)
{
    std::wstring wf;
    std::wstring wt;
    return gps_files_os::to_wide(from.c_str(), &wf) && gps_files_os::to_wide(to.c_str(), &wt) &&
           MoveFileExW(wf.c_str(), wt.c_str(), 0) != 0; // no MOVEFILE_REPLACE_EXISTING
}

gps_file::result gps_file::open(const std::string &path, mode m)
{
    // Any file opened earlier is given up first, so a failed open leaves the object closed.
    close();
    std::wstring w;
    if (!gps_files_os::to_wide(path.c_str(), &w)) {
        return result::failed;
    }
    const DWORD access = m == mode::read ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE);
    // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one.
    const DWORD disposition = m == mode::read ? OPEN_EXISTING : OPEN_ALWAYS;
    // Full sharing lets other handles read, write, rename or delete the file while it is open
    // here.
    HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved at once, because the calls below may replace the thread's last error.
        const DWORD error = GetLastError();
        if (missing_error(error)) {
            return result::missing;
        }
        // A folder cannot be opened this way: access is denied.
        const gps_entry_kind kind = gps_entry_kind_of(path);
        return kind == gps_entry_kind::directory || kind == gps_entry_kind::other ? result::not_regular
                                                                                  : result::failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Judged on the open handle, not on the path, so a name replaced in the meantime cannot change
    // the answer. handle_ is set only after these checks pass.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        kind_of_attributes(info.dwFileAttributes) != gps_entry_kind::regular) {
        CloseHandle(h);
        return result::not_regular;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return result::ok;
}

void gps_file::close()
{
    if (handle_ != -1) {
        CloseHandle(handle_of(handle_));
        // -1 marks the object as closed, which makes a second close harmless.
        handle_ = -1;
    }
}

bool gps_file::write_at(uint64_t offset, const void *data, std::size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (handle_ != -1 && len > 0) {
        OVERLAPPED at{};
        // The 64-bit offset travels in two halves: 0x140000000 becomes Offset 0x40000000 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        // A write of 2.5 GiB goes out as 1, 1 and 0.5 GiB if each call takes all it is given; a
        // shorter write just adds rounds.
        const DWORD n = static_cast<DWORD>(len < CHUNK ? len : CHUNK);
        // A call that succeeds but writes nothing would repeat forever, so it counts as a failure.
        // Parts written before it stay in the file.
        if (!WriteFile(handle_of(handle_), p, n, &written, &at) || written == 0) {
            return false;
        }
        p += written;
        offset += written;
        len -= written;
    }
    // A closed file gives false even when len is 0.
    return handle_ != -1;
}

long long gps_file::read_some(uint64_t offset, void *data, std::size_t len)
{
    if (handle_ == -1) {
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // One call only, so the result may be less than len, and the caller continues from there.
    const DWORD n = static_cast<DWORD>(len < CHUNK ? len : CHUNK);
    if (!ReadFile(handle_of(handle_), data, n, &got, &at)) {
        // A read at or past the end fails with this code when an offset is passed; it is reported
        // as 0 bytes, while other errors give -1.
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

bool gps_file::truncate(uint64_t size)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // Sets the end of the file directly, without moving a file pointer, and can lengthen the file
    // as well as shorten it.
    return handle_ != -1 &&
           SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool gps_file::size(uint64_t *out)
{
    LARGE_INTEGER size{};
    // On failure *out keeps its old value.
    if (handle_ == -1 || !GetFileSizeEx(handle_of(handle_), &size)) {
        return false;
    }
    *out = static_cast<uint64_t>(size.QuadPart);
    return true;
}

#endif
