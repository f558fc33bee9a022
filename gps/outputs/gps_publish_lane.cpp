/*
 * Carries one backend's messages from take(), which writes them to the spool, through a client and
 * back as reports. take() keeps a fresh record in records_ when the lane has caught up; otherwise
 * load_next() reads it back later. turn() drives the rest: it replaces a broken client, applies
 * the reports, pops finished records, then sends within the window. by_seq_ points from each
 * sequence number in flight to its message, so a record has to stay in records_ while one of its
 * messages is in flight.
 */
#include "gps_publish_lane.h"

#include <algorithm>

#include "gps_clock.h"
#include "gps_log.h"
#include "gps_publish.h"

namespace {

template <gps_backend B> void count_loss(gps_spool_loss loss)
{
    gps_backend_stat_add(B, loss == gps_spool_loss::full      ? gps_backend_stat::spool_dropped_full
                            : loss == gps_spool_loss::damaged ? gps_backend_stat::spool_dropped_damaged
                                                              : gps_backend_stat::spool_write_failed);
}

template <gps_backend B> void set_spool_gauges(const gps_spool_gauges &gauges)
{
    gps_stats_set_backend_spool(B, gauges);
}

const gps_spool_counters KAFKA_SPOOL{"kafka spool", count_loss<gps_backend::kafka>,
                                     set_spool_gauges<gps_backend::kafka>};
const gps_spool_counters MQTT_SPOOL{"mqtt spool", count_loss<gps_backend::mqtt>, set_spool_gauges<gps_backend::mqtt>};

gps_backend_stat stat_of(gps_publish_outcome outcome)
{
    switch (outcome) {
    case gps_publish_outcome::confirmed:
        return gps_backend_stat::confirmed;
    case gps_publish_outcome::failed_timeout:
        return gps_backend_stat::failed_timeout;
    case gps_publish_outcome::failed_refused:
        return gps_backend_stat::failed_refused;
    case gps_publish_outcome::failed_connection:
        return gps_backend_stat::failed_connection;
    case gps_publish_outcome::failed_other:
        return gps_backend_stat::failed_other;
    case gps_publish_outcome::dropped_refused:
        break;
    }
    return gps_backend_stat::dropped_refused;
}

const char *reason_of(gps_publish_outcome outcome)
{
    switch (outcome) {
    case gps_publish_outcome::failed_timeout:
        return "not confirmed in time";
    case gps_publish_outcome::failed_refused:
        return "refused by the broker";
    case gps_publish_outcome::failed_connection:
        return "lost with the connection";
    case gps_publish_outcome::failed_other:
        return "failed in the client";
    case gps_publish_outcome::dropped_refused:
        return "refused for good";
    case gps_publish_outcome::confirmed:
        break;
    }
    return "confirmed";
}

int64_t steady_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

gps_publish_lane::gps_publish_lane(gps_backend backend, std::function<void()> wake)
    : backend_(backend), name_(gps_backend_name(backend)), wake_(std::move(wake)),
      spool_(backend == gps_backend::kafka ? KAFKA_SPOOL : MQTT_SPOOL)
{
}

gps_publish_lane::~gps_publish_lane()
{
    stop(0);
}

void gps_publish_lane::open(const std::string &dir)
{
    if (!spool_.open(dir)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: spool %s cannot be opened, messages are kept in memory only", name_,
                dir.c_str());
    }
    // Loading starts at the oldest record an earlier run left, so those go out before what this
    // run adds.
    next_spool_id_ = spool_.front_id();
}

void gps_publish_lane::configure(gps_publish_client_factory factory, bool events)
{
    // The old client is ended before the factory changes; its unfinished messages go back to
    // unsent, and the new client finds them in records_.
    stop_client(500);
    factory_ = std::move(factory);
    events_ = events;
    client_retry_at_ = clock::time_point{};
    make_client();
}

void gps_publish_lane::make_client()
{
    if (!factory_ || client_ != nullptr || clock::now() < client_retry_at_) {
        return;
    }
    std::string why;
    client_ = factory_(wake_, &why);
    if (client_ == nullptr) {
        const gps_upload_backoff limits = gps_publish_backoff_get();
        // A factory that fails is tried again after the longest back-off, not the first step;
        // next_turn() gives that moment, so the thread can wake for it.
        client_retry_at_ = clock::now() + std::chrono::milliseconds(limits.max_ms);
        if (client_log_.pass()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s: no client: %s; tried again in %ld s", name_, why.c_str(),
                    limits.max_ms / 1000);
        }
    }
}

// Ends the client in an order that keeps its last reports: stop it, collect them, apply them, and
// only then release it, as log_failure() still asks it for texts. What is left in by_seq_ turns
// unsent.
void gps_publish_lane::stop_client(int drain_ms)
{
    if (client_ == nullptr) {
        return;
    }
    client_->stop(drain_ms);
    reports_.clear();
    client_->collect(&reports_);
    for (const gps_publish_report &r : reports_) {
        apply(r, true);
    }
    reports_.clear();
    client_.reset();
    // Whatever the old client had not finished is sent again by the next, from the oldest.
    for (auto &[seq, where] : by_seq_) {
        where.first->messages[where.second].s = state::unsent;
    }
    by_seq_.clear();
    in_flight_ = 0;
    for (record &r : records_) {
        r.next = 0;
    }
    first_unsent_ = 0;
}

