// The decoder against random and mutated bytes: it never reads outside what it was given, every
// package it accepts is well formed, and every package the builders make decodes back to the
// same head, attributes and size. Seeds are fixed so a failure repeats; each input sits in a
// buffer of exactly its length, so the sanitizer builds catch any overread.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mp_wire.h"
#include "test_platform.h"

namespace {
using bytes = std::vector<uint8_t>;

// Checks what an accepted package must satisfy; returns false on a violation.
::testing::AssertionResult well_formed(const bytes &in, const package &p)
{
    if (p.size != in.size() || p.size < MP_HEAD_LEN || p.size > MP_MAX_PACKAGE_LEN ||
        p.attr_count > MP_MAX_ATTRS) {
        return ::testing::AssertionFailure() << "bad size or count";
    }
    if (std::memcmp(p.head, in.data(), MP_HEAD_LEN) != 0) {
        return ::testing::AssertionFailure() << "head differs";
    }
    const uint8_t *end = in.data() + in.size();
    const uint8_t *expected = in.data() + MP_HEAD_LEN;
    for (uint32_t i = 0; i < p.attr_count; ++i) {
        auto *a = reinterpret_cast<const uint8_t *>(p.attrs[i]);
        if (a != expected) {
            return ::testing::AssertionFailure() << "attribute " << i << " not where the previous one ends";
        }
        if (p.attrs[i]->head.len < 4 || a + p.attrs[i]->head.len > end) {
            return ::testing::AssertionFailure() << "attribute " << i << " out of bounds";
        }
        expected = a + (p.attrs[i]->head.len + 3u) / 4u * 4u;
    }
    if (expected != end) {
        return ::testing::AssertionFailure() << "attributes do not cover the package";
    }
    return ::testing::AssertionSuccess();
}

// Returns through accepted whether the decoder took the input.
void decode_and_check(const bytes &in, bool *accepted = nullptr)
{
    bytes exact(in); // exactly in.size() bytes on the heap
    package p{};
    mp_decode_result r = mp_decode(exact.data(), exact.size(), &p);
    long frame = mp_frame_length(exact.data(), exact.size());
    if (accepted != nullptr) {
        *accepted = r == MP_DECODE_OK;
    }
    if (r == MP_DECODE_OK) {
        ASSERT_TRUE(well_formed(exact, p));
        ASSERT_EQ(frame, static_cast<long>(exact.size()));
        for (uint8_t t = 0; t < 16; ++t) {
            MpAttrData *a = mp_get_attr(&p, t);
            if (a != nullptr) {
                ASSERT_EQ(a->head.type, t);
            }
        }
    } else {
        ASSERT_EQ(p.size, 0u);
        ASSERT_EQ(p.attr_count, 0u);
    }
    ASSERT_TRUE(frame == -1 || frame == 0 || (frame >= MP_HEAD_LEN && frame <= MP_MAX_PACKAGE_LEN));
}

std::string random_text(std::mt19937 &rng, size_t max)
{
    std::uniform_int_distribution<size_t> len(0, max);
    std::uniform_int_distribution<int> ch(1, 255);
    std::string s(len(rng), ' ');
    for (char &c : s) {
        c = static_cast<char>(ch(rng));
    }
    return s;
}

struct built {
    bytes buf;
    package pkg{};
};

// One package from a randomly chosen builder with random contents, and maybe attributes the
// caller adds after it.
built random_package(std::mt19937 &rng)
{
    built b;
    b.buf.assign(65535, 0);
    uint8_t hi = static_cast<uint8_t>(rng()), lo = static_cast<uint8_t>(rng());
    std::string text = random_text(rng, 300);
    bytes data(text.begin(), text.end());
    int ok = 0;
    switch (rng() % 7) {
    case 0:
        ok = mp_build_package_accept_res(b.buf.data(), 65535, hi, lo, data.data(),
                                         static_cast<uint32_t>(data.size()), &b.pkg);
        break;
    case 1:
        ok = mp_build_package_reject_res(b.buf.data(), 65535, static_cast<uint32_t>(rng()), text.c_str(),
                                         &b.pkg);
        break;
    case 2:
        ok = mp_build_package_send_res(b.buf.data(), 65535, hi, lo, data.data(),
                                       static_cast<uint32_t>(data.size()), &b.pkg);
        break;
    case 3: {
        bytes routes[4];
        const MpAttrData *r[4] = {};
        for (int i = 0; i < 4; ++i) {
            if (rng() % 2) {
                std::string t = random_text(rng, 40);
                routes[i].assign(4 + t.size(), 0);
                routes[i][0] = static_cast<uint8_t>(4 - i);
                uint16_t len = static_cast<uint16_t>(routes[i].size());
                std::memcpy(routes[i].data() + 2, &len, 2);
                std::memcpy(routes[i].data() + 4, t.data(), t.size());
                r[i] = reinterpret_cast<const MpAttrData *>(routes[i].data());
            }
        }
        ok = mp_build_package_ret_cmd_chs(b.buf.data(), 65535, 0, hi, lo, r[0], r[1], r[2], r[3],
                                          static_cast<uint32_t>(rng()), 1, 0,
                                          static_cast<uint32_t>(text.size() + 1), 0, text.c_str(),
                                          static_cast<uint32_t>(text.size() + 1), &b.pkg);
        break;
    }
    case 4:
        ok = mp_build_package_login_req(b.buf.data(), 65535, hi, lo, text.c_str(),
                                        static_cast<uint16_t>(rng()), &b.pkg);
        break;
    case 5:
        ok = mp_build_package_send_req(b.buf.data(), 65535, hi, lo, &b.pkg);
        break;
    default:
        ok = mp_build_package_cmd_req(b.buf.data(), 65535, hi, lo, rng() % 2 ? "a" : nullptr, nullptr, "ccc",
                                      nullptr, static_cast<uint32_t>(rng()), text.c_str(), &b.pkg);
        break;
    }
    EXPECT_TRUE(ok);
    for (int n = static_cast<int>(rng() % 3); ok && n > 0; --n) {
        MpAttrData *a = mp_add_attr(&b.pkg);
        if (a == nullptr) {
            break;
        }
        std::string t = random_text(rng, 100);
        a->head.type = MP_ATTR_DATA;
        a->head.len = static_cast<uint16_t>(t.size() + 5);
        std::memcpy(mp_attr_data(a), t.c_str(), t.size() + 1);
        EXPECT_TRUE(mp_commit_package(&b.pkg));
    }
    return b;
}
} // namespace

