// The fixes a capture must give, computed from its text alone: the receiver's byte stream as
// the host sends it, every RMC sentence in it, and for each accepted one the values of the
// position-data event. Written from the sentence rules, independently of the module's code:
//  - a sentence runs from an RMC header ("$", two upper-case letters, "RMC") to its CR LF or
//    CR CR LF; a "$", "!" or NUL before that cuts it short (a "$" may begin the next one), and
//    one longer than 120 characters is dropped;
//  - fields split at commas, with the recorder id as field 0; at most 15 fields are kept, none
//    may have 60 characters or more; the latitude must be present, the header an RMC header,
//    the status exactly "A", the FAA mode (field 13, before any '*') absent or one of
//    "ADEFRPSM";
//  - a '*' must be the only one, followed by exactly two hexadecimal digits that end the
//    sentence and equal the XOR of the bytes between '$' and '*'; no '*' is accepted;
//  - degrees are the first 2 (latitude) or 3 (longitude) characters, minutes the next 6;
//    "S" and "W" make the value negative;
//  - the time is the century of the local clock, then the date (ddmmyy) and the time (hhmmss).
#pragma once

#include <string>
#include <vector>

namespace e2e {

// "$", two upper-case letters (the talker), "RMC".
bool is_rmc_header(const std::string &h);

struct ExpectedFix {
    std::string sentence; // from '$' to before CR LF
    double latitude = 0;  // signed decimal degrees
    double longitude = 0;
    double speed = 0;        // knots
    double course = 0;       // degrees
    double altitude = 0;     // field 14
    std::string time;        // "YYYY-MM-DD hh:mm:ss"
    bool time_known = false; // date and time fields have their full form
};

// The capture's bytes as a receiver sends them: '#' lines left out, LF-only ends as CR LF.
std::string receiver_stream(const std::string &capture);
// Every RMC sentence of the stream in order, cut as described above.
std::vector<std::string> rmc_sentences(const std::string &stream);
// The fix of one sentence for this recorder, or false when the module must refuse it.
bool accepted_fix(const std::string &host_id, const std::string &sentence, ExpectedFix *fix);
std::vector<ExpectedFix> expected_fixes(const std::string &host_id, const std::string &stream);

// "$GPRMC,...*hh" with the checksum of body (the text between '$' and '*').
std::string with_checksum(const std::string &body);

} // namespace e2e
