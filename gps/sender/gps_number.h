// The module's reader of the numbers in a receiver's fields. It reads decimal text only, the
// same on every platform: leading blanks, a sign, digits with at most one point, an exponent
// ("e" or "E", a sign, digits) when digits follow it. Hexadecimal and the words inf and nan are
// text like any other, so they read as 0; no field can bring NaN or infinity into a fix.
#pragma once

// Reads the number at the start of text into *value (0 when text holds none) and returns true,
// or returns false, with *value 0, when the number is beyond the range of a double. A number too
// small for a double reads as 0 of its sign.
bool gps_read_decimal(const char *text, double *value);
