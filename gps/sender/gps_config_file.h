// The upload settings file (URL and interval): read at start and by the configuration update,
// written by the "gps_info" command. The live values are the settings snapshot (gps_settings.h).
#pragma once

#include <cstdint>

// Settings file path, relative to the working directory.
extern const char *const GPS_CONFIG_PATH;
// Base URL of the GPS web server when the settings file names none.
extern const char *const GPS_DEFAULT_BASE_URL;

// Reads the file into the snapshot; without a readable file the default URL with the upload off.
int gps_sender_get_gpsserver_addr();
int gps_sender_set_gpsserver_addr(const char *url);
// "gps_info": stores param (a JSON object with "url" and "interval") in the file, then applies
// it; answers {"ret":0} or {"ret":-1} in ret_buf.
void gps_sender_set_config(const char *param, char *ret_buf, int32_t *ret_size, int32_t ret_buf_size);
