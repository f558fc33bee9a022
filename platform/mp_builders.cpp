// The package builders: the answers a module sends (msg_service.h) and the requests its peers
// send (mp_wire.h). What each puts on the wire is listed in docs/wire-format.md.
#include <atomic>
#include <cstring>

#include "mp_encode.h"
#include "mp_wire.h"
#include "ms_internal.h"

namespace {
// Set by ms_fail_next_build and handed to take_fault by the answer builders; the request builders
// do not look at it.
std::atomic<int> g_build_failures{0};

// The length with the closing NUL, so "abc" gives 4. The text must not be null, which is why
// callers test it first.
uint32_t text_len_with_nul(const char *text)
{
    return static_cast<uint32_t>(std::strlen(text)) + 1;
}

// Copies an attribute received earlier under a type of the caller's choice. route + 1 is the first
// byte after the MpAttrData head, so only the value is taken and the writer makes a new head. A
// null route adds nothing.
void route_attr(mp_encode::writer &w, uint8_t type, const MpAttrData *route)
{
    if (route != nullptr) {
        w.attr(type, reinterpret_cast<const uint8_t *>(route + 1),
               static_cast<uint32_t>(mp_attr_data_len(route)));
    }
}

// An answer that carries one attribute after the head (the login accept, the send answer).
int one_attr_answer(uint8_t *buf, uint32_t size, uint8_t code, uint8_t seq_hi, uint8_t seq_lo, uint8_t type,
                    const uint8_t *data, uint32_t len, package *pkg)
{
    // Tested before the writer exists, so a forced failure leaves buf and pkg untouched, unlike a
    // failed encode, which clears pkg.
    if (ms_detail::take_fault(g_build_failures)) {
        return 0;
    }
    // The writer remembers the first failure and ignores later attributes, so the steps need no
    // checks of their own: finish returns 0 if any of them failed.
    mp_encode::writer w(buf, size, pkg, code, seq_hi, seq_lo);
    w.attr(type, data, len);
    return w.finish();
}
} // namespace

