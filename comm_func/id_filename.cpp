/*
 * Joins a device identifier and a file name with "--" and takes such a name apart again, relying
 * on the caller for buffers that are large enough.
 */
#include "id_filename.h"

#include <cstring>

#include "comm_log.h"

extern "C" {

int make_id_filename(const char *dev_id, const char *filename, char *id_filename)
{
    if (dev_id == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "dev_id == NULL");
        return 0;
    }
    if (filename == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "filename == NULL");
        return 0;
    }
    if (id_filename == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "id_filename == NULL");
        return 0;
    }
    const size_t id_len = std::strlen(dev_id);
    const size_t name_len = std::strlen(filename);
    std::memcpy(id_filename, dev_id, id_len);
    std::memcpy(id_filename + id_len, "--", 2);
    // The extra byte copies the terminating zero, which the two copies before it leave out.
    std::memcpy(id_filename + id_len + 2, filename, name_len + 1);
    return 1;
}

int split_id_filename(const char *filename, char *dev_id, char *real_filename)
{
    if (filename == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "filename == NULL");
        return 0;
    }
    if (dev_id == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "dev_id == NULL");
        return 0;
    }
    if (real_filename == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "real_filename == NULL");
        return 0;
    }
    // The first "--" decides, so a file name may contain one but an identifier may not: "a--b"
    // joined with "c" splits into "a" and "b--c".
    const char *sep = std::strstr(filename, "--");
    // This still counts as success, so a caller that must tell the cases apart has to preset both
    // buffers.
    if (sep == nullptr) {
        return 1;
    }
    const size_t id_len = static_cast<size_t>(sep - filename);
    std::memcpy(dev_id, filename, id_len);
    dev_id[id_len] = '\0';
    std::strcpy(real_filename, sep + 2);
    return 1;
}

} // extern "C"
