/*
 * Keeps the list of running recorders and brings it in line with a new configuration. Applying a
 * list takes the unwanted and changed recorders out under the mutex, stops and destroys them with
 * it free, starts the new ones, and then merges both groups in the configured order. Readers take
 * the same mutex, so they see a whole list, though during a change it holds only the recorders
 * that were kept. Starting and stopping block on the recorder's strand, so neither may be called
 * from the I/O threads that serve it.
 */
#include "recorder_set.h"

#include <json-c/json.h>

#include <algorithm>
#include <map>

#include "host_log.h"

namespace gps_host {

bool RecorderSet::start(const std::vector<RecorderSettings> &list, std::string *error)
{
    for (const RecorderSettings &rs : list) {
        auto rec = std::make_unique<Recorder>(io_, rs, counters_);
        bool ok = rec->start(error);
        if (!ok) {
            // The recorder never reached the list, so stop_all would not find it; it has to be
            // stopped here before it is destroyed.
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
        // Points into the caller's list, which therefore has to stay unchanged until the
        // comparison below is done.
        wanted[rs.id] = &rs;
    }
    // Out of the list first, so that no reader sees a recorder that is stopping.
    std::vector<std::unique_ptr<Recorder>> going;
    std::map<std::string, bool> kept;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = recorders_.begin(); it != recorders_.end();) {
            auto w = wanted.find((*it)->id());
            if (w != wanted.end() && *w->second == (*it)->settings()) {
                kept[(*it)->id()] = true;
                ++it;
                continue;
            }
            (w == wanted.end() ? change.removed : change.restarted).push_back((*it)->id());
            going.push_back(std::move(*it));
            // The erased slot holds an empty pointer by now, as its recorder has moved to going;
            // erase returns the next position, so the loop header has no increment.
            it = recorders_.erase(it);
        }
    }
    for (auto &r : going) {
        r->stop();
        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: stopped", r->id().c_str());
    }
    going.clear();
    std::map<std::string, std::unique_ptr<Recorder>> started;
    for (const RecorderSettings &rs : list) {
        if (kept.count(rs.id) != 0) {
            ++change.unchanged;
            continue;
        }
        // Looked up once and used after the start as well; this stays valid because nothing is
        // added to or taken from change.restarted in between.
        auto restarted = std::find(change.restarted.begin(), change.restarted.end(), rs.id);
        auto rec = std::make_unique<Recorder>(io_, rs, counters_);
        std::string error;
        if (!rec->start(&error)) {
            // A changed recorder that cannot start with its new settings is gone.
            rec->stop();
            HOST_LOG(LOG_LEVEL_FAILURE, "%s", error.c_str());
            if (restarted != change.restarted.end()) {
                change.restarted.erase(restarted);
                change.removed.push_back(rs.id);
            }
            change.failed.push_back(error);
            continue;
        }
        if (restarted == change.restarted.end()) {
            change.added.push_back(rs.id);
        }
        // Held apart until all starts are over, so the mutex is needed only for the short merge at
        // the end.
        started[rs.id] = std::move(rec);
    }
    // The configured order again: the ones kept where they stand, the new ones in between.
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::unique_ptr<Recorder>> by_id;
    for (auto &r : recorders_) {
        by_id[r->id()] = std::move(r);
    }
    for (auto &[id, r] : started) {
        by_id[id] = std::move(r);
    }
    recorders_.clear();
    for (const RecorderSettings &rs : list) {
        auto it = by_id.find(rs.id);
        // An id whose recorder failed to start is in neither group and is skipped. With A and C
        // kept and B new, a list of A, B, C gives that order.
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
        // json-c copies the text, so the temporary string may go, and the object takes over the
        // new value, so nothing is released here.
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
            // The map sorts by state name, so the same counts give the same text whatever the
            // order of the recorders.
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
        return out.empty() ? out : out + " " + what + "; ";
    };
    std::string out = "recorders: " + names(c.added, "added") + names(c.removed, "removed") +
                      names(c.restarted, "restarted");
    // The reasons come on top of the ids: a changed recorder that could not start shows up as
    // removed and again here with its error.
    for (const std::string &f : c.failed) {
        out += f + "; ";
    }
    return out + std::to_string(c.unchanged) + " unchanged";
}

} // namespace gps_host
