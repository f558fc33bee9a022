// A capture file replayed as a receiver would send it: at the pace of its sentence times (or N
// times faster, or without pauses), '#' comment lines left out, LF-only line ends sent as CR LF;
// once or in a loop.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "host_log.h"
#include "source.h"

namespace gps_host {
namespace {

// Replays a file into a recorder as a chain of short turns on its strand. open_file() resets the
// reading state and calls step(), which takes parts from next_part(), drops comments, and either
// feeds a part at once or keeps it in line_ while a timer runs. The end of the file leads to a
// finished state or, when looping, back to open_file(); failures get there too, after a back-off
// delay. Timers and posted turns hold a shared_ptr to the source and look at stopped_ before they
// touch anything.
constexpr size_t MAX_LINE = 4096;   // longer lines are passed on in parts
constexpr int LINES_PER_TURN = 256; // then the strand is given back to others

class FileSource final : public Source {
  public:
    FileSource(Recorder &rec, const SourceSettings &s)
        : rec_(rec), s_(s), timer_(rec.strand()), backoff_(s.backoff_ms, s.backoff_max_ms), crlf_(s.crlf),
          buf_(65536)
    {
    }
    ~FileSource() override { close_file(); }

    bool start(std::string *error) override
    {
        // A file missing at start is a mistake of the settings, unless the source waits for it.
        if (!source_can_start(rec_.settings(), error)) {
            return false;
        }
        // A failure to open from here on no longer fails the start: open_file() schedules its own
        // retry, which is also how a source with wait set copes with a missing file.
        open_file();
        return true;
    }

    void stop() override
    {
        // Nothing sets this back to false, so a stopped source cannot be started again.
        stopped_ = true;
        timer_.cancel();
        close_file();
    }

  private:
    void close_file()
    {
        if (f_ != nullptr) {
            std::fclose(f_);
            f_ = nullptr;
        }
    }

    void open_file()
    {
        if (stopped_) {
            return;
        }
        f_ = std::fopen(s_.path.c_str(), "rb");
        if (f_ == nullptr) {
            rec_.counters().source_failures.fetch_add(1, std::memory_order_relaxed);
            auto delay = backoff_.next();
            HOST_LOG(LOG_LEVEL_FAILURE, "recorder %s: cannot open %s: %s; retry in %lld ms",
                     rec_.id().c_str(), s_.path.c_str(), std::strerror(errno),
                     static_cast<long long>(delay.count()));
            rec_.set_state(SourceState::waiting);
            wait_then(delay, [this] { open_file(); });
            return;
        }
        rec_.counters().source_starts.fetch_add(1, std::memory_order_relaxed);
        rec_.set_state(SourceState::running);
        // Bytes left in the buffer belong to the previous opening and must not be mixed with the
        // new one.
        pos_ = len_ = 0;
        at_line_start_ = true;
        skipping_ = false;
        // With no earlier time to compare with, the first timed sentence of each round goes out
        // without a pause.
        last_time_.reset();
        crlf_.reset();
        step();
    }

    template <typename F> void wait_then(std::chrono::steady_clock::duration d, F f)
    {
        timer_.expires_after(d);
        // The captured self keeps the source alive while the timer runs, which requires that a
        // shared_ptr already owns it. A handler that was already queued when stop() cancelled the
        // timer arrives without an error, hence the second test on stopped_.
        timer_.async_wait([self = shared_from_this(), this, f](std::error_code ec) {
            if (!ec && !stopped_) {
                f();
            }
        });
    }

    // The next part of a line, at most MAX_LINE bytes, with its LF when it has one. 1 read, 0 end
    // of file, -1 read error.
    int next_part(std::string &part, bool *starts_line)
    {
        part.clear();
        *starts_line = at_line_start_;
        // A line of 10000 bytes comes out as parts of 4096, 4096 and 1808 bytes, and only the
        // first reports starts_line. A last line without LF is still returned as a part; the call
        // after it returns 0.
        while (part.size() < MAX_LINE) {
            if (pos_ == len_) {
                len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
                pos_ = 0;
                if (len_ == 0) {
                    if (std::ferror(f_)) {
                        // Bytes already gathered in part are not delivered, since step() goes
                        // straight to read_failed().
                        return -1;
                    }
                    break;
                }
            }
            size_t room = std::min(len_ - pos_, MAX_LINE - part.size());
            const char *start = buf_.data() + pos_;
            const char *lf = static_cast<const char *>(std::memchr(start, '\n', room));
            size_t take = lf != nullptr ? static_cast<size_t>(lf - start) + 1 : room;
            part.append(start, take);
            pos_ += take;
            if (lf != nullptr) {
                break;
            }
        }
        if (part.empty()) {
            return 0;
        }
        at_line_start_ = part.back() == '\n';
        return 1;
    }

