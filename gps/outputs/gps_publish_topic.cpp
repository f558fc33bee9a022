/*
 * Builds MQTT topic names from templates and tells why a configured MQTT or Kafka topic is
 * refused. A strict UTF-8 decoder serves both MQTT sides: the encoder escapes the bytes it
 * rejects, while the template check refuses the whole template for them. Filling a template copies
 * its text unchecked and encodes only the identifier, so the template must have passed its check
 * first. The functions share no state, and the checks return string literals that the caller must
 * not free.
 */
#include "gps_publish_topic.h"

namespace {

// The length of the well-formed UTF-8 sequence at s (of n bytes) and its code point; 0 when
// the bytes there are not one.
std::size_t utf8_sequence(const unsigned char *s, std::size_t n, unsigned *code_point)
{
    // Reads a byte before looking at n, so n must be at least 1; both callers loop only while
    // bytes remain.
    const unsigned c = s[0];
    std::size_t len = 0;
    unsigned cp = 0;
    if (c < 0x80) {
        *code_point = c;
        return 1;
    }
    // C0 and C1 could only begin overlong forms, so two-byte sequences need no range check below.
    // C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = U+00E9.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    *code_point = cp;
    return len;
}

bool is_control(unsigned cp)
{
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

void percent(unsigned char c, std::string *out)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    out->push_back('%');
    out->push_back(HEX[c >> 4]);
    out->push_back(HEX[c & 0x0F]);
}

} // namespace

// An empty identifier appends nothing, so "gps/{id}" would become "gps/".
void gps_topic_encode_id(std::string_view id, std::string *out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(id.data());
    std::size_t i = 0;
    while (i < id.size()) {
        unsigned cp = 0;
        const std::size_t len = utf8_sequence(s + i, id.size() - i, &cp);
        // Skips one byte only, so decoding resumes at the next: C3 followed by "/" gives "%C3%2F",
        // and the separator is still caught.
        if (len == 0) {
            percent(s[i], out);
            ++i;
            continue;
        }
        if (len == 1 && (cp == '/' || cp == '+' || cp == '#' || cp == '$' || cp == '%' || is_control(cp))) {
            percent(s[i], out);
        } else if (is_control(cp)) { // U+0080-U+009F, two bytes each
            for (std::size_t k = 0; k < len; ++k) {
                percent(s[i + k], out);
            }
        } else {
            out->append(id.substr(i, len));
        }
        i += len;
    }
}

std::string gps_mqtt_topic(std::string_view topic_template, std::string_view id)
{
    std::string out;
    out.reserve(topic_template.size() + id.size());
    std::size_t from = 0;
    for (;;) {
        // Searches the template alone, never the output, so an identifier that itself contains
        // "{id}" is not expanded again.
        const std::size_t at = topic_template.find(GPS_TOPIC_ID, from);
        if (at == std::string_view::npos) {
            out.append(topic_template.substr(from));
            return out;
        }
        out.append(topic_template.substr(from, at - from));
        gps_topic_encode_id(id, &out);
        from = at + GPS_TOPIC_ID.size();
    }
}

const char *gps_mqtt_topic_template_fault(std::string_view topic_template, std::size_t longest_id)
{
    if (topic_template.empty()) {
        return "is empty";
    }
    // The first character of the template is enough: an identifier "$a" in a leading "{id}" comes
    // out as "%24a".
    if (topic_template.front() == '$') {
        return "begins with \"$\", which names topics of the broker itself";
    }
    const auto *s = reinterpret_cast<const unsigned char *>(topic_template.data());
    std::size_t places = 0;
    for (std::size_t i = 0; i < topic_template.size();) {
        unsigned cp = 0;
        const std::size_t len = utf8_sequence(s + i, topic_template.size() - i, &cp);
        if (len == 0) {
            return "is not well-formed UTF-8";
        }
        if (is_control(cp)) {
            return "holds a control character";
        }
        if (cp == '+' || cp == '#') {
            return "holds a wildcard (\"+\" or \"#\"), which a publish cannot name";
        }
        i += len;
    }
    // Steps over whole placeholders as gps_mqtt_topic does, so the count equals the replacements
    // made. A template without one passes, and all devices then share its topic.
    for (std::size_t at = topic_template.find(GPS_TOPIC_ID); at != std::string_view::npos;
         at = topic_template.find(GPS_TOPIC_ID, at + GPS_TOPIC_ID.size())) {
        ++places;
    }
    // Each byte of an identifier takes at most three in the topic.
    const std::size_t longest = topic_template.size() - places * GPS_TOPIC_ID.size() + places * 3 * longest_id;
    // For "gps/{id}/fix" and a longest_id of 20, longest is 12 - 4 + 60 = 68.
    if (longest > GPS_MQTT_TOPIC_MAX) {
        return "is longer than MQTT allows (65535 bytes) for the longest identifier";
    }
    return nullptr;
}

const char *gps_kafka_topic_fault(std::string_view topic)
{
    if (topic.empty() || topic.size() > 249) {
        return "is not 1 to 249 characters long";
    }
    if (topic == "." || topic == "..") {
        return "is \".\" or \"..\"";
    }
    for (const char c : topic) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) {
            return "holds a character other than letters, digits, \".\", \"_\" and \"-\"";
        }
    }
    return nullptr;
}
