// The end of the process after a level 5 line. Other threads may still run, so static
// destructors are not run; buffered output is flushed first so that the line is not lost.
#include <cstdio>
#include <cstdlib>

#include "comm_log.h"

namespace comm_func_detail {
void fatal_exit()
{
    std::fflush(nullptr);
#if defined(_WIN32)
    std::_Exit(1); // msvcrt has no quick_exit
#else
    std::quick_exit(1);
#endif
}
} // namespace comm_func_detail