// Splits the messages into records at the writer's bounds and spools each one. The messages
// written are moved out of the caller's vector.
void gps_publish_lane::take(std::vector<gps_publish_message> &messages, int64_t made)
{
    gps_publish_record_writer writer;
    std::vector<message> held;
    const auto close_record = [&] {
        if (writer.count() == 0) {
            return;
        }
        // Read before append() and compared with next_spool_id_ to tell whether older records
        // still wait in the spool; if they do, this one must not overtake them and is loaded
        // later.
        const uint64_t id = spool_.next_id();
        const bool spooled = spool_.append(writer.body(), made); // a failure is counted and logged by the spool
        if (spooled) {
            gps_backend_stat_add(backend_, gps_backend_stat::spooled, writer.count());
        }
        if (spooled && next_spool_id_ == id && open_messages_ < GPS_PUBLISH_WINDOW) {
            // Straight on to the broker, without reading back what was just written.
            const std::size_t n = held.size();
            // The window is checked before the record is added, so open_messages_ may pass it:
            // with 16383 open, a record of 1024 brings 17407.
            records_.push_back(record{id, std::move(held), 0, n});
            open_messages_ += n;
            next_spool_id_ = id + 1;
        }
        held.clear();
        writer.clear();
    };
    for (gps_publish_message &m : messages) {
        // add() copies the key and the value into the body, so it has to come before the move into
        // held.
        if (!writer.add(m.kind, m.key, m.value)) {
            continue; // the caller bounds keys and values
        }
        held.push_back(message{std::move(m), state::unsent});
        if (writer.full()) {
            close_record();
        }
    }
    close_record();
    // Records the spool dropped for its bound before they were loaded are gone.
    next_spool_id_ = std::max(next_spool_id_, spool_.front_id());
}

// Settles one message by its report: confirmed and refused for good end it, and another outcome
// makes it unsent again. With replacing set, such a failure neither logs nor starts a back-off, as
// the client is being ended anyway.
void gps_publish_lane::apply(const gps_publish_report &report, bool replacing)
{
    // seq_ runs on from client to client, so a number from an old one cannot match a newer
    // message.
    const auto it = by_seq_.find(report.seq);
    if (it == by_seq_.end()) {
        return; // given up already (a client replaced)
    }
    record *r = it->second.first;
    message &m = r->messages[it->second.second];
    by_seq_.erase(it);
    --in_flight_;
    gps_backend_stat_add(backend_, stat_of(report.outcome));
    switch (report.outcome) {
    case gps_publish_outcome::confirmed:
        m.s = state::done;
        --r->left;
        --open_messages_;
        if (m.m.handed_us != 0) {
            latency_.add(static_cast<uint64_t>(std::max<int64_t>(0, steady_us() - m.m.handed_us)));
        }
        // Confirmations that come in during a pause belong to messages sent before it; a reset
        // here would start the next back-off from the first step again.
        if (!paused_) {
            backoff_ms_ = 0;
        }
        return;
    case gps_publish_outcome::dropped_refused:
        m.s = state::done;
        --r->left;
        --open_messages_;
        log_failure(report);
        return;
    default:
        m.s = state::unsent;
        // The failed message may lie before both marks, so both go back to the start; messages
        // done or in flight are skipped on the way.
        r->next = 0;
        first_unsent_ = 0;
        if (!replacing) {
            log_failure(report);
            pause();
        }
        return;
    }
}

// Counts each failure but logs only when the gate passes, so one line may stand for many; its text
// is that of the last.
void gps_publish_lane::log_failure(const gps_publish_report &report)
{
    ++failures_held_;
    if (!failure_log_.pass()) {
        return;
    }
    const char *lib = client_ != nullptr ? client_->describe(report.code) : "";
    if (report.outcome == gps_publish_outcome::dropped_refused) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: %llu messages refused for good and dropped (last: %s)", name_,
                static_cast<unsigned long long>(failures_held_), lib);
    } else {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: %llu messages %s (last: %s), sent again after a back-off", name_,
                static_cast<unsigned long long>(failures_held_), reason_of(report.outcome), lib);
    }
    failures_held_ = 0;
}

// Doubles the wait once per pause, however many messages fail in it; later failures only move
// retry_at_ on. With first_ms 1000 and max_ms 60000 the waits run 1000, 2000, 4000, 8000, 16000,
// 32000, 60000.
void gps_publish_lane::pause()
{
    const gps_upload_backoff limits = gps_publish_backoff_get();
    if (!paused_) {
        backoff_ms_ = backoff_ms_ == 0 ? limits.first_ms : std::min(backoff_ms_ * 2, limits.max_ms);
        paused_ = true;
    }
    retry_at_ = clock::now() + std::chrono::milliseconds(backoff_ms_);
}

