// The waiting of a thread that found
// the lock held: rounds of attempts, the check whether the owner still lives,
// and the take-over of a dead owner's lock.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "window/zel.window.h"

namespace {

uint64_t boottime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// How long a waiter may not look at the word and still know that the thread
// it names is the one it saw before: the kernel gives an id again only after
// pid_max others, and no machine keeps starting 100,000 threads a second.
uint64_t id_reuse_ns()
{
    static const uint64_t ns = [] {
        unsigned long pid_max = 32768;
        if (FILE *f = fopen("/proc/sys/kernel/pid_max", "re")) {
            if (fscanf(f, "%lu", &pid_max) != 1)
                pid_max = 32768;
            fclose(f);
        }
        return uint64_t(pid_max) * 10000;
    }();
    return ns;
}

// A waiter that finds another owner in the word, or the same one with
// another pid (so the word was taken again meanwhile), or that did not look
// for so long that the owner may have left and its id come back with a new
// thread, starts watching anew.
void watch(ZEL_LOCK_WAIT *wait, uint32_t tid, int32_t pid, uint64_t now)
{
    bool looked = now - wait->looked_ns <= id_reuse_ns();
    wait->looked_ns = now;
    if (looked && wait->tid == tid && wait->pid == pid)
        return;
    wait->tid = tid;
    wait->pid = pid;
    wait->since_ns = now;
    wait->unknown_told = false;
}

// What /proc shows of a thread: whether it exists, its state letter and its
// start (clock ticks since boot).
struct ThreadSeen {
    bool gone = false;
    bool hidden = false; // it takes signals, but /proc shows no entry for it
    bool known = false;
    char state = 0;
    unsigned long long start_ticks = 0;
};

// The thread's own entry, reached by its id alone: the lock's pid field may
// still name the previous owner, so it is not trusted to find the thread.
ThreadSeen read_thread(uint32_t tid)
{
    ThreadSeen t;
    char name[256];
    ZEL_SNPRINTF(name, "/proc/%u/task/%u/stat", tid, tid);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && errno != ESRCH)
            return t;
        // A /proc mounted to hide other users' processes (hidepid) has no
        // entry for a live one: only a signal's ESRCH says the thread is gone.
        t.gone = kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH;
        t.hidden = !t.gone;
        return t;
    }
    char line[512];
    ssize_t n = read(fd, line, sizeof line - 1);
    int read_errno = errno;
    close(fd);
    if (n <= 0) {
        // A thread that ended between the open and the read.
        t.gone = n < 0 && (read_errno == ESRCH || read_errno == ENOENT);
        return t;
    }
    line[n] = 0;
    // "tid (comm) state ..." where comm may hold blanks and parentheses; the
    // start time is the 22nd field, the 20th after the state.
    char *after = strrchr(line, ')');
    t.known = after != nullptr &&
              sscanf(after + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                     &t.state, &t.start_ticks) == 2;
    return t;
}

// Whether the process of thread tid maps the file that holds the lock: a
// thread of a process that does not cannot have taken it (the owner died and
// its id went to a thread of an unrelated process before this waiter first
// looked, or the owner's process has run another program). A lock outside any
// file (a test's, in private memory) has nothing to compare. Where the
// owner's map cannot be read (another user's process) the owner is taken to
// live, and the waiter says so once.
bool owner_maps_lock(const void *lock, ZEL_LOCK_WAIT *wait, uint32_t tid, int32_t pid)
{
    ZEL_MAPPED_FILE file;
    if (!zel_mapped_file_at(lock, &file))
        return true;
    ZEL_MAPS maps = zel_proc_maps(tid, file);
    if (maps == ZEL_MAPS::unknown && !wait->unknown_told) {
        wait->unknown_told = true;
        fprintf(stderr,
                "WARN: lock %p: cannot tell whether tid %lu of pid %u still maps the lock's file "
                "(/proc/%u/maps: %s); waiting for it as for a live owner\n",
                lock, static_cast<unsigned long>(tid), static_cast<uint32_t>(pid), tid, strerror(errno));
    }
    return maps != ZEL_MAPS::no;
}

