/*
 * Opens a link whose ops table holds one send callback and records the bytes of each package that
 * callback accepts. The callback gets the State as its context, so the link writes to the same
 * heap object that the accessors read under its mutex. The State therefore has to exist before the
 * link is opened and be deleted only after the link is released.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "ms_host.h"
#include "test_platform.h"

namespace gps_test {

struct TestLink::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<std::vector<uint8_t>> sent; // guarded by mutex
    std::atomic<bool> fail{false};

    static int send(void *ctx, const uint8_t *bytes, size_t len)
    {
        auto *s = static_cast<State *>(ctx);
        if (s->fail.load()) {
            return 0;
        }
        {
            std::lock_guard<std::mutex> guard(s->mutex);
            s->sent.emplace_back(bytes, bytes + len);
        }
        s->cv.notify_all();
        return 1;
    }
};

TestLink::TestLink() : state_(new State), link_(nullptr)
{
    static const ms_link_ops ops{&State::send};
    link_ = ms_link_open(&ops, state_);
    if (link_ == nullptr) {
        // The destructor does not run when a constructor throws, so the State is freed here.
        delete state_;
        throw std::runtime_error("ms_link_open failed");
    }
}

TestLink::~TestLink()
{
    ms_link_release(link_); // closes first; no send runs on the link afterwards
    delete state_;
}

bool TestLink::read(const std::vector<uint8_t> &package_bytes)
{
    return ms_link_deliver_read(link_, package_bytes.data(), package_bytes.size()) != 0;
}

void TestLink::close()
{
    ms_link_deliver_close(link_);
}

void TestLink::fail_sends(bool fail)
{
    state_->fail.store(fail);
}

std::vector<DecodedPackage> TestLink::sent() const
{
    std::vector<std::vector<uint8_t>> copy;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        copy = state_->sent;
    }
    // Decoding happens after the lock is gone, so a slow or throwing DecodedPackage never holds up
    // a send.
    std::vector<DecodedPackage> out;
    out.reserve(copy.size());
    for (auto &bytes : copy) {
        out.emplace_back(std::move(bytes));
    }
    return out;
}

std::size_t TestLink::sent_count() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->sent.size();
}

void TestLink::clear_sent()
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->sent.clear();
}

bool TestLink::wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Counts what was recorded since the last clear_sent; false means the timeout passed with
    // fewer than n.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->sent.size() >= n; });
}

} // namespace gps_test
