// Placeholder until the subscription commands land.
#include "gps_subscribe.h"

void gps_deal_cmd_req(gpslink *, package *) {}
void gps_deal_subscribe(gpslink *, package *, json_object *) {}
void gps_deal_unsubscribe(gpslink *, package *, json_object *) {}
int gps_subscribe_bind_device(const char *, gpslink *) { return 0; }
