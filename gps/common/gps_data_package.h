// The data packages the module sends without being asked: a send response with the head values
// 130 and a kind, a 4-byte data block holding 3, and the text with its NUL as attribute 8. The
// position event goes to a device's host list as kind 2, a fix to the platform links as kind 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg_service.h"

constexpr uint8_t GPS_DATA_PACKAGE_HEAD = 130;
constexpr uint8_t GPS_DATA_KIND_PLATFORM_FIX = 1;
constexpr uint8_t GPS_DATA_KIND_POSITION_EVENT = 2;

// Builds the package into the calling thread's own work area (kept for the thread's life: the
// worker builds one per fix) and returns it, ready to send on any number of links; valid until
// the thread's next call. text_len excludes the NUL and must be below MP_MAX_DATA_LEN. Null when
// the package builder fails, which the caller treats as fatal ("!mp_build_package_send_res").
const package *gps_build_data_package(uint8_t kind, const char *text, std::size_t text_len);
