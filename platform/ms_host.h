/*
 * The host side of the message-service stand-in: what a host (the daemon, a test) uses to put
 * links on some transport, to deliver events to the bound module, and to set the service's own
 * settings. Modules never include this header; they see only contracts/msg_service.h.
 *
 * Links
 *  - ms_link_open creates a link whose outgoing packages go to ops->send as encoded bytes.
 *    ops->send must not block: a transport queues the bytes (bounded) and returns.
 *  - Events of one link are delivered one at a time: ms_link_deliver_* on the same link from
 *    several threads are serialised. Events of different links may run at once.
 *  - ms_link_deliver_close delivers the close event; from then on sends on the link fail and
 *    the transport's callbacks are no longer called. The link object itself stays valid until
 *    ms_link_release and until every send that was running on it has returned, so a module's
 *    send on a link that is closing on another thread is harmless.
 *  - Every call that takes an mslink_t* from a module (ms_send_package, mslink_set_udata,
 *    mslink_get_udata) first looks the address up among the live links, so an address kept
 *    after its link was released fails harmlessly. A released link's memory is not handed out
 *    again for a while (MS_LINK_QUARANTINE_MS), so such an address does not name a new link.
 *  - ms_send_package hands a transport with ops->send_shared the package as shared bytes: the
 *    sending thread keeps the last package it sent, and a send of the same bytes (compared
 *    byte for byte) to the next link reuses them, so the bytes on every link are those of the
 *    package as sent.
 *  - ops->send (and ops->send_shared) runs under the service's shared lock of the link registry: it must not call back
 *    into the service (to close a link whose queue overflowed, a transport defers the close to
 *    its own thread), and a transport must not call into the service while it holds a lock that
 *    its ops->send takes.
 *
 * Binding
 *  - The service hosts one client module at a time. ms_bind_client_event with a handler fails
 *    while another module id is bound; a null handler unbinds (also when nothing is bound).
 *  - Events are delivered to the bound handler; with none bound they are dropped and counted.
 *    Unbinding waits for the handler calls in progress, so once it returns no event reaches the
 *    module. A handler must not bind or unbind.
 *
 * Broadcast
 *  - ms_broadcast_data(kind, data, len, flag) builds one package (code MP_CODE_BROADCAST,
 *    attribute MP_ATTR_BROADCAST_INFO with kind and flag, attribute MP_ATTR_DATA with the len
 *    bytes of data) and sends it on every open link; see docs/wire-format.md.
 */
#ifndef PLATFORM_MS_HOST_H
#define PLATFORM_MS_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "msg_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoded package bytes shared by every link they are queued on: immutable once made, freed
 * with their last reference. A fan-out (one fix to every platform link, one event to every
 * subscriber, a broadcast) is encoded once and queued on each link without a copy. */
typedef struct ms_shared_bytes ms_shared_bytes;
/* A copy of len bytes with one reference; NULL when there is no memory. */
ms_shared_bytes *ms_shared_bytes_new(const uint8_t *bytes, size_t len);
void ms_shared_bytes_ref(ms_shared_bytes *b);
void ms_shared_bytes_unref(ms_shared_bytes *b); /* NULL is ignored */
const uint8_t *ms_shared_bytes_data(const ms_shared_bytes *b);
size_t ms_shared_bytes_size(const ms_shared_bytes *b);

typedef struct ms_link_ops {
    /* Queues one encoded package for the peer. Nonzero when taken. */
    int (*send)(void *ctx, const uint8_t *bytes, size_t len);
    /* Optional; used instead of send when set. Queues the shared bytes, taking a reference of
     * its own (ms_shared_bytes_ref) for as long as it keeps them. Nonzero when taken. */
    int (*send_shared)(void *ctx, ms_shared_bytes *bytes);
} ms_link_ops;

mslink_t *ms_link_open(const ms_link_ops *ops, void *ctx);
/* Decodes one whole package (its encoded bytes) and delivers it as a read event. Returns 0 and
 * delivers nothing when the bytes are not one valid package or the link's close was delivered;
 * 1 otherwise (also when no module is bound and the event is dropped). The bytes need no
 * alignment; the package record given to the module lives for the event only. */
int ms_link_deliver_read(mslink_t *link, const uint8_t *bytes, size_t len);
/* Delivers the close event (once; later calls do nothing). */
void ms_link_deliver_close(mslink_t *link);
/* Drops the host's reference; the object goes once no send is running on it. Closes first if
 * the close event was not delivered yet. */
void ms_link_release(mslink_t *link);

/* Delivers a push event (a NUL-terminated JSON command text) to the bound module. */
void ms_deliver_push(const char *text);
/* Delivers an event of any kind with a raw argument to the bound module, serialised with the
 * link's other events (link may be null); for tests. */
void ms_deliver_event(mslink_t *link, int ev, void *arg);

#define MS_LINK_QUARANTINE_MS 2000

/* Live links (opened and not yet released), and whether a link is live and not closed. */
size_t ms_link_count(void);
int ms_link_is_open(mslink_t *link);

/* The bound module id, or -1 when no handler is bound. */
int ms_bound_module(void);
/* Events dropped because no handler was bound. */
unsigned long ms_dropped_events(void);

/* Observers of ms_broadcast_data calls (tests). Returns an id (>0), or 0 when all are in use. */
typedef void (*ms_broadcast_observer)(void *ctx, int kind, const char *data, uint32_t len, uint8_t flag);
int ms_add_broadcast_observer(ms_broadcast_observer fn, void *ctx);
void ms_remove_broadcast_observer(int id);

/* Settings of the service. */
void ms_set_local_devid(const char *id); /* at most MS_DEVID_LEN - 1 characters */
/* Fault injection for tests: the next n calls of the named operation fail. */
void ms_fail_next_local_devid(int n);
void ms_fail_next_bind(int n);
void ms_fail_next_build(int n);     /* the answer builders of msg_service.h */
void ms_fail_next_broadcast(int n); /* ms_broadcast_data */
void ms_clear_faults(void);
/* The default local device id. */
#define MS_DEFAULT_LOCAL_DEVID "GPS-SERVER-01"

#ifdef __cplusplus
}
#endif

#endif
