// The shared log: lines of every joined process gathered in one buffer kept in
// the store, written out by one writer thread; and the short ids of threads.
#include "zel.defines.h"
#include "zel.lock.h"
#include "zel.log.h"

// Thread ids beyond the table (normal where pid_max is large) get no short id
// and show their OS thread id, like a thread whose registration wrapped to 0.
uint32_t zel_log_short_id_lookup(double elapsed, const char **mark)
{
    ZEL_LOG_MMAP *log = zel_log_thread_instance->log;
    if (log == nullptr || zel_log_tid >= ZEL_LOG_TIDS)
        return zel_log_tid;
    volatile uint8_t *entry = &log->tids[zel_log_tid];
    if (*entry != 0) {
        zel_log_tid_id = *entry;
        return zel_log_tid_id;
    }
    zel_debug_verbosity_less();
    zel_spin_lock_take(&log->lock);
    if (*entry == 0)
        *entry = ++log->tid_id;
    zel_spin_unlock(&log->lock);
    zel_debug_verbosity_more();
    zel_log_tid_id = *entry;
    uint32_t number = zel_log_tid_id != 0 ? zel_log_tid_id : zel_log_tid;
    zel_log_safe_append(zel_log_prefix, sizeof zel_log_prefix, &zel_log_prefix_len,
                        "?%.6f %u --> auto mapped to thread id %u\n", elapsed, number, zel_log_tid);
    *mark = "#";
    return number;
}
