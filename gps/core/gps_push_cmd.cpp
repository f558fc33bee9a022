// Placeholder until the push commands land.
#include "gps_push_cmd.h"

int deal_nvr_push_msg(const char *) { return 0; }
int deal_nvr_push_msg2(const char *, int32_t, char *, int32_t, int32_t *) { return 0; }
