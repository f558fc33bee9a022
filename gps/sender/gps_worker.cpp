// The worker thread: the only consumer of the intake queue and the only thread that runs the
// parse, the patrol check, the forwarding, the upload and the position-data event.
//
// It takes the whole queue in one swap, processes the taken list without any lock, and sleeps
// 1000 ms while the queue is empty and 100 ms after a batch. Sleeps are cut into short slices
// that watch the running flag, so that a stop never waits for a whole sleep.
#include "gps_worker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "gps_event.h"
#include "gps_forward.h"
#include "gps_intake.h"
#include "gps_log.h"
#include "gps_patrol.h"
#include "gps_upload.h"

namespace {

constexpr unsigned IDLE_SLEEP_MS = 1000;
constexpr unsigned BATCH_SLEEP_MS = 100;
constexpr unsigned SLEEP_SLICE_MS = 10;

std::atomic<bool> s_in_loop{false};

void sleep_while_running(unsigned ms)
{
    for (unsigned slept = 0; slept < ms && gps_sender_is_running(); slept += SLEEP_SLICE_MS) {
        os_sleep(std::min(SLEEP_SLICE_MS, ms - slept));
    }
}

// The settings change rarely: the copy is refreshed only when their version moved.
void refresh_settings(gps_worker_ctx *ctx)
{
    const uint32_t version = gps_sender_settings_version();
    if (ctx->settings_loaded && version == ctx->settings_version) {
        return;
    }
    gps_sender_settings(&ctx->settings);
    ctx->settings_version = version;
    ctx->settings_loaded = true;
    ctx->upload_on = std::strstr(ctx->settings.url, "http://") != nullptr;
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
    gps_sender_check_outrange(&ctx->fix);

    // One rate decision per fix and one package for all platform links; only without any
    // platform link does the fix go towards the GPS web server.
    const int links = gps_link_platform_links(ctx->links, MAX_LINK_NUM);
    if (links > 0) {
        gps_sender_send_to_platform(ctx->links, links, &ctx->fix);
    } else {
        refresh_settings(ctx);
        if (ctx->upload_on) {
            gps_sender_http_upload(&ctx->fix);
        }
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
        gps_sender_upload_idle();
        const std::size_t pending = gps_intake_pending();
        if (pending == 0) {
            sleep_while_running(IDLE_SLEEP_MS);
            continue;
        }
        adt_dlist_t *taken = gps_intake_take_all();
        if (taken == nullptr) {
            sleep_while_running(BATCH_SLEEP_MS);
            continue;
        }
        if (pending > GPS_QUEUE_LIMIT) {
            // The worker fell too far behind: the whole backlog goes at once.
            adt_dlist_destroy(taken);
            continue;
        }
        for (adt_dlist_node_t *node = adt_dlist_head(taken); node != nullptr && gps_sender_is_running();
             node = adt_dlist_next(node)) {
            gps_worker_handle_item(static_cast<char *>(adt_dlist_getdata(node)), ctx);
        }
        adt_dlist_destroy(taken);
        sleep_while_running(BATCH_SLEEP_MS);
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
