// The publisher's Kafka client, on librdkafka: an idempotent producer (acks=all), keyed by the
// device identifier and partitioned with murmur2_random, the partitioner of Java's clients, so
// that every device's messages stay in order on one partition that other clients agree on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gps_publish_client.h"
#include "gps_publish_settings.h"

// The client, or null with the reason in *why. wake is called from librdkafka's threads when
// reports wait to be collected.
std::unique_ptr<gps_publish_client> gps_kafka_client_make(const gps_kafka_settings &settings,
                                                         std::function<void()> wake, std::string *why);
