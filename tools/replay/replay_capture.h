// A receiver capture as the recorder would send it: comment lines ('#') dropped, every line
// ended with CR LF.
#pragma once

#include <string>
#include <vector>

// The capture's sentences, each with its CR LF. False when the file cannot be read.
bool read_capture(const std::string &path, std::vector<std::string> *sentences);
