/*
 * Packs messages into the body of one spool record and unpacks them again. The writer keeps four
 * bytes free at the front and appends the entries; body() fills in the count, so it has to be
 * called after the last add(). The reader takes a body only if its entries fill it exactly.
 */
#include "gps_publish_record.h"

namespace {

constexpr std::size_t ENTRY_HEAD = 6;

void put32(char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>(v >> (8 * i));
    }
}

uint32_t get32(const char *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // Without the cast a byte such as 0x80 could be negative and set the higher bits.
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

} // namespace

void gps_publish_record_writer::clear()
{
    body_.assign(4, '\0');
    count_ = 0;
}

bool gps_publish_record_writer::add(gps_publish_kind kind, std::string_view key, std::string_view value)
{
    if (key.size() > 255 || value.size() > GPS_PUBLISH_VALUE_MAX) {
        return false;
    }
    char head[ENTRY_HEAD];
    head[0] = static_cast<char>(kind);
    head[1] = static_cast<char>(key.size());
    put32(head + 2, static_cast<uint32_t>(value.size()));
    body_.append(head, sizeof head);
    body_.append(key);
    body_.append(value);
    ++count_;
    return true;
}

const std::string &gps_publish_record_writer::body()
{
    put32(body_.data(), count_);
    return body_;
}

bool gps_publish_record_read(std::string_view body, std::vector<gps_publish_message> *out)
{
    if (body.size() < 4) {
        return false;
    }
    const uint32_t count = get32(body.data());
    // Checked before reserve(), so a wrong count cannot ask for gigabytes: 16 bytes allow at most
    // 2.
    if (count > body.size() / ENTRY_HEAD) { // each message takes at least its head
        return false;
    }
    std::vector<gps_publish_message> messages;
    messages.reserve(count);
    std::size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (body.size() - at < ENTRY_HEAD) {
            return false;
        }
        const auto kind = static_cast<unsigned char>(body[at]);
        const std::size_t key_len = static_cast<unsigned char>(body[at + 1]);
        const std::size_t value_len = get32(body.data() + at + 2);
        at += ENTRY_HEAD;
        // The value's bound is tested before the sum, and at never passes the body's size, so
        // neither the sum nor the difference can wrap.
        if (kind > static_cast<unsigned char>(gps_publish_kind::event) || value_len > GPS_PUBLISH_VALUE_MAX ||
            body.size() - at < key_len + value_len) {
            return false;
        }
        messages.push_back(gps_publish_message{static_cast<gps_publish_kind>(kind), std::string(body.substr(at, key_len)),
                                               std::string(body.substr(at + key_len, value_len)), 0});
        at += key_len + value_len;
    }
    if (at != body.size()) {
        return false;
    }
    // Moved over only now, so a failure part way leaves out as it was.
    out->insert(out->end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    return true;
}
