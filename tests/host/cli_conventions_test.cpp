// Every program's command line keeps the same conventions: -h/--help and -V/--version, an option's
// value as "--name VALUE" or "--name=VALUE", no abbreviations, flags without values, and a refusal
// that names the option and where to look. One table of cases, run against each program's parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client_options.h"
#include "ctl_client.h"
#include "gps_cli.h"
#include "gps_version.h"
#include "loadbench_options.h"
#include "replay_options.h"
#include "settings.h"
#include "webserver_options.h"

namespace {

using Kind = gps_cli::Parsed::Kind;

// Calls the argument parsers of six command lines directly, without starting a program, and checks
// that they react alike. An adapter for each parser turns its result into an Outcome: the kind,
// the text, and the value that one sample option ended up with. The first test crosses these
// programs with a table of cases that build their arguments from the program's own samples. The
// remaining tests hold what is particular to single programs: bounds, the help of ctl commands,
// and the client's lists.
struct Outcome {
    gps_cli::Parsed parsed;
    std::string seen; // the value of the program's sample option after the parse
};

// One row for each parser. The value and the earlier value must differ, or the repeated-option
// case could not tell which of them was kept. For ctl the name and the version differ, because its
// version line names the host program.
struct Program {
    const char *name;    // as its usage line and refusals name it
    const char *version; // the program its version line names
    // Every adapter below creates a new options object on each call, so no case sees values left
    // by the one before.
    std::function<Outcome(const std::vector<std::string> &)> parse;
    std::vector<std::string> needed; // arguments every run needs (a command, a required option)
    std::string option, value;       // an option that takes a value, and a value it takes
    std::string earlier;             // another value it takes
    std::string flag;                // a flag, or ""
    std::string abbreviation, full;  // a prefix of one of its options, and that option
};

const std::vector<Program> &programs()
{
    // Built on the first call and kept from then on, so the returned reference stays valid for the
    // whole run.
    static const std::vector<Program> all = {
        {"gps-host", "gps-host",
         [](const std::vector<std::string> &args) {
             gps_host::HostSettings s;
             std::string text;
             int r = gps_host::parse_host_args(args, "/", &s, &text);
             // This parser returns a number where the others return a Parsed: 0 is a run, 2 is
             // help or version, and anything else a refusal. Help and version share the 2 and are
             // told apart by the text, as the version line starts with "gps-host " and the help
             // does not.
             Kind k = r == 0 ? Kind::run : r == 2 ? (text.rfind("gps-host ", 0) == 0 ? Kind::version : Kind::help)
                                                  : Kind::refused;
             // Numbers are compared as text, so the sample "3" has to be written just as to_string
             // prints it.
             return Outcome{{k, text}, std::to_string(s.threads)};
         },
         {}, "--threads", "3", "5", "", "--thr", "--threads"},
        {"gps-host ctl", "gps-host",
         [](const std::vector<std::string> &args) {
             gps_host::CtlRequest r;
             gps_cli::Parsed p = gps_host::parse_ctl_args(args, &r);
             return Outcome{p, r.socket};
         },
         {"status"}, "--socket", "/run/x/ctl.sock", "/a", "", "--sock", "--socket"},
        {"gps-client", "gps-client",
         [](const std::vector<std::string> &args) {
             gps_client::ClientOptions o;
             gps_cli::Parsed p = gps_client::parse_client_args(args, &o);
             return Outcome{p, o.id};
         },
         {}, "--id", "SITE-9", "X", "--commands", "--sub", "--subscribe"},
        {"gps-webserver", "gps-webserver",
         [](const std::vector<std::string> &args) {
             gps_web::WebserverOptions o;
             gps_cli::Parsed p = gps_web::parse_webserver_args(args, &o);
             return Outcome{p, o.path};
         },
         {}, "--path", "/upload", "/a", "--count", "--stat", "--status"},
        {"gps-replay", "gps-replay",
         [](const std::vector<std::string> &args) {
             // A run of this parser needs --capture, so that option is in the row's needed
             // arguments; without it a valid --device would still be refused.
             ReplayOptions o;
             gps_cli::Parsed p = parse_replay_args(args, &o);
             return Outcome{p, o.device};
         },
         {"--capture", "c.log"}, "--device", "NVR-9", "A", "", "--dev", "--device"},
        {"gps-loadbench", "gps-loadbench",
         [](const std::vector<std::string> &args) {
             LoadbenchOptions o;
             gps_cli::Parsed p = parse_loadbench_args(args, &o);
             return Outcome{p, std::to_string(o.recorders)};
         },
         {}, "--recorders", "7", "5", "--check", "--rec", "--recorders"},
    };
    return all;
}

// Arguments and expected text are functions, because both depend on the program's option names and
// samples.
struct Case {
    const char *legend;
    // The arguments, from the program's sample option and the arguments it always needs.
    std::function<std::vector<std::string>(const Program &)> args;
    Kind kind;
    // What the text holds (the help, the version line, the refusal); "" for a run.
    std::function<std::string(const Program &)> says;
};

// The needed arguments go last: for gps-replay, {"--device", "NVR-9"} becomes --device NVR-9
// --capture c.log. An option without its value must not be built this way, since the next argument
// would be taken as the value.
std::vector<std::string> with_needed(const Program &p, std::vector<std::string> args)
{
    args.insert(args.end(), p.needed.begin(), p.needed.end());
    return args;
}

// The help and version cases leave out the needed arguments on purpose: asking for help has to
// work even where a run would be refused for a missing command or option.
const Case CASES[] = {
    {"-h", [](const Program &) { return std::vector<std::string>{"-h"}; }, Kind::help,
     [](const Program &p) { return "usage: " + std::string(p.name); }},
    {"--help", [](const Program &) { return std::vector<std::string>{"--help"}; }, Kind::help,
     [](const Program &p) { return "usage: " + std::string(p.name); }},
    {"-V", [](const Program &) { return std::vector<std::string>{"-V"}; }, Kind::version,
     [](const Program &p) { return std::string(p.version) + " " + gps_version(); }},
    {"--version", [](const Program &) { return std::vector<std::string>{"--version"}; }, Kind::version,
     [](const Program &p) { return std::string(p.version) + " " + gps_version(); }},
    {"--help with a value", [](const Program &) { return std::vector<std::string>{"--help=x"}; }, Kind::refused,
     [](const Program &) { return std::string("--help takes no value"); }},
    {"--opt value", [](const Program &p) { return with_needed(p, {p.option, p.value}); }, Kind::run,
     [](const Program &) { return std::string(); }},
    {"--opt=value", [](const Program &p) { return with_needed(p, {p.option + "=" + p.value}); }, Kind::run,
     [](const Program &) { return std::string(); }},
    {"a repeated option keeps the last value",
     [](const Program &p) { return with_needed(p, {p.option, p.earlier, p.option, p.value}); }, Kind::run,
     [](const Program &) { return std::string(); }},
    {"an option without its value",
     [](const Program &p) {
         // The option has to be the very last argument. For ctl, "--socket status" would take the
         // command as the socket's value and so test something else.
         std::vector<std::string> a = p.needed;
         a.push_back(p.option);
         return a;
     },
     Kind::refused, [](const Program &p) { return p.option + " needs its value: " + p.option + " "; }},
    {"an abbreviation", [](const Program &p) { return with_needed(p, {p.abbreviation, p.value}); }, Kind::refused,
     [](const Program &p) {
         return "unknown option " + p.abbreviation + "; options are never abbreviated: did you mean " + p.full;
     }},
    {"an unknown option", [](const Program &p) { return with_needed(p, {"--no-such-option"}); }, Kind::refused,
     [](const Program &) { return std::string("unknown option --no-such-option"); }},
    {"an unknown short option", [](const Program &p) { return with_needed(p, {"-x"}); }, Kind::refused,
     [](const Program &) { return std::string("unknown option -x"); }},
    {"a stray argument",
     [](const Program &p) {
         // The stray word follows the needed arguments. In front of them, ctl would read it as the
         // command and complain of an unknown command instead.
         std::vector<std::string> a = p.needed;
         a.push_back("stray");
         return a;
     },
     Kind::refused, [](const Program &) { return std::string("unexpected argument stray"); }},
};

// Six programs times 13 cases make 78 parses. The checks are EXPECTs, so one deviation does not
// hide the rest, and the message names both the program and the case.
TEST(CliConventions, EveryProgramKeepsThem)
{
    for (const Program &p : programs()) {
        for (const Case &c : CASES) {
            std::vector<std::string> args = c.args(p);
            Outcome o = p.parse(args);
            std::string where = std::string(p.name) + ": " + c.legend;
            EXPECT_EQ(o.parsed.kind, c.kind) << where << ": " << o.parsed.text;
            std::string says = c.says(p);
            // For a run the expected text is empty, and find("") succeeds at position 0, so this
            // check then passes whatever the text holds.
            EXPECT_NE(o.parsed.text.find(says), std::string::npos) << where << "\n" << o.parsed.text;
            if (c.kind == Kind::refused) {
                // The hint repeats the full name, so a ctl refusal must point to "gps-host ctl
                // --help" and not to the host's own help.
                EXPECT_NE(o.parsed.text.find("(see " + std::string(p.name) + " --help)"), std::string::npos)
                    << where << ": " << o.parsed.text;
            }
            if (c.kind == Kind::run) {
                // The sample is compared just for runs. In the repeated-option case this shows
                // that the later value won: gps-host gets 5, then 3, and must end with 3.
                EXPECT_EQ(o.seen, p.value) << where;
            }
        }
        // Programs whose flag is "" are skipped. For the others, gps-client for example,
        // "--commands=1" must be refused and a plain "--commands" must run.
        if (!p.flag.empty()) {
            Outcome o = p.parse(with_needed(p, {p.flag + "=1"}));
            EXPECT_EQ(o.parsed.kind, Kind::refused) << p.name;
            EXPECT_NE(o.parsed.text.find(p.flag + " takes no value"), std::string::npos) << o.parsed.text;
            EXPECT_EQ(p.parse(with_needed(p, {p.flag})).parsed.kind, Kind::run) << p.name << " " << p.flag;
        }
    }
}

// Checks the exact wording for values just outside a range, unknown words, options that exclude
// each other, and missing arguments.
TEST(CliConventions, ValuesOutOfBoundsAreRefusedWithTheirBounds)
{
    struct Row {
        // Must be spelled as the name in programs(), because the loop below picks the parser by
        // comparing the two.
        const char *program;
        // Passed on as they stand, without the program's needed arguments. That is why most ctl
        // rows bring their own command, and why the empty lists can test a missing command or
        // capture.
        std::vector<std::string> args;
        // A part of the refusal is enough. Texts that end in "gps_info, " stop after the first
        // command, so the rest of that list is not pinned down here.
        const char *says;
    } rows[] = {
        {"gps-host", {"--threads", "0"}, "--threads is a count from 1 to 256, not \"0\""},
        {"gps-host ctl", {"--timeout", "0", "status"}, "--timeout is a count from 1 to 3600, not \"0\""},
        {"gps-host ctl", {"--socket", "a", "--config", "b", "status"}, "--socket excludes --config"},
        {"gps-host ctl", {"gps_info", "[1]"}, "the PARAM of gps_info is a JSON object, not [1]"},
        {"gps-host ctl", {"bogus"}, "unknown command bogus; the commands are gps_info, "},
        {"gps-host ctl", {}, "a command is needed: gps_info, "},
        {"gps-client", {"--login", "root"}, "--login is gps, platform or device, not \"root\""},
        {"gps-client", {"--connect", "nowhere"}, "--connect is HOST:PORT (a port from 1 to 65535), not \"nowhere\""},
        {"gps-client", {"--connect-timeout", "-1"}, "--connect-timeout is a number from 0 to 86400, not \"-1\""},
        {"gps-webserver", {"--status", "99"}, "--status is a count from 100 to 599, not \"99\""},
        {"gps-webserver", {"--listen", "7000"}, "--listen is ADDR:PORT (a port from 0 to 65535), not \"7000\""},
        {"gps-replay", {}, "--capture is required"},
        {"gps-replay", {"--capture", "c", "--piece", "4097"}, "--piece is a count from 1 to 4096, not \"4097\""},
        {"gps-loadbench", {"--upload", "sometimes"}, "--upload is normal, hang, status:CODE, delay:MS or down:AT:FOR"},
        {"gps-loadbench", {"--rate", "0"}, "--rate is a number from 0.001 to 1e+06, not \"0\""},
    };
    for (const Row &r : rows) {
        for (const Program &p : programs()) {
            if (std::string(p.name) != r.program) {
                continue;
            }
            Outcome o = p.parse(r.args);
            EXPECT_EQ(o.parsed.kind, Kind::refused) << r.program << " " << r.says;
            EXPECT_NE(o.parsed.text.find(r.says), std::string::npos) << r.program << "\n" << o.parsed.text;
        }
    }
}

// Each command of ctl has its own help; its options may come after the command too.
TEST(CliConventions, CtlCommandsHaveTheirOwnHelp)
{
    // Shared by the two help requests, whose parsed values are not looked at; the run further down
    // uses a new one.
    gps_host::CtlRequest r;
    gps_cli::Parsed p = gps_host::parse_ctl_args({"gps_info", "--help"}, &r);
    EXPECT_EQ(p.kind, Kind::help);
    EXPECT_NE(p.text.find("usage: gps-host ctl gps_info [OPTIONS] PARAM"), std::string::npos) << p.text;
    // Another command's name in this text would mean that the general help was printed.
    EXPECT_EQ(p.text.find("update_gps_config"), std::string::npos) << "only its own command";
    p = gps_host::parse_ctl_args({"--help"}, &r);
    for (const char *command : {"gps_info", "update_gps_config", "update_config", "get_update_config_status",
                                "get_gps_stats", "counters", "status"}) {
        // The line break and two spaces before the name, and the space after it, match an entry of
        // the command list. A plain search for "status" would also be satisfied by
        // "get_update_config_status".
        EXPECT_NE(p.text.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
    gps_host::CtlRequest after;
    // The option comes after both the command and its parameter, and must still be read as an
    // option and not as a further argument.
    p = gps_host::parse_ctl_args({"gps_info", "{\"interval\":0}", "--timeout=5"}, &after);
    // An ASSERT, because the fields checked next mean something just after an accepted parse.
    ASSERT_EQ(p.kind, Kind::run) << p.text;
    EXPECT_EQ(after.command, "gps_info");
    EXPECT_EQ(after.param, "{\"interval\":0}");
    EXPECT_EQ(after.timeout_s, 5);
}

TEST(CliConventions, ClientListsAndForms)
{
    gps_client::ClientOptions o;
    // Mixes both ways of writing a value in one call. The brackets around the IPv6 address keep
    // its colons apart from the one before the port.
    gps_cli::Parsed p = gps_client::parse_client_args(
        {"--connect=[::1]:8901", "--subscribe", "A,B", "--subscribe=C", "--format", "text"}, &o);
    ASSERT_EQ(p.kind, Kind::run) << p.text;
    // The brackets are gone from the host, and the port is kept as text.
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.port, "8901");
    // Here a repeated option adds to the list instead of replacing it: "A,B" is split at the
    // comma, then C is appended, and the order is kept.
    EXPECT_EQ(o.subscribe, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(o.text);
}

} // namespace
