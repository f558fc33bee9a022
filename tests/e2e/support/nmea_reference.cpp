/*
 * Turns the text of an NMEA capture into the fixes a test expects, to compare with what was
 * delivered. A capture goes through receiver_stream, which rebuilds the byte stream, and then
 * expected_fixes, which cuts it with rmc_sentences and hands each piece to accepted_fix. Nothing
 * is kept between calls; the one outside input is the local clock, which supplies the century.
 * with_checksum goes the other way and frames a body as a sentence.
 */
#include "nmea_reference.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace e2e {

std::string receiver_stream(const std::string &capture)
{
    std::string out;
    size_t pos = 0;
    while (pos < capture.size()) {
        size_t nl = capture.find('\n', pos);
        size_t end = nl == std::string::npos ? capture.size() : nl + 1;
        std::string line = capture.substr(pos, end - pos);
        pos = end;
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        // The size test covers a line that is a lone LF, with no character before it to look at;
        // it too becomes CR LF.
        if (line.size() >= 1 && line.back() == '\n' && (line.size() < 2 || line[line.size() - 2] != '\r')) {
            line.insert(line.size() - 1, "\r");
        }
        out += line;
    }
    return out;
}

bool is_rmc_header(const std::string &h)
{
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    return h.size() == 6 && h[0] == '$' && upper(h[1]) && upper(h[2]) && h.compare(3, 3, "RMC") == 0;
}

std::vector<std::string> rmc_sentences(const std::string &s)
{
    std::vector<std::string> found;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = s.find('$', i);
        // Near the end of the stream substr gives fewer than six characters, which is_rmc_header
        // refuses by its size test.
        while (start != std::string::npos && !is_rmc_header(s.substr(start, 6))) {
            start = s.find('$', start + 1);
        }
        if (start == std::string::npos) {
            break;
        }
        size_t j = start + 1;
        bool done = false;
        while (j < s.size()) {
            char c = s[j];
            // CR LF ends a sentence, and so does CR CR LF.
            const size_t end_len = c != '\r' ? 0
                                   : j + 1 < s.size() && s[j + 1] == '\n'                      ? 2
                                   : j + 2 < s.size() && s[j + 1] == '\r' && s[j + 2] == '\n' ? 3
                                                                                               : 0;
            if (end_len > 0) {
                // The end is looked for before the length limit below, so a sentence of exactly
                // 120 characters is still kept.
                if (j - start <= 120) {
                    found.push_back(s.substr(start, j - start));
                }
                i = j + end_len;
                done = true;
                break;
            }
            if (c == '$' || c == '!' || c == '\0' || j - start >= 120) {
                break; // cut short (or too long): look for the next start from here
            }
            ++j;
        }
        if (!done) {
            // Resumes at the character that stopped the scan, not after it, so a '$' there can
            // open the next sentence.
            i = j > start ? j : start + 1;
        }
    }
    return found;
}

namespace {

int hex(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool checksum_ok(const std::string &sentence)
{
    size_t star = sentence.find('*');
    if (star == std::string::npos) {
        return true;
    }
    if (sentence.find('*', star + 1) != std::string::npos || sentence.size() != star + 3) {
        return false;
    }
    int hi = hex(sentence[star + 1]), lo = hex(sentence[star + 2]);
    if (hi < 0 || lo < 0) {
        return false;
    }
    unsigned x = 0;
    for (size_t k = 1; k < star; ++k) {
        x ^= static_cast<unsigned char>(sentence[k]);
    }
    // With "*4A" hi is 4 and lo is 10, so the XOR must be 74.
    return x == static_cast<unsigned>(hi * 16 + lo);
}

double number(const std::string &s, size_t from, size_t count)
{
    // substr throws when from lies past the end, so a field that is too short counts as 0 instead.
    if (from >= s.size()) {
        return 0.0;
    }
    return std::atof(s.substr(from, count).c_str());
}

std::string century()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char year[16];
    std::snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);
    return std::string(year, 2);
}

bool all_digits(const std::string &s)
{
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !s.empty();
}

} // namespace

bool accepted_fix(const std::string &host_id, const std::string &sentence, ExpectedFix *fix)
{
    // The id in front fixes the indexes used below: f[1] header, f[2] time, f[3] status, f[4]
    // latitude, f[10] date. An id with a comma would shift them.
    std::string item = host_id + "," + sentence;
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t comma = item.find(',', pos);
        std::string field = item.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (f.size() < 15) {
            if (field.size() >= 60) {
                return false;
            }
            f.push_back(field);
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    // Pads a short sentence with empty fields, so that f[13] and f[14] can be read.
    f.resize(15);
    if (f[4].empty() || !is_rmc_header(f[1]) || f[3] != "A" || !checksum_ok(sentence)) {
        return false;
    }
    const std::string mode = f[13].substr(0, f[13].find('*'));
    if (!mode.empty() && (mode.size() != 1 || std::string("ADEFRPSM").find(mode[0]) == std::string::npos)) {
        return false; // "N": not valid
    }
    ExpectedFix e;
    e.sentence = sentence;
    // "4807.038" gives 48 + 7.038 / 60 = 48.1173; further decimals of the minutes are cut off.
    e.latitude = number(f[4], 0, 2) + number(f[4], 2, 6) / 60.0;
    e.longitude = number(f[6], 0, 3) + number(f[6], 3, 6) / 60.0;
    // The test for zero avoids a result of -0.0.
    if (f[5] == "S" && e.latitude != 0.0) {
        e.latitude = -e.latitude;
    }
    if (f[7] == "W" && e.longitude != 0.0) {
        e.longitude = -e.longitude;
    }
    e.speed = std::atof(f[8].c_str());
    e.course = std::atof(f[9].c_str());
    e.altitude = std::atof(f[14].c_str());
    // The date goes first: "230394" and "123519" join to "230394123519", from which year 94, month
    // 03, day 23 and 12:35:19 are picked.
    std::string dt = (f[10] + f[2]).substr(0, 59);
    // A fraction may follow the six digits of the time. A fix that fails this test is still
    // accepted, with its time left empty.
    e.time_known =
        f[10].size() == 6 && all_digits(f[10]) && f[2].size() >= 6 && all_digits(f[2].substr(0, 6));
    if (e.time_known) {
        e.time = century() + dt.substr(4, 2) + "-" + dt.substr(2, 2) + "-" + dt.substr(0, 2) + " " +
                 dt.substr(6, 2) + ":" + dt.substr(8, 2) + ":" + dt.substr(10, 2);
    }
    *fix = e;
    return true;
}

std::vector<ExpectedFix> expected_fixes(const std::string &host_id, const std::string &stream)
{
    std::vector<ExpectedFix> out;
    for (const auto &s : rmc_sentences(stream)) {
        ExpectedFix e;
        if (accepted_fix(host_id, s, &e)) {
            out.push_back(e);
        }
    }
    return out;
}

std::string with_checksum(const std::string &body)
{
    unsigned x = 0;
    for (char c : body) {
        x ^= static_cast<unsigned char>(c);
    }
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "*%02X", x & 0xff);
    return "$" + body + suffix;
}

} // namespace e2e
