/*
 * Translates by a fixed switch; apply it once, since 1 gives 2 and 2 gives 1.
 */
#include "type_code.h"

extern "C" int32_t map_type_code(int32_t code)
{
    switch (code) {
    case 0:
        return 255;
    case 1:
        return 2;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        return 1;
    case 7:
        return 4;
    default:
        return code;
    }
}
