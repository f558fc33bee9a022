// The bytes of the link between the thread that reads them and the thread that parses them: a
// queue of blocks bounded by the bytes it holds. The reader does nothing but read, so the host
// sees its link read at once even when parsing falls behind for a moment (a busy machine that
// leaves the parser off a core for a while): up to max_bytes wait here, not in the host's queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace gps_map {

class LinkPipe {
  public:
    explicit LinkPipe(size_t max_bytes) : max_(max_bytes) {}

    // The reader: a block to fill (reused when one is free), then handed over. put() waits while
    // the pipe is full; false once closed.
    std::vector<uint8_t> block(size_t size);
    bool put(std::vector<uint8_t> block, size_t len);
    // The reader's end: what the parser gets after the last block.
    void end(const std::string &reason);

    // The parser: the next block (its bytes appended to *out), or false at the end (*reason).
    bool take(std::vector<uint8_t> *out, std::string *reason);
    // The parser stops taking: put() returns false from then on.
    void close();
    void give_back(std::vector<uint8_t> block);

    size_t high_water() const;

  private:
    struct Block {
        std::vector<uint8_t> data;
        size_t len;
    };
    const size_t max_;
    mutable std::mutex mu_;
    std::condition_variable room_, filled_;
    std::deque<Block> blocks_;
    std::vector<std::vector<uint8_t>> free_;
    size_t bytes_ = 0, high_ = 0;
    bool ended_ = false, closed_ = false;
    std::string reason_;
};

} // namespace gps_map
