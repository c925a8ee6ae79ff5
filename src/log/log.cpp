// Log lines beyond the one line a report writes (base/report.cpp): the
// fprintf-like collector, and the wait for the shared log's writer before the
// process ends. Nothing here allocates from the heap.
#include <algorithm>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "log/zel.log.h"

double (*zel_log_get_time_in_seconds)(void) = zel_get_time_in_seconds;

namespace {

constexpr uint32_t ZEL_LOG_FPRINTF_SIZE = 4096u;

__thread char zel_log_fprintf_buffer[ZEL_LOG_FPRINTF_SIZE];
__thread uint32_t zel_log_fprintf_buffer_i;
// Set once the collected line has been cut: the rest of its text is dropped
// until the text that ends it with a newline, and the cut line is written then.
__thread bool zel_log_fprintf_cut;
// Where a piece too long for the collector is formatted whole, so that its
// last byte (a newline or not) is known; whole pages, kept for the thread.
__thread char *zel_log_fprintf_spill;
__thread uint32_t zel_log_fprintf_spill_size;

char zel_log_no_prefix[] = "";

// Writes the collected text as one line and empties the collector.
void collected_write()
{
    zel_log(zel_log_no_prefix, "", __LINE__, __FILE__, nullptr, nullptr, LOG_INFO, "%.*s",
            static_cast<int>(zel_log_fprintf_buffer_i), zel_log_fprintf_buffer);
    zel_log_fprintf_buffer_i = 0;
    zel_log_fprintf_cut = false;
}

int collect_overlong(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

// A piece that does not fit (or arrives after the line was cut): what fits of
// it is kept before the cut mark, and a piece that ends in a newline ends the
// line, which is written out cut.
int collect_overlong(const char *format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    if (n <= 0) {
        va_end(again);
        return 0;
    }
    zel_buffer_grow(&zel_log_fprintf_spill, &zel_log_fprintf_spill_size, uint64_t(n) + 1);
    vsnprintf(zel_log_fprintf_spill, uint64_t(n) + 1, format, again);
    va_end(again);
    static const char cut[] = "..";
    // Room for the mark, the newline that ends the line, and the NUL.
    const uint32_t text_max = ZEL_LOG_FPRINTF_SIZE - (sizeof cut - 1) - 2;
    uint32_t &i = zel_log_fprintf_buffer_i;
    uint32_t kept = 0;
    if (!zel_log_fprintf_cut) {
        if (i > text_max)
            i = text_max;
        kept = std::min(static_cast<uint32_t>(n), text_max - i);
        memcpy(zel_log_fprintf_buffer + i, zel_log_fprintf_spill, kept);
        i += kept;
        memcpy(zel_log_fprintf_buffer + i, cut, sizeof cut - 1);
        i += sizeof cut - 1;
        zel_log_fprintf_cut = true;
    }
    if (zel_log_fprintf_spill[n - 1] == '\n') {
        zel_log_fprintf_buffer[i++] = '\n';
        zel_log_fprintf_buffer[i] = '\0';
        collected_write();
    }
    return static_cast<int>(kept);
}

} // namespace

extern "C" {

// Gives the shared log's writer time to write out what is buffered. One second
// alone can end a hair before the writer's next once-a-second write, losing
// the very line that explains the exit, so a buffer still holding lines gets a
// little more time.
void zel_log_await_flush(void)
{
    if (zel_log_instance_get() == nullptr)
        return;
    zel_log_batches_flush();
    sleep(1);
    zel_log_shared_drain_wait();
}

void zel_debug_verbosity_less(void) { zel_debug_disabled++; }

void zel_debug_verbosity_more(void) { zel_debug_disabled--; }

// Collects text until a newline ends it, then writes it as one line without a
// prefix. A line too long for the collector is cut: it keeps what fits, ends
// in "..", and is written when the text that ends it arrives, so no later
// line is lost. Returns the bytes appended to the collector.
int zel_log_vfprintf(FILE *stream, const char *format, va_list ap)
{
    (void)stream;
    va_list again;
    va_copy(again, ap);
    uint32_t before = zel_log_fprintf_buffer_i;
    int appended;
    if (!zel_log_fprintf_cut && zel_log_safe_append_v(zel_log_fprintf_buffer, sizeof zel_log_fprintf_buffer,
                                                      &zel_log_fprintf_buffer_i, format, ap)) {
        appended = static_cast<int>(zel_log_fprintf_buffer_i - before);
        uint32_t i = zel_log_fprintf_buffer_i;
        if (i > 0 && zel_log_fprintf_buffer[i - 1] == '\n')
            collected_write();
    } else {
        appended = collect_overlong(format, again);
    }
    va_end(again);
    return appended;
}

void zel_log_fprintf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    zel_log_vfprintf(stream, format, ap);
    va_end(ap);
}

void zel_log_fputs(const char *string, FILE *stream) { zel_log_fprintf(stream, "%s", string); }

void zel_log_fputc(int character, FILE *stream) { zel_log_fprintf(stream, "%c", character); }

} // extern "C"
