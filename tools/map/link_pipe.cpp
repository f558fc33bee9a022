/*
 * Passes blocks of bytes from one thread to another, with one mutex over the queue, the byte count
 * and the spare blocks. The reader calls block(), fills it and calls put(); the parser calls
 * take(), which copies the bytes out and returns the block to the spares. end() finishes the pipe
 * from the reader's side, close() from the parser's.
 */
#include "link_pipe.h"

#include <algorithm>

namespace gps_map {

std::vector<uint8_t> LinkPipe::block(size_t size)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        b.resize(size);
        return b;
    }
    return std::vector<uint8_t>(size);
}

bool LinkPipe::put(std::vector<uint8_t> block, size_t len)
{
    std::unique_lock<std::mutex> lock(mu_);
    // An empty queue takes a block of whatever size; one larger than max_ would otherwise wait
    // until close().
    room_.wait(lock, [&] { return closed_ || bytes_ + len <= max_ || blocks_.empty(); });
    if (closed_) {
        return false;
    }
    bytes_ += len;
    high_ = std::max(high_, bytes_);
    blocks_.push_back({std::move(block), len});
    filled_.notify_one();
    return true;
}

void LinkPipe::end(const std::string &reason)
{
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    reason_ = reason;
    filled_.notify_one();
}

bool LinkPipe::take(std::vector<uint8_t> *out, std::string *reason)
{
    std::unique_lock<std::mutex> lock(mu_);
    // Queued blocks come before the end: the reason is given only once the queue is empty.
    filled_.wait(lock, [&] { return !blocks_.empty() || ended_; });
    if (blocks_.empty()) {
        *reason = reason_;
        return false;
    }
    Block b = std::move(blocks_.front());
    blocks_.pop_front();
    bytes_ -= b.len;
    room_.notify_one();
    // give_back() locks the same mutex, which is not recursive, so it must be released first.
    lock.unlock();
    out->insert(out->end(), b.data.begin(), b.data.begin() + static_cast<long>(b.len));
    give_back(std::move(b.data));
    return true;
}

void LinkPipe::close()
{
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    room_.notify_all();
}

void LinkPipe::give_back(std::vector<uint8_t> block)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < 8) {
        free_.push_back(std::move(block));
    }
}

size_t LinkPipe::high_water() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return high_;
}

} // namespace gps_map
