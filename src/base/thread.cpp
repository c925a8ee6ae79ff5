// The calling thread's ids, cached for the locks and the lock checks.
#include <pthread.h>

#include "base/zel.base.h"

__thread uint32_t zel_lock_tid_cached;
__thread int32_t zel_lock_pid_cached;

namespace {

// The only thread of a forked child has a new thread id and process id.
void forget_ids_in_child() { zel_lock_tid_cached = 0; }

[[gnu::constructor]] void register_fork_handler() { pthread_atfork(nullptr, nullptr, forget_ids_in_child); }

} // namespace
