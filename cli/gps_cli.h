// The command-line conventions every program of the project shares, on CLI11: -h/--help and
// -V/--version; an option's value as "--name VALUE" or "--name=VALUE"; long names never
// abbreviated; a repeated option keeps its last value (list options keep them all); a flag takes
// no value; a refusal names the option and the way out, on standard error, with exit status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace gps_cli {

// The exit status of a refused command line.
constexpr int USAGE_ERROR = 2;

// Sets the conventions on a program's app (its name is the one shown in usage lines and
// refusals: "gps-client", "gps-host ctl"): the help and version flags, the help's layout, the
// repeated options' policy. Call it before adding options.
void apply_conventions(CLI::App &app, const std::string &version_line);

// An option that may be given several times, each giving one value, all kept in order.
template <typename T>
CLI::Option *add_list(CLI::App &app, const std::string &name, std::vector<T> &values, const std::string &help)
{
    return app.add_option(name, values, help)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Checks of an option's value, worded as the project's refusals ("--threads is a count from 1
// to 256, not "0"").
CLI::Validator count_in(long long min, long long max); // a whole number; max LLONG_MAX: no limit
CLI::Validator number_in(double min, double max);
CLI::Validator one_of(const std::vector<std::string> &values);

struct Parsed {
    enum class Kind { run, help, version, refused };
    Kind kind = Kind::run;
    // help, version: the text for standard output; refused: the reason and where to look, one
    // line without the program's name ("unknown option --x (see gps-client --help)").
    std::string text;
};

// Parses the arguments (without the program's name). Nothing is printed.
Parsed parse(CLI::App &app, const std::vector<std::string> &args);
Parsed parse(CLI::App &app, int argc, const char *const *argv);
// Parses and prints what there is to print: -1 to go on, else the exit status (0 after the help
// or the version, USAGE_ERROR after a refusal).
int parse_or_exit_status(CLI::App &app, int argc, const char *const *argv);

// A listener that cannot bind, in the words every program uses: "cannot listen on WHERE:
// WHY; choose another port with CHOOSER". WHY for an errno value: "another server listens there
// (Address already in use)" or the system's text.
std::string listen_reason(int error_number);
std::string listen_refusal(const std::string &where, const std::string &why, const std::string &chooser);

// Words wrapped into lines of at most width characters.
std::string wrap(const std::string &text, size_t width);
// Each line of the text that is longer than width wrapped; the line breaks kept.
std::string wrap_lines(const std::string &text, size_t width);

} // namespace gps_cli
