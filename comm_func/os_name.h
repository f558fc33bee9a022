/* The name of the Windows version the process runs on. */
#ifndef COMM_FUNC_OS_NAME_H
#define COMM_FUNC_OS_NAME_H

#ifdef __cplusplus
extern "C" {
#endif

/* The size system_type must have: the longest name has 45 characters and its zero. */
#define OS_NAME_LEN 46

/* Copies the name, e.g. "Microsoft Windows 7", into system_type (OS_NAME_LEN bytes). A version
 * without a name of its own gives the GBK-encoded text for "operating system not identified".
 * 1, or 0 for a null buffer or when the version query fails. */
int get_os_name(char *system_type);

#ifdef __cplusplus
}
#endif

#endif
