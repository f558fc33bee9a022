// One line of text per package a peer receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The data text for a data package (code 13 with head byte 9 = 130) and a broadcast; a short
// description of any other package; the decoder's refusal for bytes that are not a package.
std::string describe_package(const uint8_t *bytes, size_t len);
