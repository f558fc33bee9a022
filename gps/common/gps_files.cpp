/*
 * Creates folder chains, reads settings files through the standard library, and builds gps_file's
 * exact reads on read_some. Both folder calls strip trailing separators and then share
 * make_folders, which leaves each single folder to gps_files_os. A gps_file handle of -1 means
 * closed.
 */
#include "gps_files.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "gps_files_os.h"
#include "gps_log.h"

namespace {
// Each folder of the path from the top down; a part that exists already (the root, a drive)
// is passed. true when the whole path is a folder afterwards.
bool make_folders(const std::string &folder)
{
    if (gps_files_os::is_dir(folder.c_str())) {
        return true;
    }
    // Starting at 1 keeps a leading root separator from giving an empty part. For /a/b the loop
    // tries /a and the call after it makes /a/b, whose result alone decides.
    for (size_t at = 1; at < folder.size(); ++at) {
        if (gps_files_os::is_separator(folder[at])) {
            const std::string part = folder.substr(0, at);
            if (!gps_files_os::is_dir(part.c_str())) {
                gps_files_os::make_dir(part.c_str());
            }
        }
    }
    return gps_files_os::make_dir(folder.c_str());
}

// The text without its separators at the end (a root keeps its one).
std::string without_trailing_separators(std::string path)
{
    while (path.size() > 1 && gps_files_os::is_separator(path.back())) {
        path.pop_back();
    }
    return path;
}
} // namespace

int gps_make_parent_dirs(const char *path)
{
    if (path == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "path == NULL");
        return 0;
    }
    std::string parent(path);
    while (!parent.empty() && !gps_files_os::is_separator(parent.back())) {
        parent.pop_back();
    }
    parent = without_trailing_separators(parent);
    // A bare file name has no separator, so nothing is left and its parent is the current folder.
    if (parent.empty()) {
        return 1;
    }
    return make_folders(parent) ? 1 : 0;
}

bool gps_make_dirs(const std::string &path)
{
    const std::string folder = without_trailing_separators(path);
    return !folder.empty() && make_folders(folder);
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

bool gps_read_whole_file(const std::string &path, std::string *out, uint64_t max_bytes)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size > max_bytes) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    out->assign(static_cast<std::size_t>(size), '\0');
    // A file that shrank after its size was taken fails here, with out already resized, so out
    // counts only on true.
    return in && (size == 0 || in.read(out->data(), static_cast<std::streamsize>(size))) &&
           static_cast<uint64_t>(in.gcount()) == size;
}

gps_file::~gps_file()
{
    close();
}

bool gps_file::is_open() const
{
    return handle_ != -1;
}

bool gps_file::read_at(uint64_t offset, void *data, std::size_t len)
{
    auto *p = static_cast<char *>(data);
    while (len > 0) {
        // A short read moves all three on together: 4 of 10 bytes leaves 6 to read at offset + 4.
        // The end of the file before that is a failure.
        const long long n = read_some(offset, p, len);
        if (n <= 0) {
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        len -= static_cast<std::size_t>(n);
    }
    // With len 0 the loop never runs, so this check alone rejects a closed file.
    return is_open();
}
