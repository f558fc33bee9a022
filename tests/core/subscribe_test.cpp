// The commands "subscribe" and "unsubscribe": both sides of every subscription, the replies,
// and the requests that are refused before a command runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "death_pattern.h"
#include "gps_subscribe.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "os_faults.h"
#include "support/core_fixture.h"

namespace {

using core_test::command;
using core_test::CoreTest;
using core_test::host_list_of;
using core_test::record_of;
using core_test::subscribe_json;
using core_test::subscribed_ids_of;
using core_test::unsubscribe_json;
using gps_test::TestLink;

using SubscribeTest = CoreTest;
using Ids = std::vector<std::string>;
using Records = std::vector<gpslink *>;

// command() in core_fixture.cpp returns this same text from a literal of its own when a link got
// nothing back. The two must stay equal, or the refusal tests compare against the wrong string.
constexpr const char *NO_REPLY = "(no reply)";

// Sends the request directly instead of through command(), because it needs its own serial and
// sequence bytes and the whole reply package. The three values differ, so a swapped or default
// field in the reply shows up.
TEST_F(SubscribeTest, SubscribeRegistersAndKeepsBothSides)
{
    auto client = core_test::gps_client();
    gpslink *rec = record_of(*client);
    client->read(gps_test::cmd_request(subscribe_json({"A", "B"}), 0xDEADBEEF, 0x44, 0x55));

    const auto sent = client->sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto &reply = sent[0];
    EXPECT_EQ(reply.code(), MP_CODE_CMD_RET);
    EXPECT_EQ(reply.head(MP_HEAD_SEQ_HI), 0x44);
    EXPECT_EQ(reply.head(MP_HEAD_SEQ_LO), 0x55);
    EXPECT_EQ(reply.text(MP_ATTR_DATA), R"({"ret":0})");
    // The terminating NUL travels with the text: {"ret":0} has 9 characters, so the attribute
    // holds 10 bytes, the same 10 that stands in the numbers below.
    EXPECT_EQ(reply.attr(MP_ATTR_DATA).size(), std::strlen(R"({"ret":0})") + 1);
    EXPECT_EQ(reply.text(MP_ATTR_DEVID), "client-1");
    EXPECT_EQ(reply.text(MP_ATTR_ROUTE2), "route-2");
    EXPECT_EQ(reply.text(MP_ATTR_ROUTE3), "route-3");
    EXPECT_EQ(reply.text(MP_ATTR_ROUTE4), "route-4");
    EXPECT_EQ(reply.u32(MP_ATTR_CMD_SERIAL), 0xDEADBEEFu);
    // v1 = 1, v2 = 0, v3 = n (the reply with its NUL), v4 = 0.
    const std::vector<uint8_t> numbers{1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(reply.attr(MP_ATTR_RET_INFO), numbers);

    EXPECT_NE(gps_sender_find_dev("A"), nullptr);
    // The two sides are a device's host list, which holds record pointers, and the record's
    // subscribed_ids, which holds texts. Whole vectors are compared, so a missing, doubled or
    // reordered entry fails.
    EXPECT_EQ(host_list_of("A"), Records{rec});
    EXPECT_EQ(host_list_of("B"), Records{rec});
    EXPECT_EQ(subscribed_ids_of(rec), (Ids{"A", "B"}));

    // Again, and with a repeated element: still one entry on each side.
    EXPECT_EQ(command(*client, subscribe_json({"A", "B", "A"})), R"({"ret":0})");
    EXPECT_EQ(host_list_of("A"), Records{rec});
    EXPECT_EQ(host_list_of("B"), Records{rec});
    EXPECT_EQ(subscribed_ids_of(rec), (Ids{"A", "B"}));
}

TEST_F(SubscribeTest, SubscribersShareADeviceAndLeaveNothingWhenTheyClose)
{
    auto one = core_test::gps_client();
    auto two = core_test::gps_client();
    gpslink *r1 = record_of(*one);
    gpslink *r2 = record_of(*two);
    command(*one, subscribe_json({"A", "B"}));
    command(*two, subscribe_json({"B"}));
    // Order counts: r1 subscribed to B first, and the later subscriber stands behind it.
    EXPECT_EQ(host_list_of("B"), (Records{r1, r2}));

    // Closing has to take the record out of both devices' host lists. An entry left behind would
    // point to a record that is no longer in use.
    one->close();
    EXPECT_TRUE(host_list_of("A").empty());
    EXPECT_EQ(host_list_of("B"), Records{r2});
    EXPECT_EQ(gps_link_count(), 1u);
    two->close();
    EXPECT_TRUE(host_list_of("B").empty());
    EXPECT_EQ(gps_link_count(), 0u);
    EXPECT_NE(gps_sender_find_dev("A"), nullptr); // devices stay registered
}

struct ParamCase {
    const char *name;
    const char *json;
    const char *reply;
    // What the record holds afterwards, in list order. The number of entries is also compared with
    // the registry count, so a row must not repeat an identifier.
    Ids subscribed;
    // Expected number of such failure lines, one for each null element inside dev_ids.
    int link_ip_lines; // "link_ip == NULL"
};

class SubscribeParamTest : public CoreTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(SubscribeParamTest, Reply)
{
    const ParamCase &c = GetParam();
    auto client = core_test::gps_client();
    EXPECT_EQ(command(*client, c.json), c.reply);
    EXPECT_EQ(subscribed_ids_of(record_of(*client)), c.subscribed);
    for (const std::string &id : c.subscribed) {
        EXPECT_EQ(host_list_of(id), Records{record_of(*client)}) << id;
    }
    // Works because start_core() empties the registry and the GPS login adds no device. For the
    // rows answered -1 it shows that nothing was registered before the refusal.
    EXPECT_EQ(gps_registry_count(), static_cast<int>(c.subscribed.size()));
    EXPECT_EQ(log_.count(LOG_LEVEL_FAILURE, "link_ip == NULL"), c.link_ip_lines);
}

// The replies separate a malformed request from a bad element. Without a dev_ids array the command
// fails as a whole with -1. An array is worked through to its end and answered 0: null is skipped
// and the "A" after it is still subscribed, the number 12 becomes the text "12", and an empty
// array succeeds with nothing done.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubscribeParamTest,
    ::testing::Values(
        ParamCase{"empty_array", R"({"cmd":"subscribe","param":{"dev_ids":[]}})", R"({"ret":0})", {}, 0},
        ParamCase{"no_dev_ids", R"({"cmd":"subscribe","param":{}})", R"({"ret":-1})", {}, 0},
        ParamCase{"dev_ids_string", R"({"cmd":"subscribe","param":{"dev_ids":"A"}})", R"({"ret":-1})", {}, 0},
        ParamCase{"dev_ids_null", R"({"cmd":"subscribe","param":{"dev_ids":null}})", R"({"ret":-1})", {}, 0},
        ParamCase{"param_not_object", R"({"cmd":"subscribe","param":5})", R"({"ret":-1})", {}, 0},
        ParamCase{"null_element", R"({"cmd":"subscribe","param":{"dev_ids":[null,"A"]}})", R"({"ret":0})",
                  {"A"}, 1},
        ParamCase{"number_element", R"({"cmd":"subscribe","param":{"dev_ids":[12]}})", R"({"ret":0})",
                  {"12"}, 0},
        ParamCase{"unsubscribe_no_dev_ids", R"({"cmd":"unsubscribe","param":{"ids":[]}})", R"({"ret":-1})",
                  {}, 0},
        ParamCase{"unsubscribe_null_element", R"({"cmd":"unsubscribe","param":{"dev_ids":[null]}})",
                  R"({"ret":0})", {}, 1}),
    core_test::case_name<ParamCase>);

TEST_F(SubscribeTest, UnsubscribeRemovesBothSides)
{
    auto client = core_test::gps_client();
    gpslink *rec = record_of(*client);
    command(*client, subscribe_json({"A", "B"}));

    // An identifier that was not subscribed is no error. The reply says that the request was
    // processed, not that something was removed, so the lists are checked as well.
    EXPECT_EQ(command(*client, unsubscribe_json({"NEVER"})), R"({"ret":0})");
    EXPECT_EQ(subscribed_ids_of(rec), (Ids{"A", "B"}));
    // Unlike subscribing, unsubscribing does not register an unknown device, so it takes up no
    // place in the registry.
    EXPECT_EQ(gps_sender_find_dev("NEVER"), nullptr);

    EXPECT_EQ(command(*client, unsubscribe_json({"A"})), R"({"ret":0})");
    EXPECT_TRUE(host_list_of("A").empty());
    EXPECT_EQ(host_list_of("B"), Records{rec});
    EXPECT_EQ(subscribed_ids_of(rec), Ids{"B"});

    // Unsubscribing twice changes nothing more.
    EXPECT_EQ(command(*client, unsubscribe_json({"A", "B"})), R"({"ret":0})");
    EXPECT_EQ(command(*client, unsubscribe_json({"A", "B"})), R"({"ret":0})");
    EXPECT_TRUE(host_list_of("B").empty());
    EXPECT_TRUE(subscribed_ids_of(rec).empty());
}

TEST_F(SubscribeTest, OnlyGpsClientsMaySubscribe)
{
    auto device = core_test::device_client("NVR-1");
    auto platform = core_test::platform_client();
    for (TestLink *link : {device.get(), platform.get()}) {
        EXPECT_EQ(command(*link, subscribe_json({"A"})), NO_REPLY);
        EXPECT_EQ(command(*link, unsubscribe_json({"NVR-1"})), NO_REPLY);
    }
    // Two links times two commands give four refusals, so the type check covers unsubscribe too.
    EXPECT_EQ(log_.count(LOG_LEVEL_FAILURE, "(gpslink.type != GPS_LINK_TYPE_LOGIN_GPS"), 4);
    EXPECT_EQ(gps_sender_find_dev("A"), nullptr);
    // The device login itself put this record in NVR-1's host list. The refused unsubscribe named
    // that very device, so the entry must survive it.
    EXPECT_EQ(host_list_of("NVR-1"), Records{record_of(*device)});

    // Without a record there is no type to look at, so this request ends at the null check
    // instead.
    TestLink anonymous; // no login: no record
    EXPECT_EQ(command(anonymous, subscribe_json({"A"})), NO_REPLY);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gpslink == NULL"));
}

// Requests that end before a command runs, logged at level 2 and never answered.
struct RefusedCase {
    const char *name;
    const char *json;
    // Text of the check that stopped the request. It is what tells the rows apart, as their
    // outward result is the same.
    const char *log;
};

class CommandRefusedTest : public CoreTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CommandRefusedTest, NoReply)
{
    const RefusedCase &c = GetParam();
    auto client = core_test::gps_client();
    EXPECT_EQ(command(*client, c.json), NO_REPLY);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, c.log));
    EXPECT_TRUE(subscribed_ids_of(record_of(*client)).empty());
    EXPECT_EQ(gps_registry_count(), 0);
}

