// Placeholder until the upload lands.
#include "gps_upload.h"

void gps_sender_http_upload(const gpsvalue *) {}
void gps_sender_upload_idle() {}
std::size_t gps_sender_curl_write(void *, std::size_t, std::size_t, void *) { return 0; }
int gps_upload_start() { return 1; }
void gps_upload_stop() {}
