// The package encoding: what every builder puts on the wire, the caller-filled attribute of the
// data packages, and the decoder's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mp_wire.h"
#include "ms_host.h"
#include "test_platform.h"

namespace {
using bytes = std::vector<uint8_t>;

// Pairs the work buffer with the record a builder fills in. The record's attribute pointers aim
// into buf, so the two belong together: copying the struct would leave the copy's pkg pointing
// into the first buffer. wire() cuts out the first pkg.size bytes, which is the package as it
// would be sent, without the unused rest of the buffer.
struct built {
    // Sized to the 65535 that the tests pass to the builders as the buffer length; a smaller
    // vector would let a builder write past its end. Braces would pick the initializer-list
    // constructor instead of the size.
    bytes buf = bytes(65535);
    package pkg{};
    bytes wire() const { return bytes(buf.begin(), buf.begin() + pkg.size); }
};

// Copies four bytes out instead of casting the pointer, because the offset need not be aligned.
// The bytes are taken in the host's own order, and b must hold at least at + 4 of them.
uint32_t le32(const bytes &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Every attribute of the decoded package must equal the one the builder's record points at.
void expect_round_trip(const built &b)
{
    // Has to stay alive as long as d: decoding copies no attributes, it points d.attrs into these
    // bytes.
    bytes wire = b.wire();
    package d{};
    ASSERT_EQ(mp_decode(wire.data(), wire.size(), &d), MP_DECODE_OK);
    EXPECT_EQ(std::memcmp(d.head, b.pkg.head, MP_HEAD_LEN), 0);
    EXPECT_EQ(d.size, b.pkg.size);
    // Fatal, because the loop uses one index for both records. A fatal failure returns from this
    // helper only; the calling test carries on.
    ASSERT_EQ(d.attr_count, b.pkg.attr_count);
    for (uint32_t i = 0; i < d.attr_count; ++i) {
        EXPECT_EQ(d.attrs[i]->head.type, b.pkg.attrs[i]->head.type);
        // Checked before the comparison below, which reads head.len bytes from both sides. That
        // length counts the 4-byte attribute head and the value but not the padding, so padding
        // bytes are not compared.
        ASSERT_EQ(d.attrs[i]->head.len, b.pkg.attrs[i]->head.len);
        EXPECT_EQ(std::memcmp(d.attrs[i], b.pkg.attrs[i], d.attrs[i]->head.len), 0);
    }
    EXPECT_EQ(mp_frame_length(wire.data(), wire.size()), static_cast<long>(wire.size()));
}

// Lays out one routing attribute by hand: type at byte 0, byte 1 zero, 16-bit length at byte 2,
// text with its NUL from byte 4. "one" gives a length of 4 + 3 + 1 = 8. The result points into
// storage, so storage must neither be resized nor go away before the builder has run.
MpAttrData *route(bytes &storage, uint8_t type, const char *text)
{
    storage.assign(4 + std::strlen(text) + 1, 0);
    storage[0] = type;
    uint16_t len = static_cast<uint16_t>(storage.size());
    std::memcpy(storage.data() + 2, &len, 2);
    std::memcpy(storage.data() + 4, text, std::strlen(text) + 1);
    return reinterpret_cast<MpAttrData *>(storage.data());
}
} // namespace

TEST(Wire, HeadLayout)
{
    built b;
    ASSERT_TRUE(mp_build_package_send_res(b.buf.data(), 65535, 0x12, 0x34,
                                          reinterpret_cast<const uint8_t *>(""), 1, &b.pkg));
    bytes w = b.wire();
    EXPECT_EQ(w[0], 'M');
    EXPECT_EQ(w[1], 'P');
    EXPECT_EQ(w[2], 1);
    EXPECT_EQ(w[MP_HEAD_CODE], MP_CODE_SEND_RES);
    // The two values arrive in the call as 0x12, 0x34 but sit in the head in the opposite order:
    // the first at offset 9, the second at offset 8.
    EXPECT_EQ(w[9], 0x12);
    EXPECT_EQ(w[8], 0x34);
    EXPECT_EQ(le32(w, 12), b.pkg.size);
    EXPECT_EQ(b.pkg.size, 24u); // head 16 + attribute of 4 + 1 bytes padded to 8
    EXPECT_EQ(w[16], MP_ATTR_RES_DATA);
    EXPECT_EQ(w[17], 0);
    // The attribute's length is 5, low byte first: 4 bytes of head and 1 of data. The three
    // padding bytes that bring the package to 24 are not counted in it.
    EXPECT_EQ(w[18], 5);
    EXPECT_EQ(w[19], 0);
    EXPECT_EQ(w[20], 0);
    expect_round_trip(b);
}

TEST(Wire, AnswerBuilders)
{
    gps_test::ScopedFaultReset reset;
    uint8_t login_data[100] = {};
    {
        built b;
        ASSERT_TRUE(mp_build_package_accept_res(b.buf.data(), 65535, 0xAB, 0xCD, login_data, 100, &b.pkg));
        gps_test::DecodedPackage d(b.wire());
        EXPECT_EQ(d.code(), MP_CODE_LOGIN_ACCEPT);
        EXPECT_EQ(d.head(9), 0xAB);
        EXPECT_EQ(d.head(8), 0xCD);
        EXPECT_EQ(d.attr(MP_ATTR_LOGIN_DATA), bytes(100, 0));
        EXPECT_EQ(d.attr_count(), 1);
        expect_round_trip(b);
    }
    {
        built b;
        ASSERT_TRUE(mp_build_package_reject_res(b.buf.data(), 65535, 0x1000002, "GPS-SERVER-01", &b.pkg));
        gps_test::DecodedPackage d(b.wire());
        EXPECT_EQ(d.code(), MP_CODE_LOGIN_REJECT);
        EXPECT_EQ(d.u32(MP_ATTR_REJECT), 0x1000002u);
        EXPECT_EQ(d.text(MP_ATTR_DEVID), "GPS-SERVER-01");
        EXPECT_EQ(d.attr(MP_ATTR_DEVID).size(), 14u); // with its NUL
        expect_round_trip(b);
    }
    {
        // One storage per route: the arguments of the call below are evaluated in no fixed order,
        // and a shared vector would be overwritten before the builder reads it.
        bytes s1, s2, s3, s4;
        built b;
        const char reply[] = "{\"ret\":0}";
        // sizeof counts the NUL, so the 9 characters of the reply give 10. The value goes in
        // twice: once as a field of the return info, once as the length of the data attribute.
        uint32_t n = sizeof reply;
        // Routes are passed from type 4 down to type 1; the checks below look them up by type, so
        // they hold whatever order the builder writes them in.
        ASSERT_TRUE(mp_build_package_ret_cmd_chs(b.buf.data(), 65535, 0, 0x12, 0x34, route(s4, 4, "four"),
                                                 route(s3, 3, "three"), route(s2, 2, "two"),
                                                 route(s1, 1, "one"), 77, 1, 0, n, 0, reply, n, &b.pkg));
        gps_test::DecodedPackage d(b.wire());
        EXPECT_EQ(d.code(), MP_CODE_CMD_RET);
        EXPECT_EQ(d.head(9), 0x12);
        EXPECT_EQ(d.head(8), 0x34);
        EXPECT_EQ(d.text(1), "one");
        EXPECT_EQ(d.text(2), "two");
        EXPECT_EQ(d.text(3), "three");
        EXPECT_EQ(d.text(4), "four");
        EXPECT_EQ(d.u32(MP_ATTR_CMD_SERIAL), 77u);
        // The 12 bytes hold v1 from byte 0, v2 from byte 2, then the two 32-bit arguments that
        // follow them in the call, n at byte 4 and 0 at byte 8.
        bytes info = d.attr(MP_ATTR_RET_INFO);
        ASSERT_EQ(info.size(), 12u);
        EXPECT_EQ(info[0], 1); // v1 = 1
        EXPECT_EQ(info[2], 0); // v2 = 0
        EXPECT_EQ(le32(info, 4), n);
        EXPECT_EQ(le32(info, 8), 0u);
        EXPECT_EQ(d.text(MP_ATTR_DATA), reply);
        EXPECT_EQ(d.attr(MP_ATTR_DATA).size(), n);
        expect_round_trip(b);
    }
    {
        built b; // routing attributes left out
        ASSERT_TRUE(mp_build_package_ret_cmd_chs(b.buf.data(), 65535, 0, 1, 2, nullptr, nullptr, nullptr,
                                                 nullptr, 5, 1, 0, 3, 0, "ab", 3, &b.pkg));
        gps_test::DecodedPackage d(b.wire());
        EXPECT_FALSE(d.has_attr(1));
        // A null route writes no attribute at all, not an empty one; what remains is the serial,
        // the return info and the data.
        EXPECT_EQ(d.attr_count(), 3);
    }
}

// The module's data packages: a send response with head values 130/1 or 130/2 and data value 3,
// then an attribute 8 the caller adds and fills, then the commit.
TEST(Wire, DataPackageWithCallerFilledAttribute)
{
    for (uint8_t kind : {1, 2}) {
        built b;
        uint32_t three = 3;
        ASSERT_TRUE(mp_build_package_send_res(b.buf.data(), 65535, 130, kind,
                                              reinterpret_cast<uint8_t *>(&three), 4, &b.pkg));
        std::string text = "{\"event\":12,\"x\":1}";
        MpAttrData *a = mp_add_attr(&b.pkg);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(mp_package_bytes(&b.pkg), nullptr); // not sendable until committed
        a->head.type = MP_ATTR_DATA;
        // The length must be in place before the commit, which takes the attribute's size from it.
        // The extra 5 are the 4-byte head and the NUL: 18 characters give 23, padded to 24, and
        // the package grows from 24 to 48 bytes.
        a->head.len = static_cast<uint16_t>(text.size() + 5);
        std::memcpy(mp_attr_data(a), text.c_str(), text.size() + 1);
        ASSERT_TRUE(mp_commit_package(&b.pkg));
        gps_test::DecodedPackage d(b.wire());
        EXPECT_EQ(d.code(), MP_CODE_SEND_RES);
        EXPECT_EQ(d.head(9), 130);
        EXPECT_EQ(d.head(8), kind);
        EXPECT_EQ(d.u32(MP_ATTR_RES_DATA), 3u);
        EXPECT_EQ(d.text(MP_ATTR_DATA), text);
        EXPECT_EQ(d.attr(MP_ATTR_DATA).size(), text.size() + 1);
        EXPECT_EQ(d.size(), b.pkg.size);
        expect_round_trip(b);
    }
}

TEST(Wire, BuilderRefusals)
{
    gps_test::ScopedFaultReset reset;
    // 20 bytes hold the 16-byte head and one attribute head but no value, so a builder with data
    // to store cannot fit.
    uint8_t small[20];
    package pkg{};
    uint8_t data[100] = {};
    EXPECT_FALSE(mp_build_package_accept_res(small, sizeof small, 0, 0, data, 100, &pkg));
    EXPECT_EQ(pkg.size, 0u);
    EXPECT_FALSE(mp_build_package_accept_res(nullptr, 65535, 0, 0, data, 100, &pkg));
    EXPECT_FALSE(mp_build_package_reject_res(small, sizeof small, 1, nullptr, &pkg));
    built b;
    // A null pointer is refused when the length beside it is not zero.
    EXPECT_FALSE(mp_build_package_send_res(b.buf.data(), 65535, 0, 0, nullptr, 4, &b.pkg));
    // Larger than the work buffer and also than a 16-bit attribute length can express.
    std::string huge(70000, 'x');
    EXPECT_FALSE(mp_build_package_ret_cmd_chs(b.buf.data(), 65535, 0, 0, 0, nullptr, nullptr, nullptr,
                                              nullptr, 0, 1, 0, 0, 0, huge.c_str(),
                                              static_cast<uint32_t>(huge.size()), &b.pkg));
    // Arms exactly one failure. The two calls that follow are identical, so the second one
    // succeeding shows that the first failed through the fault and not through its arguments.
    ms_fail_next_build(1);
    EXPECT_FALSE(mp_build_package_accept_res(b.buf.data(), 65535, 0, 0, data, 100, &b.pkg));
    EXPECT_TRUE(mp_build_package_accept_res(b.buf.data(), 65535, 0, 0, data, 100, &b.pkg));
}

TEST(Wire, AddAttrRefusesBadLengthsAndFullBuffers)
{
    built b;
    uint32_t three = 3;
    ASSERT_TRUE(mp_build_package_send_res(b.buf.data(), 65535, 130, 2, reinterpret_cast<uint8_t *>(&three), 4,
                                          &b.pkg));
    // One open attribute serves all three attempts: a refused commit leaves it open, so its length
    // can be corrected and the commit repeated.
    MpAttrData *a = mp_add_attr(&b.pkg);
    a->head.type = 8;
    a->head.len = 3; // below the attribute head
    EXPECT_FALSE(mp_commit_package(&b.pkg));
    a->head.len = 65535; // runs past the work buffer
    EXPECT_FALSE(mp_commit_package(&b.pkg));
    // The smallest length allowed, an attribute head without a value.
    a->head.len = 4;
    EXPECT_TRUE(mp_commit_package(&b.pkg));

    // A buffer with room for the head and one small attribute only.
    bytes small(40);
    package p{};
    // The response takes 16 + 8 = 24 of the 40 bytes, which leaves 16 for the attribute added
    // next.
    ASSERT_TRUE(
        mp_build_package_send_res(small.data(), 40, 130, 2, reinterpret_cast<uint8_t *>(&three), 4, &p));
    MpAttrData *x = mp_add_attr(&p);
    ASSERT_NE(x, nullptr);
    x->head.type = 8;
    x->head.len = 17; // 16 + 8 + 17 = 41: its padding would run past the buffer
    EXPECT_FALSE(mp_commit_package(&p));
    x->head.len = 16; // 16 + 8 + 16 = 40: fills the buffer
    EXPECT_TRUE(mp_commit_package(&p));
    EXPECT_EQ(p.size, 40u);
    EXPECT_EQ(mp_add_attr(&p), nullptr); // no room for another attribute head
}

TEST(Wire, AddAttrOnAnUnbuiltOrDecodedPackageIsRefused)
{
    package empty{};
    // A zeroed record has no buffer behind it, so there is nothing to add to or to commit.
    EXPECT_EQ(mp_add_attr(&empty), nullptr);
    EXPECT_FALSE(mp_commit_package(&empty));
    EXPECT_EQ(mp_add_attr(nullptr), nullptr);
    bytes req = gps_test::send_request();
    package d{};
    ASSERT_EQ(mp_decode(req.data(), req.size(), &d), MP_DECODE_OK);
    // A decoded record describes received bytes and cannot grow. Committing it with no attribute
    // open still succeeds, and its bytes are the input itself rather than a copy, so the input has
    // to outlive the record.
    EXPECT_EQ(mp_add_attr(&d), nullptr);
    EXPECT_TRUE(mp_commit_package(&d));
    EXPECT_EQ(mp_package_bytes(&d), req.data());
}

TEST(Wire, RequestBuilders)
{
    gps_test::DecodedPackage login(gps_test::login_request("GPS-SERVER-01", 32779, 1, 2));
    EXPECT_EQ(login.code(), MP_CODE_LOGIN_REQ);
    EXPECT_EQ(login.text(MP_ATTR_DEVID), "GPS-SERVER-01");
    // 32779 is 0x800B, stored low byte first.
    EXPECT_EQ(login.attr(MP_ATTR_LOGIN_KIND), (bytes{0x0B, 0x80}));
    EXPECT_EQ(login.head(9), 1);
    EXPECT_EQ(login.head(8), 2);
    gps_test::DecodedPackage cmd(gps_test::cmd_request("{\"cmd\":\"subscribe\"}", 9));
    EXPECT_EQ(cmd.code(), MP_CODE_CMD_REQ);
    EXPECT_EQ(cmd.u32(MP_ATTR_CMD_SERIAL), 9u);
    EXPECT_EQ(cmd.text(MP_ATTR_DATA), "{\"cmd\":\"subscribe\"}");
    EXPECT_TRUE(cmd.has_attr(1) && cmd.has_attr(2) && cmd.has_attr(3) && cmd.has_attr(4));
    gps_test::DecodedPackage send(gps_test::send_request());
    EXPECT_EQ(send.code(), MP_CODE_SEND_REQ);
    // A send request is the bare head with no attributes.
    EXPECT_EQ(send.size(), 16u);
    EXPECT_EQ(send.attr_count(), 0);
}

TEST(Wire, DecoderRefusals)
{
    bytes good = gps_test::login_request("dev", 1);
    // Gives each row its own damaged copy of the good request, so a row breaks one thing and the
    // rows do not affect each other.
    auto with = [&](const std::function<void(bytes &)> &change) {
        bytes b = good;
        change(b);
        return b;
    };
    // Overwrites the total length kept at offset 12 of the head without touching the real size.
    // Rows that change the size call it again when the two are meant to agree.
    auto set_len = [](bytes &b, uint32_t v) { std::memcpy(b.data() + 12, &v, 4); };
    struct row {
        const char *legend;
        bytes input;
        mp_decode_result expected;
    } rows[] = {
        {"empty", {}, MP_DECODE_SHORT},
        {"head cut", bytes(good.begin(), good.begin() + 10), MP_DECODE_SHORT},
        {"package cut", bytes(good.begin(), good.end() - 4), MP_DECODE_SHORT},
        {"bad magic", with([](bytes &b) { b[0] = 'X'; }), MP_DECODE_BAD_MAGIC},
        {"bad version", with([](bytes &b) { b[2] = 2; }), MP_DECODE_BAD_MAGIC},
        {"length below head", with([&](bytes &b) { set_len(b, 12); }), MP_DECODE_BAD_LENGTH},
        {"length above maximum", with([&](bytes &b) { set_len(b, 70000); }), MP_DECODE_BAD_LENGTH},
        {"length not a multiple of 4",
         with([&](bytes &b) { set_len(b, static_cast<uint32_t>(b.size()) - 2); }), MP_DECODE_BAD_LENGTH},
        {"trailing bytes", with([](bytes &b) { b.push_back(0); }), MP_DECODE_TRAILING},
        {"attribute length below 4", with([](bytes &b) { b[18] = 3; }), MP_DECODE_BAD_ATTR},
        {"attribute runs past the package", with([](bytes &b) { b[18] = 200; }), MP_DECODE_BAD_ATTR},
        {"attribute head cut by the length", with([&](bytes &b) {
             // The head's length follows the growth, otherwise the decoder would stop at the
             // trailing bytes and never reach the added attribute head.
             b.resize(b.size() + 4, 0);
             set_len(b, static_cast<uint32_t>(b.size()));
             b[b.size() - 2] = 0; // a zero-length attribute head at the end: below 4
         }),
         MP_DECODE_BAD_ATTR},
    };
    for (const row &r : rows) {
        package p{};
        EXPECT_EQ(mp_decode(r.input.data(), r.input.size(), &p), r.expected) << r.legend;
        if (r.expected != MP_DECODE_OK) {
            // A refused input must leave the record empty, so that a caller cannot walk attributes
            // of a package that was turned down.
            EXPECT_EQ(p.size, 0u) << r.legend;
        }
    }
    // Too many attributes for a record to index.
    bytes many(16 + 4 * (MP_MAX_ATTRS + 1), 0);
    // Borrows a valid magic and version; the total length copied along with them is wrong for this
    // package and is replaced on the next line.
    std::memcpy(many.data(), good.data(), 16);
    set_len(many, static_cast<uint32_t>(many.size()));
    for (size_t off = 16; off < many.size(); off += 4) {
        many[off] = 9;
        // Low byte of the length; the high byte is zero from the fill. Each attribute is thus a
        // bare 4-byte head, and the next one follows directly.
        many[off + 2] = 4;
    }
    package p{};
    EXPECT_EQ(mp_decode(many.data(), many.size(), &p), MP_DECODE_TOO_MANY);
    // Dropping one attribute leaves exactly MP_MAX_ATTRS, which is accepted, so the limit is
    // tested from both sides.
    many.resize(many.size() - 4);
    set_len(many, static_cast<uint32_t>(many.size()));
    EXPECT_EQ(mp_decode(many.data(), many.size(), &p), MP_DECODE_OK);
    EXPECT_EQ(p.attr_count, static_cast<uint32_t>(MP_MAX_ATTRS));
    EXPECT_STRNE(mp_decode_result_text(MP_DECODE_TOO_MANY), "unknown");
}

// Three kinds of answer: 0 asks for more bytes, -1 says that no package can start here, and a
// positive value is the length of the whole package, known as soon as the 16-byte head is there.
TEST(Wire, FrameLength)
{
    bytes good = gps_test::login_request("dev", 1);
    EXPECT_EQ(mp_frame_length(good.data(), 0), 0);
    EXPECT_EQ(mp_frame_length(good.data(), 2), 0);  // magic so far
    EXPECT_EQ(mp_frame_length(good.data(), 15), 0); // head incomplete
    EXPECT_EQ(mp_frame_length(good.data(), 16), static_cast<long>(good.size()));
    bytes garbage = {'G', 'E', 'T', ' '};
    EXPECT_EQ(mp_frame_length(garbage.data(), 1), -1); // refused from the first byte
    bytes huge = good;
    // 1048576 is above the largest package. The answer is -1 and not 0, so a reader gives up at
    // once instead of waiting for a length that can never be accepted.
    uint32_t v = 1 << 20;
    std::memcpy(huge.data() + 12, &v, 4);
    EXPECT_EQ(mp_frame_length(huge.data(), huge.size()), -1);
}
