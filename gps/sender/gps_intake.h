// Sentence assembly per recorder and the intake queue.
//
// Threads: message-service threads push pieces (gps_sender_push_data) and append complete
// sentences to the queue under the intake lock; the worker thread alone takes items off it, a
// block at a time, and processes a taken block without any lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvr_host.h"

constexpr std::size_t GPS_ITEM_LEN = 572;  // intake item: host id, ",", sentence, NUL
constexpr std::size_t GPS_PIECE_LEN = 512; // piece buffer
// The queue is bounded by memory, the items waiting and the block the worker holds together.
// Beyond it the oldest waiting item is dropped for each new one: a backlog is never dropped
// whole, and the newest positions are the ones kept.
constexpr std::size_t GPS_QUEUE_MAX_BYTES = std::size_t{64} << 20;
constexpr std::size_t GPS_QUEUE_BLOCK_ITEMS = 64;

// A piece of the recorder's receiver output: size bytes at piece, NUL bytes included.
void gps_sender_push_data(nvr_host *host, const char *piece, int32_t size);
// Queues the host id, "," and the assembly buffer's text as one item. 1 queued, 0 not.
int gps_sender_add_item(nvr_host *host);

// The sender's start and stop create and destroy the queue. Pieces are taken from
// gps_intake_start until gps_intake_close, which returns once no push is adding an item and
// wakes a worker that waits.
int gps_intake_start();
void gps_intake_close();
bool gps_intake_closed(); // no longer accepting: the worker's signal to stop
void gps_intake_stop();           // closes, then drops what still waits (counted) and frees the queue
std::size_t gps_intake_pending(); // items waiting; safe on any thread
std::size_t gps_intake_limit();   // the most items that may wait

// Takes the oldest block of waiting items (at most GPS_QUEUE_BLOCK_ITEMS) and calls fn on each
// item text, in queue order, without holding the lock; fn may cut the text. Returns the number
// of items taken, 0 at once when nothing waits.
using gps_item_fn = void (*)(char *item, void *ctx);
std::size_t gps_intake_process(gps_item_fn fn, void *ctx);

// Waits until an item is queued (true) or the intake is closed (false, once nothing waits). A
// push wakes the worker only while it waits here.
bool gps_intake_wait();

// Tests: a smaller memory bound (0 restores GPS_QUEUE_MAX_BYTES). Only while nothing is queued.
void gps_intake_set_max_bytes(std::size_t bytes);
