/*
 * Turns JSON pairs of times into heap-allocated ranges on a caller's list, and sorts such a list
 * by start time. The list holds pointers, so sorting moves the same ranges between nodes and
 * copies none of them. Parsing appends in text order and leaves the sorting to a separate call.
 * Parsing takes no lock while sorting does, so a caller that shares the list must guard the
 * parsing itself.
 */
#include "time_map.h"

#include <cstdlib>

#include <json-c/json.h>

#include "comm_log.h"

namespace {

// The list element is itself a pointer: the node's data is the address of a time_dev_map pointer,
// and one more dereference gives the range.
time_dev_map *range_at(adt_dlist_node_t *node) { return *static_cast<time_dev_map **>(adt_dlist_getdata(node)); }

// Puts range into the sorted list before the first range that starts later. Walking from the
// tail finds the same place as walking from the head, and takes one step for sorted input.
bool insert_sorted(adt_dlist_t *lst, time_dev_map *range)
{
    adt_dlist_node_t *node = adt_dlist_tail(lst);
    // Only a strictly later start is passed over, which keeps equal starts in arrival order: with
    // 08:00 and 10:00 in the list, a second 08:00 steps over 10:00 and lands after the first
    // 08:00.
    while (node != nullptr && dvr_time_compare(&range_at(node)->start, &range->start) == 1) {
        node = adt_dlist_prev(node);
    }
    if (node != nullptr) {
        return adt_dlist_add(lst, node, &range) != nullptr;
    }
    // The walk ran off the front, so the list is empty or every start in it is later; the range
    // becomes the new head.
    return adt_dlist_insert(lst, adt_dlist_head(lst), &range) != nullptr;
}

} // namespace

extern "C" {

int parse_time_dev_map(const char *json, adt_dlist_t *ls_pair_time, void *data)
{
    if (json == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "json == NULL");
        return 0;
    }
    if (data == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "data == NULL");
        return 0;
    }
    if (ls_pair_time == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "ls_pair_time == NULL");
        return 0;
    }
    json_object *jso = json_tokener_parse(json);
    if (jso == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "jso == NULL");
        return 0;
    }
    json_object *jso_param = nullptr;
    // jso_param is borrowed from jso, so releasing jso is the only cleanup on these exits. The
    // second test catches "param": null, where the key exists but its value is a null pointer.
    if (!json_object_object_get_ex(jso, "param", &jso_param) || jso_param == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "jso_param == NULL");
        json_object_put(jso);
        return 1;
    }
    if (!json_object_is_type(jso_param, json_type_array)) {
        CF_LOG(LOG_LEVEL_FAILURE, "!json_object_is_type(jso_param, json_type_array)");
        json_object_put(jso);
        return 1;
    }
    int result = 1;
    const size_t count = json_object_array_length(jso_param);
    for (size_t i = 0; i < count; ++i) {
        json_object *jso_host = json_object_array_get_idx(jso_param, i);
        if (jso_host == nullptr) {
            CF_LOG(LOG_LEVEL_FAILURE, "jso_host == NULL");
            continue;
        }
        if (!json_object_is_type(jso_host, json_type_array)) {
            CF_LOG(LOG_LEVEL_FAILURE, "!json_object_is_type(jso_host, json_type_array)");
            continue;
        }
        auto *range = static_cast<time_dev_map *>(std::malloc(sizeof(time_dev_map)));
        if (range == nullptr) {
            CF_FATAL("time_dev_map == NULL!!!");
        }
        *range = time_dev_map{};
        range->data = data;
        range->handle = -1;
        // The string belongs to jso and is only read here. A missing element gives null at both
        // json-c calls, so an empty pair is caught by the test below, and a pair with one time by
        // the test on the end time.
        const char *json_start_time = json_object_get_string(json_object_array_get_idx(jso_host, 0));
        if (json_start_time == nullptr) {
            CF_LOG(LOG_LEVEL_FAILURE, "json_start_time == NULL");
            std::free(range);
            continue;
        }
        str_to_dvr_time(json_start_time, &range->start);
        const char *json_end_time = json_object_get_string(json_object_array_get_idx(jso_host, 1));
        if (json_end_time == nullptr) {
            CF_LOG(LOG_LEVEL_FAILURE, "json_end_time == NULL");
            std::free(range);
            continue;
        }
        str_to_dvr_time(json_end_time, &range->end);
        // Until this succeeds the range belongs to this loop, hence the free on failure. Later
        // pairs are still tried, so a result of 0 can come with a partly filled list.
        if (adt_dlist_add(ls_pair_time, nullptr, &range) == nullptr) {
            CF_LOG(LOG_LEVEL_FAILURE, "adt_dlist_add(ls_pair_time, NULL, &time_dev_map) == NULL");
            std::free(range);
            result = 0;
        }
    }
    // Released only after the loop, because the time strings read there live inside jso.
    json_object_put(jso);
    return result;
}

// An insertion sort through a work list: all ranges are moved out first, then put back one at a
// time at their place. Sorted input costs one comparison per range, reversed input a walk over the
// whole list for each.
int sort_time_dev_map(adt_dlist_t *lst)
{
    if (lst == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "lst == NULL");
        return 0;
    }
    adt_dlist_t *ls_data_time_map = adt_dlist_create(sizeof(time_dev_map *));
    if (ls_data_time_map == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "ls_data_time_map == NULL");
        return 0;
    }
    int result = 1;
    // Held from the first removal to the last insertion, so that other holders of this lock never
    // meet the half-emptied list. The work list is local and needs no lock.
    adt_dlist_lock(lst);
    // Move the ranges out in list order. Should the work list refuse one, that node and those
    // after it stay where they are: the list then ends up complete but not wholly sorted.
    for (adt_dlist_node_t *node = adt_dlist_head(lst); node != nullptr;) {
        time_dev_map *range = range_at(node);
        if (range != nullptr && adt_dlist_add(ls_data_time_map, nullptr, &range) == nullptr) {
            CF_LOG(LOG_LEVEL_FAILURE, "adt_dlist_add(ls_data_time_map, NULL, &time_dev_map) == NULL");
            result = 0;
            break;
        }
        // The node goes only after the work list has taken its pointer, so a range is never
        // without a holder. The call yields the next node, since node itself is gone.
        node = adt_dlist_delete_ex(lst, node);
    }
    for (adt_dlist_node_t *tmp = adt_dlist_head(ls_data_time_map); tmp != nullptr;
         tmp = adt_dlist_delete_ex(ls_data_time_map, tmp)) {
        time_dev_map *time_dev_map_tem = range_at(tmp);
        if (time_dev_map_tem == nullptr) {
            CF_LOG(LOG_LEVEL_FAILURE, "time_dev_map_tem == NULL");
            continue;
        }
        if (!insert_sorted(lst, time_dev_map_tem)) {
            // No node to hold it: free the range rather than lose it unowned.
            CF_LOG(LOG_LEVEL_FAILURE, "!insert_sorted(lst, time_dev_map_tem)");
            std::free(time_dev_map_tem);
            result = 0;
        }
    }
    adt_dlist_unlock(lst);
    adt_dlist_destroy(ls_data_time_map);
    return result;
}

} // extern "C"
