// The module's one seam to the file system beyond the platform's JSON library: making sure the
// folder of a settings file exists before the file is written.
#pragma once

// Creates the folders of path's parent that are missing. 1 when the parent exists afterwards.
int gps_make_parent_dirs(const char *path);
