// The upload settings in force: the upload URL and the interval, one snapshot replaced under a
// small lock. The forwarding, the upload and the patrol check read them here; the settings
// commands and the start of the sender replace them.
#pragma once

#include <cstdint>

// The upload URL's room (the Windows path limit, under a name of its own: windows.h has MAX_PATH).
constexpr int GPS_MAX_URL = 260;

// The upload's connections to the GPS web server: the member "connections" of the settings
// file, 1 to GPS_UPLOAD_CONNECTIONS_MAX.
constexpr int GPS_UPLOAD_CONNECTIONS_DEFAULT = 4;
constexpr int GPS_UPLOAD_CONNECTIONS_MAX = 16;

struct gps_upload_settings {
    char url[GPS_MAX_URL]; // the complete upload URL, empty until set
    int interval;       // minutes between two sends of one device's fixes
    int connections;    // taken by the uploader when it starts
};

// Replaces the upload URL (formed from base_url when it is accepted: base, "/" when needed,
// "AddGPSInfo.jsp") and, with set_interval, the interval, as one snapshot. Returns 1 when the
// base URL was accepted or ignored as too short, 0 when it was refused.
int gps_settings_replace(const char *base_url, bool set_interval, int interval);
// Sets the number of upload connections (1 to GPS_UPLOAD_CONNECTIONS_MAX; another value is
// logged and the default taken).
void gps_settings_set_connections(int connections);

void gps_sender_settings(gps_upload_settings *out); // a consistent copy
// Moves on at every replacement of the settings, so a reader can keep a copy until it moves.
uint32_t gps_sender_settings_version();
// The calling thread's own copy, refreshed only when the version moved: no lock per fix.
const gps_upload_settings &gps_settings_current();
// The upload is on when the URL names the "http://" scheme.
bool gps_settings_upload_on(const gps_upload_settings &settings);
