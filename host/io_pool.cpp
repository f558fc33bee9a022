/*
 * Builds a fixed set of single-threaded event loops, runs each on its own named thread and tears
 * them down, while a small probe counts tasks that pass through them. The contexts exist from
 * construction, so work can be posted before start() gives them threads. The destructor calls
 * stop(), which leaves threads_ empty, so an earlier explicit stop() does no harm.
 */
#include "io_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

namespace gps_host {

IoPool::IoPool(int threads)
{
    const int n = std::max(threads, 1);
    for (int i = 0; i < n; ++i) {
        // One thread runs it (others only post to it): asio need not wake another of its threads.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // Without the guard run() would return, and its thread end, as soon as the context had
        // nothing to do.
        work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
}

IoPool::~IoPool()
{
    stop();
}

asio::io_context &IoPool::next()
{
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::start()
{
    if (!threads_.empty()) {
        return;
    }
    for (size_t i = 0; i < contexts_.size(); ++i) {
        threads_.emplace_back([this, i] {
            char name[16];
            std::snprintf(name, sizeof name, "gps-io-%zu", i);
            pthread_setname_np(pthread_self(), name);
            contexts_[i]->run();
        });
    }
}

void IoPool::stop()
{
    work_.clear();
    for (auto &c : contexts_) {
        c->stop();
    }
    for (auto &t : threads_) {
        t.join();
    }
    threads_.clear();
}

bool IoProbe::answered_and_post_again()
{
    const bool answered = posted_ && answered_->load() == pool_.size();
    // A round still short of answers posts nothing new, so the count never mixes two rounds; the
    // first call only posts and returns false.
    if (answered || !posted_) {
        posted_ = true;
        answered_->store(0);
        for (size_t i = 0; i < pool_.size(); ++i) {
            asio::post(pool_.at(i), [count = answered_] { count->fetch_add(1); });
        }
    }
    return answered;
}

} // namespace gps_host
