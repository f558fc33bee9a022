// The log: single lines from log_debug_ex, multi-part lines from the log_buf_* calls, written
// whole to one destination and to the registered hooks. See log_settings.h for the layout.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "log_settings.h"
#include "os_support.h"
#include "rw_mutex.h"

namespace {
enum class destination { standard_error, file, sink, discard };

struct hook {
    int id = 0;
    log_sink_fn fn = nullptr;
    void *ctx = nullptr;
    bool quiet = false;
};

std::atomic<uint32_t> g_mask{LOG_LEVELS_ALL};
// Set when neither a destination nor a hook wants lines, so callers skip the formatting.
std::atomic<bool> g_nobody_listens{false};

plain_mutex g_emit_mutex; // guards the destination and the hooks, and serialises the writes
destination g_destination OS_GUARDED_BY(g_emit_mutex) = destination::standard_error;
FILE *g_file OS_GUARDED_BY(g_emit_mutex) = nullptr;
log_sink_fn g_sink OS_GUARDED_BY(g_emit_mutex) = nullptr;
void *g_sink_ctx OS_GUARDED_BY(g_emit_mutex) = nullptr;
hook g_hooks[LOG_MAX_HOOKS] OS_GUARDED_BY(g_emit_mutex);
int g_next_hook_id OS_GUARDED_BY(g_emit_mutex) = 1;

// The multi-part line being assembled; owned by the thread between log_buf_lock and
// log_buf_msg_unlock.
plain_mutex g_buf_mutex;
std::atomic<std::thread::id> g_buf_owner{};
char g_buf[LOG_MAX_LINE + 2];
size_t g_buf_len = 0;
size_t g_buf_date_end = 0;

void update_listeners_locked() OS_REQUIRES(g_emit_mutex)
{
    bool any_hook = false;
    for (const hook &h : g_hooks) {
        any_hook = any_hook || h.fn != nullptr;
    }
    g_nobody_listens.store(!any_hook && g_destination == destination::discard, std::memory_order_relaxed);
}

void close_file_locked() OS_REQUIRES(g_emit_mutex)
{
    if (g_file != nullptr) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}

bool enabled(int level)
{
    return (g_mask.load(std::memory_order_relaxed) & LOG_LEVEL_BIT(level)) != 0 &&
           !g_nobody_listens.load(std::memory_order_relaxed);
}

// Appends to buf (capacity cap, current length *len), cutting at the capacity.
void append_v(char *buf, size_t cap, size_t *len, const char *format, va_list ap)
{
    if (*len >= cap) {
        return;
    }
    int n = std::vsnprintf(buf + *len, cap - *len, format, ap);
    if (n > 0) {
        *len += static_cast<size_t>(n) < cap - *len ? static_cast<size_t>(n) : cap - *len - 1;
    }
}

// As append_v, with every byte below 0x20 and 0x7F written as \xNN: what a caller's arguments
// carry (an identifier a peer chose) can neither end the line nor put control bytes in the log.
// The cut at the capacity never splits an escape.
void append_escaped_v(char *buf, size_t cap, size_t *len, const char *format, va_list ap)
{
    char raw[LOG_MAX_LINE];
    size_t raw_len = 0;
    append_v(raw, sizeof raw, &raw_len, format, ap);
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < raw_len; ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        const bool control = c < 0x20 || c == 0x7F;
        const size_t need = control ? 4 : 1;
        if (*len + need >= cap) {
            break;
        }
        if (control) {
            buf[(*len)++] = '\\';
            buf[(*len)++] = 'x';
            buf[(*len)++] = hex[c >> 4];
            buf[(*len)++] = hex[c & 0xF];
        } else {
            buf[(*len)++] = static_cast<char>(c);
        }
    }
    if (*len < cap) {
        buf[*len] = '\0';
    }
}

void append(char *buf, size_t cap, size_t *len, const char *format, ...) OS_PRINTF_LIKE(4, 5);
void append(char *buf, size_t cap, size_t *len, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    append_v(buf, cap, len, format, ap);
    va_end(ap);
}

void append_date(char *buf, size_t cap, size_t *len)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The calendar part changes once a second; converting it is most of a line's cost.
    thread_local time_t cached_sec = -1;
    thread_local char cached[80];
    if (ts.tv_sec != cached_sec) {
        tm t{};
#if defined(_WIN32)
        localtime_s(&t, &ts.tv_sec);
#else
        localtime_r(&ts.tv_sec, &t);
#endif
        std::snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        cached_sec = ts.tv_sec;
    }
    append(buf, cap, len, "%s.%03ld ", cached, ts.tv_nsec / 1000000L);
}

const char *base_name(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

// text has room for one more byte after text_len (the newline written at the destination).
void emit(const log_record &record, char *text, size_t text_len)
{
    exclusive_guard<plain_mutex> guard(g_emit_mutex);
    bool quiet = false;
    for (const hook &h : g_hooks) {
        if (h.fn != nullptr) {
            h.fn(h.ctx, &record);
            quiet = quiet || h.quiet;
        }
    }
    if (quiet) {
        return;
    }
    switch (g_destination) {
    case destination::standard_error:
    case destination::file: {
        FILE *out = g_destination == destination::file ? g_file : stderr;
        text[text_len] = '\n';
        std::fwrite(text, 1, text_len + 1, out);
        std::fflush(out);
        text[text_len] = '\0';
        break;
    }
    case destination::sink:
        g_sink(g_sink_ctx, &record);
        break;
    case destination::discard:
        break;
    }
}
} // namespace

