// What the two halves of logging share (the collector and the wait in log.cpp,
// the shared log in log_shared.cpp). The line itself, its prefix state and the
// appending rule are base's (zel.defines.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ops/zel.ops.h"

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
