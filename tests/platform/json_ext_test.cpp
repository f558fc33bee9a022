// The JSON conveniences: typed member access and files written whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json_ext.h"
#include "test_platform.h"

namespace {
// Pins down the edges of the JSON helpers: typed getters that fall back on a type mismatch, a
// loader that accepts only one complete document, and a writer that either replaces its target or
// reports failure. The getter and writer tests parse their objects from text, while the load test
// writes its own input files into a scoped work directory. The tests own the objects they parse or
// load and release them with json_object_put, after the last use of strings read from them.
json_object *parse(const char *text)
{
    return json_tokener_parse(text);
}

// Binary mode keeps the bytes as given, without newline translation. The stream closes on return,
// so the file is complete before it is loaded.
void write_text(const char *path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}
} // namespace

TEST(JsonExt, MembersOfAnotherTypeCountAsAbsent)
{
    // The value of "big" is 2 to the power 33, too large for a 32-bit int but not for int64, and
    // "si" holds a digit inside a string.
    json_object *o = parse(R"({"s":"text","i":42,"big":8589934592,"f":1.5,"n":null,"si":"7"})");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(json_object_get_field_string(o, "s"), "text");
    EXPECT_EQ(json_object_get_field_string(o, "i"), nullptr);
    EXPECT_EQ(json_object_get_field_string(o, "n"), nullptr);
    EXPECT_EQ(json_object_get_field_string(o, "missing"), nullptr);
    EXPECT_EQ(json_object_get_field_int(o, "i", -1), 42);
    // Nothing is converted: the string "7" and the number 1.5 both give the default, not 7 or 1.
    EXPECT_EQ(json_object_get_field_int(o, "si", -1), -1);
    EXPECT_EQ(json_object_get_field_int(o, "f", -1), -1);
    EXPECT_EQ(json_object_get_field_int(o, "big", -1), -1); // does not fit an int
    EXPECT_EQ(json_object_get_field_int64(o, "big", -1), 8589934592LL);
    EXPECT_EQ(json_object_get_field_int64(o, "s", -3), -3);
    EXPECT_EQ(json_object_get_field_string(nullptr, "s"), nullptr);
    EXPECT_EQ(json_object_get_field_int(o, nullptr, 5), 5);
    json_object_put(o);
}

TEST(JsonExt, FromFile)
{
    gps_test::ScopedWorkDir dir;
    EXPECT_EQ(json_object_from_file_ex("missing.json"), nullptr);
    write_text("bad.json", "{\"a\":");
    EXPECT_EQ(json_object_from_file_ex("bad.json"), nullptr);
    // The first value is complete, so a parser that stopped there would succeed; the leftover x
    // must make the load fail.
    write_text("trailing.json", "{\"a\":1} x");
    EXPECT_EQ(json_object_from_file_ex("trailing.json"), nullptr);
    write_text("empty.json", "");
    EXPECT_EQ(json_object_from_file_ex("empty.json"), nullptr);
    // Whitespace before and after the document is accepted, unlike other trailing text.
    write_text("good.json", "  {\"a\": 1, \"b\": \"x\"}\n");
    json_object *o = json_object_from_file_ex("good.json");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(json_object_get_field_int(o, "a", 0), 1);
    json_object_put(o);
}

// A target that cannot be replaced (a folder of that name): the write is reported failed and no
// temporary file stays beside it.
TEST(JsonExt, ToFileReportsATargetItCannotReplace)
{
    gps_test::ScopedWorkDir dir;
    json_object *o = parse(R"({"interval":5})");
    // A directory of that name blocks the replacement whatever the user's rights, whereas
    // permission bits would not stop root.
    std::filesystem::create_directory("cfg.json");
    EXPECT_FALSE(json_object_to_file_ex("cfg.json", o));
    EXPECT_TRUE(std::filesystem::is_directory("cfg.json"));
    int entries = 0;
    for (auto &e : std::filesystem::directory_iterator(".")) {
        // The name check and the count together show that neither a leftover file nor a lost
        // target goes unnoticed.
        EXPECT_EQ(e.path().filename().string(), "cfg.json");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    json_object_put(o);
}

TEST(JsonExt, ToFileReplacesTheTargetWholeAndFailsCleanly)
{
    gps_test::ScopedWorkDir dir;
    json_object *o = parse(R"({"url":"http://127.0.0.1/x","interval":5})");
    // The old content is not valid JSON, so loading the file successfully afterwards proves that
    // it was replaced.
    write_text("cfg.json", "old");
    ASSERT_TRUE(json_object_to_file_ex("cfg.json", o));
    json_object *back = json_object_from_file_ex("cfg.json");
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(json_object_get_field_string(back, "url"), "http://127.0.0.1/x"); // no escaped slashes
    EXPECT_EQ(json_object_get_field_int(back, "interval", 0), 5);
    json_object_put(back);
    // A missing folder is not created: the write fails and leaves nothing behind.
    EXPECT_FALSE(json_object_to_file_ex("no/such/dir/cfg.json", o));
    EXPECT_FALSE(std::filesystem::exists("no"));
    EXPECT_FALSE(json_object_to_file_ex(nullptr, o));
    EXPECT_FALSE(json_object_to_file_ex("x.json", nullptr));
    int files = 0;
    for (auto &e : std::filesystem::directory_iterator(".")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1); // cfg.json only: no temporary file left
    json_object_put(o);
}
