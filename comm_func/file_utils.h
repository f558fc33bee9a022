/* Media file tests and companion file names. */
#ifndef COMM_FUNC_FILE_UTILS_H
#define COMM_FUNC_FILE_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when one of the first 64 four-byte words of the file holds "ftyp" (the file type box tag of
 * the ISO base media file format), 0 when none does, the file is shorter or cannot be opened. */
int file_has_ftyp(const char *filename);

/* The ".md5" companion name of filename into filename_md5 of filename_md5_len bytes: the
 * extension after the last "." (folders included) is replaced, or ".md5" appended when there is
 * no dot. 1, or 0 when the name is already a ".md5" name or the result does not fit. */
int get_md5_filename(const char *filename, char *filename_md5, int32_t filename_md5_len);

#ifdef __cplusplus
}
#endif

#endif
