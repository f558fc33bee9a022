// A finite double is m * 2^-shift with m < 2^53. Its "%.17g" text without an exponent and its
// "%.6f" text are the digits of one integer, round(m * 10^k / 2^shift) for k decimals, and that
// integer is exact in 128 bits for the values taken here; the rounding looks at the exact
// remainder of the shift, so a tie goes to the even integer as in to_chars and printf.
#include "gps_decimal.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace {

// A GCC and Clang extension, mingw-w64's GCC included; __extension__ keeps -Wpedantic quiet.
__extension__ typedef unsigned __int128 u128;

constexpr int MANTISSA_BITS = 52;
constexpr int EXPONENT_BIAS = 1023;
constexpr uint64_t HIDDEN_BIT = uint64_t{1} << MANTISSA_BITS;

struct binary {
    bool negative;
    int biased;        // the exponent field: 0 for zero and subnormals, 0x7FF for inf and NaN
    uint64_t mantissa; // with the hidden bit for a normal value
};

binary split(double v)
{
    const auto bits = std::bit_cast<uint64_t>(v);
    const int biased = static_cast<int>((bits >> MANTISSA_BITS) & 0x7FF);
    const uint64_t fraction = bits & (HIDDEN_BIT - 1);
    return {(bits >> 63) != 0, biased, biased == 0 ? fraction : fraction | HIDDEN_BIT};
}

// 10^0 .. 10^21: "%.17g" scales by 10^(16 - x) for decimal exponents x from 16 down to -5.
constexpr int MAX_SCALE = 21;
constexpr auto POW10 = [] {
    std::array<u128, MAX_SCALE + 1> t{};
    u128 p = 1;
    for (u128 &e : t) {
        e = p;
        p *= 10;
    }
    return t;
}();

// round(m * 10^k / 2^shift), a tie to the even integer. For shift < 0 the product is shifted
// left, exactly. The callers keep m * 10^k (and for shift < 0 the shifted product) below 2^128
// and shift below 128.
u128 scale_round(uint64_t m, int k, int shift)
{
    const u128 scaled = static_cast<u128>(m) * POW10[static_cast<std::size_t>(k)];
    if (shift <= 0) {
        return scaled << -shift;
    }
    const u128 q = scaled >> shift;
    const u128 rest = scaled - (q << shift);
    const u128 half = u128{1} << (shift - 1);
    return q + ((rest > half || (rest == half && (q & 1) != 0)) ? 1 : 0);
}

constexpr auto DIGIT_PAIRS = [] {
    std::array<char, 200> t{};
    for (std::size_t i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// Fixed numbers of digits, leading zeros included, in straight-line code.
void put2(char *p, uint32_t v) // v < 100
{
    std::memcpy(p, &DIGIT_PAIRS[2 * v], 2);
}
void put4(char *p, uint32_t v) // v < 10^4
{
    put2(p, v / 100);
    put2(p + 2, v % 100);
}
void put8(char *p, uint32_t v) // v < 10^8
{
    put4(p, v / 10000);
    put4(p + 4, v % 10000);
}

// The trailing decimal zeros of 0 < v < 10^8.
int trailing_zeros8(uint32_t v)
{
    int n = 0;
    if (v % 10000 == 0) {
        v /= 10000;
        n += 4;
    }
    if (v % 100 == 0) {
        v /= 100;
        n += 2;
    }
    return v % 10 == 0 ? n + 1 : n;
}

// A text of at most 32 bytes, moved without a call: two overlapping halves.
void copy_short(char *to, const char *from, std::size_t len)
{
    if (len >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + len - 16, from + len - 16, 16);
    } else if (len >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + len - 8, from + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + len - 4, from + len - 4, 4);
    } else {
        for (std::size_t i = 0; i < len; ++i) {
            to[i] = from[i];
        }
    }
}

