// The GPS sender: start and stop, the upload settings and the configuration update.
#pragma once

#include <atomic>
#include <cstdint>

#include "gps_patrol_state.h"
#include "gps_settings.h"
#include "os_support.h"


int gps_sender_init();
void gps_sender_cleanup();
int gps_sender_get_gpsserver_addr();
int gps_sender_set_gpsserver_addr(const char *url);
void gps_sender_set_config(const char *param, char *ret_buf, int32_t *ret_size, int32_t ret_buf_size);
int gps_sender_update();
int gps_sender_get_update_status();
int thr_update_config_file(void *new_list);

bool gps_sender_is_running();

// Settings file path, relative to the working directory.
extern const char *const GPS_CONFIG_PATH;
// Base URL of the GPS web server when the settings file names none.
extern const char *const GPS_DEFAULT_BASE_URL;

// Writes the reply "{\"ret\":r}" into buf (size bytes) and returns its length with the NUL.
// When it does not fit, nothing is written past size, buf holds an empty text (if size > 0)
// and the result is 0.
int32_t gps_write_ret_reply(char *buf, int32_t size, int r);
