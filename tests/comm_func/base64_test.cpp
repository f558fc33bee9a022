// Base64 against the test vectors of RFC 4648 (section 10) and bytes that tell the alphabets
// apart. Inputs sit in buffers of their exact size, so the sanitizer build catches any read past
// a text's end.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "test_platform.h"

namespace {

// The log level at which the codec's null-pointer messages are expected.
constexpr int L_FAILURE = 2;

// One input with its text in both alphabets. The bytes are a std::string because it carries its
// own length and so can hold zeros.
struct Vector {
    std::string bytes;
    const char *standard;
    const char *url_safe;
};

const std::vector<Vector> &vectors()
{
    // The inputs cover all three remainders of length modulo 3, hence no, one or two padding
    // characters. FB FF BF splits into the six-bit values 62, 63, 62, 63, the two on which the
    // alphabets differ. Inputs with unprintable bytes pass their length explicitly; without it the
    // three zeros would become an empty string.
    static const std::vector<Vector> v = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\xfb\xef", 2), "++8=", "--8="},
        {std::string("\xff", 1), "/w==", "_w=="},
        {std::string("\0\0\0", 3), "AAAA", "AAAA"},
    };
    return v;
}

const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// A copy of the text in a heap buffer of exactly strlen + 1 bytes.
std::vector<char> exact(const char *text) { return std::vector<char>(text, text + std::strlen(text) + 1); }

TEST(Base64Encode, BinaryEncodersMatchTheReferenceVectors)
{
    for (const auto &v : vectors()) {
        const auto n = static_cast<uint32_t>(v.bytes.size());
        // The 16 extra bytes keep their 'x' unless the encoder writes beyond BASE64_ENCODED_SIZE,
        // which the check of the first extra byte shows.
        std::vector<char> out(BASE64_ENCODED_SIZE(v.bytes.size()) + 16, 'x');
        EXPECT_EQ(base64_encode_bin(bytes_of(v.bytes), static_cast<int32_t>(n), out.data()), out.data());
        EXPECT_STREQ(out.data(), v.standard);
        EXPECT_EQ(out[BASE64_ENCODED_SIZE(v.bytes.size())], 'x') << "wrote past the stated size";

        std::vector<char> url(n * 4 / 3 + 12, 'x'); // the smallest size it accepts
        EXPECT_EQ(base64url_encode_bin(bytes_of(v.bytes), n, url.data(), static_cast<int32_t>(url.size())),
                  url.data());
        EXPECT_STREQ(url.data(), v.url_safe);
    }
}

// The text encoders take no length and encode strlen + 1 bytes. "abc" is thus 61 62 63 00, which
// gives "YWJj" for the letters and "AA==" for the zero, and even an empty text yields four
// characters.
TEST(Base64Encode, TextEncodersIncludeTheTerminatingZero)
{
    struct Case {
        const char *text;
        const char *standard;
        const char *url_safe;
    } cases[] = {
        {"abc", "YWJjAA==", "YWJjAA=="},
        {"", "AA==", "AA=="},
        {"foobar", "Zm9vYmFyAA==", "Zm9vYmFyAA=="},
        {"\xfb\xff\xbf", "+/+/AA==", "-_-_AA=="},
    };
    for (const auto &c : cases) {
        const auto in = exact(c.text);
        std::vector<char> out(BASE64_ENCODED_SIZE(std::strlen(c.text) + 1), 'x');
        EXPECT_EQ(base64_encode_str(in.data(), out.data()), out.data());
        EXPECT_STREQ(out.data(), c.standard);
        // Writes over the previous result in the same buffer; both alphabets give texts of equal
        // length.
        EXPECT_EQ(base64url_encode_str(in.data(), out.data()), out.data());
        EXPECT_STREQ(out.data(), c.url_safe);
    }
}

