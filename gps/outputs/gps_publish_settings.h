// The publisher's settings: var/platform/gps_publish.json, read at the start and by
// "update_config". Without the file the publisher is off. A file whose content is refused (not
// JSON, a member of the wrong type or out of range, an unknown member or backend, a topic a broker
// could not take) leaves the publisher off at the start and keeps the settings in force on an
// update; the refusal is logged at level 2 with the member it names, never with a value (a
// property may hold a password).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern const char *const GPS_PUBLISH_CONFIG_PATH;

// The longest text the settings file may hold.
constexpr std::size_t GPS_PUBLISH_CONFIG_MAX = 64 * 1024;

struct gps_kafka_settings {
    std::string brokers;      // "host:port,host:port", librdkafka's bootstrap.servers
    std::string topic;        // of the fixes
    std::string events_topic; // of the patrol events; empty: they are not published
    // Passed to librdkafka as they are (TLS, SASL, tuning), after the publisher's own.
    std::vector<std::pair<std::string, std::string>> properties;

    bool operator==(const gps_kafka_settings &) const = default;
};

struct gps_mqtt_settings {
    std::string url;  // as given, for the log without its user-info
    std::string host; // an IPv6 address without its brackets
    int port = 1883;
    std::string topic;        // template; "{id}" takes the encoded device identifier
    std::string events_topic; // template; empty: the patrol events are not published
    int qos = 1;
    bool retain = false; // of the fixes; events are never retained
    std::string client_id;
    std::string username; // empty: none
    std::string password; // empty: none
    int version = 4;      // the protocol level: 4 is MQTT 3.1.1, 5 is MQTT 5

    bool operator==(const gps_mqtt_settings &) const = default;
};

struct gps_publish_settings {
    bool kafka_on = false;
    gps_kafka_settings kafka;
    bool mqtt_on = false;
    gps_mqtt_settings mqtt;

    bool operator==(const gps_publish_settings &) const = default;
};

// Reads the settings from a file's text. false with the reason in *why ("mqtt.qos: not 0, 1 or
// 2"). default_client_id is the MQTT client id when the file names none.
bool gps_publish_settings_parse(std::string_view text, const std::string &default_client_id,
                                gps_publish_settings *out, std::string *why);

enum class gps_publish_file { absent, read, refused };
// Reads and checks GPS_PUBLISH_CONFIG_PATH; a refusal is logged.
gps_publish_file gps_publish_settings_read(gps_publish_settings *out);
