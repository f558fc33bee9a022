#include "replay_capture.h"

#include <fstream>

bool read_capture(const std::string &path, std::vector<std::string> *sentences)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Stored captures end lines with LF alone or with CR LF; a receiver sends CR LF.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        sentences->push_back(line + "\r\n");
    }
    return !in.bad();
}
