/*
 * Checks the tile URL template and builds the Content-Security-Policy. parse_tile_template() gives
 * the origin and inline_script_sources() the script hashes; content_security_policy() joins both
 * into one header value. Neither is escaped there, so the checks on the characters of host and
 * port are what keeps the origin a single source.
 */
#include "page_policy.h"

#include <sodium.h>

namespace gps_map {

namespace {

bool host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool path_char(char c)
{
    // RFC 3986's unreserved, sub-delims less ',' ';' '\'', and '/', ':', '@', '%', '{', '}' (the placeholders).
    return host_char(c) || c == '_' || c == '~' || c == '/' || c == ':' || c == '@' || c == '%' || c == '!' ||
           c == '$' || c == '&' || c == '(' || c == ')' || c == '*' || c == '+' || c == '=' || c == '?' ||
           c == '{' || c == '}';
}

} // namespace

std::optional<TileServer> parse_tile_template(const std::string &url, std::string *error)
{
    size_t scheme_end = url.find("://");
    std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") {
        *error = "the tile URL must start with http:// or https://";
        return std::nullopt;
    }
    size_t host_start = scheme_end + 3;
    size_t path_start = url.find('/', host_start);
    if (path_start == std::string::npos) {
        *error = "the tile URL has no path (it needs {z}, {x} and {y})";
        return std::nullopt;
    }
    std::string authority = url.substr(host_start, path_start - host_start);
    std::string host = authority, port;
    // A ':' in the authority starts a port, so user info before the host and IPv6 addresses are
    // refused here or by host_char().
    if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            *error = "the tile URL's port is not a number";
            return std::nullopt;
        }
    }
    std::string origin_host = host;
    // The host {s}.tiles.test becomes *.tiles.test in the policy, one wildcard for its subdomains,
    // while the checks below see tiles.test, since braces and '*' are not host characters.
    if (host.rfind("{s}.", 0) == 0) {
        origin_host = "*." + host.substr(4);
        host = host.substr(4);
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') {
        *error = "the tile URL names no host";
        return std::nullopt;
    }
    for (char c : host) {
        if (!host_char(c)) {
            *error = "the tile URL's host may hold letters, digits, '-' and '.' (and a left-most {s}.)";
            return std::nullopt;
        }
    }
    std::string path = url.substr(path_start);
    for (char c : path) {
        if (!path_char(c)) {
            *error = std::string("the tile URL's path holds '") + c + "', which it may not";
            return std::nullopt;
        }
    }
    for (const char *p : {"{z}", "{x}", "{y}"}) {
        if (path.find(p) == std::string::npos) {
            *error = std::string("the tile URL's path has no ") + p;
            return std::nullopt;
        }
    }
    TileServer t;
    t.url_template = url;
    t.origin = scheme + "://" + origin_host + (port.empty() ? "" : ":" + port);
    return t;
}

std::string inline_script_sources(const std::string &html)
{
    std::string out;
    for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        size_t open_end = html.find('>', at);
        if (open_end == std::string::npos) {
            break;
        }
        // A script with src is left to the policy's script-src 'self' and gets no hash.
        if (html.substr(at, open_end - at).find(" src=") != std::string::npos) {
            continue;
        }
        size_t close = html.find("</script>", open_end);
        if (close == std::string::npos) {
            break;
        }
        unsigned char h[crypto_hash_sha256_BYTES];
        // The hash is over the exact bytes between the tags, white space included, so html must be
        // the page as served; with one byte changed the browser won't run the script.
        crypto_hash_sha256(h, reinterpret_cast<const unsigned char *>(html.data() + open_end + 1), close - open_end - 1);
        // Standard base64 with padding, as CSP hashes use; 32 bytes give 44 characters, and the
        // macro adds room for the final zero.
        char b64[sodium_base64_ENCODED_LEN(sizeof h, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, h, sizeof h, sodium_base64_VARIANT_ORIGINAL);
        // The leading space lets the result follow 'self' directly in the policy.
        out += std::string(" 'sha256-") + b64 + "'";
        at = close;
    }
    return out;
}

std::string content_security_policy(const TileServer *tiles, const std::string &script_sources)
{
    std::string img = "img-src 'self' data:";
    if (tiles != nullptr) {
        img += " " + tiles->origin;
    }
    // Kinds of loads not listed fall to default-src 'none'. base-uri, form-action and
    // frame-ancestors don't fall back to it, so they must be named.
    return "default-src 'none'; script-src 'self'" + script_sources + "; style-src 'self' 'unsafe-inline'; " + img +
           "; connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

} // namespace gps_map
