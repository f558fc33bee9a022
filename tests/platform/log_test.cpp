// The log: whole lines with time, level, base name, line and message; multi-part lines; the
// level set; the destinations.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "log_settings.h"
#include "os_support.h"
#include "test_platform.h"

namespace {
// Checks what the log writes and where it goes. The tests log through the one-call form or through
// the sequence of lock, date, pieces and unlock, and compare the level, file, line and message
// that a LogCapture collects; some also read the text back from a log file or gather it in a sink.
// The level set and the destination outlive a test, so they are put back: LevelsReset saves the
// levels when constructed and restores them when destroyed, and the destination is returned to
// stderr by an explicit call.
struct LevelsReset {
    uint32_t saved = log_get_levels();
    ~LevelsReset() { log_set_levels(saved); }
};

// Gives an empty string for a file that cannot be opened, so a missing log shows up as a failed
// comparison.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(Log, CaptureGivesExactLevelFileLineAndMessage)
{
    gps_test::LogCapture capture;
    log_debug_ex(2, "gps_module.cpp", 42, "%s", "package == NULL");
    // A path with backslashes must be cut to its base name on any platform; the file destination
    // test does the same with forward slashes.
    log_debug_ex(4, "dir\\sub\\gps_nmea.cpp", 7, "value %d", 12);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].file, "gps_module.cpp");
    EXPECT_EQ(lines[0].line, 42);
    EXPECT_EQ(lines[0].message, "package == NULL");
    EXPECT_EQ(lines[1].file, "gps_nmea.cpp"); // the text after the last backslash
    EXPECT_TRUE(capture.contains(4, "value 12"));
    EXPECT_FALSE(capture.contains(2, "value 12"));
    EXPECT_EQ(capture.count(2, "package == NULL"), 1);
    // This search takes no level and finds text in the middle of a message.
    EXPECT_TRUE(capture.contains_text("alue"));
}

TEST(Log, MultiPartLineIsTheDateFollowedByItsPiecesWithoutALevel)
{
    gps_test::LogCapture capture;
    log_buf_lock();
    log_buf_date();
    log_buf_msg("[info] ");
    log_buf_msg("file: %s line: %d ", "gps_subscribe.cpp", 88);
    log_buf_msg_unlock("else:%s", "resubscribe");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The "[info]" tag is ordinary message text, so the record itself has level 0 and no file
    // name.
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].file, "");
    EXPECT_EQ(lines[0].message, "[info] file: gps_subscribe.cpp line: 88 else:resubscribe");
}

TEST(Log, LevelSetIsACategoryFilterNotAThreshold)
{
    LevelsReset reset;
    gps_test::LogCapture capture;
    // Enables 1 and 5 but not 2 and 4 between them, a choice that no single threshold could
    // express.
    log_set_levels(LOG_LEVEL_BIT(1) | LOG_LEVEL_BIT(5));
    for (int level : {1, 2, 4, 5}) {
        log_debug_ex(level, "f.cpp", 1, "level %d", level);
    }
    log_buf_lock();
    log_buf_date();
    log_buf_msg_unlock("multi");
    EXPECT_TRUE(capture.contains(1, "level 1"));
    EXPECT_FALSE(capture.contains(2, "level 2"));
    EXPECT_FALSE(capture.contains(4, "level 4"));
    EXPECT_TRUE(capture.contains(5, "level 5"));
    // A line without a level is dropped under this set as well.
    EXPECT_FALSE(capture.contains_text("multi"));
    EXPECT_FALSE(log_level_enabled(2));
    EXPECT_TRUE(log_level_enabled(5));
}

