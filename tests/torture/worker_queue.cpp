// The torture's queue worker: pulls an item, adds one to the item's sequence
// number, pushes it on to the next queue, and now and then logs a numbered
// line into the shared log. Killed at any moment, it must lose no item and
// leave no broken line: the checks are in torture_queue_check.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <vector>

#include "torture/torture.h"
#include "window/zel.window.h"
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

// "" when every item is on exactly one shared list of zel's queues.
std::string items_each_on_one_list(ZEL *zel)
{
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

// Every item on exactly one shared list once the dead workers' slots are given
// back (the shared log is checked by torture_log_check).
std::string torture_queue_check(const TortureConfig &, ZEL *zel)
{
    zel_q_recover(zel);
    if (std::string problem = items_each_on_one_list(zel); !problem.empty())
        return problem;
    return "";
}

namespace {

constexpr uint32_t kSetUpQueues = 4, kSetUpItems = 1u << 16, kSetUpBatch = 16;

// A process racing the others on the set-up store: makes the queues (or is
// refused, since another made them) or attaches to them (or finds none), then
// moves a few items and ends without detaching.
[[noreturn]] void setup_racer(const TortureConfig &cfg, const std::string &store, bool maker)
{
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    ZEL *zel = zel_attach_existing(cfg.dir.c_str(), store.c_str());
    if (zel == nullptr)
        _exit(3);
    if (maker)
        zel_q_new(zel, kSetUpQueues, kSetUpItems, kItemSize, kSetUpBatch);
    else
        zel_q_get(zel);
    uint32_t held = ZEL_QIID_NONE;
    for (uint32_t n = 0; n < 100; n++)
        held = zel_q_push_head_pull_tail(zel, n % kSetUpQueues, held, n % kSetUpQueues);
    _exit(0);
}

} // namespace

std::string torture_queue_setup_kills(const TortureConfig &cfg, std::mt19937_64 &rng, uint32_t rounds, uint32_t *kills)
{
    std::string store = cfg.store + "-setup";
    ZEL *zel = zel_attach(cfg.dir.c_str(), store.c_str(), 0);
    std::string problem;
    for (uint32_t round = 0; round < rounds && problem.empty(); round++) {
        std::vector<pid_t> pids;
        for (uint32_t i = 0; i < 5; i++) {
            pid_t pid = fork();
            if (pid == 0)
                setup_racer(cfg, store, i < 3);
            pids.push_back(pid);
        }
        usleep(static_cast<useconds_t>(rng() % 20000));
        for (uint32_t i = 0, n = 1 + static_cast<uint32_t>(rng() % 2); i < n; i++) {
            kill(pids[rng() % pids.size()], SIGKILL);
            ++*kills;
        }
        // Nobody waits for ever: a maker that lives finishes, one that died is
        // recognised. The bound only detects a hang.
        uint64_t until = now_ns(CLOCK_MONOTONIC) + 120ull * 1000000000ull;
        for (pid_t pid : pids) {
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (now_ns(CLOCK_MONOTONIC) > until) {
                    problem = "round " + std::to_string(round) + ": a set-up racer still waits after 120 s";
                    kill(pid, SIGKILL);
                }
                usleep(1000);
            }
            bool sound = WIFSIGNALED(status) ? WTERMSIG(status) == SIGKILL
                                             : WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1;
            if (!sound && problem.empty())
                problem = "round " + std::to_string(round) + ": a set-up racer ended with status " +
                          std::to_string(WEXITSTATUS(status));
        }
        // The queues attach, or can be made, and hold every item once.
        zel_make_hash("__qs", 4);
        if (zel_get_key_val_copy(zel) == ZEL_RET_FOUND)
            zel_q_get(zel);
        else
            zel_q_new(zel, kSetUpQueues, kSetUpItems, kItemSize, kSetUpBatch);
        zel_q_recover(zel);
        if (std::string p = items_each_on_one_list(zel); !p.empty() && problem.empty())
            problem = "round " + std::to_string(round) + ": " + p;
        zel_q_del(zel);
    }
    zel_del(zel);
    return problem;
}
