/*
 * Turns a folder into an in-memory table of files, each with its content type and ETag. load walks
 * the tree once and fills files_; find then answers from that map and returns pointers into it. No
 * lock guards files_, so load has to finish before other threads call find. find_assets_dir picks
 * the folder to hand to load.
 */
#include "assets.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace gps_map {

namespace fs = std::filesystem;

const char *content_type_of(const std::string &path)
{
    static const std::pair<const char *, const char *> types[] = {
        {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},             {".png", "image/png"},
        {".svg", "image/svg+xml"},                 {".html", "text/html; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},     {".map", "application/json"},
    };
    // Just the last extension counts, and its case matters: "a.js.map" gives ".map" and so
    // application/json, while "A.PNG" or a name without an extension ends as
    // application/octet-stream.
    std::string ext = fs::path(path).extension().string();
    for (const auto &[e, type] : types) {
        if (ext == e) {
            return type;
        }
    }
    return "application/octet-stream";
}

bool Assets::load(const std::string &dir, size_t max_bytes, std::string *error)
{
    std::error_code ec;
    size_t total = 0;
    fs::recursive_directory_iterator it(dir, ec), end;
    if (ec) {
        *error = "cannot read the assets folder " + dir + ": " + ec.message();
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            *error = "cannot read the assets folder " + dir + ": " + ec.message();
            return false;
        }
        if (!it->is_regular_file(ec)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        // An empty file passes: inserting nothing sets failbit on body, not on in.
        if (!in) {
            *error = "cannot read " + it->path().string();
            return false;
        }
        Asset a{content_type_of(it->path().string()), body.str(), ""};
        unsigned char h[16];
        crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char *>(a.body.data()), a.body.size(), nullptr,
                           0);
        // Two hex digits per byte and the closing NUL: 33 chars for the 16-byte hash.
        char hex[sizeof h * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, h, sizeof h);
        a.etag = std::string("\"") + hex + "\"";
        total += a.body.size();
        // The sum counts bodies alone, and a total of exactly max_bytes is accepted.
        if (total > max_bytes) {
            *error = "the assets folder " + dir + " holds more than " + std::to_string(max_bytes) + " bytes";
            return false;
        }
        files_[fs::relative(it->path(), dir).generic_string()] = std::move(a);
    }
    dir_ = dir;
    return true;
}

const Asset *Assets::find(const std::string &path) const
{
    auto it = files_.find(path);
    return it != files_.end() ? &it->second : nullptr;
}

std::optional<std::string> find_assets_dir(const std::string &given, const std::string &program_dir)
{
    std::error_code ec;
    if (!given.empty()) {
        // A given folder that does not exist yields nothing; the two default places are not tried.
        return fs::is_directory(given, ec) ? std::optional<std::string>(given) : std::nullopt;
    }
    for (const fs::path &p : {fs::path(program_dir) / "assets", fs::path(program_dir) / ".." / "share" / "gps-map" / "assets"}) {
        if (fs::is_directory(p, ec)) {
            return p.lexically_normal().string();
        }
    }
    return std::nullopt;
}

} // namespace gps_map