// "%.17g" writes |v| without an exponent when its decimal exponent x, once rounded to 17
// digits, is in [-4, 16]: that is 1e-4 <= |v| < 1e17, within 2^-14 <= |v| < 2^57.
constexpr int G17_MIN_E2 = -14;
constexpr int G17_MAX_E2 = 56;
constexpr int G17_MIN_X = -4;
constexpr int G17_MAX_X = 16;
constexpr uint64_t G17_LOW = 10000000000000000;   // 10^16: the least 17-digit integer
constexpr uint64_t G17_HIGH = 100000000000000000; // 10^17

// floor(e2 * log10(2)), the decimal exponent of 2^e2, for the binary exponents taken.
constexpr int floor_log10_pow2(int e2)
{
    return (e2 * 1233) >> 12;
}
// 10^x <= 2^e2, in integers: both sides times 10^5 * 2^14 (x >= -5, e2 >= -14).
constexpr bool pow10_at_most_pow2(int x, int e2)
{
    const u128 ten = x + 5 <= MAX_SCALE ? POW10[x + 5] : POW10[MAX_SCALE] * 10;
    return (ten << 14) <= (u128{1} << (e2 + 14)) * POW10[5];
}
constexpr bool floor_log10_pow2_holds()
{
    for (int e2 = G17_MIN_E2; e2 <= G17_MAX_E2; ++e2) {
        const int x = floor_log10_pow2(e2);
        if (!pow10_at_most_pow2(x, e2) || pow10_at_most_pow2(x + 1, e2)) {
            return false;
        }
    }
    return true;
}
static_assert(floor_log10_pow2_holds());

// 10^-4 .. 10^17 as doubles: |v| >= 10^(x+1) raises the estimate of the decimal exponent.
// The negative powers are not exact, which at worst costs the loop below one more round.
constexpr double G17_POW10_DOUBLE[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                       1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// "%.6f" of m / 2^shift for shift in [0, 127]: |v| < 2^53 keeps the integer part within 53 bits
// (no shift to the left), and below 2^-75 the 128-bit shift would not be defined (such a value
// is written 0.000000 by to_chars).
constexpr int F6_MIN_BIASED = MANTISSA_BITS + EXPONENT_BIAS - 127;
constexpr int F6_MAX_BIASED = MANTISSA_BITS + EXPONENT_BIAS;
constexpr uint64_t MICROS = 1000000;

} // namespace

std::size_t gps_decimal_general17_fast(char *out, double v)
{
    const binary b = split(v);
    char *o = out;
    if (b.negative) {
        *o++ = '-';
    }
    if (b.mantissa == 0) {
        *o++ = '0';
        return static_cast<std::size_t>(o - out);
    }
    const int e2 = b.biased - EXPONENT_BIAS;  // 2^e2 <= |v| < 2^(e2+1) for a normal value
    if (e2 < G17_MIN_E2 || e2 > G17_MAX_E2) { // subnormals, inf and NaN among them
        return 0;
    }
    const int shift = MANTISSA_BITS - e2; // |v| = mantissa / 2^shift, shift in [-4, 66]

    // The decimal exponent of |v| rounded to 17 digits: the one at which the rounded integer
    // has exactly 17 digits. It starts at -5 at the least, where rounding can still reach 1e-4.
    int x = floor_log10_pow2(e2);
    if (std::bit_cast<double>(std::bit_cast<uint64_t>(v) & ~(uint64_t{1} << 63)) >=
        G17_POW10_DOUBLE[x + 1 - G17_MIN_X]) {
        ++x;
    }
    uint64_t digits = 0;
    for (int tries = 0;; ++tries) {
        // An estimate off by one moves once; a rounding up to the next power of ten once more.
        if (x < G17_MIN_X - 1 || x > G17_MAX_X || tries == 3) {
            return 0;
        }
        const u128 n = scale_round(b.mantissa, G17_MAX_X - x, shift);
        if (n >= G17_HIGH) {
            ++x;
        } else if (n < G17_LOW) {
            --x;
        } else {
            digits = static_cast<uint64_t>(n);
            break;
        }
    }
    if (x < G17_MIN_X) {
        return 0; // below 1e-4 even when rounded: "%.17g" writes an exponent
    }

    // The 17 digits, then the point: "%g" drops the decimals' trailing zeros, and the point
    // when none is left.
    const auto high = static_cast<uint32_t>(digits / 100000000); // 9 digits
    const auto low = static_cast<uint32_t>(digits % 100000000);  // 8 digits
    int zeros = 0;
    if (low != 0) {
        zeros = trailing_zeros8(low);
    } else {
        zeros = high % 100000000 == 0 ? 16 : 8 + trailing_zeros8(high % 100000000);
    }
    const int kept = 17 - zeros; // the first digit is not 0
    char *d = o;
    if (x < 0) {
        // "0." and -x - 1 zeros before the digits.
        std::memcpy(o, "0.000000", 8);
        d = o + 1 - x;
    }
    d[0] = static_cast<char>('0' + high / 100000000);
    put8(d + 1, high % 100000000);
    put8(d + 9, low);
    if (x < 0) {
        return static_cast<std::size_t>(d + kept - out);
    }
    const int whole = x + 1;
    if (kept <= whole) {
        return static_cast<std::size_t>(o + whole - out);
    }
    // The decimals (16 at most) one place on, for the point: 16 bytes, within out's room.
    std::memmove(o + whole + 1, o + whole, 16);
    o[whole] = '.';
    return static_cast<std::size_t>(o + kept + 1 - out);
}

