// The decimal texts of doubles that the fix texts carry: "%.17g" (json-c's numbers) and "%.6f"
// (the position event), the very bytes std::to_chars gives, in a fraction of its time for the
// values a fix holds.
//
// std::to_chars with a precision takes a general multi-precision path for every number. Here a
// double m * 2^-s whose text needs no exponent is scaled by a power of ten in 128-bit integers,
// rounded half to even on the exact remainder (as to_chars and printf round) and written from
// that integer; every other value goes to std::to_chars.
#pragma once

#include <charconv>
#include <cstddef>

// The room the integer paths below write in: their longest text is 24 bytes (sign, 16 digits,
// point and 6 decimals); past the text they may leave scratch.
constexpr std::size_t GPS_DECIMAL_FAST_MAX = 48;

// As std::to_chars(first, last, v, std::chars_format::general, 17): printf's "%.17g" without a
// locale. {last, errc::value_too_large} when the text does not fit.
std::to_chars_result gps_decimal_general17(char *first, char *last, double v);

// As std::to_chars(first, last, v, std::chars_format::fixed, 6): printf's "%.6f".
std::to_chars_result gps_decimal_fixed6(char *first, char *last, double v);

// The integer paths alone: the text's length (no NUL), or 0 for a value they leave to
// std::to_chars. general17 takes 0, -0 and every value that "%.17g" writes without an exponent
// (1e-4 <= |v| < 1e17 once rounded to 17 digits); fixed6 takes 0, -0 and 2^-75 <= |v| < 2^53.
// out has room for GPS_DECIMAL_FAST_MAX bytes.
std::size_t gps_decimal_general17_fast(char *out, double v);
std::size_t gps_decimal_fixed6_fast(char *out, double v);
