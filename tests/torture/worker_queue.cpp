// The torture's queue worker: pulls an item, adds one to the item's sequence
// number, pushes it on to the next queue, and now and then logs a numbered
// line into the shared log. Killed at any moment, it must lose no item and
// leave no broken line: the checks are in torture_queue_check.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <vector>

#include "torture/torture.h"
#include "window/zel.lock.h"
#include "zel.private.h"

namespace {

constexpr uint32_t kQueues = 3, kItems = 256, kItemSize = 64, kBatch = 4;
constexpr uint32_t kLineEvery = 64;

uint64_t *item_seq(char *items, uint32_t qiid) { return reinterpret_cast<uint64_t *>(items + qiid * kItemSize + 16); }

} // namespace

void torture_queue_setup(const TortureConfig &cfg, ZEL *zel)
{
    zel_q_new(zel, kQueues, kItems, kItemSize, kBatch);
    torture_log_setup(cfg, zel);
}

void queue_worker_main(const TortureConfig &cfg, Shared *shared, uint32_t slot, uint64_t incarnation)
{
    ZEL *zel = zel_attach_existing(cfg.dir.c_str(), cfg.store.c_str());
    if (zel == nullptr) {
        printf("FAIL: queue worker %u cannot attach the store\n", slot);
        _exit(3);
    }
    char *items = static_cast<char *>(zel_q_get(zel));
    zel_log_attach_existing(zel);
    shared->slots[slot].ready.store(1);
    uint32_t held = ZEL_QIID_NONE;
    for (uint64_t n = 0; !shared->stop.load(std::memory_order_relaxed); n++) {
        uint32_t from = static_cast<uint32_t>(n % kQueues);
        held = zel_q_push_head_pull_tail(zel, from, held, from);
        if (held != ZEL_QIID_NONE)
            ++*item_seq(items, held);
        if (n % kLineEvery == 0)
            zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "q%u i%lu n%lu", slot,
                    static_cast<unsigned long>(incarnation), static_cast<unsigned long>(n / kLineEvery));
        shared->slots[slot].ops.fetch_add(1, std::memory_order_relaxed);
        sched_yield(); // one worker among many: leave the others their share of the processors
    }
    zel_q_push_head(zel, 0, held);
    zel_detach(zel);
    exit(0);
}

// A worker killed while it held the queue lock or the log lock: take the lock
// over as a waiter would after its spins, finishing what it left.
void torture_queue_hand_over(ZEL *zel, uint32_t tid)
{
    ZEL_SPIN_LOCK *q_lock = &zel->q.q_lock->lock;
    if (zel_spin_cas(q_lock, tid, zel_lock_our_tid()) == tid) {
        q_lock->pid = getpid();
        zel_q_repair_locked(zel);
        zel_spin_unlock(q_lock);
    }
    ZEL_SPIN_LOCK *log_lock = &zel->log->lock;
    if (zel_spin_cas(log_lock, tid, zel_lock_our_tid()) == tid) {
        log_lock->pid = getpid();
        zel_spin_unlock(log_lock);
    }
}

// Every item on exactly one shared list once the dead workers' slots are given
// back (the shared log is checked by torture_log_check).
std::string torture_queue_check(const TortureConfig &, ZEL *zel)
{
    zel_q_recover(zel);
    const ZEL_Q &q = zel->q;
    std::vector<uint32_t> seen(q.q_items, 0);
    uint64_t sizes = 0;
    for (uint32_t qid = 0; qid < q.qs; qid++) {
        uint32_t n = 0;
        for (uint32_t at = q.qids[qid].tail; at != ZEL_QIID_NONE && n <= q.q_items; at = q.qiids[at].next, n++)
            if (at < q.q_items)
                seen[at]++;
        if (n != q.qids[qid].size)
            return "queue " + std::to_string(qid) + " holds " + std::to_string(n) + " items but says " +
                   std::to_string(q.qids[qid].size);
        sizes += n;
    }
    for (uint32_t qiid = 0; qiid < q.q_items; qiid++)
        if (seen[qiid] != 1)
            return "item " + std::to_string(qiid) + " is on " + std::to_string(seen[qiid]) + " lists";
    if (sizes != q.q_items)
        return "the lists hold " + std::to_string(sizes) + " items of " + std::to_string(q.q_items);
    return "";
}
