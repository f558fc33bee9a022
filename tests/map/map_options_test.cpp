// gps-map's command line, what the page may load, and the UTC times the API reads and writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "map_options.h"
#include "page_policy.h"
#include "utc_time.h"

namespace {

using namespace gps_map;

// What one run of the parser gave: rc is -1 when the program should go on, 0 when help or the
// version was all that was asked, and USAGE_ERROR for a mistake.
struct Parsed {
    int rc;
    MapOptions o;
    std::string out, err;
};

// Runs the parser on args as if typed after the program's name, which is put in front because the
// parser gets an argv. Its two output streams are temporary files, read back into out and err.
Parsed parse(std::vector<const char *> args)
{
    args.insert(args.begin(), "gps-map");
    Parsed p;
    FILE *out = std::tmpfile(), *err = std::tmpfile();
    p.rc = parse_map_options(static_cast<int>(args.size()), args.data(), &p.o, out, err);
    for (auto [f, s] : {std::pair{out, &p.out}, std::pair{err, &p.err}}) {
        // The parser left the position at the end of what it wrote; a stream also needs this step
        // between writing and reading.
        std::rewind(f);
        char buf[4096];
        size_t n;
        // Reads until nothing is left, so a help text longer than 4096 bytes comes through whole.
        // The buffer has no closing zero, hence the length in append.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            s->append(buf, n);
        }
        // Closing a tmpfile also deletes it.
        std::fclose(f);
    }
    return p;
}

TEST(MapOptions, BothSpellingsOfAValueAndRepeatedListsAreTaken)
{
    // The two --subscribe options add to one list, A,B and then C, instead of the later one
    // replacing the earlier.
    Parsed p = parse({"--connect", "10.1.2.3:9000", "--subscribe=A,B", "--subscribe", "C", "--quiet-after=5",
                      "--listen", "[::1]:0", "--history", "/tmp/h.db", "--keep-days", "3"});
    ASSERT_EQ(p.rc, -1) << p.err;
    EXPECT_EQ(p.o.link.host, "10.1.2.3");
    EXPECT_EQ(p.o.link.port, "9000");
    EXPECT_TRUE(p.o.link.connect_given);
    EXPECT_EQ(p.o.link.subscribe, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(p.o.quiet_after, 5);
    // The brackets keep the colons of the address apart from the one before the port, and are not
    // part of the host. Port 0 is accepted.
    EXPECT_EQ(p.o.listen_host, "::1");
    EXPECT_EQ(p.o.listen_port, 0);
    EXPECT_EQ(p.o.keep_days, 3);
    EXPECT_FALSE(p.o.link.id_given);
}

TEST(MapOptions, HelpAndVersionEndWellAndEveryMistakeIsNamedWithTheWayOut)
{
    for (const char *a : {"-h", "--help"}) {
        Parsed p = parse({a});
        EXPECT_EQ(p.rc, 0);
        EXPECT_NE(p.out.find("--tiles URL-TEMPLATE"), std::string::npos) << p.out;
    }
    for (const char *a : {"-V", "--version"}) {
        Parsed p = parse({a});
        EXPECT_EQ(p.rc, 0);
        // rfind with position 0 matches at the start alone, so the output must begin with the
        // name.
        EXPECT_EQ(p.out.rfind("gps-map ", 0), 0u) << p.out;
    }
    struct Case {
        std::vector<const char *> args;
        const char *said;
    };
    // Each mistake with a piece of the message it must give. The second --listen on a foreign
    // address has a certificate and a key but no --users, and is still refused: TLS alone does not
    // open it beyond loopback.
    const Case bad[] = {
        {{"--quiet", "5"}, "--quiet"},                   // an abbreviation of --quiet-after
        {{"--quiet-after", "0"}, "--quiet-after"},
        {{"--track=x"}, "--track"},
        {{"--connect", "nohost"}, "--connect: not HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"}, "--listen"},
        {{"--listen", "0.0.0.0:8980"}, "loopback only"},
        {{"--listen", "192.0.2.1:8980", "--tls-cert", "c", "--tls-key", "k"}, "loopback only"},
        {{"--tls-cert", "c"}, "--tls-cert and --tls-key go together"},
        {{"--users", "u"}, "--users needs --tls-cert and --tls-key"},
        {{"--keep-days", "2"}, "--keep-days needs --history"},
        {{"--tiles-attribution", "x"}, "need --tiles"},
        {{"stray"}, "stray"},
        {{"passwd"}, "--users"},
    };
    for (const Case &c : bad) {
        Parsed p = parse(c.args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(p.rc, USAGE_ERROR);
        EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("(see gps-map --help)"), std::string::npos) << p.err;
    }
    // The same kind of address as refused above, now with all three options it needs.
    Parsed ok = parse({"--listen", "0.0.0.0:8443", "--tls-cert", "c", "--tls-key", "k", "--users", "u"});
    EXPECT_EQ(ok.rc, -1) << "beyond loopback with TLS and a login: " << ok.err;
    Parsed pw = parse({"passwd", "--users", "/tmp/u", "alice"});
    EXPECT_EQ(pw.rc, -1) << pw.err;
    EXPECT_TRUE(pw.o.passwd);
    EXPECT_EQ(pw.o.passwd_user, "alice");
}

