/*
 * Looks for a tag in the first 256 bytes of a file, and builds a companion name purely from text,
 * without opening anything or keeping state between calls.
 */
#include "file_utils.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "comm_log.h"

namespace {
// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
} // namespace

extern "C" {

int file_has_ftyp(const char *filename)
{
    if (filename == nullptr) {
        CF_LOG(LOG_LEVEL_DETAIL, "filename == NULL");
        return 0;
    }
    std::unique_ptr<std::FILE, file_closer> fp(std::fopen(filename, "rb"));
    if (!fp) {
        CF_LOG(LOG_LEVEL_DETAIL, "fp == NULL, filename:%s", filename);
        return 0;
    }
    constexpr size_t WORDS = 64;
    unsigned char head[WORDS * 4];
    // A short read is normal: with 10 bytes, offsets 0 and 4 are compared and the last 2 bytes are
    // ignored.
    const size_t n = std::fread(head, 1, sizeof head, fp.get());
    for (size_t at = 0; at + 4 <= n; at += 4) { // whole words only, as a word-by-word read sees them
        if (std::memcmp(head + at, "ftyp", 4) == 0) {
            return 1;
        }
    }
    return 0;
}

int get_md5_filename(const char *filename, char *filename_md5, int32_t filename_md5_len)
{
    if (filename == nullptr || filename_md5 == nullptr) {
        CF_LOG(LOG_LEVEL_DETAIL, "filename == NULL || filename_md5 == NULL");
        return 0;
    }
    const size_t len = std::strlen(filename);
    // Widening to a signed type keeps a negative length negative, so zero and negative sizes are
    // refused here.
    if (static_cast<long long>(len) >= filename_md5_len) {
        CF_LOG(LOG_LEVEL_DETAIL, "filename:%s, len:%d >= filename_md5_len:%d", filename, static_cast<int>(len),
               filename_md5_len);
        return 0;
    }
    const char *dot = std::strrchr(filename, '.');
    if (dot != nullptr && std::strcmp(dot, ".md5") == 0) {
        CF_LOG(LOG_LEVEL_DETAIL, "filename: %s", filename);
        return 0;
    }
    const size_t stem = dot != nullptr ? static_cast<size_t>(dot - filename) : len;
    // The terminating zero needs room too: "a.b" has stem 1, so 1 + 4 = 5 is refused at length 5
    // and accepted at 6.
    if (static_cast<long long>(stem) + 4 >= filename_md5_len) {
        return 0;
    }
    std::memcpy(filename_md5, filename, stem);
    std::memcpy(filename_md5 + stem, ".md5", 5);
    return 1;
}

} // extern "C"
