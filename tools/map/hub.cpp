/*
 * Fans each published message out to the queues of all listed watchers, under one mutex and one
 * condition variable. join() lists a watcher, publish() fills the queues or throws a full watcher
 * out, and next() empties one queue for its caller. A handle outlives its place in the list, so a
 * dropped watcher still learns of its end from next().
 */
#include "hub.h"

#include <algorithm>

namespace gps_map {

Hub::Handle Hub::join(Message first)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || watchers_.size() >= max_watchers_) {
        ++counters_.refused;
        return nullptr;
    }
    auto w = std::make_shared<Watcher>();
    w->bytes = first->size();
    w->queue.push_back(std::move(first));
    watchers_.push_back(w);
    ++counters_.joined;
    return w;
}

void Hub::leave(const Handle &w)
{
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.remove(w);
}

size_t Hub::publish(const Message &message)
{
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++counters_.published;
        for (auto it = watchers_.begin(); it != watchers_.end();) {
            Watcher &w = **it;
            // With a bound of 1000 and 900 bytes unread, a message of 200 makes 1100 and drops the
            // watcher.
            if (w.bytes + message->size() > max_queued_) {
                w.dropped = true;
                w.queue.clear();
                w.bytes = 0;
                ++counters_.dropped;
                ++dropped;
                it = watchers_.erase(it);
                continue;
            }
            w.queue.push_back(message);
            w.bytes += message->size();
            ++it;
        }
    }
    // The watchers share this condition variable but wait for different queues, so waking just one
    // could pick the wrong one.
    cv_.notify_all();
    return dropped;
}

std::vector<Message> Hub::next(const Handle &w, std::chrono::milliseconds timeout, bool *ended)
{
    std::unique_lock<std::mutex> lock(mu_);
    // A timeout is no error: the result is then empty and *ended is false.
    cv_.wait_for(lock, timeout, [&] { return stopped_ || w->dropped || !w->queue.empty(); });
    std::vector<Message> out(std::make_move_iterator(w->queue.begin()), std::make_move_iterator(w->queue.end()));
    w->queue.clear();
    w->bytes = 0;
    *ended = stopped_ || w->dropped;
    return out;
}

void Hub::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

Hub::Counters Hub::counters() const
{
    std::lock_guard<std::mutex> lock(mu_);
    Counters c = counters_;
    c.watching = watchers_.size();
    return c;
}

} // namespace gps_map
