/*
 * Cuts a source's byte stream into pieces, hands each one to the module as a push, and keeps the
 * host's list of the recorders that do this. A source calls feed and flush on its recorder's
 * strand; both end in push_piece, which builds the request, delivers it and counts it. Starting
 * and stopping post their work to that same strand and block until it has run, so the io_context
 * has to be running on another thread. The set changes its list under the mutex and waits for
 * recorders with the mutex free.
 */
#include "recorder.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>

#include "host_log.h"
#include "ms_host.h"
#include "source.h"

namespace gps_host {

Recorder::Recorder(asio::io_context &io, RecorderSettings settings, CounterRegistry &counters)
    : io_(io), settings_(std::move(settings)),
      counters_(counters.add_recorder(settings_.id, settings_.source.describe())), registry_(counters),
      strand_(asio::make_strand(io)), host_(new nvr_host{}), rng_(settings_.pieces.seed)
{
    // The record starts out zeroed and its last byte is left alone, so an id that is too long is
    // cut but still ends in a NUL.
    std::strncpy(host_->id, settings_.id.c_str(), sizeof(host_->id) - 1);
    // Needed before the first feed: with next_size_ still 0, the loop there would push empty
    // pieces without end.
    next_size_ = draw_piece_size();
    recent_rmc_ = counters.latency().add_recorder(settings_.id);
}

// A stopped recorder may go at once: every handler of its source checks the stop, on this
// strand, before it touches the recorder.
Recorder::~Recorder()
{
    registry_.remove_recorder(counters_);
    registry_.latency().remove_recorder(settings_.id, recent_rmc_);
}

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
    // The source starts on the strand, so no handler of this recorder runs beside it. The lambda
    // borrows started from this stack frame, which the wait below keeps alive.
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
    // Queued behind whatever the strand is running, so a push under way ends first. A second call
    // finds stopped_ set and only completes its own promise.
    asio::post(strand_, [this, &done] {
        if (!stopped_) {
            // Set before the source stops, so that feed and flush drop whatever it might still
            // hand over.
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
    // Equal bounds give a fixed size without using the generator, and the distribution below
    // requires that min does not exceed max.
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
    // With a fixed size of 64, a feed of 100 bytes pushes one piece and leaves 36; 30 more make
    // 66, which pushes another and leaves 2. pending_ is not changed inside the loop, so its data
    // pointer stays valid.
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
    // The size already drawn stays in next_size_ for the next whole piece: 36 bytes left of a
    // 64-byte piece go out as 36, and the piece after them is again cut at 64.
    push_piece(pending_.data(), pending_.size());
    pending_.clear();
}

void Recorder::push_piece(const char *data, size_t len)
{
    // The stream's lines are followed whole, JSON objects included, for the latency probe.
    uint32_t rmc_time = 0;
    bool ends_rmc = rmc_watch_.ends_fixed_rmc(data, len, &rmc_time);
    piece_.assign(data, len); // std::string keeps a NUL after the piece
    // reply_ is reused by every push, so its size is cleared to keep an earlier reply from passing
    // for this one's.
    reply_.size = 0;
    std::string request = build_push_request(piece_.data(), len, host_.get(), &reply_);
    if (ends_rmc) {
        // Taken before the delivery, so that the time the module spends on the piece counts as
        // latency.
        recent_rmc_->pushed(rmc_time, LatencyProbe::Clock::now());
    }
    // The request holds the addresses of piece_, the host record and reply_, so none of them may
    // change or go away before this call returns.
    ms_deliver_push(request.c_str());
    counters_->pieces_pushed.fetch_add(1, std::memory_order_relaxed);
    counters_->bytes_pushed.fetch_add(len, std::memory_order_relaxed);
}

bool RecorderSet::start(const std::vector<RecorderSettings> &list, std::string *error)
{
    for (const RecorderSettings &rs : list) {
        auto rec = std::make_unique<Recorder>(place_(), rs, counters_);
        bool ok = rec->start(error);
        if (!ok) {
            // A source that failed to start may have left work on the strand; stopping it first
            // meets the destructor's condition.
            rec->stop();
            return false;
        }
        std::lock_guard<std::mutex> lock(mu_);
        recorders_.push_back(std::move(rec));
    }
    return true;
}

RecorderSet::Change RecorderSet::apply(const std::vector<RecorderSettings> &list)
{
    Change change;
    std::map<std::string, const RecorderSettings *> wanted;
    for (const RecorderSettings &rs : list) {
        wanted[rs.id] = &rs;
    }
    // Out of the list first, so that no reader sees a recorder that is stopping.
    std::vector<std::unique_ptr<Recorder>> going;
    std::map<std::string, bool> kept;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = recorders_.begin(); it != recorders_.end();) {
            auto w = wanted.find((*it)->id());
            // Only an id that is still listed with equal settings stays; the same id with other
            // settings goes out here and is built anew below.
            if (w != wanted.end() && *w->second == (*it)->settings()) {
                kept[(*it)->id()] = true;
                ++it;
                continue;
            }
            (w == wanted.end() ? change.removed : change.restarted).push_back((*it)->id());
            going.push_back(std::move(*it));
            it = recorders_.erase(it);
        }
    }
    for (auto &r : going) {
        r->stop();
        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: stopped", r->id().c_str());
    }
    // Destroys the old recorders now, so that their counters leave the registry before a restarted
    // one registers under the same id.
    going.clear();
    std::map<std::string, std::unique_ptr<Recorder>> started;
    for (const RecorderSettings &rs : list) {
        if (kept.count(rs.id) != 0) {
            ++change.unchanged;
            continue;
        }
        auto restarted = std::find(change.restarted.begin(), change.restarted.end(), rs.id);
        auto rec = std::make_unique<Recorder>(place_(), rs, counters_);
        std::string error;
        if (!rec->start(&error)) {
            // A changed recorder that cannot start with its new settings is gone.
            rec->stop();
            HOST_LOG(LOG_LEVEL_FAILURE, "%s", error.c_str());
            if (restarted != change.restarted.end()) {
                // A changed recorder that fails to start moves from restarted to removed, so its
                // id is reported once, and the reason goes into failed.
                change.restarted.erase(restarted);
                change.removed.push_back(rs.id);
            }
            change.failed.push_back(error);
            continue;
        }
        if (restarted == change.restarted.end()) {
            change.added.push_back(rs.id);
        }
        started[rs.id] = std::move(rec);
    }
    // The configured order again: the ones kept where they stand, the new ones in between.
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::unique_ptr<Recorder>> by_id;
    for (auto &r : recorders_) {
        // std::move is only a cast here; r is emptied by the assignment itself, after its id has
        // been read for the key.
        by_id[r->id()] = std::move(r);
    }
    for (auto &[id, r] : started) {
        by_id[id] = std::move(r);
    }
    recorders_.clear();
    for (const RecorderSettings &rs : list) {
        auto it = by_id.find(rs.id);
        if (it != by_id.end()) {
            recorders_.push_back(std::move(it->second));
        }
    }
    return change;
}

void RecorderSet::stop_all()
{
    std::vector<std::unique_ptr<Recorder>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The list is emptied in one step, so readers see no recorders while these stop one by
        // one, and a later call, such as the destructor's, finds nothing to do.
        all.swap(recorders_);
    }
    for (auto &r : all) {
        r->stop();
    }
}

