/* Running a shell command: not done on this platform. */
#ifndef COMM_FUNC_RUN_CMD_H
#define COMM_FUNC_RUN_CMD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs nothing; result and result_len are not used. Always 0. */
int run_cmd(const char *cmd, char *result, int32_t result_len);

#ifdef __cplusplus
}
#endif

#endif
