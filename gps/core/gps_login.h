// The three login handshakes, the reject answer, the device binding and the send request.
#pragma once

#include <cstdint>

#include "gps_link_table.h"
#include "msg_service.h"

constexpr uint16_t MP_LOGIN_DEVICE = 1;
constexpr uint16_t MP_LOGIN_GPS = 32779;      // 0x800B
constexpr uint16_t MP_LOGIN_PLATFORM = 32800; // 0x8020

constexpr uint32_t GPS_REJECT_DEVID_MISMATCH = 0x1000002;
constexpr uint32_t GPS_REJECT_BIND_FAILED = 0x1000005;

void gps_login_gps(mslink_t *mslink, package *pkg);
void gps_login_platform(mslink_t *mslink, package *pkg);
void gps_login_device(mslink_t *mslink, package *pkg);
void gps_deal_send_req(gpslink *link, package *pkg);
int reject_req_res(mslink_t *mslink, uint32_t reject_code);
int gps_bind_device(const char *dev_id, gpslink *link);
