// The module's file seam: the folders of a settings file, made with the system's own calls, and
// names judged and opened as what they are, never through a link.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "gps_files.h"
#include "test_platform.h"

namespace {

// The rows run in order within one directory: again.json finds var/platform already made by the
// row before it, and that must count as success. In "a//b/c.json" the empty part between the
// slashes is passed over, giving a/b.
TEST(GpsFiles, MakesTheMissingFoldersOfAPath)
{
    struct Case {
        const char *path;
        const char *folder; // that must exist afterwards; null: none
    } cases[] = {
        {"cfg.json", nullptr},
        {"var/platform/gps_config.json", "var/platform"},
        {"var/platform/again.json", "var/platform"}, // the folders exist already
        {"a//b/c.json", "a/b"},
#if defined(_WIN32)
        {"w\\x\\y.json", "w/x"},
        {"m/n\\o.json", "m/n"},
#endif
    };
    gps_test::ScopedWorkDir dir;
    for (const Case &c : cases) {
        // A bare file name has no folder to make and still returns 1; the result says that nothing
        // stands in the way, not that something was created.
        EXPECT_EQ(gps_make_parent_dirs(c.path), 1) << c.path;
        if (c.folder != nullptr) {
            EXPECT_TRUE(std::filesystem::is_directory(c.folder)) << c.path;
        }
    }
    // An absolute path, where neither abs nor d exists yet, so more than one level is made below a
    // folder that is already there.
    EXPECT_EQ(gps_make_parent_dirs((dir.path() + "/abs/d/e.json").c_str()), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/abs/d"));
}

TEST(GpsFiles, AFileInTheWayOrNoPathFails)
{
    gps_test::ScopedWorkDir dir;
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the calls below look at it.
    std::ofstream("plain") << "x";
    gps_test::LogCapture log;
    EXPECT_EQ(gps_make_parent_dirs("plain/sub/cfg.json"), 0);
    EXPECT_FALSE(std::filesystem::exists("plain/sub"));
    EXPECT_EQ(gps_make_parent_dirs(nullptr), 0);
    EXPECT_TRUE(log.contains(2, "path == NULL"));
}

// Reads in binary, so the bytes are compared as stored. A file that cannot be opened gives an
// empty string, which differs from every text expected below.
std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each kind of name: what it is judged to be, whether it can be opened for writing (which
// creates a missing file), and that a link's target is never touched.
TEST(GpsFiles, NamesAreJudgedAndOpenedAsWhatTheyAreNeverThroughALink)
{
    gps_test::ScopedWorkDir dir;
    std::ofstream("target") << "keep";
    std::ofstream("plain") << "x";
    std::filesystem::create_directory("folder");
    struct Case {
        const char *name;
        gps_entry_kind kind;
        gps_file::result opened;
    };
    // A vector rather than an array, so that the link and pipe rows can be added on systems that
    // have them.
    std::vector<Case> cases = {
        {"plain", gps_entry_kind::regular, gps_file::result::ok},
        {"folder", gps_entry_kind::directory, gps_file::result::not_regular},
        {"missing", gps_entry_kind::missing, gps_file::result::ok}, // created
    };
#if !defined(_WIN32)
    std::filesystem::create_symlink("target", "link");
    std::filesystem::create_symlink("nowhere", "dangling");
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    cases.push_back({"link", gps_entry_kind::other, gps_file::result::not_regular});
    cases.push_back({"dangling", gps_entry_kind::other, gps_file::result::not_regular});
    cases.push_back({"pipe", gps_entry_kind::other, gps_file::result::not_regular});
#endif
    for (const Case &c : cases) {
        // The kind must be asked before the open: opening "missing" for read_write creates it, and
        // it would then be judged regular.
        EXPECT_EQ(gps_entry_kind_of(c.name), c.kind) << c.name;
        gps_file f;
        EXPECT_EQ(f.open(c.name, gps_file::mode::read_write), c.opened) << c.name;
        EXPECT_EQ(f.is_open(), c.opened == gps_file::result::ok) << c.name;
        if (f.is_open()) {
            // Writes "new" and cuts it to two bytes, which leaves "ne"; the rename at the end
            // looks for exactly that. Had an open followed "link", the target would no longer read
            // "keep".
            EXPECT_TRUE(f.write_at(0, "new", 3));
            EXPECT_TRUE(f.truncate(2));
        }
    }
    EXPECT_EQ(contents("target"), "keep");
    EXPECT_FALSE(std::filesystem::exists("nowhere")) << "a dangling link made no file";
    gps_file absent;
    // Unlike read_write, the read mode does not create the file but reports it missing.
    EXPECT_EQ(absent.open("absent", gps_file::mode::read), gps_file::result::missing);

    std::vector<gps_dir_entry> entries;
    ASSERT_TRUE(gps_list_dir(".", &entries));
    // The listing must judge entries as the single-name call does, so a link is listed as other
    // and not as the kind of its target.
    for (const gps_dir_entry &e : entries) {
        EXPECT_EQ(e.kind, gps_entry_kind_of(e.name)) << e.name;
    }
#if !defined(_WIN32)
    EXPECT_TRUE(gps_remove_file("link"));
    EXPECT_EQ(contents("target"), "keep") << "removing a link removes the link";
#endif
    // The refused rename must also leave "plain" in place, since the next rename moves that same
    // file to a free name.
    EXPECT_FALSE(gps_rename_file("plain", "target")) << "a rename never replaces a file";
    EXPECT_EQ(contents("target"), "keep");
    EXPECT_TRUE(gps_rename_file("plain", "renamed"));
    EXPECT_EQ(contents("renamed"), "ne");
    EXPECT_TRUE(gps_remove_dir("folder"));
}

} // namespace
