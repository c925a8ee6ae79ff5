// The inter-process spin lock: ownership fields, mutual exclusion between
// threads and processes, the owner's second take, release by a non-owner, and
// the take-over of a lock whose owner died.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/store_fixture.h"
#include "window/zel.window.h"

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

// Owner alive after a full round of attempts: the waiter gets FAILED and a
// warning, and the lock is not taken from the owner. Also when the lock's pid
// field names a process that is gone: a new owner writes its pid only after
// its compare-and-swap, so a waiter may read the previous owner's pid beside
// the new owner's thread id. The holder's release at the end reports a lock
// that was taken from it.
TEST(SpinLockThreads, LiveOwnerIsNeverForced)
{
    int reaped = spawn([] {});
    ASSERT_EQ(wait_exit(reaped), 0);
    for (int pid_field : {0, reaped}) {
        SCOPED_TRACE(pid_field ? "pid field names a reaped process" : "pid field as the holder wrote it");
        ZEL_SPIN_LOCK lock = {0, 0};
        ChildResult r = run_in_child([&lock, pid_field] {
            Holder holder(&lock);
            if (pid_field)
                lock.pid = pid_field;
            ZEL_LOCK_STATUS status = zel_spin_lock(&lock);
            printf("%d %u %ld %ld %d %d\n", status, lock.lock, holder.tid(), our_tid(), getpid(), lock.pid);
        });
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        int status = -1, pid = 0, owner_pid = 0;
        unsigned word = 0;
        long holder = 0, waiter = 0;
        ASSERT_EQ(sscanf(r.out.c_str(), "%d %u %ld %ld %d %d", &status, &word, &holder, &waiter, &pid, &owner_pid), 6)
            << r.out;
        EXPECT_EQ(status, ZEL_SPIN_LOCK_STATUS_FAILED);
        EXPECT_EQ(word, static_cast<unsigned>(holder));
        EXPECT_EQ(owner_pid, pid_field ? pid_field : pid);
        EXPECT_EQ(r.err, format("WARN: lock reached max %u spins for tid %lu of pid %u because of tid %lu of pid %u "
                                "which is waaay too busy... why?\n",
                                1000000u, waiter, pid, holder, owner_pid));
    }
}

namespace {

// The arguments of clone3 up to set_tid_size, as the kernel lays them out.
struct CloneArgs {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size;
};

// A process created with the given pid (which the owner of the pid namespace
// may choose) that waits for its end: a copy of this one, or, given
// `sleeper`, an unrelated program that maps nothing of this one's. Returns its
// pid or -1.
int spawn_with_pid(int pid, bool sleeper = false)
{
    pid_t want = pid;
    CloneArgs args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&want);
    args.set_tid_size = 1;
    long r = syscall(SYS_clone3, &args, sizeof args);
    if (r == 0) {
        if (sleeper)
            execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
        for (;;)
            pause();
    }
    return static_cast<int>(r);
}

[[noreturn]] void skip_here(const char *what)
{
    printf("cannot make namespaces on this machine: %s: %s\n", what, strerror(errno));
    fflush(stdout);
    _exit(77);
}

bool write_text(const char *file, const std::string &text)
{
    int fd = open(file, O_WRONLY);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

// Runs fn as process 1 of a new pid namespace with a /proc of its own, in new
// user and mount namespaces (so no privilege is needed); ends the calling
// process with fn's status, or with 77 and one line where the machine allows
// no such namespaces. The namespace ends with its process 1, and that one
// ends with the calling process.
[[noreturn]] void in_new_pid_namespace(const std::function<void()> &fn)
{
    std::string uid_map = format("0 %u 1", getuid()), gid_map = format("0 %u 1", getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0)
        skip_here("unshare");
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", uid_map) ||
        !write_text("/proc/self/gid_map", gid_map))
        skip_here("id maps");
    int init = spawn([&] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            skip_here("mount /proc");
        fn();
    });
    int status = wait_exit(init);
    fflush(stdout);
    _exit(status < 0 ? 3 : status);
}