void RecorderSet::describe(json_object *recorders) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &r : recorders_) {
        json_object *ro = json_object_new_object();
        json_object_object_add(ro, "source", json_object_new_string(r->settings().source.describe().c_str()));
        std::string ep = r->endpoint();
        if (!ep.empty()) {
            json_object_object_add(ro, "endpoint", json_object_new_string(ep.c_str()));
        }
        json_object_object_add(recorders, r->id().c_str(), ro);
    }
}

size_t RecorderSet::size() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return recorders_.size();
}

std::string RecorderSet::summary() const
{
    std::map<std::string, size_t> by_state;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        n = recorders_.size();
        for (const auto &r : recorders_) {
            // The state is atomic because the strand may change it meanwhile; the mutex only keeps
            // the recorder itself alive.
            ++by_state[source_state_name(static_cast<SourceState>(r->counters().state.load()))];
        }
    }
    std::string out = std::to_string(n) + (n == 1 ? " recorder" : " recorders");
    const char *sep = ": ";
    for (const auto &[state, count] : by_state) {
        out += sep + std::to_string(count) + " " + state;
        sep = ", ";
    }
    return out;
}

std::string describe_change(const RecorderSet::Change &c)
{
    auto names = [](const std::vector<std::string> &ids, const char *what) {
        std::string out;
        for (const std::string &id : ids) {
            out += (out.empty() ? "" : ", ") + id;
        }
        // An empty list yields an empty string, so its group is left out: ids A and B give "A, B
        // added; ", no ids give nothing.
        return out.empty() ? out : out + " " + what + "; ";
    };
    std::string out = "recorders: " + names(c.added, "added") + names(c.removed, "removed") +
                      names(c.restarted, "restarted");
    for (const std::string &f : c.failed) {
        out += f + "; ";
    }
    return out + std::to_string(c.unchanged) + " unchanged";
}

} // namespace gps_host
