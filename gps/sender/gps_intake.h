// Sentence assembly per recorder, the intake queue and the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvr_host.h"

constexpr std::size_t GPS_ITEM_LEN = 572;    // intake item: host id, ",", sentence, NUL
constexpr std::size_t GPS_PIECE_LEN = 512;   // piece buffer
constexpr std::size_t GPS_QUEUE_LIMIT = 10000;

void gps_sender_push_data(nvr_host *host, const char *piece, int32_t size);
int gps_sender_add_item(nvr_host *host);
int thr_gps_sender(void *arg);

// The sender's start and stop create and destroy the queue and its mutex.
int gps_intake_start();
void gps_intake_stop();
std::size_t gps_intake_pending(); // items waiting, for tests