// Reads fd until `text` (or `or_text`) has come, or the writer closed it;
// returns all read.
std::string read_until(int fd, const char *text, const char *or_text = nullptr)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    auto has = [&](const char *t) { return t != nullptr && got.find(t) != std::string::npos; };
    while (!has(text) && !has(or_text) && (n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

} // namespace

// A process that dies while it holds a window lock of a real store: the next
// waiter takes the lock over after a round of attempts, with a warning. Dead
// is a thread that is gone, a zombie, or one whose id a thread started since
// the waiter began waiting has been given again.
class DeadOwnerTest : public StoreTest {
  protected:
    static constexpr uint32_t kWin = 7;

    void SetUp() override
    {
        StoreTest::SetUp();
        zel_ = attach();
        ASSERT_NE(zel_, nullptr);
    }

    struct Owner {
        int pid = -1;
        long tid = 0;
    };

    // A process that takes the window lock in a handle of its own and stays
    // there until it is killed.
    Owner start_owner() const
    {
        int ready[2];
        Owner o;
        if (pipe(ready) != 0)
            return o;
        const char *path = dir();
        o.pid = spawn([&] {
            ZEL *mine = zel_attach_existing(path, "s");
            CHILD_CHECK(mine != nullptr);
            zel_win_lock(mine, kWin);
            long tid = our_tid();
            CHILD_CHECK(write(ready[1], &tid, sizeof tid) == sizeof tid);
            for (;;)
                pause();
        });
        if (read(ready[0], &o.tid, sizeof o.tid) != sizeof o.tid)
            o.pid = -1;
        close(ready[0]);
        close(ready[1]);
        return o;
    }

    // Names the dead owner, then takes the window lock in a handle of its own,
    // as any waiter does, and prints its ids and the lock's fields.
    void take_lock_after(const Owner &dead) const
    {
        printf("%ld %d\n", dead.tid, dead.pid);
        fflush(stdout);
        ZEL *mine = zel_attach_existing(dir(), "s");
        CHILD_CHECK(mine != nullptr);
        zel_win_lock(mine, kWin);
        ZEL_SPIN_LOCK *lock = &zel_win(mine, kWin)->lock;
        printf("%ld %d %u %d\n", our_tid(), getpid(), lock->lock, lock->pid);
        fflush(stdout);
        zel_win_unlock(mine, kWin);
    }

    // A process that runs take_lock_after(dead) with its standard error going
    // to *err, the read end of a pipe; returns its pid.
    int spawn_waiter(const Owner &dead, int *err) const
    {
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        int pid = spawn([&] {
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            take_lock_after(dead);
        });
        close(fds[1]);
        *err = fds[0];
        return pid;
    }

    // The waiter that printed r owned the lock with its own ids, having taken
    // it over from the dead owner with the warning (after warnings of rounds
    // in which the owner still lived); the lock is free again.
    void expect_taken_over(const ChildResult &r)
    {
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        long dead_tid = 0, tid = 0;
        int dead_pid = 0, pid = 0, lock_pid = 0;
        unsigned word = 0;
        ASSERT_EQ(sscanf(r.out.c_str(), "%ld %d %ld %d %u %d", &dead_tid, &dead_pid, &tid, &pid, &word, &lock_pid), 6)
            << r.out;
        EXPECT_EQ(word, static_cast<unsigned>(tid));
        EXPECT_EQ(lock_pid, pid);
        std::string busy = format("WARN: lock reached max %u spins for tid %lu of pid %u because of tid %lu of pid %u "
                                  "which is waaay too busy... why?\n",
                                  1000000u, tid, pid, dead_tid, dead_pid);
        std::string poof = format("WARN: lock reached max %u spins for tid %lu of pid %u because of tid %lu of pid %u "
                                  "which went poof; forcing lock\n",
                                  1000000u, tid, pid, dead_tid, dead_pid);
        ASSERT_GE(r.err.size(), poof.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - poof.size()), poof);
        std::string before = r.err.substr(0, r.err.size() - poof.size());
        for (size_t at = 0; at < before.size(); at += busy.size())
            EXPECT_EQ(before.substr(at, busy.size()), busy) << r.err;
        EXPECT_EQ(zel_win(zel_, kWin)->lock.lock, 0u);
    }

    ZEL *zel_ = nullptr;
};

TEST_F(DeadOwnerTest, LockOfKilledProcessIsTakenOver)
{
    for (bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "not reaped yet: a zombie");
        Owner dead = start_owner();
        ASSERT_GT(dead.pid, 0);
        EXPECT_EQ(zel_win(zel_, kWin)->lock.lock, static_cast<uint32_t>(dead.tid));
        EXPECT_EQ(zel_win(zel_, kWin)->lock.pid, dead.pid);
        kill(dead.pid, SIGKILL);
        if (reaped) {
            EXPECT_EQ(wait_exit(dead.pid), -1);
        }
        ChildResult r = run_in_child([&] { take_lock_after(dead); }, 30);
        if (!reaped) {
            EXPECT_EQ(wait_exit(dead.pid), -1);
        }
        expect_taken_over(r);
    }
}

