// Shared inside the message-service stand-in.
#pragma once

#include <atomic>

#include "msg_service.h"

namespace ms_detail {
// Calls the bound handler, or drops the event when none is bound. Waits for nothing; the caller
// serialises the events of one link.
void dispatch(mslink_t *link, int ev, void *arg);

// One call of a faulty operation: true when it is to fail (counts the failure down).
bool take_fault(std::atomic<int> &counter);
} // namespace ms_detail
