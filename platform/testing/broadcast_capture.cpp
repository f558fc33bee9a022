/*
 * Records broadcasts for tests: the constructor registers State::observe, which appends to a list
 * under the mutex, and broadcasts() returns a copy of that list.
 */
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "ms_host.h"
#include "test_platform.h"

namespace gps_test {

struct BroadcastCapture::State {
    mutable std::mutex mutex;
    std::vector<Broadcast> broadcasts; // guarded by mutex

    static void observe(void *ctx, int kind, const char *data, uint32_t len, uint8_t flag)
    {
        auto *s = static_cast<State *>(ctx);
        std::lock_guard<std::mutex> guard(s->mutex);
        // The text ends at the first NUL or at len, while len is kept as passed: "ab" sent with
        // its NUL gives two characters and len 3.
        s->broadcasts.push_back(Broadcast{kind, std::string(data, strnlen(data, len)), len, flag});
    }
};

BroadcastCapture::BroadcastCapture()
    : state_(new State), observer_id_(ms_add_broadcast_observer(&State::observe, state_))
{
    if (observer_id_ == 0) {
        // A constructor that throws gets no destructor call, so the state is freed here.
        delete state_;
        throw std::runtime_error("no free broadcast observer");
    }
}

BroadcastCapture::~BroadcastCapture()
{
    ms_remove_broadcast_observer(observer_id_);
    delete state_;
}

std::vector<BroadcastCapture::Broadcast> BroadcastCapture::broadcasts() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->broadcasts;
}

} // namespace gps_test
