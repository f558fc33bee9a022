// The host's small parts: recorder forms and options, sentence times, line ends, back-off, the
// JSON-object test of receiver data, the push request.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gps_version.h"
#include "latency_probe.h"
#include "module_loader.h"
#include "push_request.h"
#include "settings.h"
#include "source.h"
#include "support/host_test_support.h"
#include "test_platform.h"

using namespace gps_host;

namespace {

TEST(RecorderArg, Forms)
{
    struct Row {
        const char *form;
        SourceType type;
        const char *target; // path or host
        // A 0 here means the port is not compared, as for file and serial sources, which have
        // none. The listen row on port 0 therefore does not check its port either.
        uint16_t port;
        size_t pmin, pmax;
    } rows[] = {
        {"A=file:/d/x.log", SourceType::file, "/d/x.log", 0, 64, 64},
        {"A=file:/d/x.log,speed=max,loop,pieces=1-600,seed=3", SourceType::file, "/d/x.log", 0, 1, 600},
        {"A=listen:127.0.0.1:0", SourceType::tcp_listen, "127.0.0.1", 0, 64, 64},
        {"A=tcp:example.net:10110,pieces=9", SourceType::tcp_connect, "example.net", 10110, 9, 9},
        {"A=serial:/dev/ttyUSB0,baud=9600", SourceType::serial, "/dev/ttyUSB0", 0, 64, 64},
        {"A=gpsd", SourceType::gpsd, "127.0.0.1", 2947, 64, 64},
        {"A=gpsd:[::1]:2948,device=/dev/pts/3", SourceType::gpsd, "::1", 2948, 64, 64},
    };
    for (const Row &r : rows) {
        RecorderSettings rec;
        std::string error;
        // ASSERT ends the test at the first form that does not parse, because the field checks
        // below would then only report follow-on failures.
        ASSERT_TRUE(parse_recorder_arg(r.form, &rec, &error)) << r.form << ": " << error;
        EXPECT_EQ(rec.id, "A");
        EXPECT_EQ(rec.source.type, r.type) << r.form;
        // File and serial sources keep their target in path, the network ones in host. Brackets
        // around an IPv6 address belong to the form only: "[::1]:2948" gives host "::1" and port
        // 2948.
        EXPECT_EQ(r.type == SourceType::file || r.type == SourceType::serial ? rec.source.path
                                                                             : rec.source.host,
                  r.target)
            << r.form;
        if (r.port != 0) {
            EXPECT_EQ(rec.source.port, r.port) << r.form;
        }
        // A range such as "pieces=1-600" gives min 1 and max 600, while a single number sets both
        // bounds, so "pieces=9" gives 9 and 9.
        EXPECT_EQ(rec.pieces.min, r.pmin) << r.form;
        EXPECT_EQ(rec.pieces.max, r.pmax) << r.form;
    }
    // One settings object serves the three calls below. The speed changes from 1.0 to 0.0 between
    // the last two, so the second value must really be stored over the first.
    RecorderSettings rec;
    std::string error;
    // An id with commas is taken whole: the source's options begin after the "=".
    ASSERT_TRUE(parse_recorder_arg("N,V,R=file:/x,loop", &rec, &error)) << error;
    EXPECT_EQ(rec.id, "N,V,R");
    EXPECT_EQ(rec.source.path, "/x");
    ASSERT_TRUE(parse_recorder_arg("B=file:/x,speed=real", &rec, &error));
    EXPECT_EQ(rec.source.speed, 1.0);
    ASSERT_TRUE(parse_recorder_arg("B=file:/x,speed=max", &rec, &error));
    // Speed is a factor of real time, and 0.0 is the stored form of "max", so a 0 here means no
    // pacing at all, not a standstill.
    EXPECT_EQ(rec.source.speed, 0.0);
}

// A refusal has two parts that a caller can rely on: the result is false and the error holds a
// text. The rows cover the id, the source type, its target and the options in turn.
TEST(RecorderArg, RefusedForms)
{
    const char *bad[] = {
        "file:/x",                                                              // no id
        "=file:/x",                                                             // empty id
        "A=ftp:/x",                                                             // unknown type
        "A=file:",                                                              // no path
        "A=listen:127.0.0.1",                                                   // no port
        "A=tcp:host:99999",                                                     // port out of range
        "A=file:/x,pieces=0",                                                   // empty pieces
        "A=file:/x,pieces=9-3",                                                 // bounds the wrong way
        "A=file:/x,speed=-1",                                                   // negative pace
        "A=file:/x,baud=9600",                                                  // an option of another type
        "A=serial:/dev/x,baud=fast",                                            // not a number
        "A=file:/x,nonsense",                                                   // unknown option
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=file:/x", // 60 characters
    };
    for (const char *form : bad) {
        RecorderSettings rec;
        // The error starts empty for each form, so a message left by an earlier row cannot satisfy
        // the check below.
        std::string error;
        EXPECT_FALSE(parse_recorder_arg(form, &rec, &error)) << form;
        EXPECT_FALSE(error.empty()) << form;
    }
}

// Runs the option parser as main would, with a program name in front of the arguments. The results
// used in these tests are 0 for accepted settings, 1 for a refusal with its reason in error, and 2
// for --help and --version, whose text also comes back in error.
int parse(std::vector<std::string> args, HostSettings *s, std::string *error)
{
    std::vector<char *> argv;
    // An argv entry is a char * to writable memory, which a string literal cannot provide, hence
    // the array.
    static char name[] = "gps-host";
    argv.push_back(name);
    for (auto &a : args) {
        // The pointers lead into the strings of args, which is a copy of the caller's list. They
        // stay valid until this function returns, and the caller's strings cannot be changed
        // through them.
        argv.push_back(a.data());
    }
    return parse_host_options(static_cast<int>(argv.size()), argv.data(), s, error);
}

// The file gives the base and the command line goes over it. A single value such as local_id is
// replaced, whereas --recorder adds to the file's list, so R1 and R2 are followed by R3.
TEST(HostOptions, ConfigFileThenCommandLine)
{
    std::string dir = host_test::temp_dir();
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before the parser opens it; a named stream would need an explicit close
    // first.
    std::ofstream(dir + "/host.json") << R"({"listen":"127.0.0.1:9100","local_id":"FROM-FILE","threads":2,
        "log":{"min_level":"failure","site_limit":5},
        "recorders":[{"id":"R1","source":{"type":"file","path":"caps/a.log","speed":4,"loop":true},"pieces":"1-32"},
                     {"id":"R2","source":"listen:127.0.0.1:0"}]})";
    HostSettings s;
    std::string error;
    ASSERT_EQ(parse({"--config", dir + "/host.json", "--local-id", "FROM-ARGS", "--recorder", "R3=gpsd"}, &s,
                    &error),
              0)
        << error;
    EXPECT_EQ(s.links.port, 9100);
    EXPECT_EQ(s.local_id, "FROM-ARGS");
    EXPECT_EQ(s.threads, 2);
    EXPECT_EQ(s.log.site_limit, 5);
    // The levels are a bit mask in which bit n stands for level n. The minimum "failure" selects
    // levels 2 and 5, which is 4 + 32 = 36.
    EXPECT_EQ(s.log.levels, (1u << 5) | (1u << 2));
    // This must be an ASSERT, since the lines below index the recorders and would read past the
    // end of a shorter list.
    ASSERT_EQ(s.recorders.size(), 3u);
    EXPECT_EQ(s.recorders[0].source.path, dir + "/caps/a.log") << "relative to the config file";
    EXPECT_TRUE(s.recorders[0].source.loop);
    EXPECT_EQ(s.recorders[0].source.speed, 4.0);
    EXPECT_EQ(s.recorders[0].pieces.max, 32u);
    EXPECT_EQ(s.recorders[1].source.type, SourceType::tcp_listen);
    EXPECT_EQ(s.recorders[2].source.type, SourceType::gpsd);
    // Neither the file nor the arguments set the module path or the control socket, so both must
    // have received a value by some default.
    EXPECT_FALSE(s.module_path.empty());
    EXPECT_FALSE(s.ctl_socket.empty());
}

