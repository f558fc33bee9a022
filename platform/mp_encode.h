// The encoder behind every builder: writes a head and attributes into a caller's work buffer
// and keeps the package record in step with the bytes.
#pragma once

#include <cstdint>

#include "msg_service.h"

namespace mp_encode {

// Builder state in package::committed.
constexpr int STATE_OPEN = 0;      // nothing built
constexpr int STATE_COMMITTED = 1; // size and bytes describe a complete package
constexpr int STATE_PENDING = 2;   // the last attribute was handed out by mp_add_attr, unfilled

class writer {
  public:
    // Starts a package with the given code and head bytes in buf (size bytes) for pkg. ok() is
    // false when the buffer or record is missing or too small for the head.
    writer(uint8_t *buf, uint32_t size, package *pkg, uint8_t code, uint8_t seq_hi, uint8_t seq_lo,
           uint8_t flags = 0);
    // Appends an attribute; data may be null when len is 0.
    void attr(uint8_t type, const void *data, uint32_t len);
    void attr_u32(uint8_t type, uint32_t v) { attr(type, &v, 4); }
    // Completes the package. Nonzero on success; on failure the record is zeroed.
    int finish();
    bool ok() const { return ok_; }

  private:
    uint8_t *buf_;
    uint32_t cap_;
    package *pkg_;
    uint32_t off_;
    bool ok_;
};

} // namespace mp_encode
