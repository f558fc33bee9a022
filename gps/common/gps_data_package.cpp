#include "gps_data_package.h"

#include <cstring>
#include <memory>
#include <new>

#include "gps_log.h"
#include "gps_reply_area.h"

namespace {

constexpr uint32_t DATA_VALUE = 3;

// The encoder writes every byte it sends, padding included, so only the package record needs
// clearing per package, not the 64 KB behind it.
gps_reply_area *thread_area()
{
    thread_local std::unique_ptr<gps_reply_area> t_area;
    if (!t_area) {
        t_area.reset(new (std::nothrow) gps_reply_area);
    }
    return t_area.get();
}

} // namespace

const package *gps_build_data_package(uint8_t kind, const char *text, std::size_t text_len)
{
    gps_reply_area *area = thread_area();
    if (text == nullptr || text_len >= MP_MAX_DATA_LEN || area == nullptr) {
        return nullptr;
    }
    area->send_package = package{};
    uint8_t value[sizeof DATA_VALUE];
    std::memcpy(value, &DATA_VALUE, sizeof value);
    if (mp_build_package_send_res(area->send_data, GPS_SEND_DATA_LEN, GPS_DATA_PACKAGE_HEAD, kind, value,
                                  sizeof value, &area->send_package) == 0) {
        return nullptr;
    }
    // Head, data block and this attribute stay far below the work buffer for any text that
    // passed the size check, so the two calls below cannot fail but through a broken builder.
    MpAttrData *attr = mp_add_attr(&area->send_package);
    if (attr == nullptr) {
        GPS_FATAL("!mp_add_attr");
    }
    attr->head.type = MP_ATTR_DATA;
    attr->head.zero = 0;
    attr->head.len = static_cast<uint16_t>(sizeof(MpAttrData) + text_len + 1);
    std::memcpy(mp_attr_data(attr), text, text_len + 1);
    if (mp_commit_package(&area->send_package) == 0) {
        GPS_FATAL("!mp_commit_package");
    }
    return &area->send_package;
}