// Every row must give result 1 and a message, whether the fault lies in a value, in the
// combination of two options, in the config file or in an argument that is no option.
TEST(HostOptions, Refusals)
{
    std::string dir = host_test::temp_dir();
    // The listen address is valid, so only the unknown member can cause the refusal. A misspelt
    // setting is thus reported and not silently ignored.
    std::ofstream(dir + "/bad.json") << R"({"listen":"127.0.0.1:9100","colour":"blue"})";
    std::vector<std::vector<std::string>> rows = {
        {"--listen", "nowhere"},
        {"--threads", "0"},
        {"--log-levels", "1,x"},
        {"--log-min-level", "loud"},
        {"--recorder", "A=file:/x", "--recorder", "A=file:/y"}, // two recorders with one id
        {"--local-id", std::string(60, 'L')},
        {"--config", dir + "/bad.json"}, // unknown setting
        {"--config", dir + "/missing.json"},
        {"stray"},
    };
    for (auto &args : rows) {
        HostSettings s;
        std::string error;
        EXPECT_EQ(parse(args, &s, &error), 1) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
    HostSettings s;
    std::string help;
    // Help is not an error: the result is 2, which lets a caller tell "print this and stop" from a
    // refusal, and the text arrives in the string otherwise used for errors.
    EXPECT_EQ(parse({"--help"}, &s, &help), 2);
    EXPECT_NE(help.find("--recorder"), std::string::npos);
}

// The limits on links: defaults, the config file's members (seconds, fractions allowed) and
// the command line over them, and the values refused.
TEST(HostOptions, LinkLimits)
{
    // No parsing takes place here, so these are the values the structure itself starts with.
    HostSettings d;
    EXPECT_EQ(d.links.max_links, 16384u);
    EXPECT_EQ(d.links.package_timeout_ms, 30000u);
    EXPECT_EQ(d.links.login_timeout_ms, 30000u);

    std::string dir = host_test::temp_dir();
    // Times are given in seconds and stored in milliseconds: 0.25 becomes 250. A 0 is kept as 0
    // and switches the limit off.
    std::ofstream(dir + "/limits.json") << R"({"max_links":2,"package_timeout":0.25,"login_timeout":0})";
    HostSettings s;
    std::string error;
    ASSERT_EQ(parse({"--config", dir + "/limits.json"}, &s, &error), 0) << error;
    EXPECT_EQ(s.links.max_links, 2u);
    EXPECT_EQ(s.links.package_timeout_ms, 250u);
    EXPECT_EQ(s.links.login_timeout_ms, 0u) << "0: no limit";
    HostSettings t;
    // All three options replace a value from the file: 7 links instead of 2, and 1.5 s, stored as
    // 1500, instead of no login limit. The package timeout of 0.0001 s is 0.1 ms, which would
    // round to 0 and so mean no limit; it is raised to 1 ms.
    ASSERT_EQ(parse({"--config", dir + "/limits.json", "--max-links", "7", "--login-timeout", "1.5",
                     "--package-timeout", "0.0001"},
                    &t, &error),
              0)
        << error;
    EXPECT_EQ(t.links.max_links, 7u);
    EXPECT_EQ(t.links.login_timeout_ms, 1500u);
    EXPECT_EQ(t.links.package_timeout_ms, 1u) << "above 0 is never rounded to no limit";

    std::ofstream(dir + "/bad_cap.json") << R"({"max_links":0})";
    std::ofstream(dir + "/bad_timeout.json") << R"({"login_timeout":-1})";
    // A timeout may be 0 but a link cap may not, and neither may be negative. 86401 is one second
    // above the largest timeout accepted, 86400, which the sample table further down uses.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--max-links", "0"},
                                               {"--max-links", "-1"},
                                               {"--package-timeout", "-1"},
                                               {"--login-timeout", "86401"},
                                               {"--login-timeout", "soon"},
                                               {"--config", dir + "/bad_cap.json"},
                                               {"--config", dir + "/bad_timeout.json"}}) {
        HostSettings r;
        EXPECT_EQ(parse(args, &r, &error), 1) << args[0] << " " << args[1];
    }
}

