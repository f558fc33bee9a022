/*
 * Names the folders of the upload's spools, finds those present under a root, and tells which of
 * them may hold the same devices. The search first moves loose files of the first layout into a
 * lane folder, then sorts the root's entries into lanes and foreign ones. The name is written in
 * gps_upload_lane_path and read back in lane_of_name, so the two must keep one spelling. Nothing
 * is remembered between calls. The uploader's start runs the search before it creates its threads,
 * so files move while no lane thread has them open.
 */
#include "gps_upload_lanes.h"

#include <cstdio>
#include <filesystem>
#include <numeric>

#include "gps_files.h"
#include "gps_log.h"
#include "gps_settings.h"
#include "gps_stats.h"

namespace {

constexpr char FIRST_LAYOUT_CURSOR[] = "cursor";
constexpr char SEGMENT_SUFFIX[] = ".spool";

std::string join(const std::string &dir, const std::string &name)
{
    return (std::filesystem::path(dir) / name).string();
}

// "lane-<l>-of-<K>" with 0 <= l < K <= GPS_UPLOAD_CONNECTIONS_MAX, in the spelling this file
// writes; false for any other name.
bool lane_of_name(const std::string &name, int *index, int *of)
{
    int l = -1;
    int k = -1;
    int used = 0;
    if (std::sscanf(name.c_str(), "lane-%d-of-%d%n", &l, &k, &used) != 2 ||
        used != static_cast<int>(name.size()) || k < 1 || k > GPS_UPLOAD_CONNECTIONS_MAX || l < 0 || l >= k) {
        return false;
    }
    // sscanf also takes spellings such as "lane-01-of-2". Writing the name again from its numbers
    // and comparing refuses these, so two folders cannot stand for one lane.
    char again[32];
    std::snprintf(again, sizeof again, "lane-%d-of-%d", l, k);
    if (name != again) {
        return false;
    }
    *index = l;
    *of = k;
    return true;
}

bool first_layout_name(const std::string &name)
{
    const std::size_t n = sizeof SEGMENT_SUFFIX - 1;
    // Position 16 is the suffix's dot, so finding the first other character exactly there proves
    // that the 16 before it are lower-case hex digits.
    return name == FIRST_LAYOUT_CURSOR ||
           (name.size() == 16 + n && name.compare(16, n, SEGMENT_SUFFIX) == 0 &&
            name.find_first_not_of("0123456789abcdef") == 16);
}

} // namespace

std::string gps_upload_lane_path(const std::string &root, int index, int of)
{
    char name[32];
    std::snprintf(name, sizeof name, "lane-%d-of-%d", index, of);
    return join(root, name);
}

std::vector<gps_upload_lane_dir> gps_upload_find_lanes(const std::string &root)
{
    std::vector<gps_dir_entry> entries;
    if (!gps_list_dir(root, &entries)) {
        return {};
    }
    // The first layout: its regular files move, as they are, into the folder of one connection.
    bool moved_any = false;
    for (const gps_dir_entry &e : entries) {
        if (e.kind != gps_entry_kind::regular || !first_layout_name(e.name)) {
            continue;
        }
        const std::string lane = gps_upload_lane_path(root, 0, 1);
        if (gps_entry_kind_of(lane) == gps_entry_kind::missing) {
            gps_make_dirs(lane);
        }
        // Looks again after the creation, which may have failed. A file that cannot be moved stays
        // in the root, is counted below as foreign, and is tried again by the next search.
        if (gps_entry_kind_of(lane) == gps_entry_kind::directory &&
            gps_rename_file(join(root, e.name), join(lane, e.name))) {
            moved_any = true;
        }
    }
    if (moved_any) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "spool: the batches of %s moved to %s", root.c_str(),
                gps_upload_lane_path(root, 0, 1).c_str());
        // The old listing still names the moved files, which would count as foreign, and may lack
        // the folder just made.
        gps_list_dir(root, &entries);
    }
    std::vector<gps_upload_lane_dir> lanes;
    uint64_t foreign = 0;
    std::string first;
    for (const gps_dir_entry &e : entries) {
        int index = 0;
        int of = 0;
        if (e.kind == gps_entry_kind::directory && lane_of_name(e.name, &index, &of)) {
            lanes.push_back({index, of, join(root, e.name)});
        } else if (foreign++ == 0) {
            first = e.name;
        }
    }
    if (foreign > 0) {
        gps_stat_add(gps_stat::spool_foreign_entries, foreign);
        GPS_LOG(LOG_LEVEL_FAILURE,
                "spool: %llu entries of %s are not the spool's folders, left in place (%s%s)",
                static_cast<unsigned long long>(foreign), root.c_str(), first.c_str(),
                foreign > 1 ? ", ..." : "");
    }
    return lanes;
}

bool gps_upload_lanes_share_devices(int a, int a_of, int b, int b_of)
{
    // Both counts must be at least 1. Lane 1 of 4 and lane 3 of 6 have g = 2 and agree (1 and 1):
    // a hash of 9 falls in both. Lane 0 of 4 and lane 3 of 6 do not (0 and 1).
    const int g = std::gcd(a_of, b_of);
    return a % g == b % g;
}
