// Logins, subscriptions, unsubscriptions and closes on several threads while another thread
// keeps delivering to the same devices, and registrations beside lock-free lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gps_host_list.h"
#include "gps_login.h"
#include "support/core_fixture.h"
#include "wait_until.h"

namespace {

using core_test::command;
using core_test::host_list_of;
using core_test::record_of;
using core_test::subscribe_json;
using core_test::subscribed_ids_of;
using core_test::unsubscribe_json;
using gps_test::TestLink;

constexpr int DEVICES = 6;
constexpr int THREADS = 4;
constexpr int ROUNDS = 250;
constexpr size_t KEPT_OPEN = 4; // links each thread holds open at once

std::string device(int i) { return "CON-" + std::to_string(i); }

class CoreConcurrentTest : public core_test::CoreTest {};

// One thread's share: open links, log them in as GPS clients, device logins or platform links,
// subscribe and unsubscribe at random, and close the oldest ones. Half way it calls halfway.
void churn(unsigned seed, std::vector<std::unique_ptr<TestLink>> &open, const std::function<void()> &halfway)
{
    std::mt19937 rng(seed);
    for (int round = 0; round < ROUNDS; ++round) {
        if (round == ROUNDS / 2) {
            halfway();
        }
        const int kind = static_cast<int>(rng() % 4);
        std::unique_ptr<TestLink> link;
        if (kind == 0) {
            link = core_test::device_client(device(static_cast<int>(rng() % DEVICES)));
        } else if (kind == 1) {
            link = core_test::platform_client();
        } else {
            link = core_test::gps_client();
            std::vector<std::string> ids;
            for (int i = 0; i < DEVICES; ++i) {
                if (rng() % 2 == 0) {
                    ids.push_back(device(i));
                }
            }
            command(*link, subscribe_json(ids));
            if (rng() % 2 == 0 && !ids.empty()) {
                command(*link, unsubscribe_json({ids[rng() % ids.size()]}));
            }
        }
        link->read(gps_test::send_request());
        open.push_back(std::move(link));
        if (open.size() > KEPT_OPEN) {
            open.erase(open.begin() + static_cast<long>(rng() % open.size())); // closes it
        }
    }
}

TEST_F(CoreConcurrentTest, ChurnBesideDeliveryLeavesNoReleasedRecordInAnyList)
{
    // The devices are registered by the first login or subscription naming them, on whichever
    // thread gets there first.
    std::atomic<bool> stop{false};
    std::atomic<long> deliveries{0};
    std::thread deliverer([&] {
        const std::string text = R"({"event":12})";
        while (!stop.load()) {
            for (int i = 0; i < DEVICES; ++i) {
                if (gps_device *dev = gps_sender_find_dev(device(i).c_str())) {
                    gps_broadcast_data(dev, text.c_str(), static_cast<uint32_t>(text.size() + 1));
                    deliveries.fetch_add(1);
                }
            }
            std::vector<mslink_t *> platforms(64);
            gps_link_platform_links(platforms.data(), 64);
        }
    });

    std::vector<std::vector<std::unique_ptr<TestLink>>> open(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        // On a busy machine the churn can end before the deliverer's first turn: each thread
        // waits half way until deliveries have begun, so the two always overlap.
        workers.emplace_back([t, &open, &deliveries] {
            churn(1000u + static_cast<unsigned>(t), open[t], [&deliveries] {
                gps_test::wait_until([&deliveries] { return deliveries.load() > 0; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(1));
            });
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    stop.store(true);
    deliverer.join();
    EXPECT_GT(deliveries.load(), 0);
    EXPECT_EQ(gps_registry_count(), DEVICES); // each registered once, however many raced

    // Both sides agree for every link still open, and no list holds anything else.
    std::set<gpslink *> open_records;
    std::map<std::string, std::set<gpslink *>> expected;
    for (auto &links : open) {
        for (auto &link : links) {
            gpslink *rec = record_of(*link);
            ASSERT_NE(rec, nullptr);
            open_records.insert(rec);
            if (rec->type.load() == GPS_LINK_TYPE_LOGIN_GPS) {
                for (const std::string &id : subscribed_ids_of(rec)) {
                    expected[id].insert(rec);
                }
            } else if (rec->type.load() == GPS_LINK_TYPE_LOGIN_DEVICE) {
                expected[rec->dev_id].insert(rec);
            }
        }
    }
    for (int i = 0; i < DEVICES; ++i) {
        const auto list = host_list_of(device(i));
        const std::set<gpslink *> entries(list.begin(), list.end());
        EXPECT_EQ(entries.size(), list.size()) << device(i) << ": a record twice";
        EXPECT_EQ(entries, expected[device(i)]) << device(i);
        for (gpslink *rec : list) {
            EXPECT_NE(rec->index.load(), -1) << device(i) << ": a released record";
        }
    }
    EXPECT_EQ(gps_link_count(), open_records.size());
    EXPECT_EQ(gps_link_count(), core_test::scan_in_use());
    EXPECT_EQ(core_test::platform_links(), core_test::scan_platform_links());

    open.clear(); // closes the rest
    for (int i = 0; i < DEVICES; ++i) {
        EXPECT_TRUE(host_list_of(device(i)).empty()) << device(i);
    }
    EXPECT_EQ(gps_link_count(), 0u);
    EXPECT_EQ(core_test::scan_in_use(), 0u);
    EXPECT_TRUE(core_test::platform_links().empty());
}

// Registrations in order beside lock-free lookups: a lookup never sees a half-made record, a
// record found once is found again at the same address, and since devices register in order,
// finding one means finding every earlier one.
TEST_F(CoreConcurrentTest, LookupsBesideRegistrationsSeeOnlyCompleteRecords)
{
    constexpr int COUNT = 2048;
    std::vector<std::string> ids;
    for (int i = 0; i < COUNT; ++i) {
        ids.push_back("REG-" + std::to_string(i * 7919));
    }
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::vector<gps_device *> seen(COUNT, nullptr);
            std::mt19937 rng(static_cast<unsigned>(r));
            while (!done.load()) {
                const int i = static_cast<int>(rng() % COUNT);
                gps_device *dev = gps_sender_find_dev(ids[i].c_str());
                if (dev == nullptr) {
                    faults.fetch_add(seen[i] != nullptr ? 1 : 0); // was found before
                    continue;
                }
                if (ids[i] != dev->id || dev->host_list == nullptr || (seen[i] && seen[i] != dev)) {
                    faults.fetch_add(1);
                }
                seen[i] = dev;
                if (i > 0 && gps_sender_find_dev(ids[i - 1].c_str()) == nullptr) {
                    faults.fetch_add(1); // registered before i, so published before it
                }
            }
        });
    }
    for (const std::string &id : ids) {
        ASSERT_NE(gps_sender_add_dev(id.c_str()), nullptr);
    }
    done.store(true);
    for (auto &r : readers) {
        r.join();
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(gps_registry_count(), COUNT);
}

} // namespace
