/* Layout facts of the contracts as a C compiler sees them. */
#ifndef TESTS_CONTRACTS_AS_C_H
#define TESTS_CONTRACTS_AS_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct contracts_layout {
    size_t package_size, package_size_offset, package_attrs_offset, package_committed_offset;
    size_t attr_size, attr_len_offset;
    size_t mutex_size, thread_size;
    size_t nvr_host_size, nvr_host_destroying_offset;
    long max_data_len;
    int attr_found;    /* mp_get_attr on an empty record, called from C */
    int field_default; /* json_object_get_field_int(NULL, ...), called from C */
};

void contracts_c_layout(struct contracts_layout *out);

#ifdef __cplusplus
}
#endif

#endif
