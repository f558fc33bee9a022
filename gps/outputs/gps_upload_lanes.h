// The upload's spool folders, one per connection: <root>/lane-<l>-of-<K> for connection l of
// K. A run with K connections writes to its K folders; the folders of runs with another number
// of connections are drained on connection l % K. Lanes of different numbers may hold the same
// devices (lanes l of K and l' of K' share devices exactly when l and l' agree modulo
// gcd(K, K')): of two such lanes, the one whose oldest batch is older posts first, so every
// device's fixes reach the server in the order made. A spool of the first layout (segments and
// cursor in the root itself, one connection) becomes lane-0-of-1.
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
// Whether lane a of a_of and lane b of b_of may hold fixes of the same device.
bool gps_upload_lanes_share_devices(int a, int a_of, int b, int b_of);
