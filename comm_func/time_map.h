/*
 * Time maps: time ranges that belong to a caller's object, read from a JSON text
 * {"param": [["<start>", "<end>"], ...]} whose times are dashed time texts.
 */
#ifndef COMM_FUNC_TIME_MAP_H
#define COMM_FUNC_TIME_MAP_H

#include <stdint.h>

#include "dvr_time.h"
#include "os_support.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct time_dev_map {
    dvr_time start;
    dvr_time end;
    void *data;     /* the caller's object the range belongs to */
    int64_t handle; /* -1 when created; not used here */
} time_dev_map;

/* Appends one range per pair of the text to ls_pair_time, a list whose elements are
 * time_dev_map pointers (adt_dlist_create(sizeof(time_dev_map *))); pairs that are not arrays
 * or lack a time are logged and left out. The list does not take its own lock. Each range is
 * allocated with malloc: whoever empties the list frees them with free(). 1, or 0 for a null
 * pointer, a text that is not JSON, or a range the list could not take (which is freed). A text
 * without a "param" array adds nothing and gives 1. */
int parse_time_dev_map(const char *json, adt_dlist_t *ls_pair_time, void *data);

/* Sorts such a list by start, earliest first, keeping the order of equal starts, under the
 * list's lock; null elements are dropped. 1, or 0 for a null list or when the work list cannot
 * be had; also 0 if a node could not be re-created (the range it held is then freed). */
int sort_time_dev_map(adt_dlist_t *lst);

#ifdef __cplusplus
}
#endif

#endif
