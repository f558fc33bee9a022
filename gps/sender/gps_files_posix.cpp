// The file seam's system calls on POSIX systems.
#if !defined(_WIN32)

#include <cerrno>
#include <sys/stat.h>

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

#endif
