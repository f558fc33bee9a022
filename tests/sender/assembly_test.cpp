// Sentence assembly: pieces of a recorder's receiver output in, intake items out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gps_assembly.h"
#include "gps_intake.h"
#include "support/sender_support.h"
#include "test_platform.h"

using namespace std::string_literals;

namespace {

// The intake without a worker: what the pushes queue stays on the queue for the test to take.
class IntakeTest : public ::testing::Test {
  protected:
    // A push is dropped while the intake is stopped, so it has to be running before a test touches
    // a host.
    void SetUp() override { ASSERT_EQ(gps_intake_start(), 1); }
    void TearDown() override { gps_intake_stop(); }

    // Passes the size explicitly, so NUL bytes inside a piece reach the assembly and an empty
    // piece arrives as a push of size 0.
    static void push(nvr_host *host, const std::string &piece)
    {
        gps_sender_push_data(host, piece.data(), static_cast<int32_t>(piece.size()));
    }

    // Empties the queue and returns the items in the order they come off it. The callback has no
    // captures, so the vector travels through the void pointer, and each item is copied into a
    // string during the call. The loop ends when no further item is processed.
    static std::vector<std::string> take_items()
    {
        std::vector<std::string> items;
        while (gps_intake_process([](char *item, void *out) {
                   static_cast<std::vector<std::string> *>(out)->emplace_back(item);
               }, &items) > 0) {
        }
        return items;
    }
};

// One row: the pieces are pushed in order to a single new host, and the sentences are what must
// come out, without their CR LF. An empty list means that nothing may be queued.
struct PieceCase {
    const char *legend;
    std::vector<std::string> pieces;
    std::vector<std::string> sentences; // queued as "NVR01," + sentence
};

// The header "$GPRMC" is 6 characters long, hence the substr(6) in rows that cut around it. Rows
// such as "$GPRMC,def" show that assembly passes on text with no checksum, so it looks at framing
// only.
const std::string S1 = "$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6A";
const std::string S2 = "$GNRMC,080310.000,A,3127.1300,N,12130.5700,E,10.4,91.0,170524,,,A*74";

// Fills sentences up to a wanted length: "$GPRMC," has 7 characters, so chars(113) makes 120, the
// longest sentence that is kept, and chars(114) makes 121.
std::string chars(std::size_t n, char c = 'x')
{
    return std::string(n, c);
}

// The rows rest on a few rules. Only CR directly followed by LF ends a sentence; either one alone
// is text and counts towards the 120 characters. That is why 120 characters and a CR survive when
// LF opens the next piece, but are abandoned when an x does, the CR then being the 121st. A
// dollar, an exclamation mark or a NUL abandons the pending sentence, and a dollar may begin a new
// one at once.
const std::vector<PieceCase> kPieceCases = {
    {"one whole sentence", {S1 + "\r\n"}, {S1}},
    {"noise before and after", {"garbage $GPGGA,1,2*00\r\n" + S1 + "\r\n$GPGSV,3\r\n"}, {S1}},
    {"split in the middle", {S1.substr(0, 20), S1.substr(20) + "\r\n"}, {S1}},
    {"header cut in two", {"xx$GP", "RMC" + S1.substr(6) + "\r\n"}, {S1}},
    {"header cut after each byte", {"$", "G", "P", "R", "M", "C", S1.substr(6) + "\r\n"}, {S1}},
    {"CR ends one piece, LF starts the next", {S1 + "\r", "\n"}, {S1}},
    {"end of one and start of the next in one piece",
     {S1.substr(0, 30), S1.substr(30) + "\r\n" + S2.substr(0, 10), S2.substr(10) + "\r\n"},
     {S1, S2}},
    {"two sentences in one piece, stream order", {S2 + "\r\n" + S1 + "\r\n"}, {S2, S1}},
    {"other sentence kinds only",
     {"$GPGGA,080309.000,3127.1234,N,12130.5678,E,1,08,1.0,10.0,M,0.0,M,,*47\r\n"},
     {}},
    {"a new sentence start abandons the pending one", {"$GPRMC,abc", "$GPRMC,def\r\n"}, {"$GPRMC,def"}},
    {"a dollar inside abandons, then a new header", {"$GPRMC,ab$GNRMC,cd\r\n"}, {"$GNRMC,cd"}},
    {"an exclamation mark abandons", {"$GPRMC,ab!AIVDM,1\r\n", S1 + "\r\n"}, {S1}},
    {"a NUL byte abandons", {"$GPRMC,ab"s + '\0' + "cd\r\n"}, {}},
    {"a NUL byte between header bytes breaks the header", {"$GP"s + '\0' + "RMC,1\r\n"}, {}},
    {"120 characters fit", {"$GPRMC," + chars(113) + "\r\n"}, {"$GPRMC," + chars(113)}},
    {"121 characters are abandoned", {"$GPRMC," + chars(114) + "\r\n"}, {}},
    {"120 characters, then CR | LF", {"$GPRMC," + chars(113) + "\r", "\n"}, {"$GPRMC," + chars(113)}},
    {"120 characters and a CR that is not followed by LF", {"$GPRMC," + chars(113) + "\r", "x\r\n"}, {}},
    {"abandoned for length, then a sentence on the same line",
     {"$GPRMC," + chars(130) + "$GNRMC,ok\r\n"},
     {"$GNRMC,ok"}},
    {"lone LF is text", {"$GPRMC,a\nb\r\n"}, {"$GPRMC,a\nb"}},
    {"lone CR is text", {"$GPRMC,a\r", "b\r\n"}, {"$GPRMC,a\rb"}},
    {"double dollar", {"$$GPRMC,x\r\n"}, {"$GPRMC,x"}},
    {"broken header prefix, then a header", {"$GPRM", "$GPRMC,y\r\n"}, {"$GPRMC,y"}},
    {"lower-case header is not RMC", {"$gprmc,1\r\n$GPRMc,2\r\n"}, {}},
    {"header alone", {"$GNRMC\r\n"}, {"$GNRMC"}},
    {"empty pieces change nothing", {"", "$GPRMC,1", "", "\r", "", "\n", ""}, {"$GPRMC,1"}},
    {"a sentence without its end stays pending", {S1}, {}},
};

TEST_F(IntakeTest, PieceSequencesQueueTheirSentences)
{
    for (const PieceCase &c : kPieceCases) {
        // A new host for each row, so a sentence left pending by one row cannot run into the next.
        auto host = sender_test::make_host("NVR01");
        for (const std::string &piece : c.pieces) {
            push(host.get(), piece);
        }
        std::vector<std::string> expected;
        for (const std::string &s : c.sentences) {
            expected.push_back("NVR01," + s);
        }
        // Taking the items also empties the queue for the next row. The check is not fatal, so one
        // run reports every failing row by its legend.
        EXPECT_EQ(take_items(), expected) << c.legend;
    }
}

TEST_F(IntakeTest, LargePiecesLoseNothing)
{
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // The seconds run from 10 to 49, so every sentence is different and a lost, doubled or
        // swapped one shows up.
        const std::string s =
            "$GPRMC,0803" + std::to_string(10 + i) + ".000,A,3127.1234,N,12130.5678,E,1,2,170524,,,A";
        stream += "$GPGSV,3,1,12,01,02,03*00\r\n" + s + "\r\n";
        expected.push_back("NVR01," + s);
    }
    // Makes sure that the single push below really is several times GPS_PIECE_LEN, should that
    // constant grow.
    ASSERT_GT(stream.size(), 3 * GPS_PIECE_LEN);
    auto host = sender_test::make_host("NVR01");
    push(host.get(), stream);
    EXPECT_EQ(take_items(), expected);
}