// The cap a descriptor limit can hold keeps room for the host's other descriptors, and for the
// metrics endpoint's connections (its bound, a refused one and its listener).
TEST(LinkCap, FitsTheDescriptorLimit)
{
    // At a limit of 16384, 256 descriptors are kept back, which leaves 16128. With 64 metrics
    // connections another 64 + 2 go, for the refused one and the listener, which leaves 16062. At
    // a limit of 64 only 16 are kept back, giving 48. The result is at least 1, even where the
    // metrics would need more than is there.
    const struct {
        size_t cap, fd_limit, metrics, fitted;
        // Tells whether the cap had to be reduced. A cap that fits is returned unchanged and never
        // raised to fill the limit; 16062 in the fourth row fits exactly and so counts as not
        // lowered.
        bool lowered;
    } rows[] = {
        {16384, 1048576, 0, 16384, false},
        {16384, 16384, 0, 16128, true},
        {16384, 16384, 64, 16062, true},
        {16062, 16384, 64, 16062, false},
        {16384, 1024, 0, 768, true},
        {16384, 1024, 64, 702, true},
        {100, 1024, 64, 100, false},
        {2, 64, 0, 2, false},
        {100, 64, 0, 48, true},
        {16384, 1, 0, 1, true},
        {16384, 64, 64, 1, true},
    };
    for (const auto &r : rows) {
        // Starting from the opposite of the expected value proves that the function writes the
        // flag in both cases and does not only set it to true.
        bool lowered = !r.lowered;
        EXPECT_EQ(fit_links_to_fd_limit(r.cap, r.fd_limit, r.metrics, &lowered), r.fitted)
            << r.cap << " in " << r.fd_limit << " with " << r.metrics;
        EXPECT_EQ(lowered, r.lowered) << r.cap << " in " << r.fd_limit << " with " << r.metrics;
    }
}

// Everything the settings decide, as one text, to compare two results.
std::string settings_text(const HostSettings &s)
{
    // A new setting must be added to this text. If it is left out, a difference between option and
    // file goes unseen, and the sample test reports that the option changes nothing.
    std::ostringstream o;
    o << s.links.address << "|" << s.links.port << "|" << s.links.send_queue_bytes << "|"
      << s.links.socket_send_buffer << "|" << s.links.max_links << "|" << s.links.package_timeout_ms << "|"
      << s.links.login_timeout_ms << "|" << s.links.send_stall_timeout_ms << "|"
      << s.links.send_queue_max_bytes << "|" << s.links.send_queue_budget_bytes << "|"
      << s.links.keepalive_idle_s << "|" << s.links.keepalive_interval_s << "|" << s.links.keepalive_probes
      << "|" << s.local_id << "|" << s.module_path << "|" << s.workdir << "|" << s.ctl_socket << "|"
      << s.ctl_group << "|" << s.ready_file << "|" << s.threads << "|" << s.metrics << "|"
      << s.metrics_address << "|" << s.metrics_port << "|" << s.metrics_max_connections << "|" << s.log.file
      << "|" << s.log.levels << "|"
      << s.log.site_limit << "|" << s.log.site_window_seconds << "|" << s.log.json;
    // Recorders are written in list order, so two results with the same recorders in another order
    // compare as different.
    for (const RecorderSettings &r : s.recorders) {
        o << "|" << r.id << "=" << r.source.describe() << "," << r.pieces.min << "-" << r.pieces.max << ","
          << r.pieces.seed << "," << r.source.crlf << "," << r.source.backoff_ms << ","
          << r.source.backoff_max_ms;
    }
    return o.str();
}

