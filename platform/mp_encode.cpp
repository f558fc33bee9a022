// Package encoding: the writer the builders share, mp_add_attr, mp_commit_package, mp_get_attr.
#include "mp_encode.h"

#include <cstring>

#include "mp_layout.h"
#include "mp_wire.h"

using namespace mp_layout;

namespace mp_encode {

// Starts a package at the front of buf. The capacity is capped at MAX_ENCODED and rounded down to
// ALIGN, so every padded attribute ends within it. A buffer too small for the head marks the
// writer failed.
writer::writer(uint8_t *buf, uint32_t size, package *pkg, uint8_t code, uint8_t seq_hi, uint8_t seq_lo,
               uint8_t flags)
    : buf_(buf), cap_(0), pkg_(pkg), off_(MP_HEAD_LEN), ok_(buf != nullptr && pkg != nullptr)
{
    if (!ok_) {
        return;
    }
    cap_ = (size < MAX_ENCODED ? size : MAX_ENCODED) / ALIGN * ALIGN;
    *pkg_ = package{};
    if (cap_ < MP_HEAD_LEN) {
        ok_ = false;
        return;
    }
    // The length is not known until finish, so its bytes stay zero until then.
    std::memset(buf_, 0, MP_HEAD_LEN);
    buf_[HEAD_MAGIC0] = MAGIC0;
    buf_[HEAD_MAGIC1] = MAGIC1;
    buf_[HEAD_VERSION] = VERSION;
    buf_[HEAD_FLAGS] = flags;
    buf_[MP_HEAD_CODE] = code;
    buf_[MP_HEAD_SEQ_HI] = seq_hi;
    buf_[MP_HEAD_SEQ_LO] = seq_lo;
}

void writer::attr(uint8_t type, const void *data, uint32_t len)
{
    if (!ok_) {
        return;
    }
    // A huge len can wrap this sum, but the test of len below refuses it before the sum is used
    // for writing.
    uint32_t attr_len = ATTR_HEAD_LEN + len;
    // off_ never passes cap_, because the constructor made room for the head and each attribute is
    // added only if it fits, so the subtraction cannot wrap.
    if ((data == nullptr && len != 0) || len > 0xFFFFu - ATTR_HEAD_LEN || pkg_->attr_count >= MP_MAX_ATTRS ||
        padded(attr_len) > cap_ - off_) {
        ok_ = false;
        return;
    }
    uint8_t *p = buf_ + off_;
    p[0] = type;
    p[1] = 0;
    put_u16(p + 2, static_cast<uint16_t>(attr_len));
    // An empty attribute may come with null data, which memmove must not be given even for zero
    // bytes.
    if (len != 0) {
        std::memmove(p + ATTR_HEAD_LEN, data, len);
    }
    // Clears the padding so that old contents of the buffer do not go out on the wire.
    std::memset(p + attr_len, 0, padded(attr_len) - attr_len);
    pkg_->attrs[pkg_->attr_count++] = reinterpret_cast<MpAttrData *>(p);
    off_ += padded(attr_len);
}

// Closes the package or, after any failure, empties it so that no pointers to half-written
// attributes remain. A finished package can still grow through mp_add_attr, up to cap_.
int writer::finish()
{
    if (!ok_) {
        if (pkg_ != nullptr) {
            *pkg_ = package{};
        }
        return 0;
    }
    put_u32(buf_ + HEAD_LENGTH, off_);
    // Copied after the length is stored, so that pkg->head matches the wire.
    std::memcpy(pkg_->head, buf_, MP_HEAD_LEN);
    pkg_->size = off_;
    pkg_->buf = buf_;
    pkg_->buf_size = cap_;
    pkg_->committed = STATE_COMMITTED;
    return 1;
}

} // namespace mp_encode

namespace {
// Takes the attribute that mp_add_attr handed out into the package, once the caller filled it.
bool absorb_pending(package *pkg)
{
    // A pending package has at least one attribute, as mp_add_attr counted it when handing it out.
    // Its bytes are not yet part of pkg->size.
    auto *attr = reinterpret_cast<uint8_t *>(pkg->attrs[pkg->attr_count - 1]);
    uint32_t len = get_u16(attr + 2);
    // The caller must have written a length that includes the head. mp_add_attr leaves it 0, so an
    // attribute never filled in is refused here.
    if (len < ATTR_HEAD_LEN || padded(len) > pkg->buf_size - pkg->size) {
        return false;
    }
    attr[1] = 0;
    std::memset(attr + len, 0, padded(len) - len);
    pkg->size += padded(len);
    pkg->committed = mp_encode::STATE_OPEN;
    return true;
}
} // namespace

extern "C" {

// Hands out the head of a new attribute for the caller to fill in place. The next mp_add_attr or
// mp_commit_package takes it into the size, so the caller must finish one attribute before asking
// for another.
MpAttrData *mp_add_attr(package *pkg)
{
    if (pkg == nullptr || pkg->buf == nullptr || pkg->committed == mp_encode::STATE_OPEN) {
        return nullptr;
    }
    if (pkg->committed == mp_encode::STATE_PENDING && !absorb_pending(pkg)) {
        return nullptr;
    }
    // By now an earlier pending attribute has been taken in, so a null from here leaves the
    // package open: it accepts no more attributes but can still be committed.
    if (pkg->attr_count >= MP_MAX_ATTRS || pkg->buf_size < pkg->size + ATTR_HEAD_LEN) {
        return nullptr;
    }
    uint8_t *p = pkg->buf + pkg->size;
    std::memset(p, 0, ATTR_HEAD_LEN);
    auto *attr = reinterpret_cast<MpAttrData *>(p);
    pkg->attrs[pkg->attr_count++] = attr;
    pkg->committed = mp_encode::STATE_PENDING;
    return attr;
}

int mp_commit_package(package *pkg)
{
    if (pkg == nullptr || pkg->buf == nullptr) {
        return 0;
    }
    if (pkg->committed == mp_encode::STATE_COMMITTED) {
        return 1; // also a decoded package, whose bytes are not ours to write
    }
    if (pkg->committed == mp_encode::STATE_PENDING && !absorb_pending(pkg)) {
        return 0;
    }
    if (pkg->size < MP_HEAD_LEN || pkg->size > pkg->buf_size) {
        return 0;
    }
    // The head in the buffer still holds the length from before the additions, so it is updated
    // first and then copied to pkg->head.
    put_u32(pkg->buf + HEAD_LENGTH, pkg->size);
    std::memcpy(pkg->head, pkg->buf, MP_HEAD_LEN);
    pkg->committed = mp_encode::STATE_COMMITTED;
    return 1;
}

// Returns the first match in package order; a later attribute of the same type is not reached.
MpAttrData *mp_get_attr(const package *pkg, uint8_t type)
{
    if (pkg == nullptr) {
        return nullptr;
    }
    // Keeps the search inside attrs even if the count in the package is too high.
    uint32_t n = pkg->attr_count < MP_MAX_ATTRS ? pkg->attr_count : MP_MAX_ATTRS;
    if (pkg->committed == mp_encode::STATE_PENDING && n > 0) {
        --n; // not filled yet
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (pkg->attrs[i] != nullptr && pkg->attrs[i]->head.type == type) {
            return pkg->attrs[i];
        }
    }
    return nullptr;
}

const uint8_t *mp_package_bytes(const package *pkg)
{
    // While attributes are being added the length in the buffer is out of date, so the bytes are
    // given out only once committed.
    return pkg != nullptr && pkg->committed == mp_encode::STATE_COMMITTED ? pkg->buf : nullptr;
}

} // extern "C"
