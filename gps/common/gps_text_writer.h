// Appends text to a caller's buffer of a fixed size, for the texts the module writes itself
// (events, platform fixes, replies). Once something does not fit, nothing more is written and
// finish() gives 0; one byte always stays for the NUL.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>

#include "gps_decimal.h"

class gps_text_writer {
  public:
    gps_text_writer(char *out, std::size_t size)
        : start_(out), p_(out), end_(size > 0 ? out + size - 1 : out), sized_(size > 0), ok_(size > 0)
    {
    }

    void text(std::string_view s)
    {
        if (!ok_ || static_cast<std::size_t>(end_ - p_) < s.size()) {
            ok_ = false;
            return;
        }
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    template <typename T> void integer(T v) { put(std::to_chars(p_, end_, v)); }
    // "%f": fixed, six decimals.
    void fixed6(double v) { put(gps_decimal_fixed6(p_, end_, v)); }
    bool ok() const { return ok_; }

    // The length written, the NUL stored after it; 0, with an empty text, when something did not
    // fit (and nothing at all for a buffer of size 0).
    std::size_t finish()
    {
        if (!ok_) {
            if (sized_) {
                *start_ = '\0';
            }
            return 0;
        }
        *p_ = '\0';
        return static_cast<std::size_t>(p_ - start_);
    }

  private:
    void put(std::to_chars_result r)
    {
        if (!ok_ || r.ec != std::errc()) {
            ok_ = false;
            return;
        }
        p_ = r.ptr;
    }

    char *const start_;
    char *p_;
    char *const end_;
    const bool sized_;
    bool ok_;
};