// A null param counts as missing. "status" without param is refused just like subscribe, so param
// is checked before the command name is acted on.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandRefusedTest,
    ::testing::Values(RefusedCase{"not_json", "subscribe A", "is_error(jso)"},
                      RefusedCase{"empty_text", "", "is_error(jso)"},
                      RefusedCase{"no_cmd", R"({"param":{"dev_ids":["A"]}})", "cmd == NULL"},
                      RefusedCase{"cmd_not_string", R"({"cmd":1,"param":{"dev_ids":["A"]}})", "cmd == NULL"},
                      RefusedCase{"no_param", R"({"cmd":"subscribe"})", "jso_param == NULL || is_error(jso_param)"},
                      RefusedCase{"null_param", R"({"cmd":"subscribe","param":null})",
                                  "jso_param == NULL || is_error(jso_param)"},
                      RefusedCase{"other_cmd_no_param", R"({"cmd":"status"})",
                                  "jso_param == NULL || is_error(jso_param)"}),
    core_test::case_name<RefusedCase>);

// A well-formed request with an unknown name passes the checks of the refused cases and ends in an
// info line, without a reply.
TEST_F(SubscribeTest, OtherCommandWritesAnInfoLine)
{
    auto client = core_test::gps_client();
    EXPECT_EQ(command(*client, R"({"cmd":"status","param":{}})"), NO_REPLY);
    bool found = false;
    for (const auto &line : log_.lines()) {
        // Comparing with 0 ties the prefix to the start of the message. Any line that matches is
        // checked, and found guards against a loop that met none.
        if (line.level == 0 && line.message.find("[info] ") == 0) {
            found = true;
            EXPECT_NE(line.message.find("file: gps_subscribe.cpp line: "), std::string::npos) << line.message;
            // Compares the tail of the message, because the source line number in the middle
            // changes with edits.
            EXPECT_EQ(line.message.substr(line.message.size() - std::strlen("else:status")), "else:status");
        }
    }
    EXPECT_TRUE(found);
}

