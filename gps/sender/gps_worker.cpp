// The worker thread. It waits on the intake until items arrive, takes them a block at a time
// and never sleeps while items wait, so a fix leaves the module as soon as the worker is free.
#include "gps_worker.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "gps_event.h"
#include "gps_forward.h"
#include "gps_intake.h"
#include "gps_log.h"
#include "gps_patrol.h"
#include "gps_sender.h"
#include "gps_settings.h"
#include "gps_stats.h"
#include "gps_upload.h"

namespace {

std::atomic<bool> s_in_loop{false};
constexpr auto GATHER_TIME = std::chrono::microseconds(500);

void process_item(char *item, void *ctx)
{
    // A stop ends a block early: what is left is dropped with the queue.
    if (!gps_sender_is_running()) {
        gps_stat_add(gps_stat::items_dropped_stopped);
        return;
    }
    gps_worker_handle_item(item, static_cast<gps_worker_ctx *>(ctx));
}

} // namespace

int gps_worker_handle_item(char *item, gps_worker_ctx *ctx)
{
    if (item == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "item == NULL");
        return 0;
    }
    if (ctx == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "ctx == NULL");
        return 0;
    }
    if (!gps_sender_parse_rmc(item, &ctx->rec)) {
        return 0;
    }
    gps_sender_to_gpsvalue(&ctx->rec, &ctx->fix);
    gps_stat_add(gps_stat::fixes_parsed);
    gps_sender_check_outrange(&ctx->fix);

    // One rate decision per fix and one package for all platform links; only without any
    // platform link does the fix go towards the GPS web server.
    const int links = gps_link_platform_links(ctx->links, MAX_LINK_NUM);
    if (links > 0) {
        gps_sender_send_to_platform(ctx->links, links, &ctx->fix);
    } else if (gps_settings_upload_on(gps_settings_current())) {
        gps_sender_http_upload(&ctx->fix);
    }
    gps_sender_broadcast(&ctx->fix);
    return 1;
}

int thr_gps_sender(void *)
{
    gps_worker_ctx *ctx = new (std::nothrow) gps_worker_ctx{};
    if (ctx == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "ctx == NULL");
        gps_worker_mark_stopped();
        return 0;
    }
    while (gps_sender_is_running()) {
        // Waits only while nothing is queued; a stop closes the intake and ends the wait.
        if (!gps_intake_wait()) {
            continue;
        }
        // Woken for a few items, the worker lets more gather first: a wake-up per item would
        // cost more than the item, and half a millisecond is far below what a fix may wait.
        if (gps_intake_pending() < GPS_QUEUE_BLOCK_ITEMS) {
            std::this_thread::sleep_for(GATHER_TIME);
        }
        const auto started = std::chrono::steady_clock::now();
        while (gps_intake_process(process_item, ctx) > 0 && gps_sender_is_running()) {
        }
        const auto busy = std::chrono::steady_clock::now() - started;
        gps_stat_add(gps_stat::worker_busy_us,
                     static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(busy).count()));
    }
    delete ctx;
    gps_worker_mark_stopped(); // the last touch of the module's state
    return 0;
}

void gps_worker_mark_started()
{
    s_in_loop.store(true, std::memory_order_release);
}

void gps_worker_mark_stopped()
{
    s_in_loop.store(false, std::memory_order_release);
}

void gps_worker_wait_stopped()
{
    while (s_in_loop.load(std::memory_order_acquire)) {
        os_sleep(1);
    }
}

bool gps_worker_in_loop()
{
    return s_in_loop.load(std::memory_order_acquire);
}
