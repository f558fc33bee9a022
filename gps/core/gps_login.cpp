// Placeholder until the login handshakes land.
#include "gps_login.h"

void gps_login_gps(mslink_t *, package *) {}
void gps_login_platform(mslink_t *, package *) {}
void gps_login_device(mslink_t *, package *) {}
void gps_deal_send_req(gpslink *, package *) {}
int reject_req_res(mslink_t *, uint32_t) { return 0; }
int gps_bind_device(const char *, gpslink *) { return 0; }
