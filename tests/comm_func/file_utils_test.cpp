// The file type box test and ".md5" companion names.
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "file_utils.h"
#include "test_platform.h"

namespace {

// Checks the ftyp test and the companion name builder against tables of inputs with known answers.
// File cases go through a real file in a scoped work directory. Name cases get a buffer prefilled
// with 'x', so a refusal that wrote something would show, and a fresh log capture, so one case's
// line cannot satisfy the next.
constexpr int L_DETAIL = 4;

std::string write_file(const std::string &path, const std::string &content)
{
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned; binary mode keeps the bytes unaltered on Windows.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(FileHasFtyp, LooksAtTheFirstSixtyFourWords)
{
    gps_test::ScopedWorkDir dir;
    // The tag counts only at multiples of four bytes: 252 + 4 = 256 ends the 64th word, while a
    // tag at 256 starts the 65th. In "xxxxxftyp___" the words read are "xxxx", "xfty" and "p___".
    struct Case {
        const char *legend;
        std::string content;
        int expected;
    } cases[] = {
        {"mp4 head", std::string("\0\0\0\x18", 4) + "ftypisom", 1},
        {"tag is the whole file", "ftyp", 1},
        {"tag in the last word read", std::string(252, 'x') + "ftyp", 1},
        {"tag just past the words read", std::string(256, 'x') + "ftyp", 0},
        {"tag not on a word boundary", "xxxxxftyp___", 0},
        {"file ends inside the tag", "xxxxfty", 0},
        {"upper case", "FTYP", 0},
        {"empty file", "", 0},
    };
    for (const auto &c : cases) {
        const std::string path = write_file(dir.path() + "/media.bin", c.content);
        EXPECT_EQ(file_has_ftyp(path.c_str()), c.expected) << c.legend;
    }
}

TEST(FileHasFtyp, MissingFileAndNullName)
{
    gps_test::ScopedWorkDir dir;
    gps_test::LogCapture log;
    const std::string missing = dir.path() + "/missing.mp4";
    EXPECT_EQ(file_has_ftyp(missing.c_str()), 0);
    EXPECT_TRUE(log.contains(L_DETAIL, "fp == NULL, filename:" + missing));
    EXPECT_EQ(file_has_ftyp(nullptr), 0);
    EXPECT_TRUE(log.contains(L_DETAIL, "filename == NULL"));
}

TEST(GetMd5Filename, Names)
{
    const std::string long_tail = "a." + std::string(100, 'e'); // longer than any fixed area
    // The name is cut at the last dot of the whole path, even one in a directory: "a.b/c" gives
    // "a.md5". Two size checks apply: "clip" in 8 bytes passes the logged one (4 < 8) but is
    // refused silently, since "clip.md5" and its zero need 9.
    struct Case {
        std::string name;
        int size;
        int expected;
        std::string result; // for an accepted name
        std::string message; // for a refused one; empty: refused without a line
    } cases[] = {
        {"clip.mp4", 64, 1, "clip.md5", ""},
        {"clip", 64, 1, "clip.md5", ""},
        {"a.b/c", 64, 1, "a.md5", ""},
        {"/rec/2024.05/clip.mp4", 64, 1, "/rec/2024.05/clip.md5", ""},
        {"clip.", 64, 1, "clip.md5", ""},
        {"clip.MD5", 64, 1, "clip.md5", ""},
        {long_tail, 128, 1, "a.md5", ""},
        {"clip.md5", 64, 0, "", "filename: clip.md5"},
        {".md5", 64, 0, "", "filename: .md5"},
        {"clip.mp4", 9, 1, "clip.md5", ""}, // exactly fits with its zero
        {"clip.mp4", 8, 0, "", "filename:clip.mp4, len:8 >= filename_md5_len:8"},
        {"clip", 9, 1, "clip.md5", ""},
        {"clip", 8, 0, "", ""},     // the appended name would not fit
        {"ab.c", 7, 1, "ab.md5", ""},
        {"ab.c", 6, 0, "", ""},     // nor would the replaced one
        {"clip", -5, 0, "", "filename:clip, len:4 >= filename_md5_len:-5"},
    };
    for (const auto &c : cases) {
        gps_test::LogCapture log;
        char buf[160];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(get_md5_filename(c.name.c_str(), buf, c.size), c.expected) << c.name << " / " << c.size;
        if (c.expected == 1) {
            EXPECT_EQ(std::string(buf), c.result) << c.name;
        } else {
            EXPECT_EQ(buf[0], 'x') << c.name << ": a refusal writes nothing";
            if (c.message.empty()) {
                EXPECT_TRUE(log.lines().empty()) << c.name;
            } else {
                EXPECT_TRUE(log.contains(L_DETAIL, c.message)) << c.name;
            }
        }
    }
}

TEST(GetMd5Filename, NullPointers)
{
    gps_test::LogCapture log;
    char buf[16];
    EXPECT_EQ(get_md5_filename(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(get_md5_filename("clip.mp4", nullptr, 16), 0);
    // Both calls log the same line, so only the count shows that each pointer was checked.
    EXPECT_EQ(log.count(L_DETAIL, "filename == NULL || filename_md5 == NULL"), 2);
}

} // namespace
