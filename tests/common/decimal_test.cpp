// The decimal texts of doubles ("%.17g" and "%.6f"): byte for byte std::to_chars's, over values
// spread across and beyond the integer paths' ranges, the values receivers send, exact ties and
// the neighbours of every bound; the integer paths take every value they claim and no other.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gps_decimal.h"

namespace {

// Wide enough for any "%.6f" (309 integer digits) and any "%.17g".
constexpr std::size_t WIDE = 400;

struct decimal_format {
    const char *name;
    std::chars_format style;
    int precision;
    std::to_chars_result (*ours)(char *, char *, double);
    std::size_t (*fast)(char *, double);
    // Whether the integer path must take v, given to_chars's text of it.
    bool (*fast_takes)(double v, std::string_view reference);
};

bool general17_fast_takes(double v, std::string_view reference)
{
    return std::isfinite(v) && std::memchr(reference.data(), 'e', reference.size()) == nullptr;
}

bool fixed6_fast_takes(double v, std::string_view)
{
    const double a = std::fabs(v);
    return a == 0.0 || (a >= std::ldexp(1.0, -75) && a < std::ldexp(1.0, 53));
}

const decimal_format FORMATS[] = {
    {"%.17g", std::chars_format::general, 17, gps_decimal_general17, gps_decimal_general17_fast,
     general17_fast_takes},
    {"%.6f", std::chars_format::fixed, 6, gps_decimal_fixed6, gps_decimal_fixed6_fast, fixed6_fast_takes},
};

std::string reference_text(const decimal_format &f, double v)
{
    char out[WIDE];
    const std::to_chars_result r = std::to_chars(out, out + sizeof out, v, f.style, f.precision);
    EXPECT_EQ(r.ec, std::errc{});
    return std::string(out, r.ptr);
}

std::string hex(double v)
{
    char out[64];
    return std::string(out, std::to_chars(out, out + sizeof out, v, std::chars_format::hex).ptr);
}

// Every value in both formats: the text equals to_chars's, and the integer path gives the same
// text for exactly the values it claims. The first few differences of each kind are reported
// with the value's bits, then only their count.
void expect_texts_of_to_chars(const std::vector<double> &values)
{
    for (const decimal_format &f : FORMATS) {
        std::size_t wrong = 0;
        std::size_t wrong_fast = 0;
        for (const double v : values) {
            char reference[WIDE];
            const std::to_chars_result e =
                std::to_chars(reference, reference + sizeof reference, v, f.style, f.precision);
            const std::size_t expected_len = static_cast<std::size_t>(e.ptr - reference);
            const std::string_view expected(reference, expected_len);
            char out[WIDE];
            const std::to_chars_result r = f.ours(out, out + sizeof out, v);
            const auto len = static_cast<std::size_t>(r.ptr - out);
            if (r.ec != std::errc{} || len != expected_len || std::memcmp(out, reference, len) != 0) {
                if (++wrong <= 5) {
                    ADD_FAILURE() << f.name << " of " << hex(v) << ": ours \""
                                  << std::string_view(out, r.ec == std::errc{} ? len : 0) << "\", to_chars \""
                                  << expected << "\"";
                }
            }
            char fast[GPS_DECIMAL_FAST_MAX];
            const std::size_t fast_len = f.fast(fast, v);
            const bool takes = f.fast_takes(v, expected);
            if ((fast_len != 0) != takes ||
                (takes && (fast_len != expected_len || std::memcmp(fast, reference, fast_len) != 0))) {
                if (++wrong_fast <= 5) {
                    ADD_FAILURE() << f.name << " integer path of " << hex(v) << " (" << expected
                                  << "): " << (takes ? "expected to take it" : "expected to leave it")
                                  << ", gave \"" << std::string_view(fast, fast_len) << "\"";
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << f.name << ": texts that differ from to_chars among " << values.size();
        EXPECT_EQ(wrong_fast, 0u) << f.name << ": integer path faults among " << values.size();
    }
}

// Every other value negated (for families where the sign is all the negative texts add).
std::vector<double> alternate_signs(std::vector<double> values)
{
    for (std::size_t i = 1; i < values.size(); i += 2) {
        values[i] = -values[i];
    }
    return values;
}

std::vector<double> with_negatives(std::vector<double> values)
{
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
        values.push_back(-values[i]);
    }
    return values;
}

// A few answers spelled out, so that a reader sees the two formats (to_chars's agree).
TEST(Decimal, KnownTexts)
{
    struct row {
        double v;
        const char *general17;
        const char *fixed6;
    };
    const row rows[] = {
        {0.0, "0", "0.000000"},
        {-0.0, "-0", "-0.000000"},
        {121.50945, "121.50945", "121.509450"},
        {-31.45205, "-31.45205", "-31.452050"},
        {179.99999999999997, "179.99999999999997", "180.000000"},
        {12345678.9, "12345678.9", "12345678.900000"},
        {0.1, "0.10000000000000001", "0.100000"},
        {90.0, "90", "90.000000"},
        {1e-4, "0.0001", "0.000100"},
        {0.00012345, "0.00012344999999999999", "0.000123"},
        {1e-5, "1.0000000000000001e-05", "0.000010"},
        {1e16, "10000000000000000", "10000000000000000.000000"},
        {1e17, "1e+17", "100000000000000000.000000"},
        {123456789012345678.0, "1.2345678901234568e+17", "123456789012345680.000000"},
        {0.0078125, "0.0078125", "0.007812"},            // 2^-7: a tie, to the even 2
        {0.0234375, "0.0234375", "0.023438"},            // 3 * 2^-7: a tie, to the even 8
        {-4e-7, "-3.9999999999999998e-07", "-0.000000"}, // rounds to a negative zero
        {0.9999995, "0.99999950000000004", "1.000000"},  // carries into the integer part
    };
    for (const row &r : rows) {
        char out[WIDE];
        std::to_chars_result t = gps_decimal_general17(out, out + sizeof out, r.v);
        EXPECT_EQ(std::string_view(out, t.ptr), r.general17) << hex(r.v);
        t = gps_decimal_fixed6(out, out + sizeof out, r.v);
        EXPECT_EQ(std::string_view(out, t.ptr), r.fixed6) << hex(r.v);
    }
    std::vector<double> values;
    for (const row &r : rows) {
        values.push_back(r.v);
    }
    expect_texts_of_to_chars(values);
}

// Log-uniform over 2^-90 .. 2^72 (both integer paths' ranges and well beyond), random mantissas
// and signs; then any bit pattern at all.
TEST(Decimal, ValuesSpreadInLogScale)
{
    std::mt19937_64 rng(20240517);
    std::uniform_int_distribution<int> exponent(-90, 72);
    std::vector<double> values;
    for (int i = 0; i < 1000000; ++i) {
        const auto biased = static_cast<uint64_t>(1023 + exponent(rng));
        const uint64_t bits = (rng() & 0x800FFFFFFFFFFFFF) | biased << 52;
        values.push_back(std::bit_cast<double>(bits));
    }
    for (int i = 0; i < 50000; ++i) {
        values.push_back(std::bit_cast<double>(rng()));
    }
    expect_texts_of_to_chars(values);
}

// What the parser makes of receivers' fields: degrees + minutes / 60 for every minutes text
// mm.mmmm (the degrees turning over 0..180 with it), speeds 0.0 .. 999.9 knots and their km/h,
// directions 0.00 .. 359.99, altitudes -500.0 .. 9000.0.
TEST(Decimal, ReceiverValues)
{
    std::vector<double> values;
    for (int i = 0; i < 600000; ++i) {
        const double minutes = i / 10000.0;
        const double degrees = static_cast<double>((int64_t{i} * 7919) % 181);
        values.push_back(degrees + minutes / 60.0);
    }
    for (int i = 0; i < 10000; ++i) {
        const double knots = i / 10.0;
        values.push_back(knots);
        values.push_back(knots * 1.852);
    }
    for (int i = 0; i < 36000; ++i) {
        values.push_back(i / 100.0);
    }
    for (int i = -5000; i <= 90000; ++i) {
        values.push_back(i / 10.0);
    }
    expect_texts_of_to_chars(alternate_signs(values));
}

// Exact ties and their neighbours. For "%.6f", k / 2^7 with k odd is a tie at the seventh
// decimal. For "%.17g", j / 2^(17 - x) with j odd and 10^x <= v < 10^(x+1) has 18 significant
// digits, the last a 5 (x up to 14, while j stays below 2^53).
TEST(Decimal, TiesGoToTheEvenDigit)
{
    std::vector<double> ties;
    for (int64_t k = 1; k < 128 * 500; k += 2) {
        ties.push_back(static_cast<double>(k) / 128.0);
    }
    for (const double whole : {1e6, 123456789.0, 4294967296.0, 1e12}) {
        for (int k = 1; k < 128 * 8; k += 2) {
            ties.push_back(whole + k / 128.0);
        }
    }
    std::mt19937_64 rng(7);
    for (int x = -4; x <= 14; ++x) {
        const int n = 17 - x;
        const double low = std::ldexp(std::pow(10.0, x), n);
        const double high = std::ldexp(std::pow(10.0, x + 1), n);
        std::uniform_int_distribution<int64_t> odd(static_cast<int64_t>(std::ceil(low)) / 2,
                                                   static_cast<int64_t>(high) / 2 - 1);
        for (int i = 0; i < 3000; ++i) {
            const double v = std::ldexp(static_cast<double>(2 * odd(rng) + 1), -n);
            if (v < std::pow(10.0, x) || v >= std::pow(10.0, x + 1)) {
                continue; // pow's rounding at the ends of the range
            }
            // The construction's claim: exactly n decimals, 18 significant digits ending in 5.
            char exact[WIDE];
            const std::string_view text(
                exact, std::to_chars(exact, exact + sizeof exact, v, std::chars_format::fixed, n).ptr);
            const std::size_t first = text.find_first_not_of("0.");
            const std::size_t digits = text.size() - first - (text.find('.') > first ? 1 : 0);
            ASSERT_EQ(text.back(), '5') << text;
            ASSERT_EQ(digits, 18u) << text;
            ties.push_back(v);
        }
    }
    std::vector<double> values;
    for (const double t : ties) {
        values.push_back(t);
        values.push_back(std::nextafter(t, 0.0));
        values.push_back(std::nextafter(t, INFINITY));
    }
    expect_texts_of_to_chars(with_negatives(values));
}

// 64 neighbours on each side of: the powers of ten 1e-30 .. 1e30 (the digit count changes there,
// and so does the style of "%.17g" at 1e-4 and 1e17), the integer paths' binary bounds, and the
// points where "%.6f" carries into the integer part (10^p - 5e-7) or leaves zero.
TEST(Decimal, NeighboursOfBoundsAndPowersOfTen)
{
    std::vector<double> centres;
    for (int p = -30; p <= 30; ++p) {
        const std::string text = "1e" + std::to_string(p);
        double v = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), v);
        centres.push_back(v);
        centres.push_back(v - 5e-7);
        centres.push_back(v + 5e-7);
    }
    for (const int e2 : {-75, -74, -15, -14, -13, 0, 52, 53, 56, 57}) {
        centres.push_back(std::ldexp(1.0, e2));
    }
    centres.push_back(5e-7); // "%.6f": 0.000000 or 0.000001
    centres.push_back(1.5e-6);
    centres.push_back(std::ldexp(1.0, 53) - 1.0);
    std::vector<double> values;
    for (const double c : centres) {
        double below = c;
        double above = c;
        values.push_back(c);
        for (int i = 0; i < 64; ++i) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, INFINITY);
            values.push_back(below);
            values.push_back(above);
        }
    }
    expect_texts_of_to_chars(with_negatives(values));
}

