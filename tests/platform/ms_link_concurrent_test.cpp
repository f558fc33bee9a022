// Concurrency of the message-service stand-in: one link's events one at a time, sends racing
// with closes and releases, unbinding waiting for running handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mp_wire.h"
#include "ms_host.h"
#include "test_platform.h"

namespace {
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_handled{0};

void serial_checking_handler(mslink_t *, int, void *)
{
    if (g_inside.fetch_add(1) != 0) {
        g_overlaps.fetch_add(1);
    }
    std::this_thread::yield();
    g_inside.fetch_sub(1);
    g_handled.fetch_add(1);
}
} // namespace

TEST(MsLinkConcurrent, EventsOfOneLinkRunOneAtATime)
{
    g_overlaps = 0;
    g_handled = 0;
    ASSERT_TRUE(ms_bind_client_event(MODULE_GPS, serial_checking_handler));
    {
        gps_test::TestLink link;
        std::vector<uint8_t> req = gps_test::send_request();
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 300; ++i) {
                    link.read(req);
                }
            });
        }
        for (auto &th : threads) {
            th.join();
        }
    }
    ASSERT_TRUE(ms_bind_client_event(MODULE_GPS, nullptr));
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_EQ(g_handled.load(), 6 * 300 + 1); // and the close
}

TEST(MsLinkConcurrent, SendsRacingCloseAndReleaseAreHarmless)
{
    std::vector<uint8_t> buf(65535);
    package pkg{};
    uint8_t zero = 0;
    ASSERT_TRUE(mp_build_package_send_res(buf.data(), 65535, 1, 2, &zero, 1, &pkg));
    for (int round = 0; round < 20; ++round) {
        // The module's table: link addresses read by sender threads while the host closes and
        // releases the links on its own thread.
        constexpr int kLinks = 16;
        std::vector<std::unique_ptr<gps_test::TestLink>> links;
        std::atomic<mslink_t *> table[kLinks];
        for (int i = 0; i < kLinks; ++i) {
            links.push_back(std::make_unique<gps_test::TestLink>());
            table[i] = links.back()->link();
        }
        std::atomic<bool> stop{false};
        std::atomic<long> ok{0};
        std::vector<std::thread> senders;
        senders.emplace_back([&] {
            const char text[] = "{\"event\":13}";
            while (!stop.load()) {
                ms_broadcast_data(1, text, sizeof text, 1);
            }
        });
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&] {
                while (!stop.load()) {
                    for (auto &entry : table) {
                        ok += ms_send_package(entry.load(), &pkg);
                        mslink_get_udata(entry.load());
                    }
                }
            });
        }
        for (int i = 0; i < kLinks; ++i) {
            if (i % 2 == 0) {
                links[static_cast<size_t>(i)]->close();
            } else {
                links[static_cast<size_t>(i)].reset(); // released while its address stays in the table
            }
        }
        stop = true;
        for (auto &th : senders) {
            th.join();
        }
        for (auto &l : links) {
            if (l) {
                size_t n = l->sent_count();
                EXPECT_FALSE(ms_send_package(l->link(), &pkg));
                EXPECT_EQ(l->sent_count(), n); // nothing after the close
            }
        }
    }
}

TEST(MsLinkConcurrent, UnbindWaitsForRunningHandlers)
{
    static std::atomic<bool> entered{false};
    static std::atomic<bool> finished{false};
    entered = false;
    finished = false;
    auto slow = [](mslink_t *, int, void *) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a handler that takes its time
        finished = true;
    };
    ASSERT_TRUE(ms_bind_client_event(MODULE_GPS, slow));
    std::thread deliver([] { ms_deliver_push("{}"); });
    while (!entered.load()) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(ms_bind_client_event(MODULE_GPS, nullptr));
    EXPECT_TRUE(finished.load()); // the unbind returned only after the handler did
    deliver.join();
}
