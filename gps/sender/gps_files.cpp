#include "gps_files.h"

#include <filesystem>
#include <system_error>

#include "gps_log.h"

#if defined(_WIN32)
#include <cstdio>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

int gps_make_parent_dirs(const char *path)
{
    if (path == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "path == NULL");
        return 0;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) {
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    return std::filesystem::is_directory(parent, ec) ? 1 : 0;
}

bool gps_make_dirs(const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

std::vector<std::string> gps_list_files(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

bool gps_remove_file(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::remove(path, ec) && !ec;
}

bool gps_truncate_file(const std::string &path, uint64_t size)
{
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

bool gps_read_whole_file(const std::string &path, std::string *out, uint64_t max_bytes)
{
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size > max_bytes) {
        return false;
    }
    gps_file file;
    if (!file.open(path, gps_file::mode::read_write)) {
        return false;
    }
    out->resize(static_cast<std::size_t>(size));
    return size == 0 || file.read_at(0, out->data(), out->size());
}

gps_file::~gps_file()
{
    close();
}

bool gps_file::is_open() const
{
    return handle_ != -1;
}

#if defined(_WIN32)

// The C library's streams stand in until the Windows calls replace them.
namespace {
FILE *stream(intptr_t h)
{
    return reinterpret_cast<FILE *>(h);
}
} // namespace

bool gps_file::open(const std::string &path, mode m)
{
    close();
    FILE *f = std::fopen(path.c_str(), m == mode::append ? "ab" : "r+b");
    if (f == nullptr && m == mode::read_write) {
        f = std::fopen(path.c_str(), "w+b");
    }
    if (f == nullptr) {
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(f);
    return true;
}

void gps_file::close()
{
    if (handle_ != -1) {
        std::fclose(stream(handle_));
        handle_ = -1;
    }
}

bool gps_file::append(const void *data, std::size_t len)
{
    return handle_ != -1 && std::fwrite(data, 1, len, stream(handle_)) == len && std::fflush(stream(handle_)) == 0;
}

bool gps_file::write_at(uint64_t offset, const void *data, std::size_t len)
{
    return handle_ != -1 && _fseeki64(stream(handle_), static_cast<long long>(offset), SEEK_SET) == 0 &&
           std::fwrite(data, 1, len, stream(handle_)) == len && std::fflush(stream(handle_)) == 0;
}

bool gps_file::read_at(uint64_t offset, void *data, std::size_t len)
{
    return handle_ != -1 && _fseeki64(stream(handle_), static_cast<long long>(offset), SEEK_SET) == 0 &&
           std::fread(data, 1, len, stream(handle_)) == len;
}

#else

bool gps_file::open(const std::string &path, mode m)
{
    close();
    const int flags = O_CREAT | O_CLOEXEC | (m == mode::append ? (O_WRONLY | O_APPEND) : O_RDWR);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        return false;
    }
    handle_ = fd;
    return true;
}

void gps_file::close()
{
    if (handle_ != -1) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

bool gps_file::append(const void *data, std::size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), p, len);
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return handle_ != -1;
}

namespace {
// Moves all len bytes at offset with pread or pwrite, which may move fewer at a time.
template <typename Io, typename Byte> bool move_all(Io io, int fd, Byte *p, uint64_t offset, std::size_t len)
{
    while (len > 0) {
        const ssize_t n = io(fd, p, len, static_cast<off_t>(offset));
        if (n <= 0) {
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        len -= static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

bool gps_file::write_at(uint64_t offset, const void *data, std::size_t len)
{
    return handle_ != -1 &&
           move_all(::pwrite, static_cast<int>(handle_), static_cast<const char *>(data), offset, len);
}

bool gps_file::read_at(uint64_t offset, void *data, std::size_t len)
{
    return handle_ != -1 && move_all(::pread, static_cast<int>(handle_), static_cast<char *>(data), offset, len);
}

#endif
