// The module's one seam to the file system beyond the platform's JSON library: the folder of
// a settings file, and the files of the upload spool. Files the module creates are readable
// and writable by their owner only (on Windows: the folder's inherited permissions). The
// portable part is gps_files.cpp; the system calls are in gps_files_posix.cpp and
// gps_files_win32.cpp (the folder calls declared in gps_files_os.h, gps_file's methods here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates the folders of path's parent that are missing. 1 when the parent exists afterwards.
int gps_make_parent_dirs(const char *path);
// Creates a folder and its missing parents. true when it exists afterwards.
bool gps_make_dirs(const std::string &path);
// The names of the regular files in a folder; empty when it cannot be read.
std::vector<std::string> gps_list_files(const std::string &dir);
bool gps_remove_file(const std::string &path);
bool gps_truncate_file(const std::string &path, uint64_t size);
// Reads a whole file of at most max_bytes. false when it cannot be read or is larger.
bool gps_read_whole_file(const std::string &path, std::string *out, uint64_t max_bytes);

// An open file: appended to, or read and written at offsets. Closed by its destructor.
class gps_file {
  public:
    enum class mode { append, read_write };
    gps_file() = default;
    ~gps_file();
    gps_file(const gps_file &) = delete;
    gps_file &operator=(const gps_file &) = delete;

    // Opens path, creating it (owner-only) when missing.
    bool open(const std::string &path, mode m);
    void close();
    bool is_open() const;
    // Writes all len bytes at the end (append) or at offset (read_write); false on any failure.
    bool append(const void *data, std::size_t len);
    bool write_at(uint64_t offset, const void *data, std::size_t len);
    // Reads exactly len bytes at offset; false when fewer are there.
    bool read_at(uint64_t offset, void *data, std::size_t len);

  private:
    intptr_t handle_ = -1;
};
