/*
 * Calendar records, the two time texts and the conversions between them and time values.
 * All conversions use the process's local time zone unless named utc_; all are re-entrant.
 */
#ifndef COMM_FUNC_DVR_TIME_H
#define COMM_FUNC_DVR_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIN_STR_TIME_LEN 20

typedef struct dvr_time {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
} dvr_time;

int time_t_to_dvr_time(int64_t t, dvr_time *out);
int dvr_time_to_str(const dvr_time *t, char *buf, const int *len);
int str_to_dvr_time(const char *text, dvr_time *out);
int dvr_time_compare(const dvr_time *a, const dvr_time *b);
int32_t dvr_time_to_time_t(const dvr_time *t);
int32_t dvr_time_to_time_t_dst(const dvr_time *t, int dst);
int32_t local_dvr_time_to_time_t(const dvr_time *t);
int32_t utc_dvr_time_to_time_t(const dvr_time *t);
int32_t str_to_time_t(const char *text);
int32_t compact_str_to_time_t(const char *text);
int time_t_to_str(int32_t t, char *buf, int len);
int time_t_to_compact_str(int32_t t, char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif
