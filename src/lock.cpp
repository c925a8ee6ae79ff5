// Per-thread state of the spin lock.
#include <pthread.h>

#include "zel.lock.h"

__thread uint32_t zel_lock_tid_cached;
__thread int32_t zel_lock_pid_cached;
__thread uint32_t zel_lock_forced;

namespace {

// The only thread of a forked child has a new thread id and process id.
void forget_ids_in_child() { zel_lock_tid_cached = 0; }

[[gnu::constructor]] void register_fork_handler() { pthread_atfork(nullptr, nullptr, forget_ids_in_child); }

} // namespace