// Packages whose shape is wrong: built with a route left out, or patched after encoding.
std::vector<uint8_t> cmd_bytes(const char *r1, const char *r2, const char *r3, const char *r4,
                               const std::string &json = subscribe_json({"A"}))
{
    // Encodes into a buffer of the maximum size and then cuts it to pkg.size, so callers can take
    // size() as the encoded length.
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    package pkg{};
    // A null route makes the builder omit that attribute and still succeed, which the no_attr rows
    // depend on.
    EXPECT_NE(mp_build_package_cmd_req(buf.data(), static_cast<uint32_t>(buf.size()), 1, 2, r1, r2, r3, r4, 7,
                                       json.c_str(), &pkg),
              0);
    buf.resize(pkg.size);
    return buf;
}

// The offset of the first attribute of a type in encoded bytes.
size_t attr_offset(const std::vector<uint8_t> &bytes, uint8_t type)
{
    // Attributes follow the head, with the type in byte 0 and the length, low byte first, in bytes
    // 2 and 3. The length counts the 4-byte attribute head but not the padding, so the step is
    // rounded up to a multiple of four: length 7 moves on by (7 + 3) & ~3 = 8. The walk needs
    // lengths of at least 4, so offsets are looked up before a length is patched.
    size_t at = MP_HEAD_LEN;
    while (at + 4 <= bytes.size()) {
        const size_t len = bytes[at + 2] | (bytes[at + 3] << 8);
        if (bytes[at] == type) {
            return at;
        }
        at += (len + 3) & ~size_t{3};
    }
    // This records a failure without ending the test, so the caller goes on with offset 0, which
    // lies in the package head.
    ADD_FAILURE() << "no attribute " << int(type);
    return 0;
}

