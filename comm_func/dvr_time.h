/*
 * Calendar records, the two time texts and the conversions between them and time values.
 * All conversions use the process's local time zone unless named utc_; all are re-entrant and
 * keep no state. Results are 1 for success and 0 for failure unless noted; time values of 32
 * bits use -1 as their failure value and are cut to their low 32 bits (so times after
 * 2038-01-19 03:14:07 UTC wrap).
 *
 * Dashed time text: "%04d-%02d-%02d %02d:%02d:%02d", e.g. 2024-05-17 08:03:09 (19 characters).
 * Compact time text: "%04d%02d%02d%02d%02d%02d", e.g. 20240517080309 (14 characters).
 */
#ifndef COMM_FUNC_DVR_TIME_H
#define COMM_FUNC_DVR_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The smallest buffer, in bytes, that a writer of either time text accepts. */
#define MIN_STR_TIME_LEN 20

typedef struct dvr_time {
    uint16_t year;   /* full year, 2024 */
    uint16_t month;  /* 1 to 12 */
    uint16_t day;    /* 1 to 31 */
    uint16_t hour;   /* 0 to 23 */
    uint16_t minute; /* 0 to 59 */
    uint16_t second; /* 0 to 59 */
} dvr_time;

/* Fills out with the local time of t. 0 for a null record, or for a value the local-time
 * conversion cannot represent (the record is then untouched). */
int time_t_to_dvr_time(int64_t t, dvr_time *out);
/* Writes the dashed time text of t into buf, whose size in bytes is *len (at least
 * MIN_STR_TIME_LEN). A record whose fields lie outside their ranges gives a longer text; when
 * it does not fit, nothing is written and the result is 0. */
int dvr_time_to_str(const dvr_time *t, char *buf, const int *len);
/* Reads a dashed time text by fixed character positions (separators are not examined); groups
 * past the end of a short text read as 0. 0 only for a null pointer. */
int str_to_dvr_time(const char *text, dvr_time *out);
/* -1, 0 or 1 as a is earlier than, equal to or later than b; -2 for a null record. */
int dvr_time_compare(const dvr_time *a, const dvr_time *b);
/* The record read as local time; out-of-range fields are normalised. The daylight-saving flag
 * is decided by the standard library, or given (positive: in force, 0: not, negative: decided). */
int32_t dvr_time_to_time_t(const dvr_time *t);
int32_t dvr_time_to_time_t_dst(const dvr_time *t, int dst);
int32_t local_dvr_time_to_time_t(const dvr_time *t);
/* The record read as UTC, whatever the local zone. */
int32_t utc_dvr_time_to_time_t(const dvr_time *t);
/* Seconds since 1970-01-01 00:00:00 UTC of the given UTC calendar fields, in 64 bits. Months
 * outside 1 to 12 and days outside the month carry into the neighbouring ones, as mktime does. */
int64_t utc_fields_to_time64(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                             int64_t second);
/* A dashed or compact time text read as local time; missing fields read as 0. */
int32_t str_to_time_t(const char *text);
int32_t compact_str_to_time_t(const char *text);
/* Write the local time of t as a dashed or compact time text; len is buf's size in bytes and
 * must be at least MIN_STR_TIME_LEN for both. */
int time_t_to_str(int32_t t, char *buf, int len);
int time_t_to_compact_str(int32_t t, char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif
