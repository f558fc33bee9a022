// Pieces of death-test patterns that both of GoogleTest's regular-expression dialects read:
// POSIX extended where the system has it, GoogleTest's own simple form on Windows (no bracket
// expressions, \d for a digit).
#pragma once

#if defined(_WIN32)
#define GPS_DEATH_NUMBER "\\d+"
#else
#define GPS_DEATH_NUMBER "[0-9]+"
#endif