// The config file that sets one member ("log.file" is member "file" of "log") to a JSON value.
std::string config_setting(const std::string &key, const std::string &json_value)
{
    // Only the first dot separates, giving one level of nesting. The value is inserted as it
    // stands, so a string must bring its own quotes: key "threads" with value 4 gives
    // {"threads":4}.
    size_t dot = key.find('.');
    if (dot == std::string::npos) {
        return "{\"" + key + "\":" + json_value + "}";
    }
    return "{\"" + key.substr(0, dot) + "\":{\"" + key.substr(dot + 1) + "\":" + json_value + "}}";
}

// Walks through the program's own list of settings, feeds every sample through both ways in, and
// compares the two outcomes. This keeps the command line and the config file from drifting apart
// in their ranges or in what they store.
TEST(HostOptions, OptionAndConfigMemberTakeAndRefuseTheSameValues)
{
    std::string dir = host_test::temp_dir();
    // Per option: values as the command line gives them and as the file does (JSON); accepted
    // ones must give the same settings, refused ones must be refused by both.
    struct Sample {
        std::string arg;
        // This is raw JSON, so the type matters: a number stands bare and a string carries its
        // quotes, even where the command-line form of both looks alike.
        std::string json;
        // An accepted sample must also differ from the setting's default, because the loop below
        // checks that it changes something.
        bool ok;
    };
    // Keyed by option name without the dashes. Many rows sit on both sides of a bound: 256 threads
    // are accepted and 257 refused, 127 keepalive probes are accepted and 128 refused. When a
    // bound changes, its pair here has to move with it.
    std::map<std::string, std::vector<Sample>> samples = {
        {"listen",
         {{"127.0.0.1:9100", "\"127.0.0.1:9100\"", true},
          {"[::1]:0", "\"[::1]:0\"", true},
          {"nowhere", "\"nowhere\"", false},
          {"h:65536", "\"h:65536\"", false}}},
        {"local-id",
         {{"SITE-7", "\"SITE-7\"", true}, {std::string(60, 'L'), "\"" + std::string(60, 'L') + "\"", false}}},
        {"module", {{"/opt/m/libgps.so", "\"/opt/m/libgps.so\"", true}, {"", "\"\"", false}}},
        {"workdir", {{"/var/lib/x", "\"/var/lib/x\"", true}}},
        {"ctl-socket", {{"/run/x/ctl.sock", "\"/run/x/ctl.sock\"", true}}},
        {"ctl-group", {{"operators", "\"operators\"", true}, {"", "\"\"", false}}},
        {"ready-file", {{"/tmp/r.json", "\"/tmp/r.json\"", true}}},
        {"metrics",
         {{"9464", "9464", true},
          {"0.0.0.0:9464", "\"0.0.0.0:9464\"", true},
          {"70000", "70000", false},
          {"port", "\"port\"", false}}},
        {"metrics-max-connections",
         {{"1", "1", true}, {"4096", "4096", true}, {"0", "0", false}, {"4097", "4097", false}, {"8.5", "8.5", false}}},
        {"threads",
         {{"1", "1", true},
          {"256", "256", true},
          {"0", "0", false},
          {"257", "257", false},
          {"300", "300", false},
          {"2.5", "2.5", false},
          {"-1", "-1", false}}},
        {"send-queue-bytes", {{"1024", "1024", true}, {"1023", "1023", false}, {"1", "1", false}}},
        {"send-stall-timeout",
         {{"0.25", "0.25", true},
          {"2", "2", true},
          {"0", "0", false},
          {"-1", "-1", false},
          {"x", "\"x\"", false}}},
        {"send-queue-max-bytes",
         {{"1048576", "1048576", true},
          {"1099511627776", "1099511627776", true},
          {"1048575", "1048575", false}, // below the default send-queue-bytes
          {"1023", "1023", false}}},
        {"send-queue-budget-bytes", {{"0", "0", true}, {"1099511627777", "1099511627777", false}}},
        {"keepalive-idle", {{"0", "0", true}, {"90", "90", true}, {"32768", "32768", false}}},
        {"keepalive-interval", {{"1", "1", true}, {"0", "0", false}}},
        {"keepalive-probes",
         {{"3", "3", true}, {"127", "127", true}, {"128", "128", false}, {"0", "0", false}}},
        {"link-sndbuf",
         {{"0", "0", true},
          {"4096", "4096", true},
          {"1073741825", "1073741825", false},
          {"-5", "-5", false}}},
        {"max-links",
         {{"2", "2", true}, {"16777216", "16777216", true}, {"0", "0", false}, {"2.5", "2.5", false}}},
        {"package-timeout",
         {{"0.25", "0.25", true},
          {"0", "0", true},
          {"86400", "86400", true},
          {"-1", "-1", false},
          {"86401", "86401", false},
          {"soon", "\"soon\"", false}}},
        {"login-timeout", {{"30", "30", true}, {"1.5", "1.5", true}, {"-0.5", "-0.5", false}}},
        {"recorder", {}}, // an array in the file; below
        {"log-file", {{"/var/log/h.log", "\"/var/log/h.log\"", true}}},
        {"log-format", {{"json", "\"json\"", true}, {"text", "\"text\"", true}, {"xml", "\"xml\"", false}}},
        {"log-levels", {{"1,2,5", "\"1,2,5\"", true}, {"1,x", "\"1,x\"", false}}},
        {"log-min-level", {{"failure", "\"failure\"", true}, {"loud", "\"loud\"", false}}},
        {"log-site-limit",
         {{"0", "0", true},
          {"1000000", "1000000", true},
          {"1000001", "1000001", false},
          {"-1", "-1", false}}},
        {"log-site-window", {{"1", "1", true}, {"0", "0", false}, {"86401", "86401", false}}},
    };
    // Numbers the config files, so each sample gets a file of its own that can still be looked at
    // after a failure.
    int n = 0;
    for (const auto &[option, key] : host_setting_names()) {
        // A setting added to the program without samples stops the test here. The check has to
        // come before samples[option], which would quietly create an empty entry and test nothing.
        ASSERT_TRUE(samples.count(option)) << "no samples for --" << option;
        for (const Sample &v : samples[option]) {
            std::string file = dir + "/s" + std::to_string(n++) + ".json";
            std::ofstream(file) << config_setting(key, v.json);
            HostSettings by_option, by_file;
            std::string e1, e2;
            // The value is passed as an argument of its own, so an empty one, as for module, still
            // reaches the parser as a value.
            int r1 = parse({"--" + option, v.arg}, &by_option, &e1);
            int r2 = parse({"--config", file}, &by_file, &e2);
            EXPECT_EQ(r1, v.ok ? 0 : 1) << "--" << option << " " << v.arg << ": " << e1;
            EXPECT_EQ(r2, v.ok ? 0 : 1) << key << " = " << v.json << ": " << e2;
            // Only accepted samples are compared by content; for refused ones the two results of 1
            // are enough.
            if (v.ok) {
                EXPECT_EQ(settings_text(by_option), settings_text(by_file)) << option << " " << v.arg;
                // Equality alone would also hold if both ways accepted the value and then dropped
                // it. Comparing with untouched settings catches that.
                EXPECT_NE(settings_text(by_option), settings_text(HostSettings{}))
                    << option << " changes nothing";
            }
        }
    }
    // The recorders: the command-line form and the file's object form.
    std::ofstream(dir + "/rec.json") << R"({"recorders":[{"id":"R","source":{"type":"file","path":"/x.log",
        "speed":4,"loop":true,"wait":true,"crlf":false,"backoff":10},"pieces":"1-32","seed":7}]})";
    HostSettings by_option, by_file;
    std::string error;
    // The same recorder as in the file, written as one argument. Switches appear here as a bare
    // word or as 1 and 0, in the file as true and false, and both notations must end in the same
    // settings.
    ASSERT_EQ(parse({"--recorder", "R=file:/x.log,speed=4,loop,wait=1,crlf=0,backoff=10,pieces=1-32,seed=7"},
                    &by_option, &error),
              0)
        << error;
    ASSERT_EQ(parse({"--config", dir + "/rec.json"}, &by_file, &error), 0) << error;
    EXPECT_EQ(settings_text(by_option), settings_text(by_file));
    EXPECT_TRUE(by_file.recorders.at(0).source.wait);
}

