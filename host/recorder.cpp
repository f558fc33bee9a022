#include "recorder.h"

#include <cstring>
#include <future>

#include "host_log.h"
#include "ms_host.h"
#include "source.h"

namespace gps_host {

Recorder::Recorder(asio::io_context &io, RecorderSettings settings, CounterRegistry &counters)
    : io_(io), settings_(std::move(settings)),
      counters_(counters.add_recorder(settings_.id, settings_.source.describe())),
      strand_(asio::make_strand(io)), host_(new nvr_host{}), rng_(settings_.pieces.seed)
{
    std::strncpy(host_->id, settings_.id.c_str(), sizeof(host_->id) - 1);
    next_size_ = draw_piece_size();
    recent_rmc_ = counters.latency().add_recorder(settings_.id);
}

Recorder::~Recorder() = default;

bool Recorder::start(std::string *error)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    const SourceSettings &s = settings_.source;
    switch (s.type) {
    case SourceType::file:
        source_ = make_file_source(*this, s);
        break;
    case SourceType::tcp_listen:
        source_ = make_tcp_listen_source(*this, s);
        break;
    case SourceType::tcp_connect:
        source_ = make_tcp_connect_source(*this, s);
        break;
    case SourceType::serial:
        source_ = make_serial_source(*this, s);
        break;
    case SourceType::gpsd:
        source_ = make_gpsd_source(*this, s);
        break;
    }
    std::promise<bool> started;
    asio::post(strand_, [this, &started, error] { started.set_value(source_->start(error)); });
    bool ok = started.get_future().get();
    if (ok) {
        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: source %s", settings_.id.c_str(),
                 settings_.source.describe().c_str());
    }
    return ok;
}

void Recorder::stop()
{
    std::promise<void> done;
    asio::post(strand_, [this, &done] {
        if (!stopped_) {
            stopped_ = true;
            if (source_) {
                source_->stop();
            }
            host_->destroying = 1;
            set_state(SourceState::stopped);
        }
        done.set_value();
    });
    done.get_future().wait();
}

std::string Recorder::endpoint() const
{
    return source_ ? source_->endpoint() : std::string();
}

size_t Recorder::draw_piece_size()
{
    const PieceSettings &p = settings_.pieces;
    if (p.max <= p.min) {
        return p.min;
    }
    return std::uniform_int_distribution<size_t>(p.min, p.max)(rng_);
}

void Recorder::feed(const char *data, size_t len)
{
    if (data == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "data == NULL");
        return;
    }
    if (stopped_) {
        return;
    }
    pending_.append(data, len);
    size_t off = 0;
    while (pending_.size() - off >= next_size_) {
        push_piece(pending_.data() + off, next_size_);
        off += next_size_;
        next_size_ = draw_piece_size();
    }
    pending_.erase(0, off);
}

void Recorder::flush()
{
    if (stopped_ || pending_.empty()) {
        return;
    }
    push_piece(pending_.data(), pending_.size());
    pending_.clear();
}

void Recorder::push_piece(const char *data, size_t len)
{
    // The stream's lines are followed whole, JSON objects included, for the latency probe.
    uint32_t rmc_time = 0;
    bool ends_rmc = rmc_watch_.ends_fixed_rmc(data, len, &rmc_time);
    piece_.assign(data, len); // std::string keeps a NUL after the piece
    reply_.size = 0;
    std::string request = build_push_request(piece_.data(), len, host_.get(), &reply_);
    if (ends_rmc) {
        recent_rmc_->pushed(rmc_time, LatencyProbe::Clock::now());
    }
    ms_deliver_push(request.c_str());
    counters_->pieces_pushed.fetch_add(1, std::memory_order_relaxed);
    counters_->bytes_pushed.fetch_add(len, std::memory_order_relaxed);
}

} // namespace gps_host