extern "C" {

void log_set_levels(uint32_t mask)
{
    g_mask.store(mask, std::memory_order_relaxed);
}
uint32_t log_get_levels(void)
{
    return g_mask.load(std::memory_order_relaxed);
}
int log_level_enabled(int level)
{
    return enabled(level);
}

void log_set_destination_stderr(void)
{
    exclusive_guard<plain_mutex> guard(g_emit_mutex);
    close_file_locked();
    g_destination = destination::standard_error;
    update_listeners_locked();
}

int log_set_destination_file(const char *path)
{
    if (path == nullptr) {
        return 0;
    }
    FILE *f = std::fopen(path, "a");
    if (f == nullptr) {
        return 0;
    }
    exclusive_guard<plain_mutex> guard(g_emit_mutex);
    close_file_locked();
    g_file = f;
    g_destination = destination::file;
    update_listeners_locked();
    return 1;
}

void log_set_destination_sink(log_sink_fn fn, void *ctx)
{
    exclusive_guard<plain_mutex> guard(g_emit_mutex);
    close_file_locked();
    if (fn == nullptr) {
        g_destination = destination::discard;
    } else {
        g_destination = destination::sink;
        g_sink = fn;
        g_sink_ctx = ctx;
    }
    update_listeners_locked();
}

void log_set_destination_discard(void)
{
    exclusive_guard<plain_mutex> guard(g_emit_mutex);
    close_file_locked();
    g_destination = destination::discard;
    update_listeners_locked();
}

int log_add_hook(log_sink_fn fn, void *ctx, int quiet)
{
    if (fn == nullptr) {
        return 0;
    }
    exclusive_guard<plain_mutex> guard(g_emit_mutex);
    for (hook &h : g_hooks) {
        if (h.fn == nullptr) {
            h = hook{g_next_hook_id++, fn, ctx, quiet != 0};
            update_listeners_locked();
            return h.id;
        }
    }
    return 0;
}

void log_remove_hook(int id)
{
    exclusive_guard<plain_mutex> guard(g_emit_mutex);
    for (hook &h : g_hooks) {
        if (h.fn != nullptr && h.id == id) {
            h = hook{};
        }
    }
    update_listeners_locked();
}

void log_debug_ex(int level, const char *file, int line, const char *format, ...)
{
    if (!enabled(level) || format == nullptr) {
        return;
    }
    const char *base = file != nullptr ? base_name(file) : "";
    char message[LOG_MAX_LINE];
    size_t message_len = 0;
    va_list ap;
    va_start(ap, format);
    append_escaped_v(message, sizeof message, &message_len, format, ap);
    va_end(ap);
    message[message_len] = '\0';

    char text[LOG_MAX_LINE + 2];
    size_t text_len = 0;
    append_date(text, LOG_MAX_LINE, &text_len);
    append(text, LOG_MAX_LINE, &text_len, "[%d] %s:%d %s", level, base, line, message);
    text[text_len] = '\0';
    emit(log_record{level, base, line, message, text}, text, text_len);
}

// The multi-part line's lock is taken here and released by log_buf_msg_unlock, a pairing across
// calls that the lock analysis does not follow; the owner check stands in for it.
void log_buf_lock(void) OS_NO_THREAD_SAFETY_ANALYSIS
{
    g_buf_mutex.lock();
    g_buf_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_buf_len = 0;
    g_buf_date_end = 0;
}

void log_buf_date(void)
{
    if (g_buf_owner.load(std::memory_order_relaxed) != std::this_thread::get_id() ||
        !enabled(LOG_LEVEL_MULTIPART)) {
        return;
    }
    append_date(g_buf, LOG_MAX_LINE, &g_buf_len);
    g_buf_date_end = g_buf_len;
}

void log_buf_msg(const char *format, ...)
{
    if (g_buf_owner.load(std::memory_order_relaxed) != std::this_thread::get_id() || format == nullptr ||
        !enabled(LOG_LEVEL_MULTIPART)) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    append_escaped_v(g_buf, LOG_MAX_LINE, &g_buf_len, format, ap);
    va_end(ap);
}

void log_buf_msg_unlock(const char *format, ...) OS_NO_THREAD_SAFETY_ANALYSIS
{
    // Only the thread that took the lock may end the line; anything else would unlock a mutex
    // it does not hold.
    if (g_buf_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        return;
    }
    if (format != nullptr && enabled(LOG_LEVEL_MULTIPART)) {
        va_list ap;
        va_start(ap, format);
        append_escaped_v(g_buf, LOG_MAX_LINE, &g_buf_len, format, ap);
        va_end(ap);
        g_buf[g_buf_len] = '\0';
        emit(log_record{0, "", 0, g_buf + g_buf_date_end, g_buf}, g_buf, g_buf_len);
    }
    g_buf_owner.store(std::thread::id{}, std::memory_order_relaxed);
    g_buf_mutex.unlock();
}

} // extern "C"
