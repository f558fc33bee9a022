// The project's version, for every program's --version line.
#pragma once

#include <cstdio>
#include <string>

extern "C" {
// The project's version ("1.0.0").
const char *gps_version(void);
// The git revision the build was made from ("3f2a9c1d0b7e", "-dirty" appended when the tree
// had uncommitted changes), or "" when built outside a checkout.
const char *gps_revision(void);
}

// "gps-host 1.0.0 (git 3f2a9c1d0b7e)", or without the parenthesis outside a checkout.
inline std::string gps_version_line(const char *program)
{
    std::string line = std::string(program) + " " + gps_version();
    if (gps_revision()[0] != '\0') {
        line += std::string(" (git ") + gps_revision() + ")";
    }
    return line;
}

// Prints the version line on standard output; a program's --version returns 0 after it.
inline int gps_print_version(const char *program)
{
    std::printf("%s\n", gps_version_line(program).c_str());
    return 0;
}
