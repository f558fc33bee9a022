// Settings of the log stand-in: which levels are written, where lines go, and hooks that see
// every written line (tests capture lines through them).
//
// Line layout
//   single line:     "2024-05-01 12:34:56.789 [2] gps_module.cpp:123 message"
//   multi-part line: "2024-05-01 12:34:56.789 " followed by its pieces as given
// Lines end with '\n' at the destination; hooks get them without it. A line longer than
// LOG_MAX_LINE bytes is cut there.
//
// Levels are categories (1 progress, 2 failure, 4 detail, 5 fatal), not an order, so the filter
// is a set: bit n of the mask lets level n through. Multi-part lines have no level of their own
// and count as level 0. Levels outside 0..30 share bit 31. A filtered line costs one atomic load:
// nothing is formatted.
//
// Every function here is thread-safe; a destination or hook change waits for lines being
// written, so after it returns no line goes to the old destination or to a removed hook.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_MAX_LINE 4096
#define LOG_LEVEL_BIT(level) (1u << ((level) >= 0 && (level) <= 30 ? (level) : 31))
#define LOG_LEVELS_ALL 0xFFFFFFFFu
#define LOG_LEVEL_MULTIPART 0

void log_set_levels(uint32_t mask); /* default LOG_LEVELS_ALL */
uint32_t log_get_levels(void);
int log_level_enabled(int level);

/* A line as the log wrote it. level is 0, file empty and line 0 for a multi-part line, whose
 * message holds its pieces after the date. text is the whole line as written, without '\n'. */
typedef struct log_record {
    int level;
    const char *file;
    int line;
    const char *message;
    const char *text;
} log_record;

typedef void (*log_sink_fn)(void *ctx, const log_record *record);

/* Destinations; the default is standard error. */
void log_set_destination_stderr(void);
/* Appends to the file (created when missing). Nonzero on success; on failure the destination
 * is unchanged. */
int log_set_destination_file(const char *path);
/* Every line goes to fn(ctx, record). */
void log_set_destination_sink(log_sink_fn fn, void *ctx);
/* Lines go nowhere: when no hook is registered either, nothing is even formatted. */
void log_set_destination_discard(void);

/* Hooks: fn sees every written line besides the destination. With quiet set the destination is
 * skipped while the hook is registered. Returns a hook id (>0), or 0 when all slots are used. */
#define LOG_MAX_HOOKS 16
int log_add_hook(log_sink_fn fn, void *ctx, int quiet);
void log_remove_hook(int id);

#ifdef __cplusplus
}
#endif
