// The module's one seam to the file system beyond the platform's JSON library: the folder of
// a settings file, and the files of the spools. Files the module creates are readable and
// writable by their owner only (on Windows: the folder's inherited permissions). The portable
// part is gps_files.cpp; the system calls are in gps_files_posix.cpp and gps_files_win32.cpp
// (the folder calls declared in gps_files_os.h, the rest here).
//
// Nothing here but the two settings-file readers follows a symbolic link (on Windows: a reparse
// point) at the end of a path: a name is judged, opened, renamed or removed as the entry it is,
// and only a regular file is opened, so a file the module writes can never be made to stand for
// another one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates the folders of path's parent that are missing. 1 when the parent exists afterwards.
int gps_make_parent_dirs(const char *path);
// Creates a folder and its missing parents. true when it exists afterwards.
bool gps_make_dirs(const std::string &path);

// What a name is, the last part of the path not followed.
enum class gps_entry_kind {
    missing,
    regular,   // a regular file
    directory, // a folder
    other,     // a symbolic link, a reparse point, a device, a pipe, ...
    error,     // it could not be looked at
};
gps_entry_kind gps_entry_kind_of(const std::string &path);

struct gps_dir_entry {
    std::string name;
    gps_entry_kind kind;
};
// The entries of a folder, "." and ".." left out. false when the folder cannot be read.
bool gps_list_dir(const std::string &dir, std::vector<gps_dir_entry> *entries);
// Removes the name (of a link: the link, never what it points to).
bool gps_remove_file(const std::string &path);
// Removes an empty folder.
bool gps_remove_dir(const std::string &path);
// Gives a file another name in the same file system; fails when the new name exists.
bool gps_rename_file(const std::string &from, const std::string &to);

// For settings files, which an operator may place as links: the names of the regular files in
// a folder, links to regular files included (empty when it cannot be read), and a whole file
// of at most max_bytes, read through a link (false when it cannot be read or is larger).
std::vector<std::string> gps_list_files(const std::string &dir);
bool gps_read_whole_file(const std::string &path, std::string *out, uint64_t max_bytes);

// An open regular file, read and written at offsets. Closed by its destructor.
class gps_file {
  public:
    enum class mode {
        read,       // an existing file, for reading
        read_write, // created (owner-only) when missing
    };
    enum class result {
        ok,
        missing,     // no such file (mode read)
        not_regular, // the name is a link, a folder or anything but a regular file: left alone
        failed,      // the system refused (permissions, I/O): may pass
    };
    gps_file() = default;
    ~gps_file();
    gps_file(const gps_file &) = delete;
    gps_file &operator=(const gps_file &) = delete;

    result open(const std::string &path, mode m);
    void close();
    bool is_open() const;
    bool write_at(uint64_t offset, const void *data, std::size_t len); // all len bytes, or false
    bool read_at(uint64_t offset, void *data, std::size_t len);        // exactly len bytes, or false
    // Reads up to len bytes at offset: the number read (0 at the end), -1 on a failure.
    long long read_some(uint64_t offset, void *data, std::size_t len);
    bool truncate(uint64_t size);
    bool size(uint64_t *out);

  private:
    intptr_t handle_ = -1;
};
