// A page of the Prometheus text format read back: its families' types and help texts and its
// samples by "name{labels as written}", for the tests of /metrics.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace host_test {

struct MetricsPage {
    std::map<std::string, std::string> type; // family -> counter, gauge, histogram, ...
    std::map<std::string, std::string> help; // family -> text
    std::map<std::string, double> samples;   // "name" or "name{k=\"v\",...}" -> value
    std::vector<std::string> problems;       // lines that do not read as the format says

    static MetricsPage parse(const std::string &text);
    // The family a sample belongs to: its name, less _bucket, _sum or _count for a histogram.
    std::string family_of(const std::string &sample_name) const;
    bool has(const std::string &key) const { return samples.count(key) != 0; }
    double at(const std::string &key) const;
};

} // namespace host_test
