// A device's host list: the links that receive its position events (the device's own login and
// the GPS clients subscribed to it), and the delivery of one data text to all of them.
//
// Every change and every delivery holds the list's own lock. Lock order: a link's
// subscribed_ids lock before a device's host-list lock, never the other way round.
#pragma once

#include <cstdint>

#include "os_support.h"

struct gps_device;
struct gpslink;

// Puts the link in the list once (a link already there stays as it is); null elements met on
// the way are dropped. false when the list refused the element.
bool gps_host_list_add(gps_device *dev, gpslink *link);
// Appends the link and returns its node (the device login keeps it to leave in one step);
// nullptr when the list refused the element.
adt_dlist_node_t *gps_host_list_append(gps_device *dev, gpslink *link);
// Takes the link's first element out of the list, if there is one.
void gps_host_list_remove(gps_device *dev, gpslink *link);
// Takes the node that gps_host_list_append returned out of the list.
void gps_host_list_remove_node(gps_device *dev, adt_dlist_node_t *node);

// Takes the link out of the host list of the device with this identifier. 1 also when no such
// device exists; 0 for a null argument.
int gps_subscribe_unbind_device(const char *id, gpslink *link);

// Sends the data text to every link in the device's host list: one package, built only when the
// list is not empty. 1 when delivered (or nobody listens), 0 for a refused argument.
int gps_broadcast_data(gps_device *device, const char *data, uint32_t len);
