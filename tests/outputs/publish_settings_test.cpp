// The publisher's settings file, its topic names and its spool records, without a broker.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "gps_publish_record.h"
#include "gps_publish_settings.h"
#include "gps_publish_topic.h"

namespace {

// One refused text. The legend is shown with a failure through SCOPED_TRACE, and text is a
// std::string because some rows are joined at run time, such as a topic of 250 letters.
struct Refused {
    const char *legend;
    std::string text;
    const char *why; // the start of the refusal: the member and the reason
};

// Every refusal names the member it is about; none quotes a value.
TEST(PublishSettings, BadContentIsRefusedNamingTheMember)
{
    // The required members of each backend with good values and no braces around them. A row adds
    // its one bad member after them, so the refusal must come from that member and not from a
    // missing url, brokers or topic.
    const std::string mqtt = R"("url":"mqtt://127.0.0.1:1883","topic":"gps/{id}")";
    const std::string kafka = R"("brokers":"127.0.0.1:9092","topic":"gps.fixes")";
    // Several rows sit one step past a limit: a Kafka topic of 250 characters against 249, port
    // 65536 against 65535, a client id of 257 against 256. The topic of 1000 "{id}" is 4000 bytes,
    // within the 4096 the member may have, so it gets past that check and is refused for its
    // length with the ids filled in. The last row has a good kafka object before the bad mqtt one,
    // to show that the good half is not kept either.
    const Refused cases[] = {
        {"not JSON", "{\"mqtt\":", "gps_publish.json: not a JSON text"},
        {"text after the object", "{} {}", "gps_publish.json: not a JSON text"},
        {"not UTF-8", "{\"mqtt\":{\"url\":\"mqtt://h\",\"topic\":\"\xff\"}}", "gps_publish.json: not a JSON text"},
        {"an array", "[]", "gps_publish.json: not a JSON object"},
        {"unknown backend", "{\"amqp\":{}}", "amqp: unknown backend"},
        {"kafka not an object", "{\"kafka\":\"x\"}", "kafka: not an object"},
        {"kafka without brokers", R"({"kafka":{"topic":"t"}})", "kafka.brokers: missing"},
        {"brokers a number", R"({"kafka":{"brokers":9092,"topic":"t"}})", "kafka.brokers: not a string"},
        {"kafka topic with a slash", R"({"kafka":{"brokers":"h:1","topic":"gps/fixes"}})", "kafka.topic: holds a character"},
        {"kafka topic ..", R"({"kafka":{"brokers":"h:1","topic":".."}})", "kafka.topic: is \".\" or \"..\""},
        {"kafka topic too long", "{\"kafka\":{\"brokers\":\"h:1\",\"topic\":\"" + std::string(250, 'a') + "\"}}",
         "kafka.topic: is not 1 to 249"},
        {"kafka events topic", "{\"kafka\":{" + kafka + ",\"events_topic\":\"a b\"}}", "kafka.events_topic: holds"},
        {"kafka unknown member", "{\"kafka\":{" + kafka + ",\"topics\":\"x\"}}", "kafka.topics: unknown member"},
        {"properties not an object", "{\"kafka\":{" + kafka + ",\"properties\":[]}}", "kafka.properties: not an object"},
        {"a property librdkafka does not know", "{\"kafka\":{" + kafka + ",\"properties\":{\"sasl.passwd\":\"s3cret\"}}}",
         "kafka.properties.sasl.passwd: not a property librdkafka knows"},
        {"a value librdkafka refuses", "{\"kafka\":{" + kafka + ",\"properties\":{\"linger.ms\":\"soon\"}}}",
         "kafka.properties.linger.ms: a value librdkafka refuses"},
        {"a property the publisher sets", "{\"kafka\":{" + kafka + ",\"properties\":{\"enable.idempotence\":false}}}",
         "kafka.properties.enable.idempotence: set by the publisher itself"},
        {"acks too", "{\"kafka\":{" + kafka + ",\"properties\":{\"acks\":\"1\"}}}", "kafka.properties.acks: set by"},
        {"a property of another type", "{\"kafka\":{" + kafka + ",\"properties\":{\"linger.ms\":[5]}}}",
         "kafka.properties.linger.ms: not a string, an integer or a boolean"},
        {"mqtt without url", R"({"mqtt":{"topic":"t"}})", "mqtt.url: missing"},
        {"mqtts", R"({"mqtt":{"url":"mqtts://h","topic":"t"}})", "mqtt.url: not of the scheme mqtt://"},
        {"http", R"({"mqtt":{"url":"http://h","topic":"t"}})", "mqtt.url: not of the scheme mqtt://"},
        {"no host", R"({"mqtt":{"url":"mqtt://:1883","topic":"t"}})", "mqtt.url: names no host"},
        {"port 0", R"({"mqtt":{"url":"mqtt://h:0","topic":"t"}})", "mqtt.url: has a port that is not 1 to 65535"},
        {"port too large", R"({"mqtt":{"url":"mqtt://h:65536","topic":"t"}})", "mqtt.url: has a port"},
        {"port not a number", R"({"mqtt":{"url":"mqtt://h:x","topic":"t"}})", "mqtt.url: has a port"},
        {"empty port", R"({"mqtt":{"url":"mqtt://h:","topic":"t"}})", "mqtt.url: has a port"},
        {"a path", R"({"mqtt":{"url":"mqtt://h/gps","topic":"t"}})", "mqtt.url: has a path"},
        {"bad user-info", R"({"mqtt":{"url":"mqtt://u:%zz@h","topic":"t"}})", "mqtt.url: has a user-info part"},
        {"open IPv6 bracket", R"({"mqtt":{"url":"mqtt://[::1","topic":"t"}})", "mqtt.url: has an IPv6 address"},
        {"topic missing", R"({"mqtt":{"url":"mqtt://h"}})", "mqtt.topic: missing"},
        {"topic empty", R"({"mqtt":{"url":"mqtt://h","topic":""}})", "mqtt.topic: not 1 to"},
        {"topic with +", R"({"mqtt":{"url":"mqtt://h","topic":"gps/+/{id}"}})", "mqtt.topic: holds a wildcard"},
        {"topic with #", R"({"mqtt":{"url":"mqtt://h","topic":"gps/#"}})", "mqtt.topic: holds a wildcard"},
        {"topic of the broker", R"({"mqtt":{"url":"mqtt://h","topic":"$SYS/{id}"}})", "mqtt.topic: begins with \"$\""},
        {"topic with a control character", R"({"mqtt":{"url":"mqtt://h","topic":"gps/\u0007"}})",
         "mqtt.topic: holds a control character"},
        {"topic with a NUL", R"({"mqtt":{"url":"mqtt://h","topic":"gps/\u0000x"}})", "mqtt.topic: holds a NUL"},
        {"topic too long", "{\"mqtt\":{\"url\":\"mqtt://h\",\"topic\":\"" + std::string(5000, 't') + "\"}}",
         "mqtt.topic: not 1 to 4096"},
        {"topic too long for MQTT once the ids are in", "{\"mqtt\":{\"url\":\"mqtt://h\",\"topic\":\"" +
                                                            [] { std::string t; for (int i = 0; i < 1000; ++i) t += "{id}"; return t; }() + "\"}}",
         "mqtt.topic: is longer than MQTT allows"},
        {"events topic with #", "{\"mqtt\":{" + mqtt + ",\"events_topic\":\"ev/#\"}}", "mqtt.events_topic: holds a wildcard"},
        {"qos 3", "{\"mqtt\":{" + mqtt + ",\"qos\":3}}", "mqtt.qos: not 0, 1 or 2"},
        {"qos a string", "{\"mqtt\":{" + mqtt + ",\"qos\":\"1\"}}", "mqtt.qos: not 0, 1 or 2"},
        {"qos a double", "{\"mqtt\":{" + mqtt + ",\"qos\":1.0}}", "mqtt.qos: not 0, 1 or 2"},
        {"retain a string", "{\"mqtt\":{" + mqtt + ",\"retain\":\"yes\"}}", "mqtt.retain: not true or false"},
        {"version 4", "{\"mqtt\":{" + mqtt + ",\"version\":\"4\"}}", "mqtt.version: not \"3.1.1\" or \"5\""},
        {"version a number", "{\"mqtt\":{" + mqtt + ",\"version\":5}}", "mqtt.version: not"},
        {"password alone", "{\"mqtt\":{" + mqtt + ",\"password\":\"s3cret\"}}", "mqtt.password: given without a username"},
        {"client id too long", "{\"mqtt\":{" + mqtt + ",\"client_id\":\"" + std::string(257, 'c') + "\"}}",
         "mqtt.client_id: not 1 to 256"},
        {"a misspelt member", "{\"mqtt\":{" + mqtt + ",\"qso\":1}}", "mqtt.qso: unknown member"},
        {"a good backend, then a bad one", "{\"kafka\":{" + kafka + "},\"mqtt\":{\"url\":\"x\"}}", "mqtt.url: not of"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.legend);
        gps_publish_settings s;
        // Set against the default so that a parser which clears the settings before it reads the
        // text is caught too.
        s.mqtt_on = true; // must stay as it was
        std::string why;
        EXPECT_FALSE(gps_publish_settings_parse(c.text, "gps-H", &s, &why));
        // rfind with position 0 looks at the start of the text alone, so the refusal must begin
        // with the expected words; the rest of it may differ.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        // Two rows carry this value, one as a librdkafka property and one as the MQTT password. In
        // the other rows the check holds trivially.
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
        // kafka_on covers the other direction: in the last row the kafka object is good, and a
        // parser that stored it before it read mqtt would leave the flag true here.
        EXPECT_TRUE(s.mqtt_on && !s.kafka_on) << "a refused file changes nothing";
    }
}

// Three texts are parsed into the same settings object one after another, so the second and third
// also show that an accepted text replaces what was there and does not add to it.
TEST(PublishSettings, EveryMemberIsReadWithItsDefaults)
{
    gps_publish_settings s;
    std::string why;
    // The url is taken apart on the way: "user%40x" is decoded to "user@x" and "p%3Ass" to "p:ss",
    // after the split at the plain ":", and the brackets of "[::1]" are dropped. The single "/" at
    // the end is accepted, while "/gps" is refused as a path in the test above.
    ASSERT_TRUE(gps_publish_settings_parse(
        R"({"kafka":{"brokers":"h1:9092,h2:9092","topic":"gps.fixes","events_topic":"gps.events",
                     "properties":{"security.protocol":"plaintext","linger.ms":20,"socket.nagle.disable":true}},
            "mqtt":{"url":"mqtt://user%40x:p%3Ass@[::1]:1884/","topic":"fleet/{id}/pos","events_topic":"fleet/{id}/ev",
                    "qos":2,"retain":true,"version":"5"}})",
        "gps-HOST", &s, &why))
        << why;
    ASSERT_TRUE(s.kafka_on);
    EXPECT_EQ(s.kafka.brokers, "h1:9092,h2:9092");
    EXPECT_EQ(s.kafka.topic, "gps.fixes");
    EXPECT_EQ(s.kafka.events_topic, "gps.events");
    // The integer 20 and the boolean true come out as the strings "20" and "true". The vectors are
    // compared in order, so the properties must also stay in the order of the file.
    const std::vector<std::pair<std::string, std::string>> props = {
        {"security.protocol", "plaintext"}, {"linger.ms", "20"}, {"socket.nagle.disable", "true"}};
    EXPECT_EQ(s.kafka.properties, props);
    ASSERT_TRUE(s.mqtt_on);
    EXPECT_EQ(s.mqtt.host, "::1");
    EXPECT_EQ(s.mqtt.port, 1884);
    EXPECT_EQ(s.mqtt.username, "user@x");
    EXPECT_EQ(s.mqtt.password, "p:ss");
    EXPECT_EQ(s.mqtt.topic, "fleet/{id}/pos");
    EXPECT_EQ(s.mqtt.events_topic, "fleet/{id}/ev");
    EXPECT_EQ(s.mqtt.qos, 2);
    EXPECT_TRUE(s.mqtt.retain);
    EXPECT_EQ(s.mqtt.version, 5);
    EXPECT_EQ(s.mqtt.client_id, "gps-HOST") << "the default client id";

    // The settings still hold QoS 2, retain, version 5, the events topic and a kafka part from the
    // first text. This one names none of them, so the checks below see the defaults and not
    // leftovers. The username and password come from their own members this time, not from the
    // url.
    ASSERT_TRUE(gps_publish_settings_parse(R"({"mqtt":{"url":"mqtt://broker","topic":"t","client_id":"me",
                                               "username":"u","password":"p"}})",
                                           "gps-HOST", &s, &why))
        << why;
    EXPECT_FALSE(s.kafka_on);
    EXPECT_EQ(s.mqtt.host, "broker");
    EXPECT_EQ(s.mqtt.port, 1883);
    EXPECT_EQ(s.mqtt.qos, 1);
    EXPECT_FALSE(s.mqtt.retain);
    // 4 is the protocol level that MQTT 3.1.1 sends on the wire, so the default "3.1.1" is held as
    // 4. The file itself must say "3.1.1": "4" is among the refused texts.
    EXPECT_EQ(s.mqtt.version, 4);
    EXPECT_EQ(s.mqtt.client_id, "me");
    EXPECT_EQ(s.mqtt.username, "u");
    EXPECT_EQ(s.mqtt.password, "p");
    EXPECT_TRUE(s.mqtt.events_topic.empty());

    ASSERT_TRUE(gps_publish_settings_parse("{}", "gps-HOST", &s, &why)) << "an empty object: the publisher is off";
    // mqtt_on was true after the text before, so an accepted empty object turns a backend off,
    // unlike a refused text, which leaves it alone.
    EXPECT_FALSE(s.kafka_on || s.mqtt_on);
}

// A device identifier takes one topic level, and nothing a broker or a subscriber's filter reads
// otherwise; two identifiers never meet in one topic.
TEST(PublishTopic, HostileIdentifiersArePercentEncoded)
{
    const struct {
        // A std::string made with an explicit length, as one row has a NUL inside; from a bare
        // literal that id would end after its first letter.
        std::string id;
        const char *topic;
    } cases[] = {
        {"NVR01", "gps/NVR01"},
        {"a/b", "gps/a%2Fb"},
        {"+", "gps/%2B"},
        {"#", "gps/%23"},
        {"$SYS", "gps/%24SYS"},
        {"100%", "gps/100%25"},
        {"a%2Fb", "gps/a%252Fb"},
        {std::string("a\0b", 3), "gps/a%00b"},
        {"tab\there", "gps/tab%09here"},
        {"\x7f", "gps/%7F"},
        {"caf\xc3\xa9", "gps/caf\xc3\xa9"},        // UTF-8 stays
        {"\xe5\x9b\xbd", "gps/\xe5\x9b\xbd"},      // 国 in UTF-8
        {"\xb9\xfa", "gps/%B9%FA"},                // 国 in GBK: not UTF-8
        {"\xc0\xaf", "gps/%C0%AF"},                // an overlong "/"
        {"\xed\xa0\x80", "gps/%ED%A0%80"},         // a surrogate
        {"\xc2\x85", "gps/%C2%85"},                // U+0085, a control character
        {"\xf4\x90\x80\x80", "gps/%F4%90%80%80"},  // beyond U+10FFFF
        {"\xe5\x9b", "gps/%E5%9B"},                // cut short
        {"", "gps/"},
    };
    // Holds the topics made so far. The pair "a/b" and "a%2Fb" is the one to watch: they give
    // "a%2Fb" and "a%252Fb", and would meet in one topic if "%" were not encoded itself.
    std::set<std::string> topics;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        const std::string topic = gps_mqtt_topic("gps/{id}", c.id);
        EXPECT_EQ(topic, c.topic);
        EXPECT_TRUE(topics.insert(topic).second) << "two identifiers, one topic";
        // The two library calls look at different things: this one refuses wildcards and too great
        // a length, the next one malformed UTF-8 and control characters.
        EXPECT_EQ(mosquitto_pub_topic_check2(topic.data(), topic.size()), MOSQ_ERR_SUCCESS);
        EXPECT_EQ(mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())), MOSQ_ERR_SUCCESS);
    }
    // The placeholder is replaced wherever it stands, not just the first time. A topic without one
    // is used as it is, so the devices then share it.
    EXPECT_EQ(gps_mqtt_topic("{id}/{id}", "a/b"), "a%2Fb/a%2Fb");
    EXPECT_EQ(gps_mqtt_topic("fleet", "x"), "fleet");

    // Random bytes: every topic is one a broker takes for a publish, and matches the filter
    // "gps/+" (one level) and no other device's.
    std::mt19937 rng(17);
    // A set, because about 250 of the 3000 draws are one byte long and some of them are bound to
    // repeat. The same identifier twice gives the same topic, which the uniqueness check below
    // would report as a clash.
    std::set<std::string> ids;
    for (int i = 0; i < 3000; ++i) {
        // From 1 to 12 bytes, each of any value from 0 to 255, so NUL, "/", "+", "#" and broken
        // UTF-8 all can occur.
        std::string id(1 + rng() % 12, '\0');
        for (char &ch : id) {
            ch = static_cast<char>(rng() % 256);
        }
        ids.insert(id);
    }
    std::set<std::string> seen;
    for (const std::string &id : ids) {
        const std::string topic = gps_mqtt_topic("gps/{id}", id);
        ASSERT_EQ(mosquitto_pub_topic_check2(topic.data(), topic.size()), MOSQ_ERR_SUCCESS) << topic;
        ASSERT_EQ(mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())), MOSQ_ERR_SUCCESS) << topic;
        bool one_level = false;
        // The return value tells that filter and topic are well formed, and one_level whether they
        // match. "+" stands for exactly one level, so an unencoded "/" in the identifier would
        // make two levels and no match. c_str() gives the whole topic here, since the UTF-8 check
        // above has already refused a NUL.
        ASSERT_EQ(mosquitto_topic_matches_sub("gps/+", topic.c_str(), &one_level), MOSQ_ERR_SUCCESS);
        EXPECT_TRUE(one_level) << topic;
        EXPECT_TRUE(seen.insert(topic).second) << topic;
    }
}

// The function returns null for a good name and a reason otherwise. The lengths 249 and 250 stand
// on both sides of the limit, and "\xc3\xa9" is a letter in UTF-8 but not one Kafka's names may
// hold.
TEST(PublishTopic, KafkaTopicNames)
{
    EXPECT_EQ(gps_kafka_topic_fault("gps.fixes-2_a"), nullptr);
    EXPECT_EQ(gps_kafka_topic_fault(std::string(249, 'a')), nullptr);
    for (const std::string &bad : std::vector<std::string>{"", ".", "..", "a b", "gps/fixes", "\xc3\xa9", std::string(250, 'a')}) {
        EXPECT_NE(gps_kafka_topic_fault(bad), nullptr) << bad;
    }
}

TEST(PublishRecord, MessagesComeBackAsTheyWentAndDamageIsRefused)
{
    gps_publish_record_writer w;
    ASSERT_TRUE(w.add(gps_publish_kind::fix, "NVR01", "{ \"host_id\": \"NVR01\" }"));
    // The NUL inside the key must survive the round trip, which a format that ends its strings at
    // a NUL could not do.
    ASSERT_TRUE(w.add(gps_publish_kind::event, std::string("a\0b", 3), std::string(1000, 'v')));
    ASSERT_TRUE(w.add(gps_publish_kind::fix, "", ""));
    EXPECT_FALSE(w.add(gps_publish_kind::fix, std::string(256, 'k'), "v")) << "a key over 255 bytes";
    EXPECT_FALSE(w.add(gps_publish_kind::fix, "k", std::string(GPS_PUBLISH_VALUE_MAX + 1, 'v')));
    // The two refused calls leave no trace: the count stays at the three accepted messages, and
    // the body reads back as just those.
    EXPECT_EQ(w.count(), 3u);
    const std::string body = w.body();
    std::vector<gps_publish_message> got;
    ASSERT_TRUE(gps_publish_record_read(body, &got));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, gps_publish_kind::fix);
    EXPECT_EQ(got[0].key, "NVR01");
    EXPECT_EQ(got[0].value, "{ \"host_id\": \"NVR01\" }");
    EXPECT_EQ(got[1].kind, gps_publish_kind::event);
    EXPECT_EQ(got[1].key, std::string("a\0b", 3));
    EXPECT_EQ(got[1].value, std::string(1000, 'v'));
    EXPECT_EQ(got[2].key, "");
    EXPECT_EQ(got[0].handed_us, 0) << "a record read back has no hand-off time";

    // Any cut, a byte too many, a count that does not match, an unknown kind: refused whole.
    std::vector<std::string> damaged = {"", "\x01\x00\x00", body + "x", body.substr(0, body.size() - 1)};
    // Cuts after 5, 12, 19, 26 and 33 bytes. The body is over 1000 bytes long, as the second
    // message's value alone has 1000, so each of these ends far too early.
    for (std::size_t cut = 5; cut < 40; cut += 7) {
        damaged.push_back(body.substr(0, cut));
    }
    std::string more = body;
    // The body starts with its count, so it now claims a number of messages other than the three
    // that follow.
    more[0] = 4;
    damaged.push_back(more);
    std::string kind = body;
    // The first message's kind comes right after the four bytes of the count, at index 4, and 7 is
    // neither fix nor event.
    kind[4] = 7;
    damaged.push_back(kind);
    for (const std::string &d : damaged) {
        std::vector<gps_publish_message> none;
        EXPECT_FALSE(gps_publish_record_read(d, &none)) << d.size();
        // With one byte added or missing at the end, the first messages are still readable; they
        // must not be handed out when the record as a whole is refused.
        EXPECT_TRUE(none.empty());
    }
}

} // namespace

namespace {

// The example shipped in examples/ is read whole.
TEST(PublishSettings, TheExampleIsRead)
{
    std::ifstream in(std::string(GPS_SOURCE_DIR) + "/examples/gps_publish.json");
    ASSERT_TRUE(in.good());
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function named text. istreambuf_iterator takes the bytes as they are, white
    // space included.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gps_publish_settings s;
    std::string why;
    ASSERT_TRUE(gps_publish_settings_parse(text, "gps-HOST", &s, &why)) << why;
    EXPECT_TRUE(s.kafka_on && s.mqtt_on);
    // The example names its own client id, which must win over the default "gps-HOST" passed to
    // the parser.
    EXPECT_EQ(s.mqtt.client_id, "gps-server-1");
}

} // namespace
