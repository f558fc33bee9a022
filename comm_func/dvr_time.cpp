// Placeholder until the time conversions land.
#include "dvr_time.h"

int time_t_to_dvr_time(int64_t, dvr_time *) { return 0; }
int dvr_time_to_str(const dvr_time *, char *, const int *) { return 0; }
int str_to_dvr_time(const char *, dvr_time *) { return 0; }
int dvr_time_compare(const dvr_time *, const dvr_time *) { return -2; }
int32_t dvr_time_to_time_t(const dvr_time *) { return -1; }
int32_t dvr_time_to_time_t_dst(const dvr_time *, int) { return -1; }
int32_t local_dvr_time_to_time_t(const dvr_time *) { return -1; }
int32_t utc_dvr_time_to_time_t(const dvr_time *) { return -1; }
int32_t str_to_time_t(const char *) { return -1; }
int32_t compact_str_to_time_t(const char *) { return -1; }
int time_t_to_str(int32_t, char *, int) { return 0; }
int time_t_to_compact_str(int32_t, char *, int) { return 0; }
