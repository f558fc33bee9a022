/*
 * Turns a program's declared options, flags, arguments and commands into a CLI11 app, parses the
 * arguments into a Parsed result and writes the values into the caller's variables. Everything has
 * to be declared before parse(), and the questions about what was given make sense only after it.
 * A parse first looks for misuse that is worded here, then lets CLI11 work, then reports leftover
 * arguments. Text values and flags are bound to CLI11 directly, while numbers wait as text in Impl
 * until the whole line has been accepted. The top CommandLine owns the CLI::App, and each
 * command's Impl points at a subcommand inside it.
 */
#include "gps_cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <sstream>

namespace gps_cli {

namespace {

// Option and command descriptions start at the column and so wrap at 100 - 30 = 70 characters; the
// program's description uses the full 100.
constexpr size_t HELP_WIDTH = 100;
constexpr size_t HELP_COLUMN = 30;

// CLI11's layout, with the descriptions wrapped to the help's width (CLI11 indents the lines
// after a line break to the description's column).
class WrappingFormatter : public CLI::Formatter {
  public:
    WrappingFormatter()
    {
        column_width(HELP_COLUMN);
        label("Usage", "usage");
        label("SUBCOMMAND", "COMMAND");
        label("Positionals", "Arguments");
    }
    // An option's value by its name alone (CLI11 adds the bounds and exclusions, which the
    // description says in words).
    std::string make_option_opts(const CLI::Option *opt) const override
    {
        return opt->get_items_expected_max() != 0 && !opt->get_type_name().empty()
                   ? " " + opt->get_type_name()
                   : "";
    }
    // The usage line first, then what the program does.
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override
    {
        // Sub mode is the form for a command shown inside another app's help, which has no usage
        // line of its own.
        if (mode == CLI::AppFormatMode::Sub) {
            return make_expanded(app);
        }
        std::string desc = wrap_lines(app->get_description(), HELP_WIDTH);
        return make_usage(app, name) + (desc.empty() ? "" : "\n" + desc + "\n") + make_positionals(app) +
               make_groups(app, mode) + make_subcommands(app, mode) + "\n" + make_footer(app);
    }
    std::string make_option_desc(const CLI::Option *opt) const override
    {
        return wrap(opt->get_description(), HELP_WIDTH - HELP_COLUMN);
    }
    std::string make_subcommand(const CLI::App *sub) const override
    {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(),
                                 wrap(sub->get_description(), HELP_WIDTH - HELP_COLUMN), HELP_COLUMN);
        return out.str();
    }
};

// The app and every subcommand under it.
std::vector<CLI::App *> apps_of(CLI::App &app)
{
    // The app itself comes first, then each command followed by its own commands. The filter that
    // accepts everything makes CLI11 return the declared commands; get_subcommands() without it
    // returns those met in the parse.
    std::vector<CLI::App *> out{&app};
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
        for (CLI::App *a : apps_of(*sub)) {
            out.push_back(a);
        }
    }
    return out;
}

// Searches this line before its commands, and the first match wins. The name comes without its
// dashes; nullptr means that no app declares it.
CLI::Option *find_long(CLI::App &app, const std::string &name)
{
    for (CLI::App *a : apps_of(app)) {
        if (CLI::Option *o = a->get_option_no_throw("--" + name)) {
            return o;
        }
    }
    return nullptr;
}

// CLI11 expects at most zero items for a flag. misuse() and parse_app() both tell flags from
// options by this.
bool takes_value(const CLI::Option *o)
{
    return o->get_items_expected_max() != 0;
}

// What CLI11 would word in its own terms, checked first: a value given to a flag, an option
// without its value at the end of the line.
std::string misuse(CLI::App &app, const std::vector<std::string> &args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // After a bare "--" the rest are plain arguments, even when they start with dashes.
        if (a == "--") {
            break;
        }
        if (a.rfind("--", 0) != 0) {
            continue;
        }
        size_t eq = a.find('=');
        // For "--verbose=1" eq is 9, so substr(2, 7) gives "verbose"; without "=" the rest of the
        // argument is the name.
        std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        CLI::Option *o = find_long(app, name);
        // Names nobody declared are left for unknown_argument(), which runs after the parse and
        // can suggest a match.
        if (o == nullptr) {
            continue;
        }
        if (eq != std::string::npos && !takes_value(o)) {
            return "--" + name + " takes no value";
        }
        // Only the last argument is judged here: with nothing after it, the value is certainly
        // absent.
        if (eq == std::string::npos && takes_value(o) && i + 1 == args.size()) {
            std::string type = o->get_type_name().empty() ? "VALUE" : o->get_type_name();
            return "--" + name + " needs its value: --" + name + " " + type + " or --" + name + "=" + type;
        }
    }
    return "";
}

