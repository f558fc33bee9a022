// Decimal numbers: the text's extent is found here, its value by std::from_chars (exactly
// rounded, no locale), which is only ever given digits, a point and an exponent. The numbers
// receivers send (a few digits, no exponent) take a shorter way to the same double.
#include "gps_number.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <system_error>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// m such that the number is 0.d1d2... times ten to the m (d1 its leading significant digit),
// saturated; so m > 0 exactly when the number is 1 or more. Used only for a number from_chars
// finds out of range, to tell overflow from underflow.
long magnitude(const char *mantissa, const char *mantissa_end, const char *exponent)
{
    constexpr long LIMIT = 1000000; // far beyond any double's exponent, far from long's limits
    long e = 0;
    if (exponent != nullptr) {
        const bool negative = *exponent == '-';
        for (const char *p = exponent + ((*exponent == '-' || *exponent == '+') ? 1 : 0); is_digit(*p); ++p) {
            if (e < LIMIT) {
                e = e * 10 + (*p - '0');
            }
        }
        e = negative ? -e : e;
    }
    const char *p = mantissa;
    while (p < mantissa_end && *p == '0') {
        ++p;
    }
    if (p < mantissa_end && *p != '.') {
        long integer_digits = 0;
        for (; p < mantissa_end && *p != '.'; ++p) {
            ++integer_digits;
        }
        return integer_digits + e;
    }
    long zeros = 0; // zeros that lead the fraction
    for (++p; p < mantissa_end && *p == '0'; ++p) {
        ++zeros;
    }
    return e - zeros;
}

// 10^0 .. 10^22, every one exact in a double.
constexpr double EXACT_POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t EXACT_INTEGER_MAX = uint64_t{1} << 53;

// The value of a mantissa without exponent whose digits make the integer n with decimals of
// them after the point, when n is at most 2^53 and decimals at most 22: n and 10^decimals are
// exact doubles, and one division rounds their exact quotient to the nearest double, ties to
// even, which is the value from_chars gives. False for any other mantissa.
bool read_exact_quotient(uint64_t n, std::size_t digits, std::size_t decimals, double *value)
{
    // Beyond 19 digits n has wrapped (10^19 - 1 is the largest that fits 64 bits).
    if (digits > 19 || n > EXACT_INTEGER_MAX || decimals >= std::size(EXACT_POW10)) {
        return false;
    }
    *value = static_cast<double>(n) / EXACT_POW10[decimals];
    return true;
}

} // namespace

bool gps_read_decimal(const char *text, double *value)
{
    *value = 0.0;
    if (text == nullptr) {
        return true;
    }
    const char *p = text;
    while (is_blank(*p)) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    // The digits as one integer on the way (it wraps past 19 digits, where it is not used).
    const char *mantissa = p;
    std::size_t digits = 0;
    uint64_t n = 0;
    for (; is_digit(*p); ++p) {
        ++digits;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    const std::size_t integer_digits = digits;
    if (*p == '.') {
        for (++p; is_digit(*p); ++p) {
            ++digits;
            n = n * 10 + static_cast<uint64_t>(*p - '0');
        }
    }
    if (digits == 0) {
        return true; // "", "-", ".", "inf", "nan", "x": no number
    }
    const char *mantissa_end = p;
    const char *exponent = nullptr;
    const char *end = p;
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        if (*q == '+' || *q == '-') {
            ++q;
        }
        if (is_digit(*q)) {
            exponent = p + 1;
            while (is_digit(*q)) {
                ++q;
            }
            end = q;
        }
    }
    double v = 0.0;
    if (exponent == nullptr && read_exact_quotient(n, digits, digits - integer_digits, &v)) {
        *value = negative ? -v : v;
        return true;
    }
    const std::from_chars_result r = std::from_chars(mantissa, end, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        if (magnitude(mantissa, mantissa_end, exponent) > 0) {
            return false;
        }
        v = 0.0;
    } else if (r.ec != std::errc()) {
        return true; // cannot happen for the text checked above; read as no number
    }
    *value = negative ? -v : v;
    return true;
}