std::size_t gps_decimal_fixed6_fast(char *out, double v)
{
    const binary b = split(v);
    char *o = out;
    if (b.negative) {
        *o++ = '-';
    }
    if (b.mantissa == 0) {
        std::memcpy(o, "0.000000", 8);
        return static_cast<std::size_t>(o + 8 - out);
    }
    if (b.biased < F6_MIN_BIASED || b.biased > F6_MAX_BIASED) {
        return 0;
    }
    const int shift = MANTISSA_BITS + EXPONENT_BIAS - b.biased; // |v| = mantissa / 2^shift
    uint64_t whole = 0;
    uint64_t micros = 0;
    if (shift == 0) {
        whole = b.mantissa;
    } else {
        uint64_t fraction = b.mantissa;
        if (shift < 64) {
            whole = b.mantissa >> shift;
            fraction = b.mantissa & ((uint64_t{1} << shift) - 1);
        }
        // The parity of the micros is that of the whole scaled value, as the tie rule needs.
        micros = static_cast<uint64_t>(scale_round(fraction, 6, shift));
        if (micros == MICROS) {
            ++whole;
            micros = 0;
        }
    }
    o = std::to_chars(o, out + GPS_DECIMAL_FAST_MAX, whole).ptr; // at most 16 digits
    *o = '.';
    put2(o + 1, static_cast<uint32_t>(micros / 10000));
    put4(o + 3, static_cast<uint32_t>(micros % 10000));
    return static_cast<std::size_t>(o + 7 - out);
}

namespace {
// The integer path's text, written straight into [first, last) when there is room for all it
// may write, else through a buffer of its own; std::to_chars's for a value it leaves.
std::to_chars_result written(char *first, char *last, double v,
                             std::size_t (*fast)(char *, double),
                             std::chars_format format, int precision)
{
    const auto room = static_cast<std::size_t>(last - first);
    std::size_t len = 0;
    if (room >= GPS_DECIMAL_FAST_MAX) {
        len = fast(first, v);
    } else {
        char text[GPS_DECIMAL_FAST_MAX];
        len = fast(text, v);
        if (len > room) {
            return {last, std::errc::value_too_large};
        }
        copy_short(first, text, len);
    }
    if (len == 0) {
        return std::to_chars(first, last, v, format, precision);
    }
    return {first + len, std::errc{}};
}
} // namespace

std::to_chars_result gps_decimal_general17(char *first, char *last, double v)
{
    return written(first, last, v, gps_decimal_general17_fast, std::chars_format::general, 17);
}

std::to_chars_result gps_decimal_fixed6(char *first, char *last, double v)
{
    return written(first, last, v, gps_decimal_fixed6_fast, std::chars_format::fixed, 6);
}
