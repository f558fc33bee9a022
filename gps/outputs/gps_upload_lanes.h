// The upload's spool folders, one per connection: <root>/lane-<l>-of-<K> for connection l of
// K. A run with K connections writes to its K folders; the folders of a run with another number
// of connections are drained first, each on connection l % K, and a connection of this run
// posts nothing of its own while an earlier folder that may hold the same devices' fixes still
// holds batches (with K and K' connections, device lanes l and l' share devices exactly when
// l and l' agree modulo gcd(K, K')), so every device's fixes reach the server in the order made.
// A spool of the first layout (segments and cursor in the root itself, one connection) becomes
// lane-0-of-1.
#pragma once

#include <string>
#include <vector>

struct gps_upload_lane_dir {
    int index; // l
    int of;    // K
    std::string path;
};

std::string gps_upload_lane_path(const std::string &root, int index, int of);
// The lane folders in root, after the first layout's files were moved into their folder;
// anything else there is left in place, logged and counted.
std::vector<gps_upload_lane_dir> gps_upload_find_lanes(const std::string &root);
// Whether lane `index` of `of` must wait while lane `earlier` of `earlier_of` holds batches.
bool gps_upload_lane_waits_for(int index, int of, int earlier, int earlier_of);
