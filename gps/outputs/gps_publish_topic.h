// Topic names of the publisher: the MQTT topic of a device, formed from a template, and the
// checks that refuse a topic a broker could not take.
//
// A device identifier is put into an MQTT topic so that it names exactly one topic level and
// nothing else: every byte that could change what a subscriber's filter matches, or that a broker
// refuses, is percent-encoded ("%" and two upper-case hex digits). Encoded are "/" (a level
// separator), "+" and "#" (wildcards), "$" (topics of the broker itself begin with it), "%" (so
// that the encoding reads back as one identifier), NUL and the other control characters
// (U+0000-U+001F, U+007F-U+009F, which brokers refuse) and every byte that is not part of
// well-formed UTF-8 (an identifier in GBK, say). Everything else stays as it is, so ordinary
// identifiers ("NVR01") come out unchanged. Two different identifiers never give one topic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The placeholder of a topic template that the device identifier takes.
constexpr std::string_view GPS_TOPIC_ID = "{id}";
// MQTT's limit of a topic name, in bytes.
constexpr std::size_t GPS_MQTT_TOPIC_MAX = 65535;

// Appends the identifier, encoded for a topic level, to out.
void gps_topic_encode_id(std::string_view id, std::string *out);
// The topic of a device: the template with every "{id}" replaced by the encoded identifier.
std::string gps_mqtt_topic(std::string_view topic_template, std::string_view id);

// Null when an MQTT topic template gives topics a broker takes for a publish, else why not: not
// empty, well-formed UTF-8 without control characters, no wildcard ("+", "#"), not beginning with
// "$", and within MQTT's length for the longest identifier.
const char *gps_mqtt_topic_template_fault(std::string_view topic_template, std::size_t longest_id);
// Null when text is a Kafka topic name: 1 to 249 of the letters, digits, ".", "_" and "-", and
// neither "." nor "..".
const char *gps_kafka_topic_fault(std::string_view topic);