TEST_F(IntakeTest, HostsKeepTheirOwnState)
{
    auto a = sender_test::make_host("A");
    auto b = sender_test::make_host("B");
    // Both hosts are in the middle of a sentence at the same time. State shared between them would
    // mix a1 with b2 or drop one of the two.
    push(a.get(), "$GPRMC,a1");
    push(b.get(), "$GNRMC,b1");
    push(a.get(), "a2\r\n");
    push(b.get(), "b2\r\n");
    EXPECT_EQ(take_items(), (std::vector<std::string>{"A,$GPRMC,a1a2", "B,$GNRMC,b1b2"}));
}

TEST_F(IntakeTest, AFreshRecordInAnyStateStartsIdle)
{
    auto host = sender_test::make_host("NVR01");
    // Together with the filled buffer this imitates a record whose assembly fields were never set.
    // Neither may be taken for a sentence in progress: "tail" and its line end must queue nothing,
    // and S1 is then found as usual.
    host->assembling = 7;
    std::memset(host->assembly, 'z', sizeof host->assembly); // not even NUL-terminated
    push(host.get(), "tail\r\n" + S1 + "\r\n");
    EXPECT_EQ(take_items(), std::vector<std::string>{"NVR01," + S1});
}

TEST_F(IntakeTest, RefusedPushesQueueNothing)
{
    gps_test::LogCapture log;
    auto host = sender_test::make_host("NVR01");
    const std::string piece = S1 + "\r\n";

    gps_sender_push_data(host.get(), piece.data(), -1);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "size < 0"));
    gps_sender_push_data(nullptr, piece.data(), static_cast<int32_t>(piece.size()));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "host == NULL"));

    host->destroying = 1;
    push(host.get(), piece);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "host[NVR01] is destroying."));
    // Looked at before take_items, which would empty the queue.
    EXPECT_EQ(gps_intake_pending(), 0u);
    EXPECT_TRUE(take_items().empty());
}

