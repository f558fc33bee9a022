// Device file names: "<device>--<file>".
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "id_filename.h"
#include "test_platform.h"

namespace {

// Checks that a device id and a file name are joined with "--" and split again at the first "--".
// The split returns 1 even when there is no separator, so a caller can notice that only from the
// buffers, which then stay unwritten. Neither function takes a buffer size: the caller has to
// bring arrays that are large enough.
constexpr int L_FAILURE = 2;

TEST(IdFilename, MakeJoinsWithTwoDashes)
{
    char out[64];
    ASSERT_EQ(make_id_filename("dev7", "clip.mp4", out), 1);
    EXPECT_STREQ(out, "dev7--clip.mp4");
    ASSERT_EQ(make_id_filename("", "", out), 1);
    EXPECT_STREQ(out, "--");
}

TEST(IdFilename, SplitAtTheFirstSeparator)
{
    // In "dev7---clip" the first "--" starts at index 4, so the third dash stays in the file part,
    // "-clip".
    struct Case {
        const char *name;
        const char *id;   // null: nothing written
        const char *file;
    } const cases[] = {
        {"dev7--clip.mp4", "dev7", "clip.mp4"},
        {"a--b--c", "a", "b--c"},
        {"--clip.mp4", "", "clip.mp4"},
        {"dev7--", "dev7", ""},
        {"dev7---clip", "dev7", "-clip"},
        {"dev7-clip.mp4", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char id[32];
        char file[32];
        std::memset(id, 'x', sizeof id);
        std::memset(file, 'x', sizeof file);
        ASSERT_EQ(split_id_filename(c.name, id, file), 1) << c.name;
        if (c.id == nullptr) {
            EXPECT_EQ(id[0], 'x') << c.name;
            EXPECT_EQ(file[0], 'x') << c.name;
        } else {
            EXPECT_STREQ(id, c.id) << c.name;
            EXPECT_STREQ(file, c.file) << c.name;
        }
    }
}

TEST(IdFilename, RoundTrip)
{
    char joined[64];
    char id[64];
    char file[64];
    // The join can be undone because this id has no "--" in it and does not end in a dash; "a--b"
    // and "c" would come back as "a" and "b--c".
    ASSERT_EQ(make_id_filename("nvr-12", "2024-05-17 08.mp4", joined), 1);
    ASSERT_EQ(split_id_filename(joined, id, file), 1);
    EXPECT_STREQ(id, "nvr-12");
    EXPECT_STREQ(file, "2024-05-17 08.mp4");
}

TEST(IdFilename, NullPointersInTheirOrder)
{
    gps_test::LogCapture log;
    char a[16];
    char b[16];
    EXPECT_EQ(make_id_filename(nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "dev_id == NULL"));
    EXPECT_EQ(make_id_filename("d", nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "filename == NULL"));
    EXPECT_EQ(make_id_filename("d", "f", nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "id_filename == NULL"));

    // The calls above already logged "filename == NULL" and "dev_id == NULL"; without clearing,
    // those lines would satisfy the split checks below.
    log.clear();
    EXPECT_EQ(split_id_filename(nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "filename == NULL"));
    EXPECT_EQ(split_id_filename("d--f", nullptr, b), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "dev_id == NULL"));
    EXPECT_EQ(split_id_filename("d--f", a, nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "real_filename == NULL"));
}

} // namespace
