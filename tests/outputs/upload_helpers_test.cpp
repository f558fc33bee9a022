// The upload's building blocks without a server: the answer's write callback, the form encoding
// of the batch and the URL as it is logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gps_http_post.h"
#include "gps_uploader.h"

namespace {

// The answer's body is not read: every byte is taken, whatever the buffer argument, so that the
// transfer completes; only a size that overflows is refused.
TEST(CurlWrite, TakesEveryByteOfTheAnswerAndKeepsNone)
{
    const std::string chunk(100000, 'a');
    EXPECT_EQ(gps_sender_curl_write(const_cast<char *>(chunk.data()), 1, chunk.size(), nullptr), chunk.size());
    EXPECT_EQ(gps_sender_curl_write(const_cast<char *>(chunk.data()), 4, 3, nullptr), 12u);
    char byte = 'x';
    EXPECT_EQ(gps_sender_curl_write(&byte, 1, 1, &byte), 1u);
    EXPECT_EQ(gps_sender_curl_write(&byte, SIZE_MAX / 2, 3, nullptr), 0u);
    EXPECT_EQ(byte, 'x');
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
