// The end of the process after a level 5 line: the failures the module treats as impossible.
//
// std::exit would run static destructors (the link table's locks among them) while the detached
// worker and message-service threads may still be using them. The process ends without them,
// after the log's buffered output has been flushed so that the level 5 line is not lost.
#include <cstdio>
#include <cstdlib>

#include "gps_log.h"

namespace gps_detail {
void fatal_exit()
{
    std::fflush(nullptr);
#if defined(_WIN32)
    std::_Exit(1); // msvcrt has no quick_exit
#else
    std::quick_exit(1);
#endif
}
} // namespace gps_detail
