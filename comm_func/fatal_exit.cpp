#include <cstdlib>

#include "comm_log.h"

namespace comm_func_detail {
void fatal_exit() { std::exit(1); }
} // namespace comm_func_detail
