/* The disk-status files under "/var/run/diskstatus/". */
#ifndef COMM_FUNC_DISKSTATUS_H
#define COMM_FUNC_DISKSTATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISKSTATUS_DIR "/var/run/diskstatus/"
#define DISK_CHECK_TIME_FILE DISKSTATUS_DIR "checktime"

/* The status file name of a disk path into filename of len bytes (cut to fit): the path without
 * a leading "/rbxq", at most 255 characters of it, every "/" made "_", under DISKSTATUS_DIR.
 * /rbxq/sda1 gives /var/run/diskstatus/_sda1. */
void get_diskstatus_filename(const char *path, char *filename, int32_t len);

/* 1 while fewer than limit seconds of system uptime have passed since the last disk check,
 * whose uptime DISK_CHECK_TIME_FILE holds as a decimal number; 0 otherwise or without it. */
int disk_check_is_active(int32_t limit);

#ifdef __cplusplus
}
#endif

#endif