struct ShapeCase {
    const char *name;
    // A function rather than finished bytes, so the package is built while the test runs and a
    // failure in cmd_bytes() or attr_offset() is reported by that test. The lambdas convert to
    // this pointer because they capture nothing.
    std::vector<uint8_t> (*bytes)();
    const char *log;
};

class CommandShapeTest : public CoreTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CommandShapeTest, RefusedWithoutReply)
{
    const ShapeCase &c = GetParam();
    auto client = core_test::gps_client();
    // The read itself must succeed. The refusal of the command shows in the log and in the missing
    // reply, not in this result.
    ASSERT_TRUE(client->read(c.bytes()));
    EXPECT_EQ(client->sent_count(), 0u);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, c.log));
    EXPECT_EQ(gps_registry_count(), 0); // the command did not run
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandShapeTest,
    ::testing::Values(
        ShapeCase{"no_attr_1", [] { return cmd_bytes(nullptr, "b", "c", "d"); }, "mp_get_attr(package, 1) == NULL"},
        ShapeCase{"no_attr_2", [] { return cmd_bytes("a", nullptr, "c", "d"); }, "mp_get_attr(package, 2) == NULL"},
        ShapeCase{"no_attr_3", [] { return cmd_bytes("a", "b", nullptr, "d"); }, "mp_get_attr(package, 3) == NULL"},
        ShapeCase{"no_attr_4", [] { return cmd_bytes("a", "b", "c", nullptr); }, "mp_get_attr(package, 4) == NULL"},
        ShapeCase{"short_serial",
                  [] {
                      auto b = cmd_bytes("a", "b", "c", "d");
                      // Length 7 still pads to 8, as the full length of 8 does, so the attributes
                      // behind it are found where they were and the serial check is the one that
                      // fails.
                      b[attr_offset(b, MP_ATTR_CMD_SERIAL) + 2] = 4 + 3; // 3 data bytes
                      return b;
                  },
                  "mp_get_attr(package, 7) == NULL || mp_attr_data_len(serial) < 4"},
        ShapeCase{"data_not_terminated",
                  [] {
                      auto b = cmd_bytes("a", "b", "c", "d", "{}");
                      // The 4 skips the attribute head and the 2 skips the characters "{}". The
                      // length is unchanged, so the text no longer ends inside its attribute.
                      b[attr_offset(b, MP_ATTR_DATA) + 4 + 2] = 'x'; // the NUL after "{}"
                      return b;
                  },
                  "data->data[data->head.len - sizeof(MpAttrData) - 1] != 0"},
        ShapeCase{"data_empty",
                  [] {
                      // The last attribute cut down to its head: no data bytes at all.
                      auto b = cmd_bytes("a", "b", "c", "d", "");
                      // An empty text is one NUL, padded to 4 bytes. Length 4 leaves the bare
                      // attribute head, and the resize drops the NUL together with its padding.
                      b[attr_offset(b, MP_ATTR_DATA) + 2] = 4;
                      b.resize(b.size() - 4);
                      const uint32_t total = static_cast<uint32_t>(b.size());
                      // The package head keeps the total size at byte 12. It has to follow the
                      // shortened buffer, or it would announce 4 bytes that are not there.
                      std::memcpy(&b[12], &total, sizeof total);
                      return b;
                  },
                  "data->data[data->head.len - sizeof(MpAttrData) - 1] != 0"}),
    core_test::case_name<ShapeCase>);

