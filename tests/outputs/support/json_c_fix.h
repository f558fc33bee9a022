// The platform fix text as json-c writes it: the reference the module's own writer must match.
#pragma once

#include <string>

#include "gps_fix_json.h"

namespace gps_test {

std::string json_c_fix_text(const gps_fix_json_fields &fields);
// A double alone, as json-c writes it.
std::string json_c_number_text(double value);

} // namespace gps_test