TEST(Log, FileDestinationGetsWholeLines)
{
    gps_test::ScopedWorkDir dir;
    ASSERT_TRUE(log_set_destination_file("log.txt"));
    {
        gps_test::LogCapture echo(true); // echo: the destination still gets the lines
        log_debug_ex(2, "/src/gps/core/gps_module.cpp", 120, "!gps_sender_init()");
        log_buf_lock();
        log_buf_date();
        log_buf_msg("[info] ");
        log_buf_msg_unlock("tail");
    }
    {
        // Without echo the capture keeps the line to itself, so the file must still hold just the
        // two lines logged above.
        gps_test::LogCapture quiet; // not echoed
        log_debug_ex(1, "x.cpp", 1, "not in the file");
    }
    log_set_destination_stderr();
    std::string text = read_file("log.txt");
    // regex_match has to cover the entire text, so an extra or missing line fails. The one-call
    // line shows level, base name and line number; the multi-part line has only the time and its
    // pieces.
    std::regex layout(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[2\] gps_module\.cpp:120 !gps_sender_init\(\)\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[info\] tail\n$)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(Log, SinkDestinationAndDiscard)
{
    struct collected {
        std::vector<std::string> texts;
    } c;
    // A lambda without captures converts to a plain function pointer, so c reaches it through ctx.
    // c must stay alive while the sink is the destination, which ends at the discard call.
    log_set_destination_sink(
        [](void *ctx, const log_record *r) { static_cast<collected *>(ctx)->texts.push_back(r->message); },
        &c);
    log_debug_ex(2, "a.cpp", 3, "to the sink");
    log_set_destination_discard();
    log_debug_ex(2, "a.cpp", 4, "nowhere");
    EXPECT_FALSE(log_level_enabled(2)); // nobody listens: callers skip the formatting
    {
        gps_test::LogCapture capture;
        // A capture counts as a listener, so the level is enabled again although the destination
        // still discards.
        EXPECT_TRUE(log_level_enabled(2));
        log_debug_ex(2, "a.cpp", 5, "to the hook");
        EXPECT_TRUE(capture.contains(2, "to the hook"));
    }
    log_set_destination_stderr();
    EXPECT_EQ(c.texts, (std::vector<std::string>{"to the sink"}));
}

TEST(Log, LongMessagesAreCutNotOverrun)
{
    gps_test::LogCapture capture;
    std::string big(3 * LOG_MAX_LINE, 'x');
    log_debug_ex(2, "a.cpp", 1, "%s", big.c_str());
    log_buf_lock();
    log_buf_date();
    // The first piece alone is three times the limit, so the later pieces meet a line that is
    // already full.
    for (int i = 0; i < 4; ++i) {
        log_buf_msg("%s", big.c_str());
    }
    log_buf_msg_unlock("end");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The letter x needs no escaping, so the one-call message fills the limit exactly; the
    // multi-part line is only required to stay below it.
    EXPECT_EQ(lines[0].message.size(), static_cast<size_t>(LOG_MAX_LINE - 1));
    EXPECT_LT(lines[1].message.size(), static_cast<size_t>(LOG_MAX_LINE));
}

// Bytes below 0x20 and 0x7F inside a line are written as \xNN where the line is formatted, so
// the hooks, the sinks and the file all get the escaped text, and no argument can end a line.
TEST(Log, ControlBytesInsideALineAreEscaped)
{
    struct Case {
        const char *arg;
        // The whole expected message, including the prefix "id = " that the substr call below cuts
        // off.
        const char *message;
    };
    const Case cases[] = {
        {"a\nb", "id = a\\x0ab"},
        {"\r\n2026-01-01 00:00:00.000 [1] x.cpp:1 forged", "id = \\x0d\\x0a2026-01-01 00:00:00.000 [1] x.cpp:1 forged"},
        {"\t\x01\x1f\x7f", "id = \\x09\\x01\\x1f\\x7f"},
        {"\xc3\xa9 ~ \x80", "id = \xc3\xa9 ~ \x80"}, // other bytes stay as they are
    };
    gps_test::ScopedWorkDir dir;
    ASSERT_TRUE(log_set_destination_file("log.txt"));
    {
        gps_test::LogCapture echo(true);
        for (const Case &c : cases) {
            log_debug_ex(2, "x.cpp", 1, "id = %s", c.arg);
            log_buf_lock();
            log_buf_date();
            log_buf_msg("[info] %s", c.arg);
            log_buf_msg_unlock(" %s", c.arg);
        }
        for (const Case &c : cases) {
            EXPECT_TRUE(echo.contains(2, c.message)) << c.message;
            // Skips the five characters of "id = " and leaves the escaped argument. The multi-part
            // line carries it twice, once from each piece.
            const std::string piece = std::string(c.message).substr(5);
            EXPECT_TRUE(echo.contains_text("[info] " + piece + " " + piece)) << c.message;
        }
    }
    log_set_destination_stderr();
    std::istringstream file(read_file("log.txt"));
    std::string line;
    int lines = 0;
    while (std::getline(file, line)) {
        ++lines;
        // The second case imitates a log line after a carriage return and newline. Had the break
        // got through, its tail would start a line of the file and match here.
        EXPECT_FALSE(std::regex_search(line, std::regex(R"(^[^ ]+ [^ ]+ \[1\] x\.cpp:1 forged)"))) << line;
        // A fragment split off any message would lack the time at its start and fail this check.
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)"))) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    // Four cases, each with a one-call line and a multi-part line.
    EXPECT_EQ(lines, 8);
}

// A line at the length limit keeps whole escapes.
TEST(Log, TheCutAtTheLimitKeepsWholeEscapes)
{
    gps_test::LogCapture capture;
    // Each newline turns into the four characters \x0a, so the escaped text is about four times
    // the limit and has to be cut.
    const std::string arg(LOG_MAX_LINE, '\n');
    log_debug_ex(2, "x.cpp", 1, "%s", arg.c_str());
    const std::vector<gps_test::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &m = lines[0].message;
    ASSERT_FALSE(m.empty());
    EXPECT_LT(m.size(), static_cast<std::size_t>(LOG_MAX_LINE));
    // The message consists of four-character escapes only, so a remainder of 1 to 3 would mean
    // that the cut split one.
    EXPECT_EQ(m.size() % 4, 0u) << m.size();
    EXPECT_EQ(m.find('\n'), std::string::npos);
}
