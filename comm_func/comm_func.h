/* The common functions shared by the platform's modules, all in one include. */
#ifndef COMM_FUNC_COMM_FUNC_H
#define COMM_FUNC_COMM_FUNC_H

#include "base64.h"
#include "crc32.h"
#include "diskstatus.h"
#include "dvr_time.h"
#include "file_utils.h"
#include "guid.h"
#include "id_filename.h"
#include "os_name.h"
#include "run_cmd.h"
#include "time_map.h"
#include "type_code.h"
#include "xml_time.h"

#endif