void gps_publish_lane::turn()
{
    if (client_ != nullptr && client_->broken()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: the client failed for good, a new one is made", name_);
        stop_client(0);
        // Makes the make_client() just below wait this long, instead of making a new client in the
        // same turn.
        client_retry_at_ = clock::now() + std::chrono::milliseconds(gps_publish_backoff_get().first_ms);
    }
    make_client();
    if (client_ != nullptr) {
        reports_.clear();
        client_->collect(&reports_);
        for (const gps_publish_report &r : reports_) {
            apply(r, false);
        }
        reports_.clear();
    }
    pop_done();
    // Sent again only once nothing is in flight, so the order stays the order made.
    if (paused_ && in_flight_ == 0 && clock::now() >= retry_at_) {
        paused_ = false;
    }
    if (client_ != nullptr && !paused_) {
        send();
    }
    publish_gauges();
}

gps_publish_lane::clock::time_point gps_publish_lane::next_turn() const
{
    clock::time_point t = clock::time_point::max();
    if (paused_) {
        t = retry_at_;
    }
    if (client_ == nullptr && factory_) {
        t = std::min(t, client_retry_at_);
    }
    return t;
}

void gps_publish_lane::send()
{
    for (;;) {
        while (first_unsent_ < records_.size()) {
            if (!send_record(records_[first_unsent_])) {
                return;
            }
            ++first_unsent_;
        }
        if (in_flight_ >= GPS_PUBLISH_WINDOW || open_messages_ >= GPS_PUBLISH_WINDOW || !load_next()) {
            return;
        }
    }
}

// Sends the record's unsent messages; false when the client takes no more now.
bool gps_publish_lane::send_record(record &r)
{
    // next stays on the message that stopped the loop, so the following call resumes with it.
    for (; r.next < r.messages.size(); ++r.next) {
        message &m = r.messages[r.next];
        if (m.s != state::unsent) {
            continue;
        }
        if (in_flight_ >= GPS_PUBLISH_WINDOW) {
            return false;
        }
        const uint64_t seq = ++seq_;
        switch (client_->send(seq, m.m)) {
        case gps_publish_send::taken:
            m.s = state::in_flight;
            // A deque keeps its other elements in place under push_back and pop_front, so the
            // pointer holds until this record itself is popped.
            by_seq_.emplace(seq, std::make_pair(&r, r.next));
            ++in_flight_;
            gps_backend_stat_add(backend_, gps_backend_stat::published);
            break;
        case gps_publish_send::busy:
            return false;
        case gps_publish_send::failed:
            gps_backend_stat_add(backend_, gps_backend_stat::failed_other);
            pause();
            return false;
        case gps_publish_send::refused:
            // Refused at the hand-over: no sequence number was registered, so the message is
            // settled here and not in apply().
            m.s = state::done;
            --r.left;
            --open_messages_;
            gps_backend_stat_add(backend_, gps_backend_stat::dropped_refused);
            log_failure(gps_publish_report{seq, gps_publish_outcome::dropped_refused, 0});
            break;
        }
    }
    return true;
}

// Reads the next record of the spool into records_; false when there is none.
bool gps_publish_lane::load_next()
{
    uint64_t got = 0;
    std::string body;
    if (!spool_.read_from(next_spool_id_, &got, &body)) {
        return false;
    }
    std::vector<gps_publish_message> read;
    if (!gps_publish_record_read(body, &read)) {
        // Its checksum held, so this is no record of a publisher's: it is dropped with the others.
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: a spool record of another form, dropped", name_);
        // read stays empty, so the record goes in with left at 0, and pop_done() removes it in its
        // place, behind the older records.
        gps_backend_stat_add(backend_, gps_backend_stat::spool_dropped_damaged);
    }
    record r{got, {}, 0, read.size()};
    r.messages.reserve(read.size());
    for (gps_publish_message &m : read) {
        r.messages.push_back(message{std::move(m), state::unsent});
    }
    open_messages_ += r.left;
    records_.push_back(std::move(r));
    next_spool_id_ = got + 1;
    return true;
}

void gps_publish_lane::pop_done()
{
    // Works from the front only: a finished record behind an unfinished one waits, as the spool is
    // popped from its oldest end.
    while (!records_.empty() && records_.front().left == 0) {
        // The spool may have dropped this record already for its bound; a pop would then remove a
        // later one.
        if (spool_.front_id() == records_.front().spool_id) {
            spool_.pop();
        }
        records_.pop_front();
        if (first_unsent_ > 0) {
            --first_unsent_;
        }
    }
}

void gps_publish_lane::publish_gauges()
{
    gps_stats_set_backend(backend_, gps_backend_gauges{in_flight_, client_ != nullptr && client_->connected() ? 1u : 0u,
                                                       latency_.percentile(0.5), latency_.percentile(0.99)});
}

// Nothing is popped here: a record finished by the drain stays in the spool and goes out again
// after a restart, as at-least-once delivery allows.
void gps_publish_lane::stop(int drain_ms)
{
    stop_client(drain_ms);
    factory_ = nullptr;
    publish_gauges();
    records_.clear();
    open_messages_ = 0;
    spool_.close();
}