// The first argument no option or command took, in words.
std::string unknown_argument(CLI::App &app)
{
    // The leftovers exist because apply_conventions() allows extras; true collects those of the
    // commands as well.
    std::vector<std::string> rest = app.remaining(true);
    if (rest.empty()) {
        return "";
    }
    std::string first = rest.front();
    for (const std::string &r : rest) {
        // An argument that looks like an option is reported ahead of plain words: "foo --bar"
        // leads to a message about --bar. A lone "-" and "--" do not count as options.
        if (r.size() > 1 && r[0] == '-' && r != "--") {
            first = r;
            break;
        }
    }
    if (first.rfind("--", 0) == 0 && first.size() > 2) {
        // For "--thr=4" the "=" is at 5, so the name is "thr", and an option --threads that starts
        // with it is suggested.
        std::string name =
            first.substr(2, first.find('=') == std::string::npos ? std::string::npos : first.find('=') - 2);
        std::string like;
        for (CLI::App *a : apps_of(app)) {
            for (const CLI::Option *o : a->get_options()) {
                for (const std::string &l : o->get_lnames()) {
                    if (l.rfind(name, 0) == 0 && like.find("--" + l + " ") == std::string::npos) {
                        like += (like.empty() ? "" : " or ") + ("--" + l);
                    }
                }
            }
        }
        return "unknown option --" + name +
               (like.empty() ? "" : "; options are never abbreviated: did you mean " + like + "?");
    }
    if (first.size() > 1 && first[0] == '-' && first != "--") {
        return "unknown option " + first;
    }
    std::vector<CLI::App *> commands = app.get_subcommands([](CLI::App *) { return true; });
    // A leftover word is called an unknown command only while no command has been recognised.
    // After a recognised one it is an unexpected argument.
    if (!commands.empty() && app.get_subcommands().empty()) {
        std::string names;
        for (CLI::App *c : commands) {
            names += (names.empty() ? "" : ", ") + c->get_name();
        }
        return "unknown command " + first + "; the commands are " + names;
    }
    return "unexpected argument " + first;
}

std::string reason_of(CLI::App &app, const CLI::ParseError &e)
{
    std::string what = e.what();
    // A check of ours says "is ...": "--x: is a count" reads "--x is a count".
    size_t is = what.find(": is ");
    // CLI11 puts the option's name and ": " before a check's text. The first space must come after
    // the colon, so that only a bare name is joined: in "--port: is a count" the colon is at 6 and
    // the first space at 7, and erasing the colon gives "--port is a count".
    if (what.rfind("--", 0) == 0 && is != std::string::npos && what.find(' ') > is) {
        what.erase(is, 1);
    }
    // Matched against CLI11's own wording, word for word; with any other wording the library's
    // text reaches the user as it is.
    if (what == "A subcommand is required") {
        std::string names;
        for (CLI::App *c : app.get_subcommands([](CLI::App *) { return true; })) {
            names += (names.empty() ? "" : ", ") + c->get_name();
        }
        return "a command is needed: " + names;
    }
    return what;
}

// %g keeps the bounds short in messages, "0.5" where std::to_string would give "0.500000". It
// rounds to six significant digits, so a bound with more is shown rounded.
std::string number_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

Check count_in(long long min, long long max)
{
    // LLONG_MAX stands for no upper bound and is left out of the message. The text is built once
    // here and captured by the check.
    std::string range = max == LLONG_MAX
                            ? "a count of at least " + std::to_string(min)
                            : "a count from " + std::to_string(min) + " to " + std::to_string(max);
    return [min, max, range](const std::string &v) -> std::string {
        // Only digits after an optional "-" pass, so "+5", " 5" and "5x" are refused. The search
        // starts behind the sign, hence the separate test for a lone "-".
        bool digits = !v.empty() && v.size() <= 19 &&
                      v.find_first_not_of("0123456789", v[0] == '-' ? 1 : 0) == std::string::npos && v != "-";
        long long n = digits ? std::stoll(v) : 0;
        return digits && n >= min && n <= max ? "" : "is " + range + ", not \"" + v + "\"";
    };
}