TEST(WireRandom, RandomBytesAreRefusedOrWellFormed)
{
    std::mt19937 rng(20240501);
    std::uniform_int_distribution<size_t> len(0, 200);
    int accepted_count = 0;
    for (int i = 0; i < 20000; ++i) {
        bytes in(len(rng));
        for (uint8_t &b : in) {
            b = static_cast<uint8_t>(rng());
        }
        if (in.size() >= 16 && i % 2 == 0) {
            // Give half of them a valid head, so the attribute walk is reached.
            in[0] = 'M';
            in[1] = 'P';
            in[2] = 1;
            uint32_t total = static_cast<uint32_t>(in.size());
            std::memcpy(in.data() + 12, &total, 4);
            if (i % 4 == 0 && in.size() >= 20) {
                // and a first attribute that covers the rest, so some are accepted
                uint16_t rest = static_cast<uint16_t>(in.size() - 16);
                std::memcpy(in.data() + 18, &rest, 2);
            }
        }
        bool accepted = false;
        decode_and_check(in, &accepted);
        if (HasFatalFailure()) {
            FAIL() << "input " << i;
        }
        accepted_count += accepted;
    }
    EXPECT_GT(accepted_count, 100); // the accepting path was exercised, not only refusals
}

TEST(WireRandom, BuiltPackagesDecodeBackToTheSamePackage)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        built b = random_package(rng);
        ASSERT_NE(mp_package_bytes(&b.pkg), nullptr);
        bytes wire(b.buf.begin(), b.buf.begin() + b.pkg.size);
        package d{};
        ASSERT_EQ(mp_decode(wire.data(), wire.size(), &d), MP_DECODE_OK) << "package " << i;
        ASSERT_EQ(d.size, b.pkg.size);
        ASSERT_EQ(std::memcmp(d.head, b.pkg.head, MP_HEAD_LEN), 0);
        ASSERT_EQ(d.attr_count, b.pkg.attr_count);
        for (uint32_t k = 0; k < d.attr_count; ++k) {
            ASSERT_EQ(d.attrs[k]->head.len, b.pkg.attrs[k]->head.len);
            ASSERT_EQ(std::memcmp(d.attrs[k], b.pkg.attrs[k], d.attrs[k]->head.len), 0);
        }
        ASSERT_TRUE(well_formed(wire, d));
    }
}

TEST(WireRandom, MutatedPackagesAreRefusedOrWellFormed)
{
    std::mt19937 rng(99);
    for (int i = 0; i < 5000; ++i) {
        built b = random_package(rng);
        bytes wire(b.buf.begin(), b.buf.begin() + b.pkg.size);
        switch (rng() % 4) {
        case 0: // flip a few bytes anywhere
            for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
                wire[rng() % wire.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            break;
        case 1: // cut
            wire.resize(rng() % wire.size());
            break;
        case 2: // extend, sometimes with the head's length following
            wire.resize(wire.size() + 1 + rng() % 12, static_cast<uint8_t>(rng()));
            if (rng() % 2) {
                uint32_t total = static_cast<uint32_t>(wire.size());
                std::memcpy(wire.data() + 12, &total, 4);
            }
            break;
        default: // an attribute's length set at random
            if (b.pkg.attr_count > 0) {
                size_t off = static_cast<size_t>(
                    reinterpret_cast<uint8_t *>(b.pkg.attrs[rng() % b.pkg.attr_count]) - b.buf.data());
                uint16_t v = static_cast<uint16_t>(rng());
                std::memcpy(wire.data() + off + 2, &v, 2);
            }
            break;
        }
        decode_and_check(wire);
        if (HasFatalFailure()) {
            FAIL() << "input " << i;
        }
        // A prefix of the head frames the same way as the whole bytes do, or asks for more.
        size_t head = wire.size() < 16 ? wire.size() : 16;
        bytes prefix(wire.begin(), wire.begin() + static_cast<long>(head));
        long from_prefix = mp_frame_length(prefix.data(), prefix.size());
        long from_all = mp_frame_length(wire.data(), wire.size());
        ASSERT_TRUE(from_prefix == from_all || from_prefix == 0) << "input " << i;
    }
}
