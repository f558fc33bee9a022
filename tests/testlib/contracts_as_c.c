/* The contracts compiled as plain C: they must stay C, and their records must have the same
 * layout in C as in C++ (the platform's libraries are C). */
#include "contracts_as_c.h"

#include "json_ext.h"
#include "msg_service.h"
#include "nvr_host.h"
#include "os_support.h"

void contracts_c_layout(struct contracts_layout *out)
{
    package pkg = {0};
    out->package_size = sizeof(package);
    out->package_size_offset = offsetof(package, size);
    out->package_attrs_offset = offsetof(package, attrs);
    out->package_committed_offset = offsetof(package, committed);
    out->attr_size = sizeof(MpAttrData);
    out->attr_len_offset = offsetof(MpAttrHead, len);
    out->mutex_size = sizeof(os_mutex_t);
    out->thread_size = sizeof(os_thread_t);
    out->nvr_host_size = sizeof(nvr_host);
    out->nvr_host_destroying_offset = offsetof(nvr_host, destroying);
    out->max_data_len = MP_MAX_DATA_LEN;
    out->attr_found = mp_get_attr(&pkg, MP_ATTR_DATA) != NULL;
    out->field_default = json_object_get_field_int(NULL, "x", 7);
}
