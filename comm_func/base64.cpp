// Base64 in both alphabets. Decoding looks characters up in tables built at compile time from
// the alphabets, so a character outside an alphabet reads as 255 as a search would give.
#include "base64.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "comm_log.h"

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet. Each of the 256 entries starts as 255, and then the 64 alphabet characters
// get their own index, so "=" and the terminating zero stay at 255. The alphabet must have at
// least 64 characters.
constexpr std::array<unsigned char, 256> reverse_of(const char *alphabet)
{
    std::array<unsigned char, 256> table{};
    for (auto &v : table) {
        v = 255;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
    return table;
}

constexpr auto STANDARD_REVERSE = reverse_of(STANDARD);
constexpr auto URL_SAFE_REVERSE = reverse_of(URL_SAFE);

// Turns each 3 bytes into 4 characters and pads the rest. It cannot check the space at out, so the
// caller must provide BASE64_ENCODED_SIZE(n) bytes. For n = 0 only the terminating zero is
// written.
void encode(const unsigned char *src, size_t n, char *out, const char *alphabet)
{
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. "abc" is 0x616263,
        // which gives 24, 22, 9 and 35, hence "YWJj".
        const unsigned v = (unsigned{src[i]} << 16) | (unsigned{src[i + 1]} << 8) | src[i + 2];
        *out++ = alphabet[(v >> 18) & 0x3F];
        *out++ = alphabet[(v >> 12) & 0x3F];
        *out++ = alphabet[(v >> 6) & 0x3F];
        *out++ = alphabet[v & 0x3F];
    }
    // One byte left over fills the first index and the top two bits of the second; the remaining
    // bits are zero. A single zero byte becomes "AA==".
    if (n - i == 1) {
        const unsigned v = unsigned{src[i]} << 16;
        *out++ = alphabet[(v >> 18) & 0x3F];
        *out++ = alphabet[(v >> 12) & 0x3F];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        // Two bytes left over are 16 bits, so the third index carries 4 of them above two zero
        // bits.
        const unsigned v = (unsigned{src[i]} << 16) | (unsigned{src[i + 1]} << 8);
        *out++ = alphabet[(v >> 18) & 0x3F];
        *out++ = alphabet[(v >> 12) & 0x3F];
        *out++ = alphabet[(v >> 6) & 0x3F];
        *out++ = '=';
    }
    *out = '\0';
}

// Groups of four characters until a group begins with the terminating zero. A terminator
// inside a group ends the text where it stands, as "=" would; nothing past it is read.
int decode(const char *in, unsigned char *out, const std::array<unsigned char, 256> &reverse)
{
    int written = 0;
    // The step of 4 is reached only after all four characters were found nonzero, so g never moves
    // past the terminating zero.
    for (const char *g = in; g[0] != '\0'; g += 4) {
        if (g[1] == '\0') {
            break; // a lone character carries no whole byte
        }
        const unsigned c0 = reverse[static_cast<unsigned char>(g[0])];
        const unsigned c1 = reverse[static_cast<unsigned char>(g[1])];
        // The masks cut the value 255 down to the bits that belong in this byte, since it is wider
        // than 6 bits. For "YWJj", 24 << 2 is 96 and 22 >> 4 is 1, which gives 97, "a".
        out[written++] = static_cast<unsigned char>(((c0 << 2) & 0xFC) | ((c1 >> 4) & 0x03));
        if (g[2] == '=' || g[2] == '\0') {
            break;
        }
        const unsigned c2 = reverse[static_cast<unsigned char>(g[2])];
        out[written++] = static_cast<unsigned char>(((c1 << 4) & 0xF0) | ((c2 >> 2) & 0x0F));
        if (g[3] == '=' || g[3] == '\0') {
            break;
        }
        const unsigned c3 = reverse[static_cast<unsigned char>(g[3])];
        out[written++] = static_cast<unsigned char>(((c2 << 6) & 0xC0) | (c3 & 0x3F));
    }
    return written;
}

// Counts the terminating zero as data. The decoders add none of their own, so this is what makes
// the decoded bytes a C string again.
char *encode_text(const char *srcdata, char *base64, const char *alphabet)
{
    if (base64 == nullptr || srcdata == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "base64 == NULL || srcdata == NULL");
        return nullptr;
    }
    encode(reinterpret_cast<const unsigned char *>(srcdata), std::strlen(srcdata) + 1, base64, alphabet);
    return base64;
}

// A null pointer gives -1, which keeps it apart from an empty text, where 0 bytes are written.
int decode_text(const char *base64, char *outdata, const std::array<unsigned char, 256> &reverse)
{
    if (base64 == nullptr || outdata == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "base64 == NULL || outdata == NULL");
        return -1;
    }
    return decode(base64, reinterpret_cast<unsigned char *>(outdata), reverse);
}

} // namespace

extern "C" {

char *base64_encode_str(const char *srcdata, char *base64) { return encode_text(srcdata, base64, STANDARD); }

char *base64url_encode_str(const char *srcdata, char *base64) { return encode_text(srcdata, base64, URL_SAFE); }

int base64_decode_str(const char *base64, char *outdata) { return decode_text(base64, outdata, STANDARD_REVERSE); }

int base64url_decode_str(const char *base64, char *outdata)
{
    return decode_text(base64, outdata, URL_SAFE_REVERSE);
}

char *base64_encode_bin(const unsigned char *bindata, int32_t binlength, char *base64)
{
    if (bindata == nullptr || base64 == nullptr) {
        return nullptr;
    }
    // A negative length cast straight to size_t would become a huge count. Taken as 0, it leaves
    // an empty string in base64.
    encode(bindata, binlength > 0 ? static_cast<size_t>(binlength) : 0, base64, STANDARD);
    return base64;
}

// The only encoder here that is told its output size. The 12 spare bytes cover the rounded-down
// division, the padding and the terminating zero: one byte needs 5 and the check asks for 13. A
// negative dst_size is always too small. A refused size or count returns null without a log line.
char *base64url_encode_bin(const unsigned char *src, uint32_t count, char *dst_buf, int32_t dst_size)
{
    if (src == nullptr || dst_buf == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "src == NULL || dst_buf == NULL");
        return nullptr;
    }
    // 64-bit arithmetic: in 32 bits count * 4 would overflow for the larger counts.
    if (count >= 0x3FFFFFFF || int64_t{dst_size} < int64_t{count} * 4 / 3 + 12) {
        return nullptr;
    }
    encode(src, count, dst_buf, URL_SAFE);
    return dst_buf;
}

// Here a null pointer gives 0, the same result as an empty text, unlike the -1 of the text
// decoders.
int base64_decode_bin(const char *base64, unsigned char *bindata)
{
    if (base64 == nullptr || bindata == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "base64 == NULL || bindata == NULL");
        return 0;
    }
    return decode(base64, bindata, STANDARD_REVERSE);
}

} // extern "C"