TEST(PagePolicy, ATileServerWidensThePolicyForItsOriginAloneAndABadTemplateIsRefused)
{
    // Both searches must end at the same place: the first img-src in the policy is the one with
    // 'self' and data: and nothing after them.
    EXPECT_EQ(content_security_policy(nullptr).find("img-src 'self' data:;"), content_security_policy(nullptr).find("img-src"))
        << content_security_policy(nullptr);
    EXPECT_NE(content_security_policy(nullptr).find("default-src 'none'"), std::string::npos);
    struct Case {
        const char *url;
        const char *origin; // nullptr: refused
    };
    // The origin keeps scheme, host and port and loses path and query. A leading {s} becomes the
    // wildcard label "*", but further inside the host it is refused. A space or semicolon would
    // end a source or a directive and let the template write policy of its own, so those are
    // refused too.
    const Case cases[] = {
        {"https://tiles.example.org/{z}/{x}/{y}.png", "https://tiles.example.org"},
        {"http://10.0.0.5:8080/osm/{z}/{x}/{y}.png?key=1", "http://10.0.0.5:8080"},
        {"https://{s}.tile.example.org/{z}/{x}/{y}.png", "https://*.tile.example.org"},
        {"ftp://tiles.example.org/{z}/{x}/{y}.png", nullptr},
        {"https://tiles.example.org/{z}/{x}.png", nullptr},
        {"https://tiles.example.org; script-src *;/{z}/{x}/{y}", nullptr},
        {"https://tiles.example.org/{z}/{x}/{y}.png 'unsafe-eval'", nullptr},
        {"https://a.{s}.example.org/{z}/{x}/{y}", nullptr},
        {"https://:80/{z}/{x}/{y}", nullptr},
        {"https://tiles.example.org:x/{z}/{x}/{y}", nullptr},
    };
    for (const Case &c : cases) {
        std::string why;
        auto t = parse_tile_template(c.url, &why);
        SCOPED_TRACE(c.url);
        // A refusal has to come with a reason, and there is no template to look at afterwards.
        if (c.origin == nullptr) {
            EXPECT_FALSE(t);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(t) << why;
        EXPECT_EQ(t->origin, c.origin);
        std::string csp = content_security_policy(&*t);
        // The semicolon right after the origin shows that no other image source was added.
        EXPECT_NE(csp.find(std::string("img-src 'self' data: ") + c.origin + ";"), std::string::npos) << csp;
        EXPECT_NE(csp.find("connect-src 'self';"), std::string::npos) << "nothing else widens: " << csp;
    }
}

TEST(PagePolicy, ThePagesInlineScriptsAndNoOtherAreAdmittedByTheirHash)
{
    // The first script has a src and gets no hash, since 'self' covers it; the two inline ones are
    // hashed in the order of the page.
    const std::string page = "<html><script src=\"assets/a.js\"></script><script>alert(1)</script>"
                             "<script type=\"module\">go()</script></html>";
    // echo -n 'alert(1)' | openssl dgst -sha256 -binary | base64, and of 'go()'
    EXPECT_EQ(inline_script_sources(page), " 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"
                                           " 'sha256-5KYv+PUboo5h+0+YAtGRPbwv5d/QxzHslP4YGnUaxRw='");
    // Each source brings its own leading space, so the result can be put straight after 'self',
    // and an empty one changes nothing.
    EXPECT_EQ(inline_script_sources("<p>no script</p>"), "");
    EXPECT_NE(content_security_policy(nullptr, inline_script_sources(page)).find("script-src 'self' 'sha256-"),
              std::string::npos);
    EXPECT_NE(content_security_policy(nullptr).find("script-src 'self';"), std::string::npos)
        << "no inline script at all without one";
}

TEST(UtcTime, TheTimesTheApiReadsAndWritesAndNothingElse)
{
    EXPECT_EQ(parse_iso_utc_ms("2024-05-17T12:35:19Z"), 1715949319000);
    // The digits are a fraction of a second: .25 is 250 ms, not 25.
    EXPECT_EQ(parse_iso_utc_ms("2024-05-17T12:35:19.25Z"), 1715949319250);
    // One millisecond before 1970 is a valid time with the value -1, so -1 cannot stand for a
    // failure; a refused text gives an empty result instead.
    EXPECT_EQ(parse_iso_utc_ms("1969-12-31T23:59:59.999Z"), -1);
    EXPECT_EQ(parse_iso_utc_ms("2024-02-29T00:00:00Z"), 1709164800000);
    // In turn: no Z, a space for the T, an offset, a leap day in a common year, hour 24, four
    // fraction digits, a point without digits, a month of one digit, and nothing at all.
    for (const char *bad : {"2024-05-17T12:35:19", "2024-05-17 12:35:19Z", "2024-05-17T12:35:19+02:00",
                            "2023-02-29T00:00:00Z", "2024-05-17T24:00:00Z", "2024-05-17T12:35:19.1234Z",
                            "2024-05-17T12:35:19.Z", "2024-5-17T12:35:19Z", ""}) {
        EXPECT_FALSE(parse_iso_utc_ms(bad)) << bad;
    }
    // This format has a space and no Z, and its result is in seconds, not milliseconds.
    EXPECT_EQ(parse_fix_time("2022-11-23 11:39:38"), 1669203578);
    EXPECT_FALSE(parse_fix_time("2022-11-23 11:39:38.5"));
    EXPECT_EQ(iso_utc(1715949319250, true), "2024-05-17T12:35:19.250Z");
    EXPECT_EQ(iso_utc(-1, true), "1969-12-31T23:59:59.999Z");
    // Without the milliseconds the time goes down to the earlier second; cutting toward zero would
    // give 1970-01-01T00:00:00Z.
    EXPECT_EQ(iso_utc(-1, false), "1969-12-31T23:59:59Z");
    EXPECT_EQ(day_name(1715949319250), "2024-05-17");
    // The day's first millisecond: 1715949319000 less the 45319 seconds of 12:35:19.
    EXPECT_EQ(parse_day_name("2024-05-17"), 1715904000000);
    EXPECT_FALSE(parse_day_name("2024-05-1x"));
}

} // namespace