TEST(Base64Encode, UrlSafeBinaryEncoderChecksItsOutputSize)
{
    gps_test::LogCapture log;
    const unsigned char three[3] = {'f', 'o', 'o'};
    char out[32];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(base64url_encode_bin(three, 3, out, 15), nullptr); // 3 * 4 / 3 + 12 = 16
    // The size is checked before anything is written, so a refused call leaves the buffer as it
    // was.
    EXPECT_EQ(out[0], 'x');
    EXPECT_NE(base64url_encode_bin(three, 3, out, 16), nullptr);
    EXPECT_STREQ(out, "Zm9v");

    std::memset(out, 'x', sizeof out);
    // A count of 0 still needs 0 * 4 / 3 + 12 = 12 bytes and writes the terminating zero.
    EXPECT_EQ(base64url_encode_bin(three, 0, out, 12), out);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(base64url_encode_bin(three, 0, out, 11), nullptr);

    // Counts whose size would overflow 32-bit arithmetic are refused, not accepted as small.
    EXPECT_EQ(base64url_encode_bin(three, 0x20000000, out, sizeof out), nullptr);
    // 0x3FFFFFFF * 4 is 4294967292, which reads as -4 in signed 32 bits; -4 / 3 + 12 = 11 would
    // then look like a small size. The true result, 1431655776, is below INT32_MAX, yet the call
    // must still be refused.
    EXPECT_EQ(base64url_encode_bin(three, 0x3FFFFFFF, out, INT32_MAX), nullptr);
    EXPECT_EQ(base64url_encode_bin(three, 0xFFFFFFFF, out, INT32_MAX), nullptr);
    // Compared as unsigned, a size of -1 would be 4294967295 and pass, so the comparison has to
    // respect the sign.
    EXPECT_EQ(base64url_encode_bin(three, 3, out, -1), nullptr);
    EXPECT_TRUE(log.lines().empty()) << "size refusals are silent";

    EXPECT_EQ(base64url_encode_bin(nullptr, 3, out, 16), nullptr);
    EXPECT_EQ(base64url_encode_bin(three, 3, nullptr, 16), nullptr);
    EXPECT_EQ(log.count(L_FAILURE, "src == NULL || dst_buf == NULL"), 2);
}

