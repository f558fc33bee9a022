// The JSON file writer on Windows: the text goes to a new temporary file beside the target,
// is flushed to the disk and then replaces the target in one move, so a reader sees the old
// file or the new one, never a part. A failure leaves no temporary behind and returns 0.
#if defined(_WIN32)

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <string>

#include "json_ext.h"
#include "os_faults.h"

namespace {

// Names are in the system's code page, as the C runtime's fopen reads them.
bool to_wide(const std::string &text, std::wstring *out)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    out->assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out->data(), n) != n) {
        return false;
    }
    out->resize(static_cast<size_t>(n - 1));
    return true;
}

bool write_all(HANDLE h, const char *data, size_t len)
{
    while (len > 0) {
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        len -= written;
    }
    return true;
}

// A temporary file of our own beside the target (created new, never an existing file's).
HANDLE create_temporary(const std::wstring &target, std::wstring *name)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        *name = target + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter.fetch_add(1, std::memory_order_relaxed));
        HANDLE h = CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return h;
        }
    }
    return INVALID_HANDLE_VALUE;
}

} // namespace

extern "C" int json_object_to_file_ex(const char *path, struct json_object *object)
{
    if (path == nullptr || object == nullptr) {
        return 0;
    }
    const char *text =
        json_object_to_json_string_ext(object, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    std::wstring target;
    if (text == nullptr || !to_wide(path, &target)) {
        return 0;
    }
    std::wstring tmp;
    HANDLE h = create_temporary(target, &tmp);
    if (h == INVALID_HANDLE_VALUE) {
        return 0;
    }
    bool ok = !os_detail::fault_hit(OS_FAULT_FILE_WRITE) && write_all(h, text, std::strlen(text)) &&
              write_all(h, "\n", 1) && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    if (ok) {
        ok = MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok) {
        DeleteFileW(tmp.c_str());
    }
    return ok ? 1 : 0;
}

#endif
