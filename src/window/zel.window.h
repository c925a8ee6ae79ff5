// The window layer. The inter-process spin lock: a 32-bit word in shared
// memory holding the owner's thread id, set by compare-and-swap. A waiter that
// spins for long checks whether the owner thread still lives and takes a dead
// owner's lock over (lock.cpp).
#pragma once

#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tab/zel.tab.h"

constexpr uint32_t ZEL_SPIN_LOCK_MAX_SPINS = 1000000u;

inline uint32_t zel_spin_cas(ZEL_SPIN_LOCK *lock, uint32_t expected, uint32_t desired)
{
    __atomic_compare_exchange_n(zel_aligned(lock->lock), &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected; // the value found
}

inline void zel_spin_unlock_force(ZEL_SPIN_LOCK *lock, long old_tid)
{
    (void)zel_spin_cas(lock, static_cast<uint32_t>(old_tid), 0);
}

// One attempt, for a caller that waits in its own way before it falls back on
// zel_spin_lock_take: true when the lock was free and is now ours.
inline bool zel_spin_lock_try(ZEL_SPIN_LOCK *lock)
{
    if (zel_spin_cas(lock, 0, zel_lock_our_tid()) != 0)
        return false;
    zel_store_relaxed(lock->pid, zel_lock_pid_cached);
    return true;
}

// What a waiter knows of the owner it waits for, kept across its rounds of
// attempts: the thread id in the lock word and the pid field as it first saw
// them, when (nanoseconds of CLOCK_BOOTTIME, the clock that the start times
// under /proc count in), when it last looked at the word, and whether it has
// said that it cannot tell if the owner's process still maps the lock; then
// whether it took the lock over from a dead owner (whatever that owner
// protected may be half-changed).
struct ZEL_LOCK_WAIT {
    uint32_t tid = 0;
    int32_t pid = 0;
    uint64_t since_ns = 0;
    uint64_t looked_ns = 0;
    bool unknown_told = false;
    bool forced = false;
};

// lock.cpp: the rest of a round whose first attempt found old_tid. A round
// ends when the lock is taken, after 1,000,000 attempts, or once
// ZEL_SPIN_LOCK_ROUND_NS have passed (on a loaded machine a yield can take far
// longer than the few hundred nanoseconds it takes on an idle one); then the
// owner is checked, and a dead owner's lock is taken over. Dead is also an
// owner thread whose process does not map the file the lock lives in: no
// thread of such a process can have taken it.
ZEL_LOCK_STATUS zel_spin_lock_wait(ZEL_SPIN_LOCK *lock, uint32_t old_tid, ZEL_LOCK_WAIT *wait);
constexpr uint64_t ZEL_SPIN_LOCK_ROUND_NS = 500000000ull;

// lock.cpp: whether thread tid, named in the shared word at `word`, has
// ended, judged as a lock's owner is: gone, a zombie, its id given to a
// thread that started after *wait first saw tid named (keep *wait across the
// looks of one waiter), or a thread of a process that does not map the
// word's file. In doubt it lives.
bool zel_thread_is_dead(ZEL_LOCK_WAIT *wait, uint32_t tid, const void *word);

// One round of attempts; see ZEL_LOCK_STATUS. The first attempt is inline:
// a free lock costs one compare-and-swap and the pid's store.
inline ZEL_LOCK_STATUS zel_spin_lock_round(ZEL_SPIN_LOCK *lock, ZEL_LOCK_WAIT *wait)
{
    uint32_t old_tid = zel_spin_cas(lock, 0, zel_lock_our_tid());
    if (__builtin_expect(old_tid == 0, 1)) {
        zel_store_relaxed(lock->pid, zel_lock_pid_cached);
        return ZEL_SPIN_LOCK_STATUS_LOCKED;
    }
    return zel_spin_lock_wait(lock, old_tid, wait);
}

inline ZEL_LOCK_STATUS zel_spin_lock(ZEL_SPIN_LOCK *lock)
{
    ZEL_LOCK_WAIT wait;
    return zel_spin_lock_round(lock, &wait);
}

// Only the owner clears a lock it holds (a waiter takes over only from a dead
// owner), so a plain check and a releasing store do what a compare-and-swap
// would. Not being a locked instruction, it lets the next operation's
// prefetches start before this one's last cache miss is over.
inline void zel_spin_unlock(ZEL_SPIN_LOCK *lock)
{
    uint32_t our_tid = zel_lock_our_tid();
    uint32_t found = zel_load_relaxed(lock->lock);
    ZEL_ASSERT(found == our_tid, "lock %p is held by thread %ld, not our tid %ld\n", static_cast<void *>(lock),
               static_cast<long>(found), static_cast<long>(our_tid));
    zel_store_release(lock->lock, 0u);
}

// Takes the lock, waiting as long as its owner lives. A thread that already
// holds it has a bug that waiting would turn into a hang: report it. Returns
// whether the lock was taken over from a dead owner.
inline bool zel_spin_lock_take(ZEL_SPIN_LOCK *lock)
{
    ZEL_LOCK_WAIT wait;
    for (;;) {
        ZEL_LOCK_STATUS status = zel_spin_lock_round(lock, &wait);
        if (status == ZEL_SPIN_LOCK_STATUS_LOCKED)
            return wait.forced;
        ZEL_ASSERT_NOERRNO(status != ZEL_SPIN_LOCK_STATUS_LOCKED_ALREADY,
                           "ERROR: INTERNAL: lock %p taken again by its owner tid %ld", static_cast<void *>(lock),
                           static_cast<long>(zel_lock_our_tid()));
    }
}

inline void zel_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Pauses a waiter for a briefly held lock spends reading before it waits the
// ordinary way: some 10-40 us, many times what a holder needs.
constexpr uint32_t ZEL_SPIN_LOCK_BRIEF_PAUSES = 1024u;

// zel_spin_lock_take for locks that are held briefly (a store operation, an
// append to the log). A waiter that retried its compare-and-swap at once would
// find the lock held nearly every time, and each failure yields the processor
// for far longer than the holder keeps it; so after a first try it reads the
// word until the lock looks free and tries then. Only a holder that keeps it
// for long (descheduled, splitting a tab, or gone) sends it the ordinary way,
// which yields and takes over a dead owner's lock. The first try comes before
// any read: a read would fetch the line only to fetch it again for the write.
inline bool zel_spin_lock_take_brief(ZEL_SPIN_LOCK *lock)
{
    for (uint32_t pauses = 0;; pauses++) {
        if (zel_spin_lock_try(lock))
            return false;
        if (pauses >= ZEL_SPIN_LOCK_BRIEF_PAUSES)
            return zel_spin_lock_take(lock);
        do
            zel_cpu_relax();
        while (zel_load_relaxed(lock->lock) != 0 && ++pauses < ZEL_SPIN_LOCK_BRIEF_PAUSES);
    }
}

// repair.cpp: brings the window back to a sound state after its lock was
// taken over from a dead owner: finishes an in-place compaction the owner
// left as a redo file and derives the tab counters anew from the refs.
void zel_win_repair(ZEL *zel, uint32_t win);
// The part of the repair that one tab's bytes need: its counters derived from
// its refs and records.
void zel_tab_recount(const ZEL *zel, uint32_t win, uint32_t tab_nr, ZEL_TAB_MMAP *t);

// The window lock, taken only when the handle locks.
inline void zel_win_lock(ZEL *zel, uint32_t win)
{
    if (zel->is_lockable && __builtin_expect(zel_spin_lock_take_brief(&zel_win(zel, win)->lock), 0))
        zel_win_repair(zel, win);
}

inline void zel_win_unlock(ZEL *zel, uint32_t win)
{
    if (zel->is_lockable)
        zel_spin_unlock(&zel_win(zel, win)->lock);
    if (__builtin_expect(zel_unmaps_pending != 0, 0))
        zel_unmap_pending();
}
