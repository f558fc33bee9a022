/*
 * Turns a page of metrics text into maps of samples, types and help texts, and gathers unreadable
 * lines in problems rather than stopping at the first. family_of() reads the types that parse()
 * stored, so it can name a family solely on a page that declares it.
 */
#include "metrics_page.h"

#include <cstdlib>
#include <sstream>

namespace host_test {

MetricsPage MetricsPage::parse(const std::string &text)
{
    MetricsPage p;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            size_t name_end = line.find(' ', 7);
            if (name_end == std::string::npos) {
                p.problems.push_back(line);
                continue;
            }
            std::string name = line.substr(7, name_end - 7);
            (line[2] == 'H' ? p.help : p.type)[name] = line.substr(name_end + 1);
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        size_t space = line.rfind(' ');
        char *end = nullptr;
        // The last space splits key from value, so label values may hold spaces; "x 1abc" and "x "
        // are problems, as strtod must use up the whole rest.
        double v = space == std::string::npos ? 0 : std::strtod(line.c_str() + space + 1, &end);
        if (space == std::string::npos || end == line.c_str() + space + 1 || *end != '\0') {
            p.problems.push_back(line);
            continue;
        }
        std::string key = line.substr(0, space);
        if (p.samples.count(key) != 0) {
            // The later value still replaces the earlier one below.
            p.problems.push_back("twice: " + line);
        }
        p.samples[key] = v;
    }
    return p;
}

std::string MetricsPage::family_of(const std::string &sample_name) const
{
    // An exact name wins, so a counter called a_count stays itself.
    if (type.count(sample_name) != 0) {
        return sample_name;
    }
    for (const char *suffix : {"_bucket", "_sum", "_count"}) {
        std::string s = suffix;
        if (sample_name.size() > s.size() && sample_name.compare(sample_name.size() - s.size(), s.size(), s) == 0) {
            std::string base = sample_name.substr(0, sample_name.size() - s.size());
            auto it = type.find(base);
            if (it != type.end() && it->second == "histogram") {
                return base;
            }
        }
    }
    return "";
}

double MetricsPage::at(const std::string &key) const
{
    // -1 stands for an absent key; has() tells it from a sample of -1.
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
}

} // namespace host_test
