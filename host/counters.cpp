/*
 * Turns package heads and the host's atomic counters into names and JSON for the operator. A
 * package's head bytes are first reduced to a kind, whose enum value is then the index into the
 * per-link and per-host "sent" arrays. The registry's lists share one mutex, while the counters
 * inside their entries are atomics that writers change without it. A JSON dump is therefore a set
 * of separate readings and not one consistent moment.
 */
#include "counters.h"

#include <json-c/json.h>

#include "host_log.h"
#include "msg_service.h"

namespace gps_host {

// Gives the JSON key for a kind. The names must stay distinct, because sent_json adds them all to
// one object and a repeated key would replace the earlier count.
const char *sent_kind_name(SentKind kind)
{
    switch (kind) {
    case SentKind::login_accept:
        return "login_accept";
    case SentKind::login_reject:
        return "login_reject";
    case SentKind::send_response:
        return "send_response";
    case SentKind::platform_fix:
        return "platform_fix";
    case SentKind::position_event:
        return "position_event";
    case SentKind::command_reply:
        return "command_reply";
    case SentKind::broadcast:
        return "broadcast";
    case SentKind::other:
        break;
    case SentKind::count_:
        break;
    }
    return "other";
}

// Reads the kind from the head alone; the body is not looked at. Null or fewer than MP_HEAD_LEN
// bytes gives "other", and this check has to come before the head is indexed.
SentKind classify_package(const uint8_t *bytes, size_t len)
{
    if (bytes == nullptr || len < MP_HEAD_LEN) {
        return SentKind::other;
    }
    switch (bytes[MP_HEAD_CODE]) {
    case MP_CODE_LOGIN_ACCEPT:
        return SentKind::login_accept;
    case MP_CODE_LOGIN_REJECT:
        return SentKind::login_reject;
    case MP_CODE_SEND_RES:
        // The sequence bytes split one code three ways: 130/1 is a platform fix, 130/2 a position
        // event, and another pair such as 130/3 or 0/1 an ordinary send response.
        if (bytes[MP_HEAD_SEQ_HI] == 130 && bytes[MP_HEAD_SEQ_LO] == 1) {
            return SentKind::platform_fix;
        }
        if (bytes[MP_HEAD_SEQ_HI] == 130 && bytes[MP_HEAD_SEQ_LO] == 2) {
            return SentKind::position_event;
        }
        return SentKind::send_response;
    case MP_CODE_CMD_RET:
        return SentKind::command_reply;
    case MP_CODE_BROADCAST:
        return SentKind::broadcast;
    default:
        return SentKind::other;
    }
}

const char *source_state_name(SourceState s)
{
    switch (s) {
    case SourceState::starting:
        return "starting";
    case SourceState::running:
        return "running";
    case SourceState::waiting:
        return "waiting";
    case SourceState::finished:
        return "finished";
    case SourceState::stopped:
        return "stopped";
    }
    // Reached for a number outside the enum, which is possible because the recorder keeps its
    // state as a plain int that is cast back for this call.
    return "unknown";
}

// The list and the caller share ownership, so the caller can go on counting without the registry's
// lock, even after remove_link.
std::shared_ptr<LinkCounters> CounterRegistry::add_link(const std::string &peer)
{
    auto c = std::make_shared<LinkCounters>();
    c->peer = peer;
    std::lock_guard<std::mutex> lock(mu_);
    // Ids are given out under the lock, starting at 1 and counting up, so a removed link's id is
    // not handed to the next one.
    c->id = next_link_id_++;
    links_.push_back(c);
    return c;
}

// Compares pointers, not ids or peers; a link that is not in the list changes nothing. The link's
// counts leave the JSON with it and are not added to the host's totals here.
void CounterRegistry::remove_link(const std::shared_ptr<LinkCounters> &link)
{
    std::lock_guard<std::mutex> lock(mu_);
    links_.remove(link);
}

// Adds an entry without looking for an equal id, so two calls with the same id show up as two
// recorders. The registry has no call that takes a recorder out again.
std::shared_ptr<RecorderCounters> CounterRegistry::add_recorder(const std::string &id,
                                                                const std::string &source)
{
    auto c = std::make_shared<RecorderCounters>();
    c->id = id;
    c->source = source;
    std::lock_guard<std::mutex> lock(mu_);
    recorders_.push_back(c);
    return c;
}

// Both callbacks run while mu_ is held, and std::mutex is not recursive: a callback that calls
// add_link, remove_link, recorders_json or to_json on this registry would deadlock. A slow
// callback also holds up links being added and removed.
void CounterRegistry::visit(const std::function<void(const RecorderCounters &)> &recorder,
                            const std::function<void(const LinkCounters &)> &link) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &r : recorders_) {
        recorder(*r);
    }
    for (const auto &l : links_) {
        link(*l);
    }
}

