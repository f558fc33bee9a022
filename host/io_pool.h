// The host's I/O threads, each running an io_context of its own, so that a socket's completions
// run on the thread whose epoll saw them. The threads of one shared context handed most
// completions to one another through futex wake-ups, about a third of each thread's time at the
// design point.
//
// What goes where: the links and their acceptor on the first context (the links' writers are
// started together by one timer, so a package that many links share is written and released on
// one thread); the recorders in turn over every context; the control socket, whose commands may
// take a while (a reload), on the last. With one thread all of them share it.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace gps_host {

class IoPool {
  public:
    explicit IoPool(int threads);
    ~IoPool();
    IoPool(const IoPool &) = delete;
    IoPool &operator=(const IoPool &) = delete;

    size_t size() const { return contexts_.size(); }
    asio::io_context &at(size_t i) { return *contexts_[i]; }
    asio::io_context &first() { return *contexts_.front(); }
    asio::io_context &last() { return *contexts_.back(); }
    // The contexts in turn; any thread.
    asio::io_context &next();

    // Runs each context on a thread of its own, named gps-io-N (top -H, /proc/PID/task/*/comm).
    void start();
    // Lets the contexts run out of work, stops them and waits for their threads.
    void stop();

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
};

// The watchdog's check that every I/O thread takes work: each round posts a task to every
// context, and answers yes once all of the previous round's tasks have run. A thread that is
// stuck holds up every later answer. The count is shared with the tasks, which may run after
// the probe is gone. One thread asks (the main thread).
class IoProbe {
  public:
    explicit IoProbe(IoPool &pool) : pool_(pool) {}
    bool answered_and_post_again();

  private:
    IoPool &pool_;
    std::shared_ptr<std::atomic<size_t>> answered_ = std::make_shared<std::atomic<size_t>>(0);
    bool posted_ = false;
};

} // namespace gps_host
