/* A calendar time carried in the child elements "year", "month", "day", "hour", "minute" and
 * "second" of an XML element, each holding a decimal number. */
#ifndef COMM_FUNC_XML_TIME_H
#define COMM_FUNC_XML_TIME_H

#include <libxml/tree.h>

#include "dvr_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills time from the children of xml. Every child's content must read as 0 to 65535; 65535
 * itself marks a field as unset, so all six fields are required and none may be 65535. 1, or 0
 * (time then untouched). */
int xml_get_dvr_time(xmlNodePtr xml, dvr_time *time);

#ifdef __cplusplus
}
#endif

#endif
