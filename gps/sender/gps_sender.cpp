// Start and stop of the sender, its upload settings and the configuration update.
//
// Threads: gps_sender_init and gps_sender_cleanup run on the thread that starts and stops the
// module; the settings commands and the update run on message-service threads; the worker reads
// the settings through gps_sender_settings; the update thread replaces the patrol list under the
// write side of the patrol lock. Cleanup clears the running flag first and releases nothing
// until the worker has left its loop and no update thread is left.
#include "gps_sender.h"

#include "gps_config_file.h"
#include "gps_intake.h"
#include "gps_log.h"
#include "gps_mutex.h"
#include "gps_patrol.h"
#include "gps_patrol_state.h"
#include "gps_registry.h"
#include "gps_settings.h"
#include "gps_publish.h"
#include "gps_upload.h"
#include "gps_worker.h"

namespace {

constexpr std::size_t PATROL_ELEMENT_SIZE = sizeof(void *);

std::atomic<int> s_is_running{0};
std::atomic<int> s_is_update{0};
gps_mutex s_update_lock; // with s_update_done, the stop's wait for an update thread
gps_condition s_update_done;
os_thread_t s_gps_thread;

// What a start has created so far, so that a failed start and the stop release exactly that.
struct started_parts {
    bool intake = false;
    bool registry_mutex = false;
    bool upload = false;
    bool publish = false;
};
started_parts s_started;

void free_patrol_list()
{
    adt_dlist_t *list = gps_patrol_state_exchange_list(nullptr);
    if (list != nullptr) {
        gps_patrol_list_free(list);
    }
}

// Releases what the start created. The worker and any update thread are gone by now.
void release_started()
{
    if (s_started.registry_mutex) {
        gps_registry_mutex_destroy();
    }
    if (s_started.intake) {
        gps_intake_stop();
    }
    if (s_started.upload) {
        gps_upload_stop();
    }
    if (s_started.publish) {
        gps_publish_stop();
    }
    if (os_rwlock_t *lock = gps_patrol_state_take_lock()) {
        os_rwlock_destroy(lock);
    }
    free_patrol_list();
    s_started = started_parts{};
}

void wait_for_update_thread()
{
    gps_lock guard(s_update_lock);
    while (s_is_update.load(std::memory_order_seq_cst) != 0) {
        s_update_done.wait(s_update_lock);
    }
}

// Ends an update: the flag is cleared under the lock that the stop's wait holds between its test
// and its wait, so the notice cannot fall between the two; and the notice goes out under it, so
// the stop cannot return before the update thread is done with the condition.
void end_update()
{
    gps_lock guard(s_update_lock);
    s_is_update.store(0, std::memory_order_seq_cst);
    s_update_done.notify_all();
}

// Stops what a start began and reports the failure.
int fail_start()
{
    s_is_running.store(0, std::memory_order_seq_cst);
    gps_intake_close();
    gps_worker_wait_stopped();
    wait_for_update_thread();
    release_started();
    return 0;
}


} // namespace

int gps_sender_init()
{
    if (s_is_running.exchange(1, std::memory_order_seq_cst) != 0) {
        return 1;
    }
    if (!gps_intake_start()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_intake_start()");
        return fail_start();
    }
    s_started.intake = true;
    if (!gps_registry_mutex_init()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_registry_mutex_init()");
        return fail_start();
    }
    s_started.registry_mutex = true;
    os_rwlock_t *rwlock = os_rwlock_create();
    if (rwlock == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "os_rwlock_create faild!");
        return fail_start();
    }
    gps_patrol_state_set_lock(rwlock);

    gps_sender_get_gpsserver_addr();

    // The patrol list and the empty registry are in place before the worker starts.
    adt_dlist_t *patrols = adt_dlist_create(PATROL_ELEMENT_SIZE);
    if (patrols == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_create s_ls_gps_patrol_list fail");
        return fail_start();
    }
    // Loaded (and indexed) before it is put in force, as an update does.
    if (!init_outrange_list(patrols)) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "!init_outrange_list(s_ls_gps_patrol_list)");
    }
    gps_patrol_state_exchange_list(patrols);
    gps_registry_empty();

    gps_worker_mark_started();
    if (!os_thread_create(&s_gps_thread, 0, thr_gps_sender, nullptr)) {
        gps_worker_mark_stopped();
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_create(&s_gps_thread, 0, thr_gps_sender, NULL)");
        return fail_start();
    }
    if (!os_thread_detach(&s_gps_thread)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_detach(&s_gps_thread)");
        return fail_start();
    }
    // The uploader runs beside the worker; until it runs, the worker has no fix to hand it.
    if (!gps_upload_start()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_upload_start()");
        return fail_start();
    }
    s_started.upload = true;
    // Last, as the uploader: no fix reaches the worker before the module's handler is bound,
    // after this start. Its threads come after the worker's and the uploader's.
    if (!gps_publish_start()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_publish_start()");
        return fail_start();
    }
    s_started.publish = true;
    return 1;
}

void gps_sender_cleanup()
{
    if (s_is_running.exchange(0, std::memory_order_seq_cst) == 0) {
        return;
    }
    gps_intake_close();
    gps_worker_wait_stopped();
    wait_for_update_thread();
    release_started();
}

bool gps_sender_is_running()
{
    return s_is_running.load(std::memory_order_acquire) != 0;
}

int gps_sender_update()
{
    GPS_LOG(LOG_LEVEL_PROGRESS, "[GPS] update config start");
    int idle = 0;
    if (!s_is_update.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "thr_update_config_file is updateing");
        return -2;
    }
    // Cleanup clears the running flag before it waits for s_is_update: either it waits for this
    // update, or this update sees the sender stopped.
    if (s_is_running.load(std::memory_order_seq_cst) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!s_is_running");
        end_update();
        return -1;
    }
    gps_sender_get_gpsserver_addr();
    gps_publish_reload();
    adt_dlist_t *list_new = adt_dlist_create(PATROL_ELEMENT_SIZE);
    if (list_new == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_create list_new fail");
        end_update();
        return -1;
    }
    if (!init_outrange_list(list_new)) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "!init_outrange_list(list_new)");
    }
    // A handle of this call's own: the thread may end, and another update begin, before the
    // detach below.
    os_thread_t update_config_thread{};
    if (!os_thread_create(&update_config_thread, 0, thr_update_config_file, list_new)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gps_sender_update create s_update_config_thread fail");
        gps_patrol_list_free(list_new);
        end_update();
        return -1;
    }
    os_thread_detach(&update_config_thread);
    GPS_LOG(LOG_LEVEL_PROGRESS, "[GPS] update config complete");
    return 0;
}

int thr_update_config_file(void *new_list)
{
    auto *list_new = static_cast<adt_dlist_t *>(new_list);
    if (list_new == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "arg == NULL");
    } else if (os_rwlock_t *lock = gps_sender_patrol_rwlock(); lock == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "s_patrol_rwlock == NULL");
        gps_patrol_list_free(list_new);
    } else {
        // The write side waits for a running patrol check; no check sees a freed record.
        os_rwlock_wrlock(lock);
        adt_dlist_t *old = gps_patrol_state_exchange_list(list_new);
        if (old != nullptr) {
            gps_patrol_list_free(old);
        }
        os_rwlock_unlock(lock);
    }
    end_update(); // the last touch of the sender's state
    return 0;
}

int gps_sender_get_update_status()
{
    if (s_is_update.load(std::memory_order_seq_cst) != 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gps s_is_update");
        return -2;
    }
    return 0;
}
