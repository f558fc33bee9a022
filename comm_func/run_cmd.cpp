/*
 * Refuses every command with 0, logging only a null one.
 */
#include "run_cmd.h"

#include "comm_log.h"

extern "C" int run_cmd(const char *cmd, char * /*result*/, int32_t /*result_len*/)
{
    if (cmd == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "cmd == NULL");
    }
    return 0;
}