extern "C" {

void ms_fail_next_build(int n)
{
    // Zero or a negative count cancels failures still waiting.
    g_build_failures.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

int mp_build_package_accept_res(uint8_t *send_data, uint32_t size, uint8_t seq_hi, uint8_t seq_lo,
                                const uint8_t *login_data, uint32_t login_len, package *pkg)
{
    return one_attr_answer(send_data, size, MP_CODE_LOGIN_ACCEPT, seq_hi, seq_lo, MP_ATTR_LOGIN_DATA,
                           login_data, login_len, pkg);
}

int mp_build_package_reject_res(uint8_t *send_data, uint32_t size, uint32_t reject_code, const char *local_id,
                                package *pkg)
{
    // A null id is turned away before take_fault is called, and before strlen could read it.
    if (local_id == nullptr || ms_detail::take_fault(g_build_failures)) {
        return 0;
    }
    // No sequence is passed in, so both sequence bytes of a reject are 0.
    mp_encode::writer w(send_data, size, pkg, MP_CODE_LOGIN_REJECT, 0, 0);
    w.attr_u32(MP_ATTR_REJECT, reject_code);
    w.attr(MP_ATTR_DEVID, local_id, text_len_with_nul(local_id));
    return w.finish();
}

// Null data with data_len 0 sends an empty attribute; null with any other length makes the build
// fail.
int mp_build_package_send_res(uint8_t *send_data, uint32_t size, uint8_t seq_hi, uint8_t seq_lo,
                              const uint8_t *data, uint32_t data_len, package *pkg)
{
    return one_attr_answer(send_data, size, MP_CODE_SEND_RES, seq_hi, seq_lo, MP_ATTR_RES_DATA, data,
                           data_len, pkg);
}

// Builds a command's return: the request's routes, its serial, twelve bytes of result values and
// the text. The routes may point into a received package, so its bytes must stay valid during the
// call.
int mp_build_package_ret_cmd_chs(uint8_t *send_data, uint32_t size, uint8_t flags, uint8_t seq_hi,
                                 uint8_t seq_lo, const MpAttrData *route_a, const MpAttrData *route_b,
                                 const MpAttrData *route_c, const MpAttrData *route_d, uint32_t serial,
                                 uint16_t v1, uint16_t v2, uint32_t v3, uint32_t v4, const char *text,
                                 uint32_t text_len, package *pkg)
{
    if (ms_detail::take_fault(g_build_failures)) {
        return 0;
    }
    mp_encode::writer w(send_data, size, pkg, MP_CODE_CMD_RET, seq_hi, seq_lo, flags);
    // route_a..route_d are the request's attributes 4, 3, 2 and 1; they go out in type order.
    route_attr(w, MP_ATTR_DEVID, route_d);
    // Swapping these arguments would compile without complaint, as all four routes have one type,
    // but would send the values under the wrong attributes.
    route_attr(w, MP_ATTR_ROUTE2, route_c);
    route_attr(w, MP_ATTR_ROUTE3, route_b);
    route_attr(w, MP_ATTR_ROUTE4, route_a);
    w.attr_u32(MP_ATTR_CMD_SERIAL, serial);
    // Packed by hand so that no struct padding gets in: v1 at 0, v2 at 2, v3 at 4 and v4 at 8,
    // which fills the 12 bytes. Each value is copied as it lies in memory.
    uint8_t info[12];
    std::memcpy(info, &v1, 2);
    std::memcpy(info + 2, &v2, 2);
    std::memcpy(info + 4, &v3, 4);
    std::memcpy(info + 8, &v4, 4);
    w.attr(MP_ATTR_RET_INFO, info, sizeof info);
    // Exactly text_len bytes go out and no NUL is added; a caller that wants one on the wire must
    // count it.
    w.attr(MP_ATTR_DATA, text, text_len);
    return w.finish();
}

int mp_build_package_login_req(uint8_t *buf, uint32_t size, uint8_t seq_hi, uint8_t seq_lo,
                               const char *dev_id, uint16_t login_kind, package *pkg)
{
    if (dev_id == nullptr) {
        return 0;
    }
    mp_encode::writer w(buf, size, pkg, MP_CODE_LOGIN_REQ, seq_hi, seq_lo);
    w.attr(MP_ATTR_DEVID, dev_id, text_len_with_nul(dev_id));
    w.attr(MP_ATTR_LOGIN_KIND, &login_kind, 2);
    return w.finish();
}

// A package of the head alone, with no attributes, so its length is MP_HEAD_LEN.
int mp_build_package_send_req(uint8_t *buf, uint32_t size, uint8_t seq_hi, uint8_t seq_lo, package *pkg)
{
    mp_encode::writer w(buf, size, pkg, MP_CODE_SEND_REQ, seq_hi, seq_lo);
    return w.finish();
}

int mp_build_package_cmd_req(uint8_t *buf, uint32_t size, uint8_t seq_hi, uint8_t seq_lo, const char *route1,
                             const char *route2, const char *route3, const char *route4, uint32_t serial,
                             const char *json, package *pkg)
{
    if (json == nullptr) {
        return 0;
    }
    mp_encode::writer w(buf, size, pkg, MP_CODE_CMD_REQ, seq_hi, seq_lo);
    const char *routes[4] = {route1, route2, route3, route4};
    // The type is counted up from MP_ATTR_DEVID, so the four route types must stay consecutive. A
    // null route is left out without shifting the others: route3 goes out as MP_ATTR_DEVID + 2
    // even when route2 is null.
    for (int i = 0; i < 4; ++i) {
        if (routes[i] != nullptr) {
            w.attr(static_cast<uint8_t>(MP_ATTR_DEVID + i), routes[i], text_len_with_nul(routes[i]));
        }
    }
    w.attr_u32(MP_ATTR_CMD_SERIAL, serial);
    // The JSON goes with its NUL, so the attribute's length is one more than strlen.
    w.attr(MP_ATTR_DATA, json, text_len_with_nul(json));
    return w.finish();
}

} // extern "C"
