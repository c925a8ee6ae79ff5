// The inter-process spin lock: ownership fields, mutual exclusion between
// threads and processes, the owner's second take, release by a non-owner, and
// the take-over of a lock whose owner died.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/store_fixture.h"
#include "zel.lock.h"

namespace {

long our_tid() { return syscall(SYS_gettid); }

std::string format(const char *fmt, auto... args)
{
    char buf[512];
    snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// A lock in memory shared with forked children.
ZEL_SPIN_LOCK *shared_lock()
{
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<ZEL_SPIN_LOCK *>(p);
}

// A thread that holds `lock` until release() is called.
class Holder {
public:
    explicit Holder(ZEL_SPIN_LOCK *lock)
        : thread_([this, lock] {
              zel_spin_lock_take(lock);
              tid_ = our_tid();
              while (!release_)
                  usleep(1000);
              zel_spin_unlock(lock);
          })
    {
        while (tid_ == 0)
            usleep(1000);
    }
    ~Holder()
    {
        release_ = true;
        thread_.join();
    }
    long tid() const { return tid_; }

private:
    std::atomic<long> tid_{0};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

} // namespace

TEST(SpinLock, TakeStoresOwnerReleaseKeepsPid)
{
    ZEL_SPIN_LOCK lock = {0, 0};
    EXPECT_EQ(zel_spin_lock(&lock), ZEL_SPIN_LOCK_STATUS_LOCKED);
    EXPECT_EQ(lock.lock, static_cast<uint32_t>(our_tid()));
    EXPECT_EQ(lock.pid, getpid());
    zel_spin_unlock(&lock);
    EXPECT_EQ(lock.lock, 0u);
    EXPECT_EQ(lock.pid, getpid());
}

// The owner id is the thread's, also in a forked child whose parent had used
// the lock code (the cached id must not be inherited).
TEST(SpinLock, ForkedChildOwnsWithItsOwnIds)
{
    ZEL_SPIN_LOCK *lock = shared_lock();
    zel_spin_lock_take(lock);
    zel_spin_unlock(lock);
    ChildResult r = run_in_child([lock] {
        zel_spin_lock_take(lock);
        printf("%ld %d %u %d\n", our_tid(), getpid(), lock->lock, lock->pid);
        zel_spin_unlock(lock);
    });
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    long tid = 0, lock_word = 0;
    int pid = 0, lock_pid = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%ld %d %ld %d", &tid, &pid, &lock_word, &lock_pid), 4) << r.out;
    EXPECT_EQ(lock_word, tid);
    EXPECT_EQ(lock_pid, pid);
    EXPECT_NE(pid, getpid());
    EXPECT_EQ(lock->lock, 0u);
    munmap(lock, 4096);
}

TEST(SpinLock, UnlockForceFreesOnlyTheNamedOwner)
{
    ZEL_SPIN_LOCK lock = {1234, 99};
    zel_spin_unlock_force(&lock, 4321);
    EXPECT_EQ(lock.lock, 1234u);
    zel_spin_unlock_force(&lock, 1234);
    EXPECT_EQ(lock.lock, 0u);
    EXPECT_EQ(lock.pid, 99);
}

// Threads of several processes add to a plain counter under the lock; any
// lost update shows a hole in the exclusion.
TEST(SpinLockThreads, ExcludesThreadsOfSeveralProcesses)
{
    constexpr int kProcs = 3, kThreads = 2, kRounds = 20000;
    ZEL_SPIN_LOCK *lock = shared_lock();
    volatile uint64_t *counter = reinterpret_cast<volatile uint64_t *>(reinterpret_cast<char *>(lock) + 64);
    std::vector<int> pids;
    for (int p = 0; p < kProcs; p++)
        pids.push_back(spawn([lock, counter] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++)
                threads.emplace_back([lock, counter] {
                    for (int i = 0; i < kRounds; i++) {
                        zel_spin_lock_take(lock);
                        *counter = *counter + 1;
                        zel_spin_unlock(lock);
                    }
                });
            for (auto &t : threads)
                t.join();
        }));
    for (int pid : pids)
        EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(*counter, uint64_t(kProcs) * kThreads * kRounds);
    EXPECT_EQ(lock->lock, 0u);
    munmap(lock, 4096);
}

// Taking a lock the thread owns: message on stderr, LOCKED_ALREADY, and the
// lock stays owned.
TEST(SpinLock, OwnerTakingAgainGetsLockedAlready)
{
    ZEL_SPIN_LOCK lock = {0, 0};
    ChildResult r = run_in_child([&lock] {
        zel_spin_lock_take(&lock);
        ZEL_LOCK_STATUS again = zel_spin_lock(&lock);
        printf("%d %d\n", again, lock.lock == static_cast<uint32_t>(our_tid()));
        fprintf(stderr, "tid=%ld\n", our_tid());
    });
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, format("%d 1\n", ZEL_SPIN_LOCK_STATUS_LOCKED_ALREADY));
    long tid = 0;
    ASSERT_NE(r.err.find("tid="), std::string::npos) << r.err;
    tid = std::stol(r.err.substr(r.err.find("tid=") + 4));
    EXPECT_EQ(r.err, format("lock %p already held by our tid %ld\n", static_cast<void *>(&lock), tid) +
                         format("tid=%ld\n", tid));
}