// A name must be written in full even if its beginning fits a single option, so a new option can
// never change what an existing command line means. A value may follow as the next argument or
// after "=", but --help takes none, and a lone "--" is refused as well.
TEST(HostOptions, OptionsAreNeverAbbreviated)
{
    struct Row {
        std::vector<std::string> args;
        int result;
    } rows[] = {
        {{"--threads", "3"}, 0},      {{"--threads=3"}, 0}, {{"--thr", "3"}, 1}, {{"--thread=3"}, 1},
        {{"--log-site-lim", "3"}, 1}, {{"--help=x"}, 1},    {{"-t", "3"}, 1},    {{"--"}, 1},
    };
    for (const Row &r : rows) {
        HostSettings s;
        std::string error;
        EXPECT_EQ(parse(r.args, &s, &error), r.result) << r.args[0] << ": " << error;
    }
}

TEST(HostOptions, ConfigSyntaxErrorSaysWhere)
{
    std::string dir = host_test::temp_dir();
    struct Row {
        const char *text;
        const char *where;
    } rows[] = {
        {"{\"threads\": 4,\n  \"listen\": }\n", ":2:13: "},
        {"{\n\"threads\": 4\n\"listen\": \"127.0.0.1:1\"}", ":3:1: "},
        {"{\"threads\": 4", ":1:14: "},     // ends inside the object
        {"{\"threads\": 4}\n{}", ":2:1: "}, // a second value after the object
    };
    for (const Row &r : rows) {
        // The same name serves all rows, since opening the stream truncates what the previous row
        // wrote.
        std::string file = dir + "/bad.json";
        std::ofstream(file) << r.text;
        HostSettings s;
        std::string error;
        EXPECT_EQ(parse({"--config", file}, &s, &error), 1) << r.text;
        // The position follows directly on the file's path, in the path:line:column form that many
        // editors and tools can jump to.
        EXPECT_NE(error.find(file + r.where), std::string::npos) << r.text << "\n" << error;
    }
}

