// What the page may load: its Content-Security-Policy. Nothing from outside gps-map, unless the
// operator names a tile server (--tiles): then images from that server's origin alone.
#pragma once

#include <optional>
#include <string>

namespace gps_map {

struct TileServer {
    std::string url_template; // "https://{s}.tiles.example.org/{z}/{x}/{y}.png"
    std::string attribution;
    int max_zoom = 19;
    std::string origin;       // "https://*.tiles.example.org" (for the policy)
};

// Checks a tile URL template: http or https, a host of letters, digits, '-' and '.', with a
// left-most "{s}." at most, an optional port, a path holding {z}, {x} and {y}, and no character
// that could end a policy's source (space, ';', ',', quotes). *error says what is wrong.
std::optional<TileServer> parse_tile_template(const std::string &url, std::string *error);

// The CSP sources ('sha256-...') of the inline scripts of a page (<script> elements without src),
// so that the policy admits exactly those and no other inline script.
std::string inline_script_sources(const std::string &html);

// script_sources: what inline_script_sources gives for the page served ("" for none).
std::string content_security_policy(const TileServer *tiles, const std::string &script_sources = "");

} // namespace gps_map
