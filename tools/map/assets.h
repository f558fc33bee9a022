// The page's static files (Leaflet, its marker clusters, the basemap), read once at the start
// from one folder and served from memory: exactly those files, nothing else under the folder's
// name is reachable, and no request touches the disk.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace gps_map {

struct Asset {
    std::string content_type;
    std::string body;
    std::string etag; // "\"HASH\"" of the body: a page asks again with If-None-Match, and gets 304
};

class Assets {
  public:
    // Every regular file under dir (its path below dir, with '/'); false with *error when the
    // folder cannot be read or holds more than max_bytes.
    bool load(const std::string &dir, size_t max_bytes, std::string *error);
    const Asset *find(const std::string &path) const;
    size_t count() const { return files_.size(); }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::map<std::string, Asset> files_;
};

// The folder: given, else beside the program (the build tree: DIR/assets), else where the
// package installs it (DIR/../share/gps-map/assets). Nothing when none is there.
std::optional<std::string> find_assets_dir(const std::string &given, const std::string &program_dir);

const char *content_type_of(const std::string &path);

} // namespace gps_map
