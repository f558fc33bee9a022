/*
 * Brings the link table, the device registry and the event handler to a known state for a test,
 * then drives them through test links and reads back what they hold. Logins and commands go in as
 * encoded packages by way of TestLink::read(), so they take the handler's path, while the list
 * readers look at the registry and the records directly. The table and registry are shared by the
 * whole process, so start_core() has to run before any other helper.
 */
#include "support/core_fixture.h"

#include <cstdio>

#include "gps_login.h"
#include "gps_module.h"
#include "ms_host.h"

namespace core_test {

void start_core()
{
    // A static local, so the mutex is initialised once per process however many tests call this;
    // later calls check the stored result.
    static const bool registry_mutex_ready = gps_registry_mutex_init() != 0;
    ASSERT_TRUE(registry_mutex_ready);
    // The table first: it releases the records of an earlier test, whose device logins are
    // looked up in the registry before it is emptied.
    ASSERT_EQ(gps_link_table_start(), 1);
    gps_registry_empty();
    ASSERT_NE(ms_bind_client_event(MODULE_GPS, on_gps_module_event), 0);
}

// Unbinds the handler and nothing more. Records and devices stay until the next start_core()
// clears them.
void stop_core() { ms_bind_client_event(MODULE_GPS, nullptr); }

void CoreTest::SetUp() { start_core(); }
void CoreTest::TearDown() { stop_core(); }

gpslink *record_of(const gps_test::TestLink &link)
{
    return static_cast<gpslink *>(mslink_get_udata(link.link()));
}

std::string local_devid()
{
    char id[MS_DEVID_LEN] = {};
    ms_get_local_devid(id);
    return id;
}

std::unique_ptr<gps_test::TestLink> logged_in(uint16_t kind, const std::string &dev_id)
{
    auto link = std::make_unique<gps_test::TestLink>();
    link->read(gps_test::login_request(dev_id, kind));
    // Drops the packages the login produced, so a test counts from zero.
    link->clear_sent();
    return link;
}

std::unique_ptr<gps_test::TestLink> gps_client() { return logged_in(MP_LOGIN_GPS, local_devid()); }
std::unique_ptr<gps_test::TestLink> platform_client() { return logged_in(MP_LOGIN_PLATFORM, local_devid()); }
std::unique_ptr<gps_test::TestLink> device_client(const std::string &dev_id)
{
    return logged_in(MP_LOGIN_DEVICE, dev_id);
}

std::vector<gpslink *> host_list_of(const std::string &dev_id)
{
    std::vector<gpslink *> out;
    gps_device *dev = gps_sender_find_dev(dev_id.c_str());
    if (dev == nullptr) {
        return out;
    }
    adt_dlist_lock(dev->host_list);
    for (adt_dlist_node_t *n = adt_dlist_head(dev->host_list); n != nullptr; n = adt_dlist_next(n)) {
        // An element holds a pointer to a record, so its data is the address of that pointer.
        out.push_back(*static_cast<gpslink **>(adt_dlist_getdata(n)));
    }
    adt_dlist_unlock(dev->host_list);
    return out;
}

std::vector<std::string> subscribed_ids_of(gpslink *link)
{
    std::vector<std::string> out;
    if (link == nullptr || link->subscribed_ids == nullptr) {
        return out;
    }
    adt_dlist_lock(link->subscribed_ids);
    for (adt_dlist_node_t *n = adt_dlist_head(link->subscribed_ids); n != nullptr; n = adt_dlist_next(n)) {
        const char *text = *static_cast<char **>(adt_dlist_getdata(n));
        out.push_back(text != nullptr ? text : "(null)");
    }
    adt_dlist_unlock(link->subscribed_ids);
    return out;
}

uint32_t scan_in_use()
{
    uint32_t n = 0;
    for (int i = 0; i < MAX_LINK_NUM; ++i) {
        // A slot in use holds its own number as index; a free one holds -1.
        n += gps_link_slot(i)->index.load() == i ? 1 : 0;
    }
    return n;
}

std::vector<mslink_t *> scan_platform_links()
{
    std::vector<mslink_t *> out;
    for (int i = 0; i < MAX_LINK_NUM; ++i) {
        const gpslink *link = gps_link_slot(i);
        if (link->index.load() != -1 && link->mslink.load() != nullptr &&
            link->type.load() == GPS_LINK_TYPE_LOGIN_PLATFORM) {
            out.push_back(link->mslink.load());
        }
    }
    return out;
}

std::vector<mslink_t *> platform_links()
{
    // Sized for the maximum first, because the callee writes through the raw pointer, then cut to
    // the number it returned.
    std::vector<mslink_t *> out(MAX_LINK_NUM);
    out.resize(static_cast<size_t>(gps_link_platform_links(out.data(), MAX_LINK_NUM)));
    return out;
}

std::string command(gps_test::TestLink &link, const std::string &json, uint32_t serial)
{
    // Without this, an earlier reply could be taken for the answer to a refused command.
    link.clear_sent();
    link.read(gps_test::cmd_request(json, serial));
    const auto sent = link.sent();
    if (sent.empty()) {
        return "(no reply)";
    }
    return sent.back().text(MP_ATTR_DATA);
}

namespace {
std::string ids_json(const std::vector<std::string> &ids)
{
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        // Identifiers go in without JSON escaping, so they must not contain quotes or backslashes.
        // A and B give ["A","B"].
        out += (i == 0 ? "\"" : ",\"") + ids[i] + "\"";
    }
    return out + "]";
}
} // namespace

std::string subscribe_json(const std::vector<std::string> &ids)
{
    return R"({"cmd":"subscribe","param":{"dev_ids":)" + ids_json(ids) + "}}";
}

std::string unsubscribe_json(const std::vector<std::string> &ids)
{
    return R"({"cmd":"unsubscribe","param":{"dev_ids":)" + ids_json(ids) + "}}";
}

void fill_registry()
{
    // Starts at the current count, so devices a test added earlier keep their places: with one
    // present, the first new name is FULL-1.
    for (int i = gps_registry_count(); i < MAX_DVR_NUM; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "FULL-%d", i);
        ASSERT_NE(gps_sender_add_dev(id), nullptr) << id;
    }
}

} // namespace core_test
