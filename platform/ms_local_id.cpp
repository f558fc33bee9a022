// The local device id, a setting of the service.
#include <atomic>
#include <cstring>
#include <mutex>

#include "ms_host.h"
#include "ms_internal.h"
#include "rw_mutex.h"

namespace {
plain_mutex g_id_mutex;
char g_local_id[MS_DEVID_LEN] OS_GUARDED_BY(g_id_mutex) = MS_DEFAULT_LOCAL_DEVID;
std::atomic<int> g_id_failures{0};
} // namespace

extern "C" {

void ms_set_local_devid(const char *id)
{
    if (id == nullptr) {
        return;
    }
    exclusive_guard<plain_mutex> guard(g_id_mutex);
    // The bound of MS_DEVID_LEN - 1 keeps one byte for the terminator, so a longer id is cut
    // there.
    size_t n = strnlen(id, MS_DEVID_LEN - 1);
    std::memcpy(g_local_id, id, n);
    g_local_id[n] = '\0';
}

int ms_get_local_devid(char *out)
{
    // A null out returns before take_fault is reached, so it uses up no planned failure.
    if (out == nullptr || ms_detail::take_fault(g_id_failures)) {
        return 0;
    }
    exclusive_guard<plain_mutex> guard(g_id_mutex);
    // Copies the whole array whatever the id's length, so out needs room for MS_DEVID_LEN bytes.
    std::memcpy(out, g_local_id, MS_DEVID_LEN);
    return 1;
}

void ms_fail_next_local_devid(int n)
{
    // A negative n counts as 0 here, unlike in os_fault_set.
    g_id_failures.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

} // extern "C"
