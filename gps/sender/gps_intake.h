// Sentence assembly per recorder, the intake queue and the worker thread.
//
// Threads: message-service threads push pieces (gps_sender_push_data) and append complete
// sentences to the queue under the queue mutex; the worker thread alone takes the queue's list
// off in one swap and processes it without any lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvr_host.h"
#include "os_support.h"

constexpr std::size_t GPS_ITEM_LEN = 572;  // intake item: host id, ",", sentence, NUL
constexpr std::size_t GPS_PIECE_LEN = 512; // piece buffer
constexpr std::size_t GPS_QUEUE_LIMIT = 10000;

// A piece of the recorder's receiver output: size bytes at piece, NUL bytes included.
void gps_sender_push_data(nvr_host *host, const char *piece, int32_t size);
// Queues the host id, "," and the assembly buffer's text as one item. 1 queued, 0 not.
int gps_sender_add_item(nvr_host *host);
int thr_gps_sender(void *arg);

// The sender's start and stop create and destroy the queue and its mutex. Pieces are taken from
// gps_intake_start until gps_intake_close, which returns once no push is adding an item.
int gps_intake_start();
void gps_intake_close();
void gps_intake_stop();           // closes, then destroys the queue and its mutex
std::size_t gps_intake_pending(); // items waiting; safe on any thread

// The queue's current list, replaced by a new empty one in one step under the mutex; the caller
// owns it and destroys it. Null when there is no queue or no new list could be made.
adt_dlist_t *gps_intake_take_all();
