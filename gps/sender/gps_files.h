// The module's one seam to the file system beyond the platform's JSON library: making sure the
// folder of a settings file exists before the file is written. The portable part is
// gps_files.cpp; the system calls behind it are in gps_files_posix.cpp and gps_files_win32.cpp
// (declared in gps_files_os.h).
#pragma once

// Creates the folders of path's parent that are missing. 1 when the parent exists afterwards.
int gps_make_parent_dirs(const char *path);
