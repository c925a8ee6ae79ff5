// What the two halves of logging share: the per-thread prefix state that the
// shared log's appender and short-id lookup read, and the appending rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ops/zel.ops.h"

#define ZEL_LOG_PREFIX_SIZE 128u
#define ZEL_LOG_LINE_SIZE 4096u

extern __thread uint32_t zel_log_tid;    // OS thread id, 0 = not read yet
extern __thread uint32_t zel_log_tid_id; // short id from the shared log, 0 = none
extern __thread char zel_log_prefix[ZEL_LOG_PREFIX_SIZE];
extern __thread uint32_t zel_log_prefix_len;
extern double zel_log_time_init; // time base of prefixes, 0.0 = not set

// The process-wide output function and joined handle, read once per use:
// another thread may switch them at any moment (joining or leaving the shared
// log), and a loop must see the switch.
inline ZEL_LOG_OUTPUT zel_log_output_get() { return __atomic_load_n(&zel_log_output_indirect, __ATOMIC_ACQUIRE); }
inline ZEL *zel_log_instance_get() { return __atomic_load_n(&zel_log_thread_instance, __ATOMIC_ACQUIRE); }

// The default output function: "?" becomes "=", the line goes to stdout.
void zel_log_output_stdout(char *log_line, uint32_t log_line_len);

// Appends formatted text at buf + *used when it fits whole with its NUL
// (advancing *used); returns false and leaves *used alone otherwise.
bool zel_log_safe_append(char *buf, uint32_t size, uint32_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Room for the longest "%s%.6f %u " that a one-character mark gives: a double
// in fixed notation has up to 309 digits before the point.
#define ZEL_LOG_PREFIX_TEXT_MAX 352u

// Writes the text of "%s%.6f %u " (mark, elapsed seconds, thread number) into
// out, without a NUL; returns its length.
size_t zel_log_prefix_text(char (&out)[ZEL_LOG_PREFIX_TEXT_MAX], char mark, double elapsed, uint32_t number);

// log_shared.cpp: the calling thread's number for its prefix while a shared log
// is attached (its OS thread id when the log was left meanwhile); may append
// the auto-mapped notice to zel_log_prefix and switch *mark to "#".
uint32_t zel_log_short_id_lookup(double elapsed, const char **mark);
// log_shared.cpp: waits (up to a little more than one writer second) while the
// joined shared log still holds lines and its writer runs.
void zel_log_shared_drain_wait(void);
// log_shared.cpp: writes the batches of this process's threads into the joined
// shared log, passing over any that is in use; for a process about to end.
void zel_log_batches_flush(void);

// Tests only (null otherwise): called with ZEL_LOG_STEP_CLAIMED after an
// appender has claimed its reservation, ZEL_LOG_STEP_COPIED before it commits
// it, and by the writer with ZEL_LOG_STEP_FENCED once it has fenced the
// buffer and ZEL_LOG_STEP_EMPTYING in the middle of emptying it.
#define ZEL_LOG_STEP_CLAIMED 1u
#define ZEL_LOG_STEP_COPIED 2u
#define ZEL_LOG_STEP_FENCED 3u
#define ZEL_LOG_STEP_EMPTYING 4u
extern void (*zel_log_step_hook)(uint32_t step);

// log_shared.cpp: the text of the shared log's lines not yet written out, in
// their order, up to the first one still being copied in.
std::string zel_log_shared_text(ZEL_LOG_MMAP *log);
