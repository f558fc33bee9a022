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
 */
#ifndef PLATFORM_MS_HOST_H
#define PLATFORM_MS_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "msg_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ms_link_ops {
    /* Queues one encoded package for the peer. Nonzero when taken. */
    int (*send)(void *ctx, const uint8_t *bytes, size_t len);
} ms_link_ops;

mslink_t *ms_link_open(const ms_link_ops *ops, void *ctx);
/* Decodes one whole package (its encoded bytes) and delivers it as a read event. Returns 0 and
 * delivers nothing when the bytes are not one valid package. */
int ms_link_deliver_read(mslink_t *link, const uint8_t *bytes, size_t len);
/* Delivers the close event (once; later calls do nothing). */
void ms_link_deliver_close(mslink_t *link);
/* Drops the host's reference; the object goes once no send is running on it. Closes first if
 * the close event was not delivered yet. */
void ms_link_release(mslink_t *link);

/* Delivers a push event (a NUL-terminated JSON command text) to the bound module. */
void ms_deliver_push(const char *text);
/* Delivers an event of any kind with a raw argument to the bound module; for tests. */
void ms_deliver_event(mslink_t *link, int ev, void *arg);

/* Settings of the service. */
void ms_set_local_devid(const char *id); /* at most MS_DEVID_LEN - 1 characters */
/* Fault injection for tests: the next n calls of the named operation fail. */
void ms_fail_next_local_devid(int n);
void ms_fail_next_bind(int n);
void ms_fail_next_build(int n);

#ifdef __cplusplus
}
#endif

#endif
