// A calendar time read from the child elements of an XML element.
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "support/dvr_time_eq.h"
#include "test_platform.h"
#include "xml_time.h"

namespace {

// The level at which each refusal in this suite must be logged; log.contains is given it together
// with the message text.
constexpr int L_FAILURE = 2;

struct Doc {
    // The size is passed with the text, so the parser does not look for a NUL. A text that does
    // not parse leaves doc null; libxml2 then gives a null root and accepts the null in
    // xmlFreeDoc, which is why the tests assert on root() first. The nodes belong to doc, so a
    // root must not outlive its Doc.
    explicit Doc(const std::string &xml) : doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr, 0)) {}
    ~Doc() { xmlFreeDoc(doc); }
    xmlNodePtr root() const { return xmlDocGetRootElement(doc); }
    xmlDocPtr doc;
};

// Cases append one child to this complete time. As a later duplicate wins, the appended child
// replaces a good value: with <day>18</day> added, day goes from 17 to 18.
const std::string FULL = "<year>2024</year><month>5</month><day>17</day>"
                         "<hour>8</hour><minute>3</minute><second>9</second>";

TEST(XmlGetDvrTime, ReadsTheSixChildren)
{
    struct Case {
        const char *legend;
        std::string body;
        // The expected values stand in the order year, month, day, hour, minute, second. "08" must
        // read as decimal 8 and " 3" as 3, and a month or day of 0 is accepted: the fields are
        // held to a numeric range, not to the calendar.
        dvr_time expected;
    } const cases[] = {
        {"in order", FULL, {2024, 5, 17, 8, 3, 9}},
        {"any order, with white space, comments and other children",
         "\n  <second>9</second><!-- 12 --><minute> 3</minute><hour>08</hour>\n <note>x</note>"
         "<day>17</day><month>5</month><year>2024</year>\n",
         {2024, 5, 17, 8, 3, 9}},
        {"a later duplicate wins", FULL + "<day>18</day>", {2024, 5, 18, 8, 3, 9}},
        {"leading digits only", "<year>2024y</year><month>5</month><day>17</day><hour>8</hour>"
                                "<minute>3</minute><second>9s</second>",
         {2024, 5, 17, 8, 3, 9}},
        {"the largest value kept", "<year>65534</year><month>0</month><day>0</day><hour>0</hour>"
                                   "<minute>0</minute><second>0</second>",
         {65534, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Doc d("<time>" + c.body + "</time>");
        ASSERT_NE(d.root(), nullptr) << c.legend;
        dvr_time out{};
        EXPECT_EQ(xml_get_dvr_time(d.root(), &out), 1) << c.legend;
        EXPECT_EQ(out, c.expected) << c.legend;
    }
}

TEST(XmlGetDvrTime, Refusals)
{
    // Two kinds of refusal, told apart by the message. 65535 is 0xFFFF and passes the range test,
    // but it doubles as the mark of a field not set, so it fails later like a missing child; 65536
    // already fails the range test.
    struct Case {
        const char *legend;
        std::string body;
        const char *message;
    } const cases[] = {
        {"second missing", "<year>2024</year><month>5</month><day>17</day><hour>8</hour><minute>3</minute>",
         "the time mabey wrong!!!"},
        {"no children", "", "the time mabey wrong!!!"},
        {"explicit 65535 reads as unset", FULL + "<hour>65535</hour>", "the time mabey wrong!!!"},
        {"negative value", FULL + "<minute>-1</minute>", "val < 0 || val > 0xFFFF"},
        {"too large", FULL + "<year>65536</year>", "val < 0 || val > 0xFFFF"},
        {"beyond long", FULL + "<year>99999999999999999999999</year>", "val < 0 || val > 0xFFFF"},
        {"an ignored child is range-tested too", FULL + "<note>70000</note>", "val < 0 || val > 0xFFFF"},
    };
    for (const auto &c : cases) {
        gps_test::LogCapture log;
        Doc d("<time>" + c.body + "</time>");
        ASSERT_NE(d.root(), nullptr) << c.legend;
        const dvr_time marker{1, 2, 3, 4, 5, 6};
        // In the rows built on FULL, six good children come before the bad one, so a reader that
        // stored values as it went would change the marker. The output may be written only once
        // the whole element has been accepted.
        dvr_time out = marker;
        EXPECT_EQ(xml_get_dvr_time(d.root(), &out), 0) << c.legend;
        EXPECT_TRUE(log.contains(L_FAILURE, c.message)) << c.legend;
        EXPECT_EQ(out, marker) << c.legend;
    }
}

TEST(XmlGetDvrTime, NullPointers)
{
    gps_test::LogCapture log;
    Doc d("<time>" + FULL + "</time>");
    dvr_time out{};
    // One argument is null at a time and the other is good, so each message can come only from its
    // own check.
    EXPECT_EQ(xml_get_dvr_time(nullptr, &out), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "xml == NULL"));
    EXPECT_EQ(xml_get_dvr_time(d.root(), nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "time == NULL"));
}

} // namespace
