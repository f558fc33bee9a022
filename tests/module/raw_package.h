// Packages written byte by byte from the wire format, for requests the builders cannot make
// (another code, a short login kind, a device id without its NUL).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace module_test {

struct raw_attr {
    uint8_t type;
    std::vector<uint8_t> data;
};

inline std::vector<uint8_t> text_bytes(const std::string &s, bool with_nul = true)
{
    std::vector<uint8_t> v(s.begin(), s.end());
    if (with_nul) {
        v.push_back(0);
    }
    return v;
}

inline std::vector<uint8_t> u16_bytes(uint16_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

inline std::vector<uint8_t> raw_package(uint8_t code, const std::vector<raw_attr> &attrs,
                                        uint8_t seq_hi = 0x12, uint8_t seq_lo = 0x34)
{
    std::vector<uint8_t> b(16, 0);
    b[0] = 'M';
    b[1] = 'P';
    b[2] = 1;
    b[5] = code;
    b[8] = seq_lo;
    b[9] = seq_hi;
    for (const raw_attr &a : attrs) {
        uint16_t len = static_cast<uint16_t>(4 + a.data.size());
        b.push_back(a.type);
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(len));
        b.push_back(static_cast<uint8_t>(len >> 8));
        b.insert(b.end(), a.data.begin(), a.data.end());
        while (b.size() % 4 != 0) {
            b.push_back(0);
        }
    }
    uint32_t total = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + 12, &total, 4);
    return b;
}

} // namespace module_test
