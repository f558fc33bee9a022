// The JSON conveniences over json-c.
#include "json_ext.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "os_faults.h"

namespace {
// Finds a member of exactly the wanted type, so the string "5" is not taken for an int. The result
// is borrowed: json_object_object_get_ex adds no reference, so callers must not release it.
json_object *member(json_object *object, const char *key, json_type type)
{
    json_object *value = nullptr;
    if (object == nullptr || key == nullptr || !json_object_object_get_ex(object, key, &value) ||
        !json_object_is_type(value, type)) {
        return nullptr;
    }
    return value;
}

#if !defined(_WIN32)
// write may take only part of the bytes, so the loop moves on by what was accepted and repeats a
// call that a signal interrupted. Zero bytes written counts as failure, which keeps the loop from
// spinning.
bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
#endif
} // namespace

extern "C" {

// The text belongs to the JSON value: it must not be freed, and is not to be used once the object
// is released or the member replaced.
const char *json_object_get_field_string(struct json_object *object, const char *key)
{
    json_object *value = member(object, key, json_type_string);
    return value != nullptr ? json_object_get_string(value) : nullptr;
}

int json_object_get_field_int(struct json_object *object, const char *key, int def)
{
    json_object *value = member(object, key, json_type_int);
    if (value == nullptr) {
        return def;
    }
    int64_t v = json_object_get_int64(value);
    // A number outside int yields the default instead of a cut-off value: 3000000000 returns def.
    return v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : def;
}

int64_t json_object_get_field_int64(struct json_object *object, const char *key, int64_t def)
{
    json_object *value = member(object, key, json_type_int);
    return value != nullptr ? json_object_get_int64(value) : def;
}

struct json_object *json_object_from_file_ex(const char *path)
{
    if (path == nullptr) {
        return nullptr;
    }
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        return nullptr;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, n);
    }
    // The read loop ends alike on end of file and on error, so the error flag tells them apart,
    // and it must be read before fclose.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        return nullptr;
    }
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        return nullptr;
    }
    // Text that ends inside a value leaves the tokener asking for more, which is not
    // json_tokener_success, so a file cut short is refused.
    json_object *obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    bool complete = json_tokener_get_error(tok) == json_tokener_success;
    // Text after the value other than white space makes the file not JSON.
    size_t end = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    for (; complete && end < text.size(); ++end) {
        if (std::strchr(" \t\r\n", text[end]) == nullptr) {
            complete = false;
        }
    }
    if (!complete) {
        // A value may have been built before the trailing text was seen, so it is released here;
        // json_object_put accepts null.
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

// Windows: json_ext_win32.cpp.
#if !defined(_WIN32)
int json_object_to_file_ex(const char *path, struct json_object *object)
{
    if (path == nullptr || object == nullptr) {
        return 0;
    }
    // The text is held by the object, so it needs no free and the object must stay unchanged until
    // the writes are done.
    const char *text =
        json_object_to_json_string_ext(object, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (text == nullptr) {
        return 0;
    }
    // A temporary file beside the target, renamed over it once complete.
    std::string tmp = std::string(path) + ".tmpXXXXXX";
    // mkstemp creates the file and puts the chosen name into tmp in place, so tmp is what the
    // rename and the removal below use.
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return 0;
    }
    // Owner only: a settings file may hold an upload URL with a user and password.
    bool ok = fchmod(fd, 0600) == 0 && !os_detail::fault_hit(OS_FAULT_FILE_WRITE) &&
              write_all(fd, text, std::strlen(text)) && write_all(fd, "\n", 1) && fsync(fd) == 0;
    // close stands first so that the descriptor is closed even after a failed write, and its own
    // error still counts.
    ok = close(fd) == 0 && ok;
    if (ok) {
        // Comes after fsync and close, so the target's name never moves to a file whose bytes were
        // not flushed. Both names are in one directory, which lets rename replace the target in
        // one step.
        ok = std::rename(tmp.c_str(), path) == 0;
    }
    if (!ok) {
        unlink(tmp.c_str());
    }
    return ok ? 1 : 0;
}
#endif

} // extern "C"