Check number_in(double min, double max)
{
    std::string range = "a number from " + number_text(min) + " to " + number_text(max);
    return [min, max, range](const std::string &v) -> std::string {
        char *end = nullptr;
        double n = v.empty() ? 0 : std::strtod(v.c_str(), &end);
        // *end must be the terminator, so "1.5x" is refused. "nan" fails both comparisons and is
        // refused as well.
        bool ok = !v.empty() && end != nullptr && *end == '\0' && n >= min && n <= max;
        return ok ? "" : "is " + range + ", not \"" + v + "\"";
    };
}

Check one_of(const std::vector<std::string> &values)
{
    std::string words;
    for (size_t i = 0; i < values.size(); ++i) {
        // Joins the values as a sentence would: a, b, c become "a, b or c". With an empty list
        // every value is refused.
        words += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
    }
    return [values, words](const std::string &v) -> std::string {
        for (const std::string &ok : values) {
            if (v == ok) {
                return "";
            }
        }
        return "is " + words + ", not \"" + v + "\"";
    };
}

std::string wrap_lines(const std::string &text, size_t width)
{
    std::string out;
    size_t start = 0;
    // The comparison includes the end of the text: after a final line break start equals the size,
    // and one last empty line ends the loop with that break kept.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Lines that fit are copied untouched, which keeps their indentation and inner spacing;
        // wrap() would reduce them to single spaces.
        out += line.size() > width ? wrap(line, width) : line;
        if (end == std::string::npos) {
            break;
        }
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string wrap(const std::string &text, size_t width)
{
    std::istringstream words(text);
    std::string out, word;
    size_t col = 0;
    while (words >> word) {
        // The 1 is the space before the word. With width 10, "alpha beta" fits exactly (5 + 1 +
        // 4), and "gamma" starts a new line. A word longer than the width stays whole on its own
        // line, and testing col first avoids an empty line before it.
        if (col > 0 && col + 1 + word.size() > width) {
            out += '\n';
            col = 0;
        } else if (col > 0) {
            out += ' ';
            ++col;
        }
        out += word;
        col += word.size();
    }
    return out;
}

namespace {

void apply_conventions(CLI::App &app, const std::string &version_line)
{
    // These settings must be made before any option or command is added. CLI11 copies the option
    // defaults into an option, and the formatter, help flag, extras setting and option defaults
    // into a subcommand, at the moment each is created.
    app.formatter(std::make_shared<WrappingFormatter>());
    app.set_help_flag("-h,--help", "this help, then exit");
    app.set_version_flag("-V,--version", version_line, "the version and the git revision it was built from");
    // Unknown arguments are collected and worded by parse() itself.
    app.allow_extras();
    // A later option overrides an earlier one, as a command line overrides a config file.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

Parsed parse_app(CLI::App &app, const std::vector<std::string> &args)
{
    // A flag takes no value ("--count=1" is refused, CLI11 would take it as a count).
    for (CLI::App *a : apps_of(app)) {
        for (CLI::Option *o : a->get_options()) {
            if (!takes_value(o)) {
                o->disable_flag_override();
            }
        }
    }
    std::string why = misuse(app, args);
    if (!why.empty()) {
        return {Parsed::Kind::refused, why};
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
    // The help and version exceptions derive from CLI::ParseError, so their handlers have to stand
    // before the general one.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        // CLI11 passes the request on to the command met in the parse, so --help after a command
        // shows that command's help.
        return {Parsed::Kind::help, app.help()};
    } catch (const CLI::CallForAllHelp &) {
        return {Parsed::Kind::help, app.help("", CLI::AppFormatMode::All)};
    } catch (const CLI::CallForVersion &e) {
        return {Parsed::Kind::version, std::string(e.what()) + "\n"};
    } catch (const CLI::ParseError &e) {
        // An unknown argument is the likelier cause of whatever else went wrong.
        std::string unknown = unknown_argument(app);
        return {Parsed::Kind::refused, unknown.empty() ? reason_of(app, e) : unknown};
    }
    // A parse that succeeds can still have leftovers, since extras are allowed; this turns them
    // into a refusal before any typed value is stored.
    std::string unknown = unknown_argument(app);
    if (!unknown.empty()) {
        return {Parsed::Kind::refused, unknown};
    }
    return {};
}

CLI::Validator validator(const Check &check)
{
    // CLI11 reads a returned text as the failure and throws it with the option's name in front,
    // the form reason_of() rewords.
    return CLI::Validator(check, "");
}

template <typename T> Check whole_number()
{
    // The range of T itself, for int -2147483648 to 2147483647. The maximum is compared as
    // unsigned long long and capped at LLONG_MAX so that it fits count_in().
    return count_in(
        static_cast<long long>(std::numeric_limits<T>::min()),
        static_cast<long long>(std::min<unsigned long long>(std::numeric_limits<T>::max(), LLONG_MAX)));
}

} // namespace

// A command line, or one command of it: the app (owned by the top one), the typed values that
// are stored once the parse went well, and the commands under it.
struct CommandLine::Impl {
    // Set for the top line only; a command's app belongs to its parent CLI::App, and app is what
    // the methods use in both cases.
    std::unique_ptr<CLI::App> owned;
    CLI::App *app = nullptr;
    // A deque, because CLI11 and the store closures keep the address of each text: emplace_back on
    // a deque leaves the existing elements in place, where a vector could move them.
    std::deque<std::string> texts; // the text of each typed option, until it is stored
    std::vector<std::function<void()>> store;
    std::vector<std::unique_ptr<CommandLine>> commands;

    // A typed option: CLI11 takes its text, checked; the value is stored after the parse.
    template <typename T>
    void typed(const std::string &name, T *value, const std::string &type, const std::string &help,
               Check check, T (*convert)(const std::string &))
    {
        std::string *text = &texts.emplace_back();
        app->add_option(name, *text, help)->type_name(type)->check(validator(check));
        CLI::App *a = app;
        // Runs only after an accepted parse. An option that was not given leaves *value alone, so
        // the caller's initial value serves as the default. The pointer is kept until then, and
        // the variable must live that long.
        store.push_back([a, name, text, value, convert] {
            if (a->count(name) > 0) {
                *value = convert(*text);
            }
        });
    }
    void store_all()
    {
        for (auto &s : store) {
            s();
        }
        // Every command is visited, chosen or not; the options of one that was not chosen have a
        // count of zero and store nothing.
        for (auto &c : commands) {
            c->impl_->store_all();
        }
    }
};

CommandLine::CommandLine(const std::string &name, const std::string &description,
                         const std::string &version_line)
    : impl_(std::make_unique<Impl>())
{
    impl_->owned = std::make_unique<CLI::App>(description, name);
    impl_->app = impl_->owned.get();
    apply_conventions(*impl_->app, version_line);
}

CommandLine::CommandLine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommandLine::~CommandLine() = default;

void CommandLine::option(const std::string &name, std::string *value, const std::string &type,
                         const std::string &help, Check check)
{
    // Bound straight to the caller's string, so CLI11 writes it during its own parse and not in
    // store_all(). It may therefore have changed even when parse() then refuses a leftover
    // argument.
    CLI::Option *o = impl_->app->add_option(name, *value, help)->type_name(type);
    if (check) {
        o->check(validator(check));
    }
}

void CommandLine::option(const std::string &name, int *value, const std::string &type,
                         const std::string &help, Check check)
{
    // A check passed in replaces the default range altogether, so it must admit only text that
    // std::stoi can convert; std::stoi throws otherwise, and store_all() runs outside the try
    // block of parse_app().
    impl_->typed<int>(name, value, type, help, check ? check : whole_number<int>(),
                      [](const std::string &t) { return std::stoi(t); });
}

void CommandLine::option(const std::string &name, long *value, const std::string &type,
                         const std::string &help, Check check)
{
    impl_->typed<long>(name, value, type, help, check ? check : whole_number<long>(),
                       [](const std::string &t) { return std::stol(t); });
}

void CommandLine::option(const std::string &name, size_t *value, const std::string &type,
                         const std::string &help, Check check)
{
    // The lower bound of 0 matters: std::stoull accepts "-1" and wraps it to a huge value. A
    // caller's own check has to refuse negatives too.
    impl_->typed<size_t>(name, value, type, help, check ? check : count_in(0, LLONG_MAX),
                         [](const std::string &t) { return static_cast<size_t>(std::stoull(t)); });
}

void CommandLine::option(const std::string &name, double *value, const std::string &type,
                         const std::string &help, Check check)
{
    // Finite bounds also refuse "inf" and "nan" when the caller passes no check.
    impl_->typed<double>(name, value, type, help, check ? check : number_in(-1e300, 1e300),
                         [](const std::string &t) { return std::stod(t); });
}

void CommandLine::list(const std::string &name, std::vector<std::string> *values, const std::string &type,
                       const std::string &help, Check check)
{
    // One value per occurrence: in "--name a b" the b is not taken by the list. TakeAll overrides
    // the default from apply_conventions(), which would keep just the last value.
    CLI::Option *o = impl_->app->add_option(name, *values, help)
                         ->type_name(type)
                         ->expected(1)
                         ->allow_extra_args(false)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (check) {
        o->check(validator(check));
    }
}

void CommandLine::flag(const std::string &name, bool *value, const std::string &help)
{
    impl_->app->add_flag(name, *value, help);
}

void CommandLine::argument(const std::string &name, std::string *value, const std::string &type,
                           const std::string &help)
{
    impl_->app->add_option(name, *value, help)->type_name(type);
}

void CommandLine::required(const std::string &name)
{
    // The option must already be declared on this same line; get_option() throws for an unknown
    // name.
    impl_->app->get_option(name)->required();
}

void CommandLine::excludes(const std::string &name, const std::string &other)
{
    // CLI11 records the exclusion on both options, so one call covers either order. Both must have
    // been declared.
    impl_->app->get_option(name)->excludes(impl_->app->get_option(other));
}

void CommandLine::footer(const std::string &text)
{
    impl_->app->footer(text);
}

CommandLine &CommandLine::command(const std::string &name, const std::string &help)
{
    auto impl = std::make_unique<Impl>();
    impl_->app->require_subcommand(1, 1);
    // Has to come before add_subcommand(), which copies the setting into the new command.
    impl_->app->fallthrough(); // inherited by the command: an option of this line may follow it
    impl->app = impl_->app->add_subcommand(name, help)->group("Commands");
    // The constructor taking an Impl is private, out of reach of std::make_unique. The list holds
    // pointers, so the returned reference stays valid as more commands are added, for as long as
    // this CommandLine lives.
    impl_->commands.push_back(std::unique_ptr<CommandLine>(new CommandLine(std::move(impl))));
    return *impl_->commands.back();
}

std::string CommandLine::chosen_command() const
{
    // Without a filter these are the commands met in the parse, at most one because of
    // require_subcommand(1, 1). A nested command has to be asked of the command that holds it.
    std::vector<CLI::App *> chosen = impl_->app->get_subcommands();
    return chosen.empty() ? "" : chosen.front()->get_name();
}

Parsed CommandLine::parse(const std::vector<std::string> &args)
{
    Parsed p = parse_app(*impl_->app, args);
    if (p.kind == Parsed::Kind::refused) {
        p.text += " (see " + impl_->app->get_name() + " --help)";
    }
    // Help, version and refusal leave the typed variables as they were.
    if (p.kind == Parsed::Kind::run) {
        impl_->store_all();
    }
    return p;
}

int CommandLine::parse_or_exit_status(int argc, const char *const *argv)
{
    // Skips the program's name; with argc 3 the range is argv + 1 to argv + 3. An argc of 0 gives
    // an empty range and not one that starts past its end.
    Parsed p = parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)));
    switch (p.kind) {
    case Parsed::Kind::run:
        return -1;
    case Parsed::Kind::help:
    case Parsed::Kind::version:
        std::fputs(p.text.c_str(), stdout);
        return 0;
    case Parsed::Kind::refused:
        break;
    }
    std::fprintf(stderr, "%s: %s\n", impl_->app->get_name().c_str(), p.text.c_str());
    return USAGE_ERROR;
}

