/*
 * Turns capture files into the event texts a test expects, and builds the inputs that a push
 * needs. A capture goes through receiver_stream() to get uniform line ends, then
 * reference_sentences() cuts out the RMC sentences. The caller puts "id," in front of each one for
 * reference_parse(), and reference_event() prints the accepted fix as text to compare with what a
 * link received. The push request builders write raw addresses into JSON, so the caller keeps the
 * memory behind them alive.
 */
#include "support/sender_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sender_test {

std::vector<std::string> capture_paths()
{
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(GPS_TEST_DATA_DIR) + "/nmea")) {
        if (entry.path().extension() == ".log") {
            paths.push_back(entry.path().string());
        }
    }
    // Directory iteration has no specified order; sorting keeps runs repeatable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string capture_name(const std::string &path)
{
    std::string name = std::filesystem::path(path).stem().string();
    // The cast matters because isalnum is undefined for negative char values. Different names can
    // become equal: "a-b" and "a_b" both give "a_b".
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

std::string read_file(const std::string &path)
{
    // Binary mode keeps CR and LF bytes as they are in the file, which the line-end handling
    // depends on.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text)
{
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::filesystem::create_directories(p.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string receiver_stream(const std::string &path)
{
    const std::string raw = read_file(path);
    std::string out;
    out.reserve(raw.size() + raw.size() / 16);
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t lf = raw.find('\n', pos);
        std::string line = raw.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? raw.size() : lf + 1;
        // An existing CR is removed first so that LF and CR LF files both come out with exactly
        // one CR LF. For example, "#x\nA\r\nB" becomes "A\r\nB": a last line without LF gets no
        // line end and so stays incomplete.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        out += line;
        if (lf != std::string::npos) {
            out += "\r\n";
        }
    }
    return out;
}

bool is_rmc_header(const std::string &h)
{
    // The size test comes first, so the index reads after it stay in range.
    return h.size() == 6 && h[0] == '$' && std::isupper(static_cast<unsigned char>(h[1])) &&
           std::isupper(static_cast<unsigned char>(h[2])) && h.compare(3, 3, "RMC") == 0;
}

std::vector<std::string> reference_sentences(const std::string &stream)
{
    std::vector<std::string> sentences;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t crlf = stream.find("\r\n", pos);
        if (crlf == std::string::npos) {
            break; // the text after the last CR LF is not complete
        }
        std::string line = stream.substr(pos, crlf - pos);
        pos = crlf + 2;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back(); // CR CR LF ends a sentence too
        }
        // The explicit length 3 is needed to get the NUL into the search set. In
        // "$GPGGA,1$GPRMC,..." the last "$" wins, so the broken-off first sentence is dropped; a
        // later "!" or NUL discards the line.
        const std::size_t last = line.find_last_of(std::string("$!\0", 3));
        if (last == std::string::npos || line[last] != '$') {
            continue;
        }
        const std::string sentence = line.substr(last);
        if (is_rmc_header(sentence.substr(0, 6)) && sentence.size() <= 120) {
            sentences.push_back(sentence);
        }
    }
    return sentences;
}

namespace {

// Empty fields are kept, since the parser addresses fields by position: "a,,b" gives three parts,
// and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = text.find(sep, pos);
        parts.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) {
            return parts;
        }
        pos = next + 1;
    }
}