// The parent itself waits on the lock its killed child held: the child stays a
// zombie until the parent reaps it, which it does only after the lock.
TEST_F(DeadOwnerTest, ParentTakesOverTheLockOfItsKilledChild)
{
    ChildResult r = run_in_child(
        [&] {
            Owner dead = start_owner();
            CHILD_CHECK(dead.pid > 0 && kill(dead.pid, SIGKILL) == 0);
            take_lock_after(dead);
            CHILD_CHECK(wait_exit(dead.pid) == -1);
        },
        30);
    expect_taken_over(r);
}

// The dead owner's pid is given to a new process while the waiter waits (its
// first round ended with the owner alive). The test runs in a pid namespace
// of its own, where a process can be created with a chosen pid.
TEST_F(DeadOwnerTest, LockOfProcessWhosePidWasReusedIsTakenOver)
{
    ChildResult r = run_in_child(
        [&] {
            in_new_pid_namespace([&] {
                Owner dead = start_owner();
                CHILD_CHECK(dead.pid > 0);
                int err = -1;
                int waiter = spawn_waiter(dead, &err);
                std::string waiter_err = read_until(err, "which is waaay too busy");
                CHILD_CHECK(kill(dead.pid, SIGKILL) == 0 && wait_exit(dead.pid) == -1);
                int again = spawn_with_pid(dead.pid);
                CHILD_CHECK(again == dead.pid);
                int status = wait_exit(waiter);
                waiter_err += read_until(err, "\x01"); // to its end
                kill(again, SIGKILL);
                wait_exit(again);
                fputs(waiter_err.c_str(), stderr);
                CHILD_CHECK(status == 0);
            });
        },
        60);
    if (r.exit_status == 77)
        GTEST_SKIP() << r.out;
    expect_taken_over(r);
}

// The dead owner's pid went to an unrelated program before the waiter came:
// its thread has the owner's id and started before the wait, but its process
// does not map the store, so it cannot hold the lock. The waiter takes the
// lock over at its first look at the owner, while that program still runs.
TEST_F(DeadOwnerTest, LockOfKilledProcessWhosePidAnUnrelatedProgramHasIsTakenOver)
{
    const char *busy = "which is waaay too busy";
    ChildResult r = run_in_child(
        [&] {
            in_new_pid_namespace([&] {
                Owner dead = start_owner();
                CHILD_CHECK(dead.pid > 0 && dead.tid == dead.pid);
                CHILD_CHECK(kill(dead.pid, SIGKILL) == 0 && wait_exit(dead.pid) == -1);
                int again = spawn_with_pid(dead.pid, true);
                CHILD_CHECK(again == dead.pid);
                int err = -1;
                int waiter = spawn_waiter(dead, &err);
                std::string waiter_err = read_until(err, "went poof", busy);
                if (waiter_err.find(busy) != std::string::npos)
                    kill(waiter, SIGKILL); // it waits for as long as the program runs
                int status = wait_exit(waiter);
                waiter_err += read_until(err, "\x01"); // to its end
                // The program still runs: it was never waited for.
                CHILD_CHECK(kill(again, 0) == 0 && waitpid(again, nullptr, WNOHANG) == 0);
                kill(again, SIGKILL);
                wait_exit(again);
                fputs(waiter_err.c_str(), stderr);
                CHILD_CHECK(status == 0);
            });
        },
        60);
    if (r.exit_status == 77)
        GTEST_SKIP() << r.out;
    EXPECT_EQ(r.err.find(busy), std::string::npos) << r.err;
    expect_taken_over(r);
}