// Calls the handler directly, so that a null record and sizes with no bytes behind them can reach
// it.
TEST_F(SubscribeTest, PackageRecordRefusals)
{
    auto client = core_test::gps_client();
    gpslink *rec = record_of(*client);
    package small{};
    small.size = 4;
    gps_deal_cmd_req(rec, &small);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "package->size < 8"));
    package no_data{};
    // A bare head passes the size check but carries no attributes, so the lookup of the data
    // attribute finds nothing.
    no_data.size = MP_HEAD_LEN;
    gps_deal_cmd_req(rec, &no_data);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "data == NULL"));
    gps_deal_cmd_req(rec, nullptr);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "package == NULL"));
    EXPECT_EQ(client->sent_count(), 0u);
}

TEST_F(SubscribeTest, RegistryFullSkipsTheNewDeviceAndStillAnswers)
{
    auto client = core_test::gps_client();
    // Has to come before the filling, which leaves no place for another device.
    gps_sender_add_dev("KNOWN");
    core_test::fill_registry();
    // Drops what the setup logged, so the lines checked below stem from the subscribe command.
    log_.clear();
    EXPECT_EQ(command(*client, subscribe_json({"NEW", "KNOWN"})), R"({"ret":0})");
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "dev == NULL"));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!gps_subscribe_bind_device"));
    // KNOWN needs no free place and is bound although NEW failed before it: a failed element does
    // not end the loop.
    EXPECT_EQ(subscribed_ids_of(record_of(*client)), Ids{"KNOWN"});
}

TEST_F(SubscribeTest, TooLongIdentifierIsSkipped)
{
    auto client = core_test::gps_client();
    // The shortest refused length: the check is strlen(id) >= 60, so 59 characters still fit.
    const std::string too_long(60, 'Z');
    EXPECT_EQ(command(*client, subscribe_json({too_long, "A"})), R"({"ret":0})");
    // The three lines follow one failure outwards: the text is refused, binding gets no device,
    // and the command notes the failed binding and goes on with "A".
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "strlen(id) >= GPS_DEVICE_ID_LEN (60)"));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "dev == NULL"));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!gps_subscribe_bind_device"));
    EXPECT_EQ(subscribed_ids_of(record_of(*client)), Ids{"A"});
}

TEST_F(SubscribeTest, RecordWithoutSubscriptionListIsAnsweredMinusOne)
{
    // Must be set before gps_client(), because the record gets its list during the login.
    os_fault_set(OS_FAULT_DLIST_CREATE, 1); // the record's list, at the allocation
    auto client = core_test::gps_client();
    gpslink *rec = record_of(*client);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->subscribed_ids, nullptr);
    // A missing list fails the whole request with -1, whereas a device that cannot be bound leaves
    // the reply at 0.
    EXPECT_EQ(command(*client, subscribe_json({"A"})), R"({"ret":-1})");
    EXPECT_EQ(command(*client, unsubscribe_json({"A"})), R"({"ret":-1})");
    EXPECT_TRUE(host_list_of("A").empty());
    client->close();
    EXPECT_EQ(gps_link_count(), 0u);
}

TEST_F(SubscribeTest, HostListThatRefusesTheRecordLeavesBothSidesEmpty)
{
    auto client = core_test::gps_client();
    // Registered before the fault is set, so the next add is the one to A's host list. That uses
    // the fault up, and B is bound normally.
    gps_sender_add_dev("A");
    os_fault_set(OS_FAULT_DLIST_ADD, 1);
    EXPECT_EQ(command(*client, subscribe_json({"A", "B"})), R"({"ret":0})");
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!gps_subscribe_bind_device"));
    EXPECT_TRUE(host_list_of("A").empty());
    EXPECT_EQ(subscribed_ids_of(record_of(*client)), Ids{"B"});
}