std::vector<std::pair<std::string, std::string>> CommandLine::given() const
{
    std::vector<std::pair<std::string, std::string>> out;
    // parse_order() names an option once per occurrence, while results() holds all its values
    // together, so a counter per option pairs them up. "--x a --y 1 --x b" yields x a, y 1, x b; a
    // value that a later one overrides is listed too. Options of a command are found through that
    // command's own given().
    std::map<const CLI::Option *, size_t> taken;
    for (const CLI::Option *o : impl_->app->parse_order()) {
        size_t &n = taken[o];
        const std::vector<std::string> &results = o->results();
        if (n < results.size()) {
            out.emplace_back(o->get_name(), results[n++]);
        }
    }
    return out;
}

bool CommandLine::was_given(const std::string &name) const
{
    // CLI11 throws for a name that was never declared on this line; false means declared but not
    // given.
    return impl_->app->count(name) > 0;
}

std::string CommandLine::help() const
{
    return impl_->app->help();
}

std::string listen_reason(int error_number)
{
    // This one error gets a plain explanation with the system's text in brackets; the others are
    // the system's text alone, ready to be passed to listen_refusal() as why.
    if (error_number == EADDRINUSE) {
        return "another server listens there (" + std::string(std::strerror(error_number)) + ")";
    }
    return std::strerror(error_number);
}

std::string listen_refusal(const std::string &where, const std::string &why, const std::string &chooser)
{
    return "cannot listen on " + where + ": " + why + "; choose another port with " + chooser;
}

} // namespace gps_cli
