/* Translation of the platform's stream type codes. */
#ifndef COMM_FUNC_TYPE_CODE_H
#define COMM_FUNC_TYPE_CODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 gives 255, 1 gives 2, 2 to 6 give 1, 7 gives 4; every other code is returned unchanged. */
int32_t map_type_code(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
