// What the two halves of logging share (the collector and the wait in log.cpp,
// the shared log in log_shared.cpp). The line itself, its prefix state and the
// appending rule are base's (zel.defines.h).
#pragma once

#include <cstddef>
#include <cstdint>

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