// A live owner in another process that maps the store is never forced: the
// waiter's round ends FAILED with the warning, and the word still names the
// owner. Also when the waiter cannot read the owner's map (it runs as another
// user), or cannot see the owner in /proc at all (mounted to hide other
// users' processes): it says so once and treats the owner as alive.
TEST_F(DeadOwnerTest, LiveOwnerInAnotherProcessIsNeverForced)
{
    enum Sight { kFull, kNoMap, kHidden };
    const struct {
        const char *name;
        Sight sight;
    } cases[] = {
        {"waiter may read the owner's map", kFull},
        {"waiter runs as another user", kNoMap},
        {"waiter runs as another user and /proc hides the owner", kHidden},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner = start_owner();
        ASSERT_GT(owner.pid, 0);
        ChildResult r = run_in_child(
            [&] {
                ZEL *mine = zel_attach_existing(dir(), "s");
                CHILD_CHECK(mine != nullptr);
                if (c.sight == kHidden && !enter_proc_hiding_other_users().empty())
                    _exit(kCannotBecomeAnotherUser);
                if (c.sight != kFull && !become_another_user())
                    _exit(kCannotBecomeAnotherUser);
                ZEL_SPIN_LOCK *lock = &zel_win(mine, kWin)->lock;
                ZEL_LOCK_STATUS status = zel_spin_lock(lock);
                printf("%p %d %u %ld %d\n", static_cast<void *>(lock), status, lock->lock, our_tid(), getpid());
            },
            30);
        kill(owner.pid, SIGKILL);
        EXPECT_EQ(wait_exit(owner.pid), -1);
        zel_win(zel_, kWin)->lock.lock = 0; // the owner is gone now; free the word for the next case
        if (c.sight != kFull && r.exit_status == kCannotBecomeAnotherUser) {
            printf("skipped: this process may not run a waiter as another user or hide /proc from it\n");
            continue;
        }
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        void *lock = nullptr;
        int status = -1, pid = 0;
        unsigned word = 0;
        long tid = 0;
        ASSERT_EQ(sscanf(r.out.c_str(), "%p %d %u %ld %d", &lock, &status, &word, &tid, &pid), 5) << r.out;
        EXPECT_EQ(status, ZEL_SPIN_LOCK_STATUS_FAILED);
        EXPECT_EQ(word, static_cast<unsigned>(owner.tid));
        std::string told;
        if (c.sight == kNoMap)
            told = format("WARN: lock %p: cannot tell whether tid %lu of pid %u still maps the lock's file "
                          "(/proc/%lu/maps: %s); waiting for it as for a live owner\n",
                          lock, owner.tid, owner.pid, owner.tid, strerror(EACCES));
        if (c.sight == kHidden)
            told = format("WARN: lock %p: cannot tell whether tid %lu of pid %u still runs (/proc/%lu/task/%lu/stat: "
                          "%s); waiting for it as for a live owner\n",
                          lock, owner.tid, owner.pid, owner.tid, owner.tid, strerror(ENOENT));
        EXPECT_EQ(r.err, told + format("WARN: lock reached max %u spins for tid %lu of pid %u because of tid %lu of "
                                       "pid %u which is waaay too busy... why?\n",
                                       1000000u, tid, pid, owner.tid, owner.pid));
    }
}

// Tab access, compaction, splitting and record copy expect the window lock of
// a locking handle: a caller that does not hold it (the lock free, or held by
// another thread) is reported before anything is read or changed.
TEST_F(StoreTest, LockExpectingEntriesReportACallerWithoutTheWindowLock)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the window lock is checked in builds with assertions";
#endif
    constexpr uint32_t kWin = 7;
    ZEL *zel = attach();
    ASSERT_NE(zel, nullptr);
    static bool pinned[ZEL_TABS_PER_WIN];
    struct Entry {
        const char *name;
        std::function<void(const ZEL_TAB_MMAP *)> call;
    } entries[] = {
        {"tab access", [&](const ZEL_TAB_MMAP *) { zel_tab_access(zel, kWin, 0); }},
        {"compaction", [&](const ZEL_TAB_MMAP *) { zel_tab_shrink(zel, kWin, 0); }},
        {"split", [&](const ZEL_TAB_MMAP *) { zel_tab_part(zel, kWin, 0, pinned); }},
        {"record copy", [&](const ZEL_TAB_MMAP *t) { zel_record_copy(zel, kWin, t, 0, 0, ZEL_RECORD{}, 0, ""); }},
    };
    for (uint32_t owner : {0u, 1u}) // free, or held by a thread that is not the caller
        for (const Entry &e : entries) {
            ChildResult r = run_in_child([&] {
                zel_win_lock(zel, kWin);
                const ZEL_TAB_MMAP *t = zel_tab_access(zel, kWin, 0);
                zel_win_unlock(zel, kWin);
                zel->zel_mmap->wins[kWin].lock.lock = owner;
                e.call(t);
            });
            zel->zel_mmap->wins[kWin].lock.lock = 0; // the word is in the shared file
            SCOPED_TRACE(e.name);
            expect_report(r, format("the lock of win %u is held by thread %u, not by the calling thread", kWin, owner));
        }
    // A handle that does not lock has no lock to expect.
    zel_set_is_lockable(zel, 0);
    EXPECT_NE(zel_tab_access(zel, kWin, 0), nullptr);
}
