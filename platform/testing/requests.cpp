/*
 * Builds encoded request packages for tests: each function wraps one mp_build_package_* call in a
 * lambda, and build supplies the buffer, runs it and turns a reported failure into an exception.
 */
#include <stdexcept>

#include "mp_wire.h"
#include "test_platform.h"

namespace gps_test {
namespace {
template <typename Build> std::vector<uint8_t> build(Build &&b)
{
    // Starts at the largest package length, since the real size is known only once the builder has
    // filled pkg.
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    package pkg{};
    if (!b(buf.data(), static_cast<uint32_t>(buf.size()), &pkg)) {
        throw std::runtime_error("request does not fit a package");
    }
    // Cuts the unused tail, so the caller gets exactly the package's bytes.
    buf.resize(pkg.size);
    return buf;
}
} // namespace

std::vector<uint8_t> login_request(const std::string &dev_id, uint16_t kind, uint8_t seq_hi, uint8_t seq_lo)
{
    return build([&](uint8_t *buf, uint32_t size, package *pkg) {
        return mp_build_package_login_req(buf, size, seq_hi, seq_lo, dev_id.c_str(), kind, pkg);
    });
}

std::vector<uint8_t> send_request(uint8_t seq_hi, uint8_t seq_lo)
{
    return build([&](uint8_t *buf, uint32_t size, package *pkg) {
        return mp_build_package_send_req(buf, size, seq_hi, seq_lo, pkg);
    });
}

std::vector<uint8_t> cmd_request(const std::string &json, uint32_t serial, uint8_t seq_hi, uint8_t seq_lo)
{
    return build([&](uint8_t *buf, uint32_t size, package *pkg) {
        // The client and route names are fixed; callers vary only the sequence bytes, the serial
        // and the JSON.
        return mp_build_package_cmd_req(buf, size, seq_hi, seq_lo, "client-1", "route-2", "route-3",
                                        "route-4", serial, json.c_str(), pkg);
    });
}

} // namespace gps_test
