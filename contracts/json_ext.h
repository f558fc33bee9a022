/*
 * The platform JSON library's conveniences over json-c.
 *
 * Members of another JSON type than the one asked for count as absent. Files are UTF-8 JSON
 * text. json_object_to_file_ex writes a temporary file beside the target and renames it over
 * the target, so a failure never leaves a half-written file.
 *
 * This header is plain C.
 */
#ifndef CONTRACTS_JSON_EXT_H
#define CONTRACTS_JSON_EXT_H

#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The member's string (owned by the object), or null when absent or not a string. */
const char *json_object_get_field_string(struct json_object *object, const char *key);
/* The member's integer, or def when absent or not an integer. */
int json_object_get_field_int(struct json_object *object, const char *key, int def);
int64_t json_object_get_field_int64(struct json_object *object, const char *key, int64_t def);
/* The parsed file (the caller releases it with json_object_put), or null when the file is
 * missing or not JSON. */
struct json_object *json_object_from_file_ex(const char *path);
/* Writes the object as JSON text to path. Nonzero on success. */
int json_object_to_file_ex(const char *path, struct json_object *object);

#ifdef __cplusplus
}
#endif

#endif
