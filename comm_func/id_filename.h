/* Device file names: a device identifier, "--", then a file name. */
#ifndef COMM_FUNC_ID_FILENAME_H
#define COMM_FUNC_ID_FILENAME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "<dev_id>--<filename>" into id_filename, which must hold strlen(dev_id) +
 * strlen(filename) + 3 bytes. 1, or 0 for a null pointer. */
int make_id_filename(const char *dev_id, const char *filename, char *id_filename);

/* Splits filename at its first "--": dev_id receives the text before it and real_filename the
 * text after it, each zero-terminated; each must hold strlen(filename) - 1 bytes. Without "--"
 * neither is written. 1, or 0 for a null pointer. */
int split_id_filename(const char *filename, char *dev_id, char *real_filename);

#ifdef __cplusplus
}
#endif

#endif
