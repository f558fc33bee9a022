// Assembly of RMC sentences from one recorder's receiver output, pushed in pieces.
//
// Each recorder's pieces are one continuous byte stream. Every RMC sentence in it ("$", a talker
// of two upper-case letters, "RMC"), from its "$" up to the CR LF (or CR CR LF) that ends it,
// comes out exactly once and in stream order, whatever the cut points between pieces:
//  - "$", "!" and NUL never stand inside a sentence: they abandon a pending one (a "$" may start
//    the next);
//  - a sentence whose text (CR LF not counted) passes GPS_SENTENCE_MAX characters is abandoned;
//  - everything outside RMC sentences is dropped.
//
// The state lives in the recorder's nvr_host record: its assembly flag is 1 while a sentence is
// pending, with the sentence so far in the assembly buffer; while idle the buffer holds the last
// bytes of the stream (at most 5) that could begin a header. Both are NUL-terminated texts.
// One recorder's pieces are pushed one at a time; the state takes no lock.
#pragma once

#include <cstddef>

#include "nvr_host.h"

constexpr std::size_t GPS_SENTENCE_MAX = 120;
constexpr std::size_t GPS_HEADER_LEN = 6; // "$GPRMC", "$GNRMC", "$BDRMC", ...

// Called for each complete sentence, which is then the assembly buffer's text (no CR LF).
using gps_sentence_sink = void (*)(nvr_host *host, void *ctx);

// Feeds size bytes of the stream to the host's assembly.
void gps_assemble(nvr_host *host, const char *bytes, std::size_t size, gps_sentence_sink sink, void *ctx);
