// The command-line conventions every program of the project shares, on CLI11: -h/--help and
// -V/--version; an option's value as "--name VALUE" or "--name=VALUE"; long names never
// abbreviated; a repeated option keeps its last value (list options keep them all); a flag takes
// no value; a refusal names the option and the way out, on standard error, with exit status 2.
//
// CLI11 is header-only and slow to compile, so only gps_cli.cpp includes it: a program describes
// its command line through CommandLine, whose values are plain strings, numbers and flags.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gps_cli {

// The exit status of a refused command line.
constexpr int USAGE_ERROR = 2;

// A check of an option's value: "" when it is taken, else what it should be, worded to follow
// the option's name: "is a count from 1 to 256, not \"0\"".
using Check = std::function<std::string(const std::string &value)>;
Check count_in(long long min, long long max); // a whole number; max LLONG_MAX: no upper bound
Check number_in(double min, double max);
Check one_of(const std::vector<std::string> &values);

struct Parsed {
    enum class Kind { run, help, version, refused };
    Kind kind = Kind::run;
    // help, version: the text for standard output; refused: the reason and where to look, one
    // line without the program's name ("unknown option --x (see gps-client --help)").
    std::string text;
};

class CommandLine {
  public:
    // name: as usage lines and refusals show it ("gps-client", "gps-host ctl").
    CommandLine(const std::string &name, const std::string &description, const std::string &version_line);
    ~CommandLine();
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    // An option ("--name") and where its value goes; type names the value in the help ("N",
    // "PATH"). A number's text is checked (by check, else as a number of its type) before it is
    // stored.
    void option(const std::string &name, std::string *value, const std::string &type, const std::string &help,
                Check check = nullptr);
    void option(const std::string &name, int *value, const std::string &type, const std::string &help,
                Check check = nullptr);
    void option(const std::string &name, long *value, const std::string &type, const std::string &help,
                Check check = nullptr);
    void option(const std::string &name, size_t *value, const std::string &type, const std::string &help,
                Check check = nullptr);
    void option(const std::string &name, double *value, const std::string &type, const std::string &help,
                Check check = nullptr);
    // An option that may be given again and again, each time one value, all kept in order.
    void list(const std::string &name, std::vector<std::string> *values, const std::string &type,
              const std::string &help, Check check = nullptr);
    void flag(const std::string &name, bool *value, const std::string &help);
    // An argument without a name, after the options (a command's PARAM).
    void argument(const std::string &name, std::string *value, const std::string &type,
                  const std::string &help);
    void required(const std::string &name);
    void excludes(const std::string &name, const std::string &other);
    void footer(const std::string &text);

    // A command of its own (help, options, arguments); the options of this one may come after
    // it. The command line then needs exactly one command.
    CommandLine &command(const std::string &name, const std::string &help);
    // The command given, "" when none.
    std::string chosen_command() const;

    // The arguments after the program's name. Nothing is printed.
    Parsed parse(const std::vector<std::string> &args);
    // Parses and prints what there is to print: -1 to go on, else the exit status (0 after the
    // help or the version, USAGE_ERROR after a refusal, with "NAME: " before it).
    int parse_or_exit_status(int argc, const char *const *argv);
    // After a parse: every value of the options, in the order given ("--threads", "4").
    std::vector<std::pair<std::string, std::string>> given() const;
    bool was_given(const std::string &name) const;
    std::string help() const;

  private:
    struct Impl;
    explicit CommandLine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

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
