// Delivery of one data text to every link in a device's host list.
#pragma once

#include <cstdint>

struct gps_device;

int gps_broadcast_data(gps_device *device, const char *data, uint32_t len);
