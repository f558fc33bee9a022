/*
 * Folds events into one record per device and hands out what changed since the last call. apply
 * updates a record and marks it dirty; take copies the dirty records and the new out-of-range
 * events, then resets both. order_ and dirty_ point into devices_, which works because
 * unordered_map keeps element addresses across a rehash and no device is erased here. The private
 * helpers expect mu_ to be held already.
 */
#include "fleet.h"

namespace gps_map {

Fleet::Device *Fleet::device(const std::string &id, std::string *refusal)
{
    auto it = devices_.find(id);
    if (it != devices_.end()) {
        return &it->second;
    }
    // Checked after the lookup, so a full fleet still updates the devices it knows.
    if (devices_.size() >= limits_.max_devices) {
        ++counters_.refused_devices;
        *refusal = "devices >= max_devices";
        return nullptr;
    }
    Device &d = devices_[id];
    d.view.id = id;
    order_.push_back(&d);
    return &d;
}

void Fleet::mark(Device *d)
{
    if (!d->dirty) {
        d->dirty = true;
        dirty_.push_back(d);
    }
}

bool Fleet::apply(const MapEvent &e, Clock::time_point now, std::string *refusal)
{
    std::string ignored;
    if (refusal == nullptr) {
        refusal = &ignored;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The kind is tested before device(), so a refused kind takes no place among max_devices.
    if (e.kind != MapEvent::Kind::position && e.kind != MapEvent::Kind::outrange) {
        ++counters_.invalid_events;
        *refusal = "event is neither 12 nor 96";
        return false;
    }
    Device *d = device(e.id, refusal);
    if (d == nullptr) {
        return false;
    }
    DeviceView &v = d->view;
    if (e.kind == MapEvent::Kind::position) {
        v.has_fix = true;
        v.lat_e6 = e.lat_e6;
        v.lon_e6 = e.lon_e6;
        v.speed_e6 = e.speed_e6;
        v.course_e6 = e.course_e6;
        v.status = e.status;
        v.fix_time = e.fix_time;
        v.rx_ms = e.rx_ms;
        v.quiet = false;
        d->received = now;
        d->track.push_back({e.lat_e6, e.lon_e6});
        while (d->track.size() > limits_.track_points) {
            d->track.pop_front();
        }
        // Capped like the track, so take never reaches before its start: with track_points 30 and
        // 45 fixes between two takes, both stay at 30 and the oldest 15 are gone.
        d->appended = std::min(d->appended + 1, limits_.track_points);
        ++counters_.events;
    } else {
        ++v.outrange;
        v.outrange_time = e.event_time;
        outrange_.push_back({e.id, e.event_time, e.rx_ms});
        // Same cap for the shared list; the device's own v.outrange goes on counting events that
        // are dropped from it.
        outrange_new_ = std::min(outrange_new_ + 1, limits_.outrange_kept);
        while (outrange_.size() > limits_.outrange_kept) {
            outrange_.pop_front();
        }
        ++counters_.outrange;
    }
    mark(d);
    return true;
}

void Fleet::count_invalid()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.invalid_events;
}

FleetChanges Fleet::take(Clock::time_point now, bool with_snapshot)
{
    FleetChanges c;
    std::lock_guard<std::mutex> lock(mu_);
    for (Device *d : order_) {
        // Runs before the copy below, so a device turning quiet is in this same batch, and just
        // once until a new position clears the flag. Out-of-range events do not renew received. If
        // apply stored a later time than now, the difference is negative and the device stays
        // active.
        if (d->view.has_fix && !d->view.quiet && now - d->received >= limits_.quiet_after) {
            d->view.quiet = true;
            mark(d);
        }
    }
    c.devices.reserve(dirty_.size());
    for (Device *d : dirty_) {
        c.devices.push_back(d->view);
        // Empty when the device changed only by going quiet or out of range.
        c.devices.back().track.assign(d->track.end() - static_cast<long>(d->appended), d->track.end());
        d->appended = 0;
        d->dirty = false;
    }
    dirty_.clear();
    c.outrange.assign(outrange_.end() - static_cast<long>(outrange_new_), outrange_.end());
    outrange_new_ = 0;
    if (with_snapshot) {
        // Still under the same lock, so no event falls between the changes and the snapshot;
        // snapshot() would lock mu_ a second time.
        c.snapshot = snapshot_locked();
    }
    return c;
}

FleetSnapshot Fleet::snapshot_locked() const
{
    FleetSnapshot s;
    s.devices.reserve(order_.size());
    for (const Device *d : order_) {
        s.devices.push_back(d->view);
        s.devices.back().track.assign(d->track.begin(), d->track.end());
    }
    s.outrange.assign(outrange_.begin(), outrange_.end());
    return s;
}

FleetSnapshot Fleet::snapshot() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return snapshot_locked();
}

Counters Fleet::counters() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

size_t Fleet::size() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return devices_.size();
}

} // namespace gps_map
