/*
 * Collects log lines for tests. The constructor registers State::hook with the log, which then
 * appends each line it receives to a list under the mutex. The queries take the same mutex, and
 * wait_for sleeps on the condition variable that the hook signals.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "log_settings.h"
#include "test_platform.h"

namespace gps_test {
namespace {
bool is_line(const LogLine &l, int level, std::string_view message)
{
    return l.level == level && l.message == message;
}
} // namespace

struct LogCapture::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<LogLine> lines; // guarded by mutex

    static void hook(void *ctx, const log_record *r)
    {
        auto *s = static_cast<State *>(ctx);
        {
            std::lock_guard<std::mutex> guard(s->mutex);
            // The record points into buffers of the logging call, so it must not be kept beyond
            // this call.
            s->lines.push_back(LogLine{r->level, r->file, r->line, r->message});
        }
        // Signalled after the mutex is released, so a woken waiter need not block on it again.
        s->cv.notify_all();
    }
};

// Without echo the hook is registered as quiet, and the log then skips its destination for as long
// as the hook is there.
LogCapture::LogCapture(bool echo)
    : state_(new State), hook_id_(log_add_hook(&State::hook, state_, echo ? 0 : 1))
{
    if (hook_id_ == 0) {
        // The destructor does not run when the constructor throws, so the state is freed here.
        delete state_;
        throw std::runtime_error("no free log hook");
    }
}

LogCapture::~LogCapture()
{
    log_remove_hook(hook_id_); // waits for a line being written to this hook
    delete state_;
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(int level, std::string_view message) const
{
    // count() takes the mutex, which is not recursive, so it must not be held here.
    return count(level, message) > 0;
}

int LogCapture::count(int level, std::string_view message) const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return static_cast<int>(std::count_if(state_->lines.begin(), state_->lines.end(),
                                          [&](const LogLine &l) { return is_line(l, level, message); }));
}

bool LogCapture::contains_text(std::string_view fragment) const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const LogLine &l) { return l.message.find(fragment) != std::string::npos; });
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->lines.clear();
}

bool LogCapture::wait_for(int level, std::string_view message, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The condition is tested before the first sleep, so a line already captured returns at once.
    // The mutex is released while waiting, which lets the hook add lines; false means the timeout
    // passed without a match.
    return state_->cv.wait_for(lock, timeout, [&] {
        return std::any_of(state_->lines.begin(), state_->lines.end(),
                           [&](const LogLine &l) { return is_line(l, level, message); });
    });
}

} // namespace gps_test
