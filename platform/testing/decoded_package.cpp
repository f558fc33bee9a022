/*
 * Gives tests a checked view of an encoded package. The object owns the bytes, and accessors that
 * need the parsed record decode them again on each call. text() and u32() build on attr(), which
 * returns a copy of the attribute's data.
 */
#include <cstring>
#include <stdexcept>

#include "mp_wire.h"
#include "test_platform.h"

namespace gps_test {
namespace {
// The record points into bytes, so it is made afresh from the bytes each time.
package decode(const std::vector<uint8_t> &bytes)
{
    package pkg{};
    mp_decode_result r = mp_decode(bytes.data(), bytes.size(), &pkg);
    if (r != MP_DECODE_OK) {
        throw std::runtime_error(std::string("not a package: ") + mp_decode_result_text(r));
    }
    return pkg;
}
} // namespace

DecodedPackage::DecodedPackage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
{
    // Called only for its exception: the record is dropped, and bytes that do not decode never
    // become an object.
    decode(bytes_);
}

uint8_t DecodedPackage::code() const
{
    return bytes_[MP_HEAD_CODE];
}

uint8_t DecodedPackage::head(int i) const
{
    if (i < 0 || i >= MP_HEAD_LEN) {
        throw std::out_of_range("head byte");
    }
    return bytes_[static_cast<size_t>(i)];
}

uint32_t DecodedPackage::size() const
{
    return decode(bytes_).size;
}

bool DecodedPackage::has_attr(uint8_t type) const
{
    package pkg = decode(bytes_);
    return mp_get_attr(&pkg, type) != nullptr;
}

std::vector<uint8_t> DecodedPackage::attr(uint8_t type) const
{
    package pkg = decode(bytes_);
    MpAttrData *a = mp_get_attr(&pkg, type);
    if (a == nullptr) {
        // An absent attribute looks the same as one with no data; has_attr tells them apart.
        return {};
    }
    const uint8_t *data = mp_attr_data(a);
    return std::vector<uint8_t>(data, data + mp_attr_data_len(a));
}

std::string DecodedPackage::text(uint8_t type) const
{
    std::vector<uint8_t> data = attr(type);
    size_t n = 0;
    // The size check comes first, so a value without a NUL is taken whole; the bytes 'a', 'b', 0,
    // 'c' give "ab".
    while (n < data.size() && data[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char *>(data.data()), n);
}

uint32_t DecodedPackage::u32(uint8_t type) const
{
    std::vector<uint8_t> data = attr(type);
    // An absent attribute also ends here, as attr() returns it empty. Longer values pass, and only
    // their first four bytes count.
    if (data.size() < 4) {
        throw std::runtime_error("attribute " + std::to_string(type) + " holds no 32-bit value");
    }
    uint32_t v;
    // Reads in the host's byte order: 01 00 00 00 gives 1 on a little-endian machine.
    std::memcpy(&v, data.data(), 4);
    return v;
}

int DecodedPackage::attr_count() const
{
    return static_cast<int>(decode(bytes_).attr_count);
}

} // namespace gps_test