bool checksum_ok(const std::string &sentence)
{
    const std::size_t star = sentence.find('*');
    // A sentence without "*" passes. With one, exactly two hex digits must follow and end the
    // text; their case does not matter. The sum is the XOR of the characters between the leading
    // "$" and the "*".
    if (star == std::string::npos) {
        return true;
    }
    if (sentence.size() != star + 3 || !std::isxdigit(static_cast<unsigned char>(sentence[star + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(sentence[star + 2]))) {
        return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i < star; ++i) {
        sum ^= static_cast<unsigned char>(sentence[i]);
    }
    return sum == std::strtoul(sentence.substr(star + 1).c_str(), nullptr, 16);
}

std::string piece(const std::string &s, std::size_t at)
{
    // Past the end this gives "" where substr would throw, so short dates and times yield empty
    // parts.
    return at < s.size() ? s.substr(at, 2) : "";
}

double signed_degrees(const std::string &text, std::size_t deg_digits, bool negative)
{
    const double deg = std::atof(text.substr(0, deg_digits).c_str());
    // Only six characters of the minutes count. "3127.1234" with two degree digits gives 31 +
    // 27.123 / 60 = 31.452050; the last digit is not used.
    const double min = text.size() > deg_digits ? std::atof(text.substr(deg_digits, 6).c_str()) : 0.0;
    const double value = deg + min / 60.0;
    // A negative zero would print as "-0.000000" and break the text comparison of events.
    if (value == 0.0) {
        return 0.0; // never -0.0
    }
    return negative ? -value : value;
}

} // namespace

std::optional<reference_fix> reference_parse(const std::string &item, const std::string &century)
{
    const std::size_t comma = item.find(',');
    // The first comma ends the id, so an id passed here must not contain one. The checksum covers
    // only the sentence after it.
    if (comma == std::string::npos || !checksum_ok(item.substr(comma + 1))) {
        return std::nullopt;
    }
    std::vector<std::string> f = split(item, ',');
    // Extra fields are cut before the length check, so a long field beyond the fifteenth refuses
    // nothing. The second resize pads short items with empty fields, which makes the fixed indexes
    // below valid.
    if (f.size() > 15) {
        f.resize(15);
    }
    for (const std::string &field : f) {
        if (field.size() >= 60) {
            return std::nullopt;
        }
    }
    f.resize(15);
    if (f[4].empty() || !is_rmc_header(f[1]) || f[3] != "A") {
        return std::nullopt;
    }
    // The mode may be the last field and carry the checksum: "A*65" is reduced to "A". An empty or
    // absent mode is accepted.
    const std::string mode = f[13].substr(0, f[13].find('*'));
    if (!mode.empty() && (mode.size() != 1 || std::string("ADEFRPSM").find(mode[0]) == std::string::npos)) {
        return std::nullopt;
    }
    reference_fix fix;
    fix.id = f[0];
    fix.lat = signed_degrees(f[4], 2, f[5] == "S");
    fix.lon = signed_degrees(f[6], 3, f[7] == "W");
    // Date and time are joined and then split by position. "170524" and "080309.000" give d =
    // "170524" and t = "080309", which with century "20" become "2024-05-17 08:03:09"; the
    // fraction is dropped.
    const std::string date_time = (f[10] + f[2]).substr(0, 59);
    const std::string d = date_time.substr(0, 6);
    const std::string t = date_time.size() > 6 ? date_time.substr(6, 6) : "";
    fix.time = century + piece(d, 4) + "-" + piece(d, 2) + "-" + piece(d, 0) + " " + piece(t, 0) + ":" +
               piece(t, 2) + ":" + piece(t, 4);
    fix.speed = std::atof(f[8].c_str());
    fix.direction = std::atof(f[9].c_str());
    fix.altitude = std::atof(f[14].c_str());
    return fix;
}

std::string reference_event(const reference_fix &fix, int64_t now)
{
    std::vector<char> buf(8192);
    // Events are compared as text, so field order, spacing and the six decimals of %f all count.
    // The altitude of the fix is not printed.
    const int n =
        std::snprintf(buf.data(), buf.size(),
                      "{\"event\":%d,\"time\":%d,\"obj\":{\"id\":\"%s\",\"Lon\":%f,\"Lat\":%f,\"Status\":%d,"
                      "\"Speed\":%f,\"Direction\":%f,\"Time\":\"%s\"},\"param\":\"0\"}",
                      12, static_cast<int>(static_cast<int32_t>(now)), fix.id.c_str(), fix.lon, fix.lat, 1,
                      fix.speed, fix.direction, fix.time.c_str());
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::unique_ptr<nvr_host> make_host(const std::string &id)
{
    auto host = std::make_unique<nvr_host>();
    std::memset(host.get(), 0, sizeof(nvr_host));
    // At most one byte less than the field is copied, so the zeroed last byte still terminates the
    // id; a longer id is cut.
    std::memcpy(host->id, id.data(), std::min(id.size(), sizeof host->id - 1));
    return host;
}

std::string raw_push_request(const void *cmd, int32_t cmd_size, const nvr_host *host)
{
    std::ostringstream out;
    // Addresses are written as decimal integers. The request owns nothing, so cmd and host must
    // outlive its delivery.
    out << "{\"cmd\":" << reinterpret_cast<intptr_t>(cmd) << ",\"cmd_size\":" << cmd_size
        << ",\"hostaddr\":" << reinterpret_cast<intptr_t>(host) << "}";
    return out.str();
}

std::string command_push_request(const std::string &command, char *ret, int32_t ret_buf_size,
                                 int32_t *ret_size)
{
    std::ostringstream out;
    out << "{\"cmd\":" << reinterpret_cast<intptr_t>(command.c_str())
        << ",\"cmd_size\":" << static_cast<int32_t>(command.size() + 1)
        << ",\"ret\":" << reinterpret_cast<intptr_t>(ret) << ",\"ret_buf_size\":" << ret_buf_size
        << ",\"ret_size\":" << reinterpret_cast<intptr_t>(ret_size) << "}";
    return out.str();
}

} // namespace sender_test
