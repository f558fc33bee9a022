// The file seam's system calls on POSIX systems. No call follows a symbolic link at the end of
// its path: names are looked at with lstat and fstatat(AT_SYMLINK_NOFOLLOW), files opened with
// O_NOFOLLOW (and O_NONBLOCK, so that a pipe put in a file's place cannot hold the open), and
// an opened name that is not a regular file is closed again.
#if !defined(_WIN32)

#include <dirent.h>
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

namespace {
gps_entry_kind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode)) {
        return gps_entry_kind::regular;
    }
    return S_ISDIR(mode) ? gps_entry_kind::directory : gps_entry_kind::other;
}
} // namespace

gps_entry_kind gps_entry_kind_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? gps_entry_kind::missing : gps_entry_kind::error;
    }
    return kind_of_mode(st.st_mode);
}

bool gps_list_dir(const std::string &dir, std::vector<gps_dir_entry> *entries)
{
    entries->clear();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    errno = 0;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        gps_entry_kind kind = gps_entry_kind::error;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            kind = kind_of_mode(st.st_mode);
        } else if (errno == ENOENT) {
            errno = 0;
            continue; // gone since the listing
        }
        entries->push_back({name, kind});
        errno = 0;
    }
    const bool ok = errno == 0;
    closedir(d);
    return ok;
}

bool gps_remove_file(const std::string &path)
{
    return unlink(path.c_str()) == 0;
}

bool gps_remove_dir(const std::string &path)
{
    return rmdir(path.c_str()) == 0;
}

bool gps_rename_file(const std::string &from, const std::string &to)
{
    // rename() would replace an existing file of the new name.
    return gps_entry_kind_of(to) == gps_entry_kind::missing && rename(from.c_str(), to.c_str()) == 0;
}

gps_file::result gps_file::open(const std::string &path, mode m)
{
    close();
    const int access = m == mode::read ? O_RDONLY : (O_RDWR | O_CREAT);
    const int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
            return result::missing;
        case ELOOP:  // a symbolic link
        case EISDIR: // a folder, opened for writing
        case ENXIO:  // a pipe or socket
            return result::not_regular;
        default:
            return result::failed;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return result::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return result::not_regular;
    }
    handle_ = fd;
    return result::ok;
}

void gps_file::close()
{
    if (handle_ != -1) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

bool gps_file::write_at(uint64_t offset, const void *data, std::size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (handle_ != -1 && len > 0) {
        const ssize_t n = ::pwrite(static_cast<int>(handle_), p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        len -= static_cast<std::size_t>(n);
    }
    return handle_ != -1;
}

long long gps_file::read_some(uint64_t offset, void *data, std::size_t len)
{
    if (handle_ == -1) {
        return -1;
    }
    ssize_t n = 0;
    do {
        n = ::pread(static_cast<int>(handle_), data, len, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

bool gps_file::truncate(uint64_t size)
{
    return handle_ != -1 && ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

bool gps_file::size(uint64_t *out)
{
    struct stat st {};
    if (handle_ == -1 || fstat(static_cast<int>(handle_), &st) != 0) {
        return false;
    }
    *out = static_cast<uint64_t>(st.st_size);
    return true;
}

#endif
