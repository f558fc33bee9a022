// The file seam's system calls on POSIX systems.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "gps_files.h"
#include "gps_files_os.h"

namespace gps_files_os {

bool is_dir(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dir(const char *path)
{
    return mkdir(path, 0755) == 0 || (errno == EEXIST && is_dir(path));
}

bool is_separator(char c)
{
    return c == '/';
}

} // namespace gps_files_os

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