namespace {
// Relaxed order is enough because each counter is reported by itself and no other data is read on
// the strength of it. JSON gets a signed 64-bit number, so values up to 2^63-1 come out unchanged.
json_object *u64(const std::atomic<uint64_t> &v)
{
    return json_object_new_int64(static_cast<int64_t>(v.load(std::memory_order_relaxed)));
}

json_object *sent_json(const std::array<std::atomic<uint64_t>, static_cast<size_t>(SentKind::count_)> &sent)
{
    json_object *o = json_object_new_object();
    // The index is the enum value: 0 gives "login_accept" and 7 gives "other". The array has
    // count_ = 8 entries, so count_ itself never becomes a key.
    for (size_t i = 0; i < sent.size(); ++i) {
        json_object_object_add(o, sent_kind_name(static_cast<SentKind>(i)), u64(sent[i]));
    }
    return o;
}
} // namespace

// Takes no lock, since it touches only atomics and the log's own total; that is why to_json may
// call it before locking. The caller owns the returned object.
json_object *CounterRegistry::host_json() const
{
    json_object *h = json_object_new_object();
    json_object_object_add(h, "links_accepted", u64(host_.links_accepted));
    json_object_object_add(h, "links_closed_by_peer", u64(host_.links_closed_by_peer));
    json_object_object_add(h, "links_closed_overflow", u64(host_.links_closed_overflow));
    json_object_object_add(h, "links_closed_not_reading", u64(host_.links_closed_not_reading));
    json_object_object_add(h, "links_closed_budget", u64(host_.links_closed_budget));
    json_object_object_add(h, "links_closed_keepalive", u64(host_.links_closed_keepalive));
    json_object_object_add(h, "links_closed_garbage", u64(host_.links_closed_garbage));
    json_object_object_add(h, "links_closed_invalid_package", u64(host_.links_closed_invalid_package));
    json_object_object_add(h, "links_closed_error", u64(host_.links_closed_error));
    json_object_object_add(h, "links_closed_package_timeout", u64(host_.links_closed_package_timeout));
    json_object_object_add(h, "links_closed_login_timeout", u64(host_.links_closed_login_timeout));
    json_object_object_add(h, "links_refused_limit", u64(host_.links_refused_limit));
    json_object_object_add(h, "links_accept_failures", u64(host_.links_accept_failures));
    json_object_object_add(h, "ctl_accept_failures", u64(host_.ctl_accept_failures));
    json_object_object_add(h, "sends_refused", u64(host_.sends_refused));
    json_object_object_add(h, "send_packages_dropped", u64(host_.send_packages_dropped));
    json_object_object_add(h, "send_bytes_dropped", u64(host_.send_bytes_dropped));
    json_object_object_add(h, "packages_read", u64(host_.packages_read));
    json_object_object_add(h, "commands", u64(host_.commands));
    json_object_object_add(h, "log_lines_suppressed",
                           json_object_new_int64(static_cast<int64_t>(log_suppressed_total())));
    json_object_object_add(h, "sent", sent_json(host_.sent));
    json_object_object_add(h, "metrics_scrapes", u64(host_.metrics_scrapes));
    json_object_object_add(h, "metrics_refused_limit", u64(host_.metrics_refused_limit));
    json_object_object_add(h, "metrics_closed_timeout", u64(host_.metrics_closed_timeout));
    return h;
}

// Locks mu_ itself, so it must not be called with the lock held. The caller owns the returned
// array.
json_object *CounterRegistry::recorders_json() const
{
    std::lock_guard<std::mutex> lock(mu_);
    json_object *recs = json_object_new_array();
    for (const auto &r : recorders_) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "id", json_object_new_string(r->id.c_str()));
        json_object_object_add(o, "source", json_object_new_string(r->source.c_str()));
        json_object_object_add(
            o, "state", json_object_new_string(source_state_name(static_cast<SourceState>(r->state.load()))));
        json_object_object_add(o, "bytes_pushed", u64(r->bytes_pushed));
        json_object_object_add(o, "pieces_pushed", u64(r->pieces_pushed));
        json_object_object_add(o, "source_starts", u64(r->source_starts));
        json_object_object_add(o, "source_failures", u64(r->source_failures));
        json_object_object_add(o, "accept_failures", u64(r->accept_failures));
        json_object_array_add(recs, o);
    }
    return recs;
}

json_object *CounterRegistry::to_json() const
{
    json_object *root = json_object_new_object();
    // Both parts are built before the lock below is taken: recorders_json locks the same mutex and
    // would deadlock after it. The root takes over every part added to it, so one json_object_put
    // on the root releases the whole tree.
    json_object_object_add(root, "host", host_json());
    json_object_object_add(root, "recorders", recorders_json());
    std::lock_guard<std::mutex> lock(mu_);
    json_object *links = json_object_new_array();
    for (const auto &l : links_) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "id", json_object_new_int64(static_cast<int64_t>(l->id)));
        json_object_object_add(o, "peer", json_object_new_string(l->peer.c_str()));
        json_object_object_add(o, "packages_read", u64(l->packages_read));
        json_object_object_add(o, "bytes_read", u64(l->bytes_read));
        json_object_object_add(o, "bytes_sent", u64(l->bytes_sent));
        json_object_object_add(o, "queued_bytes", u64(l->queued_bytes));
        json_object_object_add(o, "read_buffer_bytes", u64(l->read_buffer_bytes));
        json_object_object_add(o, "sent", sent_json(l->sent));
        json_object_array_add(links, o);
    }
    json_object_object_add(root, "links", links);
    return root;
}

} // namespace gps_host
