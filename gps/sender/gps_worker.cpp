// The worker thread. It waits on the intake until items arrive; woken for fewer than a block of
// items it lets more gather for half a millisecond, then takes block after block until the
// queue is empty. While rounds find items it sleeps the gather time between them instead of
// waiting; a round that finds nothing sends it back to the wait. The intake's closing is its
// signal to stop.
#include "gps_worker.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "gps_event.h"
#include "gps_forward.h"
#include "gps_intake.h"
#include "gps_log.h"
#include "gps_mutex.h"
#include "gps_patrol.h"
#include "gps_publish.h"
#include "gps_registry.h"
#include "gps_settings.h"
#include "gps_stats.h"
#include "gps_upload.h"

namespace {

gps_mutex s_loop_lock;
gps_condition s_loop_left;
bool s_in_loop OS_GUARDED_BY(s_loop_lock) = false;
constexpr auto GATHER_TIME = std::chrono::microseconds(500);

void process_item(char *item, void *ctx)
{
    // A stop ends a block early: what is left is dropped with the queue.
    if (gps_intake_closed()) {
        gps_stat_add(gps_stat::items_dropped_stopped);
        return;
    }
    gps_worker_handle_item(item, static_cast<gps_worker_ctx *>(ctx));
}

} // namespace

int gps_worker_take_fix(char *item, strctgps *rec, gpsvalue *fix)
{
    if (!gps_sender_parse_rmc(item, rec)) {
        return 0;
    }
    gps_device *device = gps_sender_find_dev(rec->host_id);
    if (device == nullptr) {
        device = gps_sender_add_dev(rec->host_id);
    }
    if (device == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "dev == NULL");
        gps_stat_add(gps_stat::refused_registry_full);
        return 0;
    }
    rec->device = device;
    gps_sender_to_gpsvalue(rec, fix);
    gps_stat_add(gps_stat::fixes_parsed);
    return 1;
}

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
    if (!gps_worker_take_fix(item, &ctx->rec, &ctx->fix)) {
        return 0;
    }
    // The device's patrol record and host list are the next stages' first reads and lie in
    // lines of their own, mostly not in this core's caches: ask for both now.
    __builtin_prefetch(ctx->fix.device->patrol_memo);
    __builtin_prefetch(ctx->fix.device->host_list);
    gps_sender_check_outrange(&ctx->fix);
    gps_publish_fix(&ctx->fix);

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
    bool streaming = false; // the last round found items
    while (!gps_intake_closed()) {
        // Waits only while nothing came in the last round: while items keep coming the worker
        // does not wait on the intake, so no push has to wake it. A stop closes the intake and
        // ends the wait.
        if (!streaming && !gps_intake_wait()) {
            continue;
        }
        // A few items waiting: let more gather first. A wake-up per item would cost more than
        // the item, and half a millisecond is far below what a fix may wait.
        if (gps_intake_pending() < GPS_QUEUE_BLOCK_ITEMS) {
            std::this_thread::sleep_for(GATHER_TIME);
        }
        const auto started = std::chrono::steady_clock::now();
        streaming = false;
        while (gps_intake_process(process_item, ctx) > 0) {
            streaming = true;
            gps_publish_flush(); // the block's fixes to the publisher at once
            if (gps_intake_closed()) {
                break;
            }
        }
        gps_publish_flush();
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
    gps_lock guard(s_loop_lock);
    s_in_loop = true;
}

// The notice goes out under the lock: the stop cannot return, and the process cannot go on to
// destroy the condition, before the worker is done with it.
void gps_worker_mark_stopped()
{
    gps_lock guard(s_loop_lock);
    s_in_loop = false;
    s_loop_left.notify_all();
}

void gps_worker_wait_stopped()
{
    gps_lock guard(s_loop_lock);
    while (s_in_loop) {
        s_loop_left.wait(s_loop_lock);
    }
}

bool gps_worker_in_loop()
{
    gps_lock guard(s_loop_lock);
    return s_in_loop;
}
