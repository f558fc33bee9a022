// The JSON text of a fix as the platform links receive it, written straight into a buffer.
//
// The bytes are those json-c writes for the same object in its spaced form
// (json_object_to_json_string_length with JSON_C_TO_STRING_SPACED): the platforms that read
// these texts have only ever seen json-c's output, so its details are kept, "\/" and NaN included.
#pragma once

#include <cstddef>
#include <cstdint>

class gps_text_writer;

struct gps_fix_json_fields {
    const char *host_id;
    double longitude;
    double latitude;
    int32_t status;
    double speed;
    double direction;
    double altitude;
    const char *time;
};

// The longest text of a number as written here ("-2.2250738585072014e-308").
constexpr std::size_t GPS_FIX_JSON_NUMBER_MAX = 32;
// The longest form of one byte of a string (\u00XX).
constexpr std::size_t GPS_FIX_JSON_ESCAPE_MAX = 6;

// The size of a buffer that holds the text, with its NUL, for any numbers and strings of up to
// the given lengths.
constexpr std::size_t gps_fix_json_max_size(std::size_t id_len, std::size_t time_len)
{
    // { "host_id": "", "longitude": , "latitude": , "status": , "speed": , "direction": ,
    // "altitude": , "time": "" } is under 128 bytes.
    return 128 + 7 * GPS_FIX_JSON_NUMBER_MAX + (id_len + time_len) * GPS_FIX_JSON_ESCAPE_MAX + 1;
}

// Writes the text and its NUL into out (size bytes) and returns the text's length, or 0 when it
// does not fit; nothing is written past out + size.
std::size_t gps_fix_json_write(char *out, std::size_t size, const gps_fix_json_fields &fields);

// json-c's text of a double: "%.17g", with ".0" added when that reads as an integer; NaN,
// Infinity and -Infinity for the values that have no number. Returns the length, or
// 0 when size cannot hold it and its NUL.
std::size_t gps_fix_json_double(char *out, std::size_t size, double value);

// A string and a number as json-c writes them (the pieces of the texts above, for the other
// texts the module writes in json-c's form).
void gps_json_c_string(gps_text_writer &w, const char *text);
void gps_json_c_number(gps_text_writer &w, double value);