TEST(HostOptions, VersionAndHelpComeFromTheProgram)
{
    HostSettings s;
    std::string text;
    EXPECT_EQ(parse({"--version"}, &s, &text), 2);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // more text may follow the version.
    EXPECT_EQ(text.rfind("gps-host " + std::string(gps_version()), 0), 0u) << text;
    EXPECT_EQ(parse({"--help"}, &s, &text), 2);
    // The help has to name each option and its config member. The closing bracket is not part of
    // the search, so further text may stand after the member's name.
    for (const auto &[option, key] : host_setting_names()) {
        EXPECT_NE(text.find("--" + option), std::string::npos) << option;
        EXPECT_NE(text.find("[" + key), std::string::npos) << key;
    }
    // This option is not one of the settings sampled above, so the loop does not cover it and it
    // needs a check of its own.
    EXPECT_NE(text.find("--timeout"), std::string::npos);
}

// A list names exactly its levels, whereas a minimum expands to a set: "fatal" gives bit 5 alone,
// or 32, and "progress" gives 32 + 4 + 2 + 1 = 39.
TEST(HostOptions, LogLevelSetsAndMinimums)
{
    uint32_t m = 0;
    ASSERT_TRUE(parse_level_list("1,2,5", &m));
    EXPECT_EQ(m, (1u << 1) | (1u << 2) | (1u << 5));
    ASSERT_TRUE(parse_min_level("fatal", &m));
    // The mask held 38 from the list before, so a result of exactly 32 shows that a call replaces
    // the mask and does not add to it.
    EXPECT_EQ(m, 1u << 5);
    ASSERT_TRUE(parse_min_level("progress", &m));
    EXPECT_EQ(m, (1u << 5) | (1u << 2) | (1u << 1) | 1u) << "progress takes the multi-part info lines along";
    // An empty list is an error, not a way to switch logging off, and level 31 is outside the
    // accepted range.
    EXPECT_FALSE(parse_level_list("", &m));
    EXPECT_FALSE(parse_level_list("31", &m));
}

TEST(RmcLineWatch, FindsTheEndOfAFixedRmcSentenceAcrossPieces)
{
    // The watch keeps an unfinished sentence between calls, so all pieces of one stream must go
    // through the same object in order.
    RmcLineWatch w;
    uint32_t t = 0;
    // A sentence cut in three; its end is in the last piece.
    auto feed = [&](const char *piece) { return w.ends_fixed_rmc(piece, strlen(piece), &t); };
    // The GGA sentence is complete in this piece but is not an RMC, and the RMC is cut inside its
    // name, so there is nothing to report yet.
    EXPECT_FALSE(feed("$GPGGA,1\r\n$GNRM"));
    EXPECT_FALSE(feed("C,123519.00,A,4807.038,N,01131.0"));
    ASSERT_TRUE(feed("00,E,022.4,084.4,230394,003.1,W*6A\r\n$GP"));
    // The time is the hhmmss field read as one number, without its fraction: "123519.00" gives
    // 123519. It is not a count of seconds.
    EXPECT_EQ(t, 123519u);
    struct Row {
        const char *line;
        bool fixed;
    } rows[] = {
        {"$GPRMC,013520,A,4807.038,N,01131.000,E,,,230394,,*00\r\n", true},
        {"$GPRMC,123520.00,V,,,,,,,230394,,,N*00\r\n", false}, // no fix
        {"$GPRMC,,A,4807.038,N\r\n", false},                   // no time
        {"$GPGGA,123520.00,4807.038,N,01131.000,E,1\r\n", false},
        {"GPRMC,123520.00,A,4807.038,N\r\n", false},
    };
    for (const Row &r : rows) {
        // A new watch for each row keeps the remains of one line from affecting the next.
        RmcLineWatch fresh;
        EXPECT_EQ(fresh.ends_fixed_rmc(r.line, strlen(r.line), &t), r.fixed) << r.line;
    }
}