TEST_F(SubscribeTest, IdentifierThatCannotBeStoredUndoesTheDeviceSide)
{
    auto client = core_test::gps_client();
    gpslink *rec = record_of(*client);
    // The record already sits in A's host list without its copy (as after a failed undo);
    // the subscription must not leave it there when the copy cannot be stored.
    gps_device *a = gps_sender_add_dev("A");
    adt_dlist_lock(a->host_list);
    // Elements are pointers, so the list is given the address of rec. This add comes before the
    // fault is set, or it would use it up.
    adt_dlist_add(a->host_list, nullptr, &rec);
    adt_dlist_unlock(a->host_list);
    os_fault_set(OS_FAULT_DLIST_ADD, 1); // the subscribed_ids append
    EXPECT_EQ(gps_subscribe_bind_device("A", rec), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "adt_dlist_add(gpslink->subscribed_ids) == NULL"));
    EXPECT_TRUE(host_list_of("A").empty());
    EXPECT_TRUE(subscribed_ids_of(rec).empty());
}

TEST_F(SubscribeTest, NullElementsInEitherListAreDropped)
{
    auto client = core_test::gps_client();
    gpslink *rec = record_of(*client);
    gps_device *a = gps_sender_add_dev("A");
    gpslink *null_link = nullptr;
    char *null_text = nullptr;
    // Both lists now start with a null element, which binding meets while it looks for an existing
    // entry.
    adt_dlist_add(a->host_list, nullptr, &null_link);
    adt_dlist_add(rec->subscribed_ids, nullptr, &null_text);
    EXPECT_EQ(gps_subscribe_bind_device("A", rec), 1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gpslink == NULL"));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "hostid_exit == NULL"));
    EXPECT_EQ(host_list_of("A"), Records{rec});
    EXPECT_EQ(subscribed_ids_of(rec), Ids{"A"});

    // Binding removed the first null text, as the check above shows, so unsubscribe needs a new
    // one to meet in its own scan.
    adt_dlist_insert(rec->subscribed_ids, adt_dlist_head(rec->subscribed_ids), &null_text);
    EXPECT_EQ(command(*client, unsubscribe_json({"A"})), R"({"ret":0})");
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "host_lst == NULL"));
    EXPECT_TRUE(subscribed_ids_of(rec).empty());
    EXPECT_TRUE(host_list_of("A").empty());
}

// The lists change before the reply is sent and are not rolled back when sending fails. A client
// that hears nothing may therefore be subscribed; it can ask again, since a repeat adds no second
// entry.
TEST_F(SubscribeTest, ReplyThatIsNotSentKeepsTheChanges)
{
    auto client = core_test::gps_client();
    client->fail_sends(true);
    EXPECT_EQ(command(*client, subscribe_json({"A"})), NO_REPLY);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "ms_send_package() failed"));
    EXPECT_EQ(subscribed_ids_of(record_of(*client)), Ids{"A"});
}

TEST_F(SubscribeTest, BindRefusesNullArguments)
{
    // Allocated without a connection, so no close will release it and the test does so itself.
    gpslink *rec = gps_link_alloc(nullptr);
    EXPECT_EQ(gps_subscribe_bind_device(nullptr, rec), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "devid == NULL"));
    EXPECT_EQ(gps_subscribe_bind_device("A", nullptr), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "link == NULL"));
    gps_link_release(rec);
}

class SubscribeFatalTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // This style runs the test binary anew for the child, SetUp() included, instead of
        // continuing in a fork of a process that may have threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        core_test::start_core();
    }
    void TearDown() override { core_test::stop_core(); }
};

TEST_F(SubscribeFatalTest, ReplyNotBuilt)
{
    // The build failure is armed after gps_client(), so it hits the command's reply and not a
    // package built during login. The block runs in the child process, so the parent's table and
    // registry do not see it.
    EXPECT_EXIT(
        {
            auto client = core_test::gps_client();
            ms_fail_next_build(1);
            client->read(gps_test::cmd_request(subscribe_json({"A"})));
        },
        ::testing::ExitedWithCode(1), "\\[5\\] gps_subscribe.cpp:" GPS_DEATH_NUMBER " mp_build_package_ret_cmd_chs\\(\\) failed");
}

} // namespace
