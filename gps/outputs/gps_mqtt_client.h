// The publisher's MQTT client, on libmosquitto: MQTT 3.1.1 or 5, QoS 0, 1 or 2, a persistent
// session (clean session off; with MQTT 5 a session that never expires), each device's fixes on
// the topic its template gives (gps_publish_topic.h), retained when asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gps_publish_client.h"
#include "gps_publish_settings.h"

// The client, or null with the reason in *why. It connects on a thread of its own and connects
// again after a loss, with the publisher's back-off. wake is called from that thread when
// reports wait to be collected.
std::unique_ptr<gps_publish_client> gps_mqtt_client_make(const gps_mqtt_settings &settings,
                                                        std::function<void()> wake, std::string *why);
