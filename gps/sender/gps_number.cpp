// Decimal numbers: the text's extent is found here, its value by std::from_chars (exactly
// rounded, no locale), which is only ever given digits, a point and an exponent.
#include "gps_number.h"

#include <charconv>
#include <cstddef>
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
    const char *mantissa = p;
    std::size_t digits = 0;
    for (; is_digit(*p); ++p) {
        ++digits;
    }
    if (*p == '.') {
        for (++p; is_digit(*p); ++p) {
            ++digits;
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
