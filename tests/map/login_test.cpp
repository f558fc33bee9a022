// Who may log in: the users file as `gps-map passwd` writes it (hashes only, mode 0600, a user
// set again replaced), a password checked against its hash, sessions that end, and a gate that
// makes whoever keeps guessing wait longer and longer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "login.h"
#include "support/scratch_dir.h"

namespace {

using namespace gps_map;
using std::chrono::seconds;

TEST(Login, TheUsersFileHoldsHashesOnlyAndAPasswordIsCheckedAgainstItsUsersHash)
{
    // Comes before the first hash is made; the session test does the same before it opens a token.
    ASSERT_TRUE(login_crypto_ready());
    ScratchDir dir;
    const std::string path = dir / "users";
    std::string error;
    ASSERT_TRUE(write_user(path, "alice", "correct horse", &error)) << error;
    ASSERT_TRUE(write_user(path, "bob", "battery staple", &error)) << error;
    ASSERT_TRUE(write_user(path, "alice", "new password", &error)) << error;
    std::stringstream read;
    read << std::ifstream(path).rdbuf();
    const std::string text = read.str();
    EXPECT_EQ(text.find("new password"), std::string::npos) << "no password in the clear";
    // Position 0 also shows that alice's line is still the first after she was set again.
    EXPECT_EQ(text.find("alice:$argon2id$"), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "alice replaced, not added";
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask takes off the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(write_user(path, "no spaces", "x", &error));

    Users users;
    ASSERT_TRUE(users.load(path, &error)) << error;
    EXPECT_EQ(users.size(), 2u);
    EXPECT_TRUE(users.check("alice", "new password"));
    EXPECT_FALSE(users.check("alice", "correct horse")) << "the old one no more";
    EXPECT_TRUE(users.check("bob", "battery staple"));
    EXPECT_FALSE(users.check("bob", "new password")) << "another user's password";
    EXPECT_FALSE(users.check("carol", "new password"));
    EXPECT_FALSE(users.check("alice", ""));

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // load reads it. The comment and the blank line count as lines, which makes the faulty one
    // number 3.
    std::ofstream(dir / "bad") << "# a comment\n\nalice:plaintext\n";
    Users bad;
    EXPECT_FALSE(bad.load(dir / "bad", &error));
    EXPECT_NE(error.find("bad:3:"), std::string::npos) << error;
    std::ofstream(dir / "empty") << "# nobody\n";
    // A file that names no user is an error, just as an absent one is.
    EXPECT_FALSE(Users().load(dir / "empty", &error));
    EXPECT_FALSE(Users().load(dir / "absent", &error));
}

TEST(Login, SessionsEndWithTheirTimeOrTheirLogoutAndTheOldestGivesWayToANewOne)
{
    ASSERT_TRUE(login_crypto_ready());
    // Room for two sessions of 60 seconds each. The times are passed in by hand, so the test does
    // not sleep.
    Sessions s(2, seconds(60));
    auto t0 = std::chrono::steady_clock::now();
    std::string a = s.open("alice", t0);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(s.user_of(a, t0 + seconds(59)), "alice");
    EXPECT_FALSE(s.user_of(a, t0 + seconds(60))) << "past its time";
    // Changes the last digit to one that surely differs, so the token keeps its length of 64 but
    // is another one.
    EXPECT_FALSE(s.user_of(a.substr(0, 63) + (a[63] == '0' ? "1" : "0"), t0)) << "another token";
    EXPECT_FALSE(s.user_of("", t0));
    std::string b = s.open("bob", t0 + seconds(1)), c = s.open("carol", t0 + seconds(2));
    EXPECT_FALSE(s.user_of(a, t0 + seconds(3))) << "two at most: the oldest went";
    EXPECT_EQ(s.user_of(b, t0 + seconds(3)), "bob");
    s.close(c);
    EXPECT_FALSE(s.user_of(c, t0 + seconds(3)));
    EXPECT_NE(b, c);
}

TEST(Login, EachFailureMakesTheAddressWaitLongerUpToAMinuteAndASuccessClearsIt)
{
    LoginGate g;
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(g.wait_for("10.0.0.1", t), 0);
    // The wait doubles from 1 second with each failure; after 32 it would be 64, which the limit
    // cuts to 60.
    const int64_t waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (int64_t w : waits) {
        g.failed("10.0.0.1", t);
        EXPECT_EQ(g.wait_for("10.0.0.1", t), w);
        EXPECT_EQ(g.wait_for("10.0.0.2", t), 0) << "another address does not wait";
        // Moves the clock to exactly the end of the wait, where trying is allowed again. Waiting
        // it out does not forget the failures: the next one still doubles the wait.
        t += seconds(w);
        EXPECT_EQ(g.wait_for("10.0.0.1", t), 0) << "after " << w << " s it may try again";
    }
    g.succeeded("10.0.0.1");
    g.failed("10.0.0.1", t);
    EXPECT_EQ(g.wait_for("10.0.0.1", t), 1) << "a success starts it over";
    auto c = g.counters();
    // Eight failures in the loop and one after the success.
    EXPECT_EQ(c.failed, 9u);
    EXPECT_EQ(c.ok, 1u);
    // wait_for does the counting: eight calls in the loop and the one after the success returned
    // more than 0. Calls that returned 0 are not counted.
    EXPECT_EQ(c.throttled, 9u);
}

} // namespace