// A caller that waits until locked must not wait forever on its own lock.
TEST(SpinLock, TakeOfOwnLockIsReportedNotAHang)
{
    ZEL_SPIN_LOCK lock = {0, 0};
    ChildResult r = run_in_child(
        [&lock] {
            zel_spin_lock_take(&lock);
            zel_spin_lock_take(&lock);
        },
        30);
    expect_report(r, format("%p", static_cast<void *>(&lock)));
}

// Releasing a free lock, or one that another thread owns, is reported and
// leaves the lock word alone.
TEST(SpinLockThreads, UnlockByNonOwnerIsReported)
{
    for (bool held_by_other : {false, true}) {
        SCOPED_TRACE(held_by_other ? "held by another thread" : "free");
        ZEL_SPIN_LOCK *lock = shared_lock();
        ChildResult r = run_in_child([lock, held_by_other] {
            if (held_by_other)
                new Holder(lock); // never released: the report ends the process
            fprintf(stderr, "tid=%ld\n", our_tid());
            zel_spin_unlock(lock);
        });
        long tid = std::stol(r.err.substr(r.err.find("tid=") + 4));
        uint32_t holder = lock->lock; // unchanged by the failed release
        EXPECT_EQ(holder != 0, held_by_other);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find('='), 0u) << r.out;
        EXPECT_NE(r.out.find(format("lock %p is held by thread %ld, not our tid %ld", static_cast<void *>(lock),
                                    static_cast<long>(holder), tid)),
                  std::string::npos)
            << r.out;
        munmap(lock, 4096);
    }
}

// Owner alive after a full round of spins: the waiter gets FAILED and a
// warning, and the lock is not taken from the owner.
TEST(SpinLockThreads, LiveOwnerMakesOneRoundFail)
{
    ZEL_SPIN_LOCK lock = {0, 0};
    ChildResult r = run_in_child([&lock] {
        Holder holder(&lock);
        ZEL_LOCK_STATUS status = zel_spin_lock(&lock);
        printf("%d %u %ld %ld %d\n", status, lock.lock, holder.tid(), our_tid(), getpid());
    });
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    int status = -1, pid = 0;
    unsigned word = 0;
    long holder = 0, waiter = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%d %u %ld %ld %d", &status, &word, &holder, &waiter, &pid), 5) << r.out;
    EXPECT_EQ(status, ZEL_SPIN_LOCK_STATUS_FAILED);
    EXPECT_EQ(word, static_cast<unsigned>(holder));
    EXPECT_EQ(r.err, format("WARN: lock reached max %u spins for tid %lu of pid %u because of tid %lu of pid %u "
                            "which is waaay too busy... why?\n",
                            1000000u, waiter, pid, holder, pid));
}

// A process killed while it holds a window lock of a real store: the next
// waiter takes the lock over after a full round of spins, with a warning.
class DeadOwnerTest : public StoreTest {};

TEST_F(DeadOwnerTest, LockOfKilledProcessIsTakenOver)
{
    const uint32_t win = 7;
    ZEL *zel = attach();
    ASSERT_NE(zel, nullptr);
    ZEL_SPIN_LOCK *lock = &zel_win(zel, win)->lock;

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const char *path = dir();
    int victim = spawn([&] {
        ZEL *mine = zel_attach_existing(path, "s");
        if (mine == nullptr)
            _exit(2);
        zel_win_lock(mine, win);
        long tid = our_tid();
        if (write(ready[1], &tid, sizeof tid) != sizeof tid)
            _exit(3);
        pause();
    });
    long dead_tid = 0;
    ASSERT_EQ(read(ready[0], &dead_tid, sizeof dead_tid), static_cast<ssize_t>(sizeof dead_tid));
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(lock->lock, static_cast<uint32_t>(dead_tid));
    EXPECT_EQ(lock->pid, victim);
    kill(victim, SIGKILL);
    EXPECT_EQ(wait_exit(victim), -1); // reaped: its /proc entry is gone

    ChildResult r = run_in_child([&] {
        ZEL *mine = zel_attach_existing(path, "s");
        if (mine == nullptr)
            _exit(2);
        zel_win_lock(mine, win);
        printf("%ld %d %u %d\n", our_tid(), getpid(), lock->lock, lock->pid);
        fflush(stdout);
        zel_win_unlock(mine, win);
    }, 30);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    long tid = 0;
    int pid = 0, lock_pid = 0;
    unsigned word = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%ld %d %u %d", &tid, &pid, &word, &lock_pid), 4) << r.out;
    EXPECT_EQ(word, static_cast<unsigned>(tid));
    EXPECT_EQ(lock_pid, pid);
    EXPECT_EQ(r.err, format("WARN: lock reached max %u spins for tid %lu of pid %u because of tid %lu of pid %u "
                            "which went poof; forcing lock\n",
                            1000000u, tid, pid, dead_tid, victim));
    EXPECT_EQ(lock->lock, 0u);
}
