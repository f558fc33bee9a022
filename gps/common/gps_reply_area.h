// The zeroed work areas in which a handler builds the one package it answers or sends with.
// Each call has its own (on its stack): handlers run on several threads at once.
#pragma once

#include <cstdint>
#include <cstring>

#include "msg_service.h"

constexpr uint32_t GPS_SEND_DATA_LEN = 65535;

struct gps_reply_area {
    uint8_t send_data[GPS_SEND_DATA_LEN] = {};
    package send_package = {};

    void clear() { std::memset(static_cast<void *>(this), 0, sizeof *this); }
};
