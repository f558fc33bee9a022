// The command requests "subscribe" and "unsubscribe" of GPS client links.
#pragma once

#include <json-c/json.h>

#include "gps_link_table.h"
#include "msg_service.h"

void gps_deal_cmd_req(gpslink *link, package *pkg);
void gps_deal_subscribe(gpslink *link, package *pkg, json_object *param);
void gps_deal_unsubscribe(gpslink *link, package *pkg, json_object *param);
int gps_subscribe_bind_device(const char *id, gpslink *link);