// Pushes are noted by recorder and time of fix; when an event with the same id and time goes out,
// the delay between the two is counted. Only some events are looked at, and a push is measured at
// most once.
TEST(LatencyProbe, ASampledEventIsMatchedToItsPushOnce)
{
    using namespace std::chrono_literals;
    LatencyProbe p;
    auto r1 = p.add_recorder("NVR-1");
    // Placed 3 ms in the past, so the measured delay has a known lower bound without any sleeping.
    auto t0 = LatencyProbe::Clock::now() - 3ms;
    r1->pushed(123518, t0 - 1s);
    r1->pushed(123519, t0);
    // The caller supplies the send time used for sampling, so the test can step through sampling
    // intervals with made-up values and need not wait.
    auto send = [&](const std::string &text, int64_t now_ns) {
        p.event_sent(reinterpret_cast<const uint8_t *>(text.data()), text.size(), now_ns);
    };
    // The leading dots stand before the JSON text, so the probe must find the fields without the
    // data beginning with an object. The "Time" of 12:35:19 corresponds to the pushed 123519; the
    // lower-case "time" is a different member.
    const std::string mine =
        R"(..{"event":12,"time":1,"obj":{"id":"NVR-1","Lon":1.0,"Time":"2024-05-17 12:35:19"}})";
    const std::string unknown = R"({"event":12,"obj":{"id":"NVR-9","Time":"2024-05-17 12:35:19"}})";
    const int64_t step = LatencyProbe::SAMPLE_EVERY_NS;

    // An event without a matching recorder still uses up the sample, which is why the next one, a
    // nanosecond later, is passed over.
    send(unknown, 10 * step);  // sampled, but no such recorder
    send(mine, 10 * step + 1); // not sampled: too soon after the last
    EXPECT_EQ(p.snapshot().count, 0u);
    // Exactly one interval after the sampled event. It would still be too early if the skipped
    // event at 10 * step + 1 had restarted the interval.
    send(mine, 11 * step);
    LatencyProbe::Snapshot s = p.snapshot();
    ASSERT_EQ(s.count, 1u);
    EXPECT_GE(s.sum_seconds, 0.003);
    EXPECT_LT(s.sum_seconds, 2.5) << "the push of 12:35:19, not of 12:35:18";
    // The buckets are added up to show that a delay lands in one bucket only; they are not
    // cumulative, or the sum could exceed the count.
    uint64_t in_buckets = 0;
    for (uint64_t b : s.buckets) {
        in_buckets += b;
    }
    EXPECT_EQ(in_buckets, 1u);
    // Enough time has passed for this event to be sampled, so the count stays at 1 because the
    // push was already used, not because of the interval.
    send(mine, 12 * step); // the same event to another subscriber: already measured
    EXPECT_EQ(p.snapshot().count, 1u);
}

TEST(NmeaTime, SentencesThatCarryATime)
{
    struct Row {
        const char *line;
        bool has;
        // Seconds since midnight with the fraction kept: 080309.000 is 8 * 3600 + 3 * 60 + 9 =
        // 28989. The field's place depends on the sentence: it is the first field in RMC, GGA and
        // ZDA, but the fifth in GLL.
        double seconds;
    } rows[] = {
        {"$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6C", true,
         8 * 3600 + 3 * 60 + 9.0},
        {"$GNGGA,235959.50,4134.49,N,09345.03,W,2,09,1.0,279.8,M,-31.4,M,,*45", true, 86399.5},
        {"$GPGLL,4916.45,N,12311.12,W,225444,A,*1D", true, 22 * 3600 + 54 * 60 + 44.0},
        {"$GPZDA,000001.00,17,05,2024,00,00*6A", true, 1.0},
        {"$GPGSV,2,1,05,13,00,000,36*73", false, 0},
        {"$GPRMC,,V,,,,,,,,,,N*53", false, 0},
        {"$GPRMC,2a0309,A", false, 0},
        {"$PGRME,15.0,M,45.0,M,25.0,M*1C", false, 0},
        {"!AIVDM,1,1,,A,13aG?P0P00PD;88MD5MTDww@2<0L,0*23", false, 0},
    };
    for (const Row &r : rows) {
        double t = -1;
        EXPECT_EQ(nmea_time_of_day(r.line, strlen(r.line), &t), r.has) << r.line;
        // Without a time only the false result counts; t is then not looked at.
        if (r.has) {
            EXPECT_DOUBLE_EQ(t, r.seconds) << r.line;
        }
    }
}

// The first call ends in a CR and the second begins with its LF. The normaliser has to remember
// that CR across the calls, or the pair would come out as CR CR LF.
TEST(CrlfNormaliser, LfAloneBecomesCrLfAcrossCalls)
{
    CrlfNormaliser n(true);
    std::string out;
    n.append(out, "a\nb\r", 4);
    n.append(out, "\nc\n\n", 4);
    EXPECT_EQ(out, "a\r\nb\r\nc\r\n\r\n");
    // Switched off, it hands the bytes on unchanged, a lone LF included.
    CrlfNormaliser off(false);
    std::string raw;
    off.append(raw, "a\nb", 3);
    EXPECT_EQ(raw, "a\nb");
}

// The wait doubles from 100 to 200 and 400; the next step would be 800 and is held at 500, where
// it stays. A reset goes back to the first value, not down by one step.
TEST(Backoff, DoublesUpToItsMaximumAndResets)
{
    Backoff b(100, 500);
    EXPECT_EQ(b.next().count(), 100);
    EXPECT_EQ(b.next().count(), 200);
    EXPECT_EQ(b.next().count(), 400);
    EXPECT_EQ(b.next().count(), 500);
    EXPECT_EQ(b.next().count(), 500);
    b.reset();
    EXPECT_EQ(b.next().count(), 100);
}

