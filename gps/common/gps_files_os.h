// The system calls under the module's file seam, one implementation per system. Paths are the
// module's own texts (the system's code page on Windows).
#pragma once

#if defined(_WIN32)
#include <string>
#endif

namespace gps_files_os {

// True when path names an existing folder.
bool is_dir(const char *path);
// Creates one folder whose parent exists. True when it exists afterwards, made by this call or
// another.
bool make_dir(const char *path);
// True when c separates folders in a path on this system.
bool is_separator(char c);

#if defined(_WIN32)
// The path as the wide text the system's calls take. false when it is not valid text.
bool to_wide(const char *text, std::wstring *out);
#endif

} // namespace gps_files_os
