/* Compiles the public headers as plain C, so that they stay usable from C. */
#include "comm_func.h"

int comm_func_headers_as_c(void);
int comm_func_headers_as_c(void)
{
    dvr_time t = {2024, 5, 17, 8, 3, 9};
    time_dev_map range = {{0}, {0}, 0, -1};
    range.start = t;
    return (int)range.start.year + MIN_STR_TIME_LEN + GUID_STR_LEN + OS_NAME_LEN + BASE64_ENCODED_SIZE(3);
}