TEST_F(IntakeTest, ItemLimitRefusesRatherThanCuts)
{
    gps_test::LogCapture log;
    auto host = sender_test::make_host(chars(50, 'h'));
    // Room left for the text once the NUL, the 50-character id and the comma are taken off. Such
    // an item has 50 + 1 + fits = GPS_ITEM_LEN - 1 characters; one more reaches GPS_ITEM_LEN and
    // is refused.
    const std::size_t fits = GPS_ITEM_LEN - 1 - 50 - 1;
    // Writes the sentence straight into the host, NUL included, so that the item limit is tested
    // without the 120-character limit of the assembly coming first.
    std::memcpy(host->assembly, chars(fits, 's').c_str(), fits + 1);
    EXPECT_EQ(gps_sender_add_item(host.get()), 1);
    std::memcpy(host->assembly, chars(fits + 1, 's').c_str(), fits + 2);
    EXPECT_EQ(gps_sender_add_item(host.get()), 0);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "id_len + 1 + text_len >= GPS_ITEM_LEN"));

    const std::vector<std::string> items = take_items();
    // Exactly one item: the longer one was not queued in a shortened form.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].size(), GPS_ITEM_LEN - 1);
}

// Uses no fixture, so the intake is never started here. Unlike the refusals for a bad argument or
// a host being destroyed, this one must write nothing to the log.
TEST(IntakeStopped, PushesAreIgnoredSilently)
{
    gps_test::LogCapture log;
    auto host = sender_test::make_host("NVR01");
    const std::string piece = S1 + "\r\n";
    gps_sender_push_data(host.get(), piece.data(), static_cast<int32_t>(piece.size()));
    EXPECT_EQ(gps_sender_add_item(host.get()), 0);
    EXPECT_EQ(gps_intake_pending(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

// Every capture, pushed in pieces of every size from 1 to 600 bytes, gives the sentences that
// the line-by-line reference finds, whatever the cuts.
class CaptureCuts : public ::testing::TestWithParam<std::string> {};

// Receives each finished sentence from gps_assemble. The text lies in the host's own assembly
// buffer, which the next sentence reuses, so it is copied before returning.
void collect(nvr_host *host, void *ctx)
{
    static_cast<std::vector<std::string> *>(ctx)->emplace_back(host->assembly);
}

TEST_P(CaptureCuts, EveryPieceSizeGivesTheReferenceSentences)
{
    const std::string stream = sender_test::receiver_stream(GetParam());
    const std::vector<std::string> expected = sender_test::reference_sentences(stream);
    std::vector<std::string> got;
    got.reserve(expected.size());
    for (std::size_t size = 1; size <= 600; ++size) {
        // Each piece size begins with a new host, so a sentence left unfinished at the end of the
        // stream does not leak into the next pass.
        auto host = sender_test::make_host("NVR01");
        got.clear();
        for (std::size_t at = 0; at < stream.size(); at += size) {
            // Calls the assembly directly, so neither the queue nor a running intake is involved.
            // The last piece is whatever remains: 1000 bytes in pieces of 300 go in as 300, 300,
            // 300 and 100.
            gps_assemble(host.get(), stream.data() + at, std::min(size, stream.size() - at), collect, &got);
        }
        ASSERT_EQ(got, expected) << "piece size " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureCuts, ::testing::ValuesIn(sender_test::capture_paths()),
                         [](const auto &param_info) { return sender_test::capture_name(param_info.param); });

// CaptureCuts only compares the assembly with the reference, and two empty lists would agree. This
// test shows that the reference does find sentences.
TEST(CaptureReference, FindsTheCapturesRmcSentences)
{
    // The reference itself: a capture with plain RMC lines gives each of them.
    const std::string stream =
        sender_test::receiver_stream(std::string(GPS_TEST_DATA_DIR) + "/nmea/ublox-8.log");
    const std::vector<std::string> sentences = sender_test::reference_sentences(stream);
    ASSERT_FALSE(sentences.empty());
    for (const std::string &s : sentences) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_TRUE(s.rfind("$GPRMC,", 0) == 0 || s.rfind("$GNRMC,", 0) == 0) << s;
    }
}

} // namespace