    void step()
    {
        // Skipped comments count towards the turn too, so a long run of them cannot hold the
        // strand. stopped_ is tested before each part because stop() leaves f_ null.
        for (int n = 0; n < LINES_PER_TURN && !stopped_; ++n) {
            // A set have_line_ means the timer for line_ has just run out: the line is fed below
            // without being read or timed again.
            if (!have_line_) {
                bool starts = false;
                int r = next_part(line_, &starts);
                if (r == 0) {
                    end_of_file();
                    return;
                }
                if (r < 0) {
                    read_failed();
                    return;
                }
                if (starts) {
                    // Decided on the first part only and kept for the rest, so a comment longer
                    // than MAX_LINE is left out whole.
                    skipping_ = line_[0] == '#';
                }
                if (skipping_) {
                    continue; // a comment, not receiver output
                }
                have_line_ = true;
                double t = 0.0;
                if (starts && s_.speed > 0.0 && nmea_time_of_day(line_.data(), line_.size(), &t)) {
                    double wait = 0.0;
                    if (last_time_) {
                        double dt = t - *last_time_;
                        // From 23:59:59 to 00:00:00 dt is 0 - 86399, and adding 86400 makes it 1
                        // second, or 0.5 at speed 2. Smaller steps back are taken as no gap at
                        // all.
                        if (dt < -43200.0) {
                            dt += 86400.0; // past midnight
                        }
                        wait = std::min(std::max(dt, 0.0), s_.max_gap) / s_.speed;
                    }
                    last_time_ = t;
                    if (wait > 0.0) {
                        // Flushed before the pause, so that lines already fed do not have to wait
                        // for the next one.
                        rec_.flush();
                        wait_then(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(wait)),
                                  [this] { step(); });
                        return;
                    }
                }
            }
            have_line_ = false;
            crlf_.feed(rec_, line_.data(), line_.size());
        }
        if (!stopped_) {
            asio::post(rec_.strand(), [self = shared_from_this(), this] {
                if (!stopped_) {
                    step();
                }
            });
        }
    }

    void end_of_file()
    {
        rec_.flush();
        close_file();
        backoff_.reset();
        if (s_.loop) {
            HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: replay of %s starts over", rec_.id().c_str(),
                     s_.path.c_str());
            // One pause of a sentence gap between two rounds, so that a looped capture keeps its pace.
            auto pause = s_.speed > 0.0 ? std::chrono::duration<double>(std::min(1.0, s_.max_gap) / s_.speed)
                                        : std::chrono::duration<double>(0);
            // Goes through the timer even for a pause of 0; calling open_file() directly would
            // nest one round inside another without end.
            wait_then(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause),
                      [this] { open_file(); });
            return;
        }
        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: replay of %s finished", rec_.id().c_str(),
                 s_.path.c_str());
        rec_.set_state(SourceState::finished);
    }

    void read_failed()
    {
        rec_.flush();
        close_file();
        rec_.counters().source_failures.fetch_add(1, std::memory_order_relaxed);
        auto delay = backoff_.next();
        HOST_LOG(LOG_LEVEL_FAILURE, "recorder %s: reading %s failed; retry in %lld ms", rec_.id().c_str(),
                 s_.path.c_str(), static_cast<long long>(delay.count()));
        rec_.set_state(SourceState::waiting);
        wait_then(delay, [this] { open_file(); });
    }

    // Held by reference, so the recorder has to outlive the source and its pending handlers.
    Recorder &rec_;
    SourceSettings s_;
    asio::steady_timer timer_;
    Backoff backoff_;
    CrlfNormaliser crlf_;
    std::FILE *f_ = nullptr;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool at_line_start_ = true;
    bool skipping_ = false;
    bool have_line_ = false; // line_ waits for its time
    std::string line_;
    std::optional<double> last_time_;
    bool stopped_ = false;
};

} // namespace

std::shared_ptr<Source> make_file_source(Recorder &rec, const SourceSettings &s)
{
    return std::make_shared<FileSource>(rec, s);
}

} // namespace gps_host
