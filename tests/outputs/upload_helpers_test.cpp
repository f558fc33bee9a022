// The upload's building blocks without a server: the response buffer, the form encoding of the
// batch and the URL as it is logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gps_upload.h"

namespace {

struct ResponseBuffer {
    ResponseBuffer()
    {
        r.data = static_cast<char *>(std::malloc(GPS_UPLOAD_RESPONSE_INITIAL));
        r.len = 0;
        r.size = GPS_UPLOAD_RESPONSE_INITIAL;
    }
    ~ResponseBuffer() { std::free(r.data); }
    http_response r{};
};

struct WriteCase {
    const char *legend;
    std::vector<std::size_t> chunks; // bytes per callback call
    int32_t size_after;
};

TEST(CurlWrite, GrowsByDoublingAndKeepsEveryByteNulTerminated)
{
    const std::vector<WriteCase> cases{
        {"one byte short of the buffer fits as it is", {10239}, 10240},
        {"a chunk as large as the buffer leaves no room for the NUL", {10240}, 20480},
        {"about three buffers in one call: two doublings", {30720}, 40960},
        {"small chunks accumulate, then grow once", {4000, 4000, 4000}, 20480},
    };
    for (const auto &c : cases) {
        ResponseBuffer buf;
        std::string expected;
        char fill = 'a';
        for (const std::size_t n : c.chunks) {
            const std::string chunk(n, fill++);
            EXPECT_EQ(gps_sender_curl_write(const_cast<char *>(chunk.data()), 1, n, &buf.r), n) << c.legend;
            expected += chunk;
        }
        EXPECT_EQ(buf.r.size, c.size_after) << c.legend;
        ASSERT_EQ(buf.r.len, static_cast<int32_t>(expected.size())) << c.legend;
        EXPECT_EQ(std::string(buf.r.data, buf.r.len), expected) << c.legend;
        EXPECT_EQ(buf.r.data[buf.r.len], '\0') << c.legend;
    }
}

TEST(CurlWrite, ElementSizeAndCountMultiply)
{
    ResponseBuffer buf;
    const char data[12] = "abcdefghijk";
    EXPECT_EQ(gps_sender_curl_write(const_cast<char *>(data), 4, 3, &buf.r), 12u);
    EXPECT_EQ(buf.r.len, 12);
}

TEST(CurlWrite, RefusesWithoutABufferOrWithAnOverflowingSize)
{
    char byte = 'x';
    EXPECT_EQ(gps_sender_curl_write(&byte, 1, 1, nullptr), 0u);
    ResponseBuffer buf;
    EXPECT_EQ(gps_sender_curl_write(&byte, SIZE_MAX / 2, 3, &buf.r), 0u);
    EXPECT_EQ(buf.r.len, 0);
}

TEST(FormUrlencode, ValueDecodesBackToTheText)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain-Text_1.*", "plain-Text_1.*"},
        {"a&b=c", "a%26b%3Dc"},
        {"1+1 %", "1%2B1+%25"},
        {"[{\"id\": \"x/y\"}]", "%5B%7B%22id%22%3A+%22x%2Fy%22%7D%5D"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {"", ""},
    };
    for (const auto &[text, encoded] : cases) {
        EXPECT_EQ(gps_form_urlencode(text), encoded) << text;
    }
}

TEST(UrlWithoutUserinfo, DropsOnlyTheUserinfo)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp", "http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp"},
        {"http://user:pw@host:80/p/AddGPSInfo.jsp", "http://host:80/p/AddGPSInfo.jsp"},
        {"http://user@host/", "http://host/"},
        {"http://a:b@c@host/x", "http://host/x"},
        {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
        {"http://u:p@host?q=1", "http://host?q=1"},
        {"u:p@host/x", "host/x"},
    };
    for (const auto &[url, logged] : cases) {
        EXPECT_EQ(gps_url_without_userinfo(url), logged) << url;
    }
}

} // namespace