// The request passes raw addresses as JSON numbers, so it means something only inside this process
// and only while the piece, the recorder and the reply still exist.
TEST(PushRequest, CarriesTheAddressesAsNumbers)
{
    // The array has 9 bytes with its terminating zero, but the size passed on is 8: the data is
    // measured by length and not by its terminator.
    const char piece[] = "$GPRMC,1";
    PushReply reply;
    alignas(8) unsigned char host[6400] = {};
    std::string text = build_push_request(piece, 8, reinterpret_cast<const nvr_host *>(host), &reply);
    json_object *o = json_tokener_parse(text.c_str());
    ASSERT_NE(o, nullptr) << text;
    auto get = [&](const char *k) {
        // If the member is missing, the check records a failure and v stays null, for which json-c
        // returns 0, so the test carries on without a crash.
        json_object *v = nullptr;
        EXPECT_TRUE(json_object_object_get_ex(o, k, &v)) << k;
        return json_object_get_int64(v);
    };
    EXPECT_EQ(get("cmd"), reinterpret_cast<intptr_t>(piece));
    EXPECT_EQ(get("cmd_size"), 8);
    EXPECT_EQ(get("hostaddr"), reinterpret_cast<intptr_t>(host));
    // The reply travels by address as well: "ret" is where the text goes and "ret_size" where its
    // length goes. Only "ret_buf_size" is a plain number, the room available.
    EXPECT_EQ(get("ret"), reinterpret_cast<intptr_t>(reply.text));
    EXPECT_EQ(get("ret_buf_size"), static_cast<int64_t>(sizeof(reply.text)));
    EXPECT_EQ(get("ret_size"), reinterpret_cast<intptr_t>(&reply.size));
    // Releases the parsed tree. The values fetched by get are borrowed from it and need no release
    // of their own.
    json_object_put(o);

    // With a null recorder the member is left out altogether and not sent as 0, so its absence is
    // what marks such a command.
    std::string command = build_push_request("{}", 2, nullptr, &reply);
    EXPECT_EQ(command.find("hostaddr"), std::string::npos) << "a settings command names no recorder";
    EXPECT_EQ(reply_text(reply), "");
    std::snprintf(reply.text, sizeof(reply.text), "{\"ret\":-2}");
    // The text has 10 characters, and the size of 11 counts the terminating zero too, which must
    // not appear in the returned string.
    reply.size = 11;
    EXPECT_EQ(reply_text(reply), "{\"ret\":-2}");
    // One more than the buffer holds. Using such a size would read beyond the reply, so the text
    // is dropped entirely and not cut to fit.
    reply.size = static_cast<int32_t>(sizeof(reply.text)) + 1;
    EXPECT_EQ(reply_text(reply), "") << "a size past the buffer is no reply";
}

} // namespace

namespace {

// The settings writer's temporary files that a kill left are removed before the module starts;
// nothing else in the folder is touched, and the count is logged.
TEST(StaleSettingsTemps, OnlyTheWritersTemporaryFilesGo)
{
    const std::string dir = host_test::temp_dir();
    const std::filesystem::path folder = std::filesystem::path(dir) / "var/platform";
    std::filesystem::create_directories(folder);
    // A name counts as stale if exactly six letters or digits follow "gps_config.json.tmp".
    const char *stale[] = {"gps_config.json.tmpAb12Z9", "gps_config.json.tmp000000",
                           "gps_config.json.tmpzzzzzz"};
    // Near misses of the pattern: the settings file itself, five and seven characters in place of
    // six, a hyphen among them, and two other base names.
    const char *kept[] = {
        "gps_config.json",           "gps_config.json.tmp12345",         "gps_config.json.tmp1234567",
        "gps_config.json.tmp12-456", "gps_patrol_config.json.tmpAb12Z9", "other.tmpAb12Z9"};
    for (const char *name : stale) {
        std::ofstream(folder / name) << "{";
    }
    for (const char *name : kept) {
        std::ofstream(folder / name) << "{}";
    }
    // The name fits the pattern completely, so only the check for a regular file can save it.
    std::filesystem::create_directory(folder / "gps_config.json.tmpDIRDIR"); // not a file: kept

    gps_test::LogCapture log;
    EXPECT_EQ(gps_host::remove_stale_settings_temps(dir), 3);
    EXPECT_TRUE(log.contains(LOG_LEVEL_PROGRESS,
                             "removed 3 stale temporary files of the settings writer in " + folder.string()));
    for (const char *name : stale) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    }
    for (const char *name : kept) {
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "gps_config.json.tmpDIRDIR"));

    log.clear();
    // With nothing left to remove the result is 0 and no line is logged, so an ordinary start
    // stays quiet.
    EXPECT_EQ(gps_host::remove_stale_settings_temps(dir), 0);
    EXPECT_FALSE(log.contains_text("stale temporary files")); // nothing to say
    // A working directory that does not exist also gives 0; on a first start that is no failure.
    EXPECT_EQ(gps_host::remove_stale_settings_temps(dir + "/none"), 0);
    std::filesystem::remove_all(dir);
}

} // namespace
