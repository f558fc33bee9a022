// The reply {"ret":r} of the module's commands.
#pragma once

#include <cstdint>

// Writes the reply "{\"ret\":r}" into buf (size bytes) and returns its length with the NUL.
// When it does not fit, nothing is written past size, buf holds an empty text (if size > 0)
// and the result is 0.
int32_t gps_write_ret_reply(char *buf, int32_t size, int r);