// The two text encoders log the same message, so one count covers both. base64_encode_bin returns
// null without a log line, unlike base64url_encode_bin, which reports its null pointers.
TEST(Base64Encode, NullPointers)
{
    gps_test::LogCapture log;
    char out[16];
    EXPECT_EQ(base64_encode_str(nullptr, out), nullptr);
    EXPECT_EQ(base64url_encode_str("abc", nullptr), nullptr);
    EXPECT_EQ(log.count(L_FAILURE, "base64 == NULL || srcdata == NULL"), 2);
    log.clear();
    EXPECT_EQ(base64_encode_bin(nullptr, 3, out), nullptr);
    EXPECT_EQ(base64_encode_bin(reinterpret_cast<const unsigned char *>("abc"), 3, nullptr), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Base64Decode, AllDecodersMatchTheReferenceVectors)
{
    for (const auto &v : vectors()) {
        const auto standard = exact(v.standard);
        const auto url_safe = exact(v.url_safe);
        // The spare bytes give the empty vector a real buffer and show, by keeping 0xAA, that
        // nothing follows the decoded data.
        std::vector<unsigned char> bin(v.bytes.size() + 4, 0xAA);
        std::vector<char> text(v.bytes.size() + 4, 'x');

        ASSERT_EQ(base64_decode_bin(standard.data(), bin.data()), static_cast<int>(v.bytes.size())) << v.standard;
        EXPECT_EQ(std::memcmp(bin.data(), v.bytes.data(), v.bytes.size()), 0) << v.standard;
        EXPECT_EQ(bin[v.bytes.size()], 0xAA) << "the output is not terminated";

        // The returned count is the only measure of the result, as decoded data may itself contain
        // zeros.
        ASSERT_EQ(base64_decode_str(standard.data(), text.data()), static_cast<int>(v.bytes.size())) << v.standard;
        EXPECT_EQ(std::memcmp(text.data(), v.bytes.data(), v.bytes.size()), 0) << v.standard;

        ASSERT_EQ(base64url_decode_str(url_safe.data(), text.data()), static_cast<int>(v.bytes.size()))
            << v.url_safe;
        EXPECT_EQ(std::memcmp(text.data(), v.bytes.data(), v.bytes.size()), 0) << v.url_safe;
    }
}

// Padding is optional on input. "Zg" holds 12 bits, of which 8 make one byte and the last 4 are
// dropped; a lone character has only 6 bits, too few for a byte, so "Zm9vY" gives just "foo".
TEST(Base64Decode, EdgeCases)
{
    struct Case {
        const char *legend;
        const char *encoded;
        std::string expected;
    } cases[] = {
        {"a zero alone", "AA==", std::string(1, '\0')},
        {"unpadded two characters", "Zg", "f"},
        {"unpadded three characters", "Zm8", "fo"},
        {"unpadded tail after whole groups", "Zm9vYmE", "fooba"},
        {"a lone character carries no byte", "Zm9vY", "foo"},
        {"decoding ends at the first padding", "Zg==Zm8=", "f"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        const auto in = exact(c.encoded);
        std::vector<char> out(16, 'x');
        ASSERT_EQ(base64_decode_str(in.data(), out.data()), static_cast<int>(c.expected.size())) << c.legend;
        EXPECT_EQ(std::string(out.data(), c.expected.size()), c.expected) << c.legend;
    }
}

TEST(Base64Decode, EachDecoderKnowsOnlyItsAlphabet)
{
    const auto url_text = exact("-_-_");
    unsigned char out[8];
    // In the standard alphabet "-" and "_" are not characters: they read as 255, unreported.
    ASSERT_EQ(base64_decode_bin(url_text.data(), out), 3);
    // Four values of 255 fill all 24 bits of a group, hence three bytes of 0xFF.
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
    char text[8];
    ASSERT_EQ(base64url_decode_str(url_text.data(), text), 3);
    EXPECT_EQ(std::memcmp(text, "\xfb\xff\xbf", 3), 0);
}

// The two text decoders return -1 for a null pointer, but base64_decode_bin returns 0, the same as
// for an empty text. Only the log line tells those two apart.
TEST(Base64Decode, NullPointers)
{
    gps_test::LogCapture log;
    char out[8];
    unsigned char bin[8];
    EXPECT_EQ(base64_decode_str(nullptr, out), -1);
    EXPECT_EQ(base64url_decode_str("AA==", nullptr), -1);
    EXPECT_EQ(log.count(L_FAILURE, "base64 == NULL || outdata == NULL"), 2);
    EXPECT_EQ(base64_decode_bin(nullptr, bin), 0);
    EXPECT_EQ(base64_decode_bin("AA==", nullptr), 0);
    EXPECT_EQ(log.count(L_FAILURE, "base64 == NULL || bindata == NULL"), 2);
}

TEST(Base64RoundTrip, RandomBytesOfEveryLengthUpToAFewGroups)
{
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(20240517);
    // Lengths 0 to 40 meet each remainder modulo 3 several times, up to 13 whole groups and one
    // byte over.
    for (uint32_t n = 0; n <= 40; ++n) {
        std::vector<unsigned char> bytes(n + 1); // never empty: a count of 0 still has a buffer
        for (auto &b : bytes) {
            b = static_cast<unsigned char>(rng());
        }
        std::vector<char> standard(BASE64_ENCODED_SIZE(n));
        std::vector<char> url(n * 4 / 3 + 12);
        ASSERT_NE(base64_encode_bin(bytes.data(), static_cast<int32_t>(n), standard.data()), nullptr);
        ASSERT_NE(base64url_encode_bin(bytes.data(), n, url.data(), static_cast<int32_t>(url.size())), nullptr);
        // Padding completes the last group: 4 bytes give 8 characters, and 0 bytes give an empty
        // text.
        EXPECT_EQ(std::strlen(standard.data()) % 4, 0u);

        std::vector<unsigned char> back(n + 3);
        ASSERT_EQ(base64_decode_bin(standard.data(), back.data()), static_cast<int>(n));
        EXPECT_EQ(std::memcmp(back.data(), bytes.data(), n), 0) << n;
        std::vector<char> back_url(n + 3);
        ASSERT_EQ(base64url_decode_str(url.data(), back_url.data()), static_cast<int>(n));
        EXPECT_EQ(std::memcmp(back_url.data(), bytes.data(), n), 0) << n;
    }
}

} // namespace