// Zero, the extremes of the range, subnormals, infinities and NaNs.
TEST(Decimal, ZeroExtremesAndSubnormals)
{
    std::vector<double> values = {0.0,
                                  DBL_MIN,
                                  DBL_MAX,
                                  std::numeric_limits<double>::denorm_min(),
                                  DBL_MIN - std::numeric_limits<double>::denorm_min(),
                                  DBL_MIN / 2,
                                  std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 rng(11);
    for (int i = 0; i < 1000; ++i) {
        values.push_back(std::bit_cast<double>(rng() & 0x000FFFFFFFFFFFFF));
    }
    expect_texts_of_to_chars(with_negatives(values));
}

// A buffer too short gives {last, value_too_large} and nothing past its end, as to_chars does;
// one of the text's length takes it whole.
TEST(Decimal, ShortBuffersAreRefused)
{
    const double values[] = {0.0,  -0.0, 121.50945, -31.45205, 90.0, 1e-4,
                             1e16, 1e17, -DBL_MAX,  DBL_MIN,   -4e-7};
    constexpr char CANARY = '\x5A';
    for (const decimal_format &f : FORMATS) {
        for (const double v : values) {
            const std::string expected = reference_text(f, v);
            for (std::size_t size = 0; size <= expected.size(); ++size) {
                std::vector<char> out(size + 16, CANARY);
                char *last = out.data() + size;
                const std::to_chars_result r = f.ours(out.data(), last, v);
                for (std::size_t i = size; i < out.size(); ++i) {
                    ASSERT_EQ(out[i], CANARY)
                        << f.name << " of " << hex(v) << ": byte " << i << " of " << size;
                }
                if (size < expected.size()) {
                    EXPECT_EQ(r.ec, std::errc::value_too_large)
                        << f.name << " of " << hex(v) << " in " << size;
                    EXPECT_EQ(r.ptr, last);
                } else {
                    ASSERT_EQ(r.ec, std::errc{}) << f.name << " of " << hex(v);
                    EXPECT_EQ(std::string_view(out.data(), r.ptr), expected);
                }
            }
        }
    }
}

} // namespace