// Whether the thread named in the lock word is dead: gone, a zombie (killed
// and not reaped yet: its parent may be the very waiter), its id now given
// to a thread that started after the waiter first saw the word name it and
// the pid field has not changed since (no new owner can have written it), or
// a thread of a process that does not map the lock. In doubt it lives: a
// live owner is never forced.
bool owner_is_dead(const void *lock, ZEL_LOCK_WAIT *wait, uint32_t tid, int32_t pid)
{
    ThreadSeen t = read_thread(tid);
    if (t.gone)
        return true;
    if (t.hidden && !wait->unknown_told) {
        wait->unknown_told = true;
        fprintf(stderr,
                "WARN: lock %p: cannot tell whether tid %lu of pid %u still runs (/proc/%u/task/%u/stat: %s); "
                "waiting for it as for a live owner\n",
                lock, static_cast<unsigned long>(tid), static_cast<uint32_t>(pid), tid, tid, strerror(ENOENT));
    }
    if (!t.known)
        return false;
    if (t.state == 'Z' || t.state == 'X' || t.state == 'x')
        return true;
    uint64_t ns_per_tick = 1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    if (wait->tid == tid && wait->pid == pid && t.start_ticks > wait->since_ns / ns_per_tick)
        return true;
    return !owner_maps_lock(lock, wait, tid, pid);
}

void warn(const char *why, uint32_t our_tid, uint32_t old_tid, int32_t owner_pid)
{
    fprintf(stderr, "WARN: lock reached max %u spins for tid %lu of pid %u because of tid %lu of pid %u which %s\n",
            ZEL_SPIN_LOCK_MAX_SPINS, static_cast<unsigned long>(our_tid), static_cast<uint32_t>(zel_lock_pid_cached),
            static_cast<unsigned long>(old_tid), static_cast<uint32_t>(owner_pid), why);
}

// Attempts until the lock is taken or the round is over; returns the value
// the last attempt found (0: taken).
uint32_t attempt_round(ZEL_SPIN_LOCK *lock, uint32_t old_tid, uint32_t our_tid, ZEL_LOCK_WAIT *wait)
{
    uint64_t start = boottime_ns();
    for (uint64_t attempts = 1;; attempts++) {
        uint64_t now = boottime_ns();
        watch(wait, old_tid, zel_load_relaxed(lock->pid), now);
        if (attempts >= ZEL_SPIN_LOCK_MAX_SPINS || now - start >= ZEL_SPIN_LOCK_ROUND_NS)
            return old_tid;
        sched_yield();
        old_tid = zel_spin_cas(lock, 0, our_tid);
        if (old_tid == 0 || old_tid == our_tid)
            return old_tid;
    }
}

} // namespace

ZEL_LOCK_STATUS zel_spin_lock_wait(ZEL_SPIN_LOCK *lock, uint32_t old_tid, ZEL_LOCK_WAIT *wait)
{
    uint32_t our_tid = zel_lock_our_tid();
    for (;;) {
        if (old_tid == our_tid) {
            fprintf(stderr, "lock %p already held by our tid %ld\n", static_cast<void *>(lock),
                    static_cast<long>(our_tid));
            return ZEL_SPIN_LOCK_STATUS_LOCKED_ALREADY;
        }
        old_tid = attempt_round(lock, old_tid, our_tid, wait);
        if (old_tid == 0) {
            zel_store_relaxed(lock->pid, zel_lock_pid_cached);
            return ZEL_SPIN_LOCK_STATUS_LOCKED;
        }
        if (old_tid == our_tid)
            continue;
        int32_t owner_pid = zel_load_relaxed(lock->pid);
        if (!owner_is_dead(lock, wait, old_tid, owner_pid)) {
            warn("is waaay too busy... why?", our_tid, old_tid, owner_pid);
            return ZEL_SPIN_LOCK_STATUS_FAILED;
        }
        // The lock passes straight from the dead owner to this thread, which
        // repairs what the owner left half-done before any other waiter can
        // see it. Only a word that still names the dead thread is taken.
        uint32_t found = zel_spin_cas(lock, old_tid, our_tid);
        if (found == old_tid) {
            zel_store_relaxed(lock->pid, zel_lock_pid_cached);
            warn("went poof; forcing lock", our_tid, old_tid, owner_pid);
            wait->forced = true;
            return ZEL_SPIN_LOCK_STATUS_LOCKED;
        }
        // Another waiter took it over first, or the lock went free meanwhile.
        old_tid = zel_spin_cas(lock, 0, our_tid);
        if (old_tid == 0) {
            zel_store_relaxed(lock->pid, zel_lock_pid_cached);
            return ZEL_SPIN_LOCK_STATUS_LOCKED;
        }
    }
}

// The same judgement for a thread named somewhere other than a lock word (the
// shared log's writer): no pid field goes with it, and the word's own address
// names the file its process must map.
bool zel_thread_is_dead(ZEL_LOCK_WAIT *wait, uint32_t tid, const void *word)
{
    watch(wait, tid, 0, boottime_ns());
    return owner_is_dead(word, wait, tid, 0);
}
