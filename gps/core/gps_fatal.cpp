// The end of the process after a level 5 line: the failures the module treats as impossible.
#include <cstdlib>

#include "gps_log.h"

namespace gps_detail {
void fatal_exit()
{
    std::exit(1);
}
} // namespace gps_detail
