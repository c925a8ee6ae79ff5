// The kill -9 torture. Worker processes put, look up, update, add to and
// delete keys of one store whose tabs grow, compact and split all the time;
// the killer sends SIGKILL to a random worker at random moments and starts it
// again. Afterwards every key must be as the journals say, every tab must
// pass the invariant check, and what killed processes left behind must not
// break later compactions or splits.
//
//   zel_torture [--long] [--workers N] [--kills N] [--seconds S] [--keys N]
//               [--rows N] [--natural N] [--seed N] [--dir D] [--verbose]
//
// The short mode (default) is what CTest runs; --long is for manual runs.
// The last line of the output gives the figures.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "torture/journal.h"
#include "torture/torture.h"
#include "torture/worker_counters.h"
#include "window/zel.window.h"
#include "zel.private.h"

uint64_t now_ns(int clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::string journal_path(const TortureConfig &cfg, uint32_t slot)
{
    return cfg.dir + "/journal." + std::to_string(slot);
}

namespace {

std::string worker_file(const TortureConfig &cfg, const char *what, uint32_t slot)
{
    return cfg.dir + "/" + what + "." + std::to_string(slot);
}

// Keys of one slot, all in the first `rows` rows of their tab, so that rows
// fill and tabs split long before the store is large. Some carry padding so
// that key lengths vary.
std::vector<std::string> keys_for_slot(const TortureConfig &cfg, uint32_t slot)
{
    std::vector<std::string> keys;
    keys.reserve(cfg.keys_per_worker);
    char buf[128];
    for (uint32_t idx = 0, nonce = 0; keys.size() < cfg.keys_per_worker; nonce++) {
        int n = snprintf(buf, sizeof buf, "t%02u.%06u.%u%.*s", slot, idx, nonce, static_cast<int>(idx % 41),
                         "........................................");
        ZEL_HASH h;
        MurmurHash3_x64_128(buf, n, 12345, &h);
        if (zel_pos_from_hash(h).row >= cfg.rows)
            continue;
        keys.emplace_back(buf, static_cast<size_t>(n));
        idx++;
        nonce = 0;
    }
    return keys;
}

struct Figures {
    uint64_t ops = 0;
    uint32_t kills = 0, in_lock = 0, in_compaction = 0, in_split = 0;
    uint64_t settled = 0, recoveries = 0;
    uint32_t natural = 0, handed_over = 0;
    uint64_t present = 0, absent = 0;
    uint32_t temp_files = 0, abandoned_tabs = 0, marked_tabs = 0, stale_refs = 0;
    uint64_t compactions = 0, splits = 0;
    uint32_t tabs_most = 0, unserved_tabs = 0;
    double longest_op_s = 0, limit_s = 0, seconds = 0;
    uint32_t failures = 0;
    uint32_t setup_kills = 0; // of processes making or attaching to queues
};

class Torture {
  public:
    explicit Torture(const TortureConfig &cfg) : cfg_(cfg), rng_(cfg.seed) {}

    int run()
    {
        std::filesystem::remove_all(cfg_.dir);
        std::filesystem::create_directories(cfg_.dir);
        fit_keys_to_space();
        zel_init();
        zel_ = zel_attach(cfg_.dir.c_str(), cfg_.store.c_str(), 0);
        keys_ = torture_make_keys(cfg_);
        torture_queue_setup(cfg_, zel_);
        library_keys_ = keys_stored(zel_); // the queues' and the shared log's
        recovery_s_ = calibrate_recovery();
        shared_ = map_shared();
        uint64_t t0 = now_ns(CLOCK_MONOTONIC);
        shared_->start_ns = t0;
        shared_->ramp_ns = static_cast<uint64_t>(cfg_.seconds * 1e9);
        for (uint32_t s = 0; s < cfg_.workers; s++)
            start_worker(s);
        torture_log_start(cfg_);
        kill_loop();
        stop_workers();
        fig_.seconds = static_cast<double>(now_ns(CLOCK_MONOTONIC) - t0) / 1e9;
        if (fig_.failures == 0)
            check_store("after the run");
        if (fig_.failures == 0)
            check_counter_slots(cfg_, keys_, zel_, library_keys_,
                                [&](const std::string &what) { failure("%s", what.c_str()); });
        if (fig_.failures == 0)
            check_tabs_needed();
        if (fig_.failures == 0)
            exercise_leftovers();
        if (std::string q = torture_queue_check(cfg_, zel_); !q.empty())
            failure("queues: %s", q.c_str());
        if (std::string l = torture_log_check(cfg_, zel_, &log_figures_); !l.empty())
            failure("shared log: %s", l.c_str());
        if (fig_.failures == 0)
            if (std::string q = torture_queue_setup_kills(cfg_, rng_, 40, &fig_.setup_kills); !q.empty())
                failure("queue set-ups killed: %s", q.c_str());
        collect_counts();
        zel_detach(zel_);
        print_figures();
        std::error_code ec;
        std::filesystem::remove_all(cfg_.dir, ec);
        return fig_.failures ? 1 : 0;
    }

  private:
    TortureConfig cfg_;
    std::mt19937_64 rng_;
    ZEL *zel_ = nullptr;
    uint64_t library_keys_ = 0; // keys the store holds for its queues and shared log
    KeySets keys_;
    Shared *shared_ = nullptr;
    std::vector<uint64_t> incarnations_;
    std::vector<uint64_t> dead_lock_times_;                 // kills that left a window lock held
    std::vector<std::pair<uint32_t, uint32_t>> dead_locks_; // (window, dead owner) not yet taken over
    double recovery_s_ = 0;
    Figures fig_;
    std::string log_figures_;

    void failure(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        printf("FAIL: ");
        vprintf(fmt, ap);
        printf("\n");
        va_end(ap);
        fflush(stdout);
        fig_.failures++;
    }

    // A key costs the store about 8 KiB at the end (one row per tab: many
    // small tabs); a small file system gets fewer keys rather than a failure
    // that would not be the store's.
    void fit_keys_to_space()
    {
        const uint64_t per_key = 8192;
        uint64_t free_bytes = zel_get_vfs_available(cfg_.dir.c_str());
        uint64_t want = uint64_t(cfg_.workers) * cfg_.keys_per_worker * per_key * 2;
        if (want <= free_bytes)
            return;
        uint32_t keys = static_cast<uint32_t>(std::max<uint64_t>(500, free_bytes / 2 / per_key / cfg_.workers));
        printf("note: %lu MiB free under %s: %u keys per worker instead of %u\n",
               static_cast<unsigned long>(free_bytes >> 20), cfg_.dir.c_str(), keys, cfg_.keys_per_worker);
        cfg_.keys_per_worker = keys;
    }

    Shared *map_shared()
    {
        size_t size = sizeof(Shared) + cfg_.workers * sizeof(Slot);
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            perror("mmap");
            exit(2);
        }
        incarnations_.assign(cfg_.workers, 0);
        return static_cast<Shared *>(p);
    }

    // How long a waiter needs to take over a dead owner's lock here and now:
    // every worker spins on it with one sched_yield per attempt.
    double calibrate_recovery()
    {
        const uint32_t spins = 100000;
        uint64_t t0 = now_ns(CLOCK_MONOTONIC);
        std::vector<pid_t> pids;
        for (uint32_t i = 0; i < cfg_.workers; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                for (uint32_t k = 0; k < spins; k++)
                    sched_yield();
                _exit(0);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
        return static_cast<double>(now_ns(CLOCK_MONOTONIC) - t0) / 1e9 * (ZEL_SPIN_LOCK_MAX_SPINS / spins);
    }

    void start_worker(uint32_t s)
    {
        Slot &slot = shared_->slots[s];
        slot.ready.store(0);
        slot.op_start_ns.store(0);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the killer
            int out = open(worker_file(cfg_, "out", s).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
            int err = open(worker_file(cfg_, "err", s).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
            dup2(out, 1);
            dup2(err, 2);
            close(out);
            close(err);
            if (is_queue_slot(cfg_, s))
                queue_worker_main(cfg_, shared_, s, ++incarnations_[s]);
            worker_main(cfg_, keys_, shared_, s, ++incarnations_[s]);
        }
        slot.pid.store(pid);
        incarnations_[s]++;
    }

    std::string worker_output(uint32_t s)
    {
        std::ifstream in(worker_file(cfg_, "out", s));
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.empty() ? "(nothing on standard output)" : all;
    }

    // A worker that ended by itself: it failed a check or the library ended it.
    void reap_unexpected()
    {
        for (uint32_t s = 0; s < cfg_.workers; s++) {
            pid_t pid = shared_->slots[s].pid.load();
            int status;
            if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid)
                continue;
            shared_->slots[s].pid.store(0);
            failure("worker %u (pid %d) ended by itself with %s %d: %s", s, pid,
                    WIFSIGNALED(status) ? "signal" : "status",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), worker_output(s).c_str());
        }
    }

    // An operation may wait for a dead owner's lock once per kill that left
    // one while it was waiting, and then some.
    void check_hangs()
    {
        for (uint32_t s = 0; s < cfg_.workers; s++) {
            uint64_t start = shared_->slots[s].op_start_ns.load();
            uint64_t now = now_ns(CLOCK_MONOTONIC);
            if (start == 0 || start > now || shared_->slots[s].pid.load() <= 0)
                continue;
            double limit = op_limit_s(start);
            double waited = static_cast<double>(now - start) / 1e9;
            if (waited > limit) {
                failure("worker %u has been inside one operation for %.1f s (limit %.1f s)", s, waited, limit);
                kill(shared_->slots[s].pid.load(), SIGKILL);
            }
        }
    }

    double op_limit_s(uint64_t start)
    {
        auto later = std::count_if(dead_lock_times_.begin(), dead_lock_times_.end(),
                                   [&](uint64_t t) { return t >= start; });
        return 10.0 + 4.0 * recovery_s_ * static_cast<double>(1 + later);
    }

    void sleep_watching(uint64_t ns)
    {
        uint64_t until = now_ns(CLOCK_MONOTONIC) + ns;
        while (fig_.failures == 0 && now_ns(CLOCK_MONOTONIC) < until) {
            usleep(1000);
            reap_unexpected();
            check_hangs();
            if (std::string l = torture_log_tick(cfg_, rng_, false); !l.empty())
                failure("shared log: %s", l.c_str());
        }
    }

    void kill_loop()
    {
        uint64_t t0 = shared_->start_ns;
        uint64_t min_ns = shared_->ramp_ns;
        uint64_t mean_gap = min_ns / (cfg_.kills + cfg_.kills / 10 + 1);
        while (fig_.failures == 0 && (fig_.kills < cfg_.kills || now_ns(CLOCK_MONOTONIC) - t0 < min_ns)) {
            sleep_watching(rng_() % (2 * mean_gap + 1));
            await_recovery();
            if (fig_.failures)
                break;
            uint32_t s = static_cast<uint32_t>(rng_() % cfg_.workers);
            pid_t pid = shared_->slots[s].pid.load();
            if (pid <= 0)
                continue;
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, 0);
            fig_.kills++;
            torture_queue_hand_over(zel_, static_cast<uint32_t>(pid));
            bool in_lock = classify_kill(pid, shared_->slots[s].op_start_real_ns.load());
            if (cfg_.verbose)
                progress(s, in_lock);
            start_worker(s);
        }
    }

    // Kills are aimed at a working store: while a dead worker's window lock
    // waits for its takeover, every worker spins on it, and killing spinners
    // would only restart their count of attempts.
    void await_recovery()
    {
        const ZEL_ZEL_MMAP *hdr = zel_->zel_mmap;
        for (auto &[win, tid] : dead_locks_)
            while (fig_.failures == 0 && hdr->wins[win].lock.lock == tid)
                sleep_watching(1000000);
        dead_locks_.clear();
    }

    void stop_workers()
    {
        shared_->stop.store(1);
        for (;;) {
            bool alive = false;
            for (uint32_t s = 0; s < cfg_.workers; s++) {
                pid_t pid = shared_->slots[s].pid.load();
                int status;
                if (pid <= 0)
                    continue;
                pid_t got = waitpid(pid, &status, WNOHANG);
                if (got == 0) {
                    alive = true;
                    continue;
                }
                shared_->slots[s].pid.store(0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    failure("worker %u ended with %s %d: %s", s, WIFSIGNALED(status) ? "signal" : "status",
                            WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), worker_output(s).c_str());
            }
            if (!alive)
                break;
            usleep(1000);
            check_hangs();
        }
        if (std::string l = torture_log_stop(cfg_, rng_); !l.empty())
            failure("shared log: %s", l.c_str());
        for (uint32_t s = 0; s < cfg_.workers; s++) {
            fig_.ops += shared_->slots[s].ops.load();
            fig_.settled += shared_->slots[s].resolved.load();
            fig_.longest_op_s = std::max(fig_.longest_op_s, shared_->slots[s].max_op_ns.load() / 1e9);
        }
        fig_.limit_s = 10.0 + 4.0 * recovery_s_;
    }

    // ---- where a kill landed ----------------------------------------------------

    std::string win_dir(uint32_t win)
    {
        char buf[32];
        snprintf(buf, sizeof buf, "/%03u", win);
        return cfg_.dir + "/" + cfg_.store + ".zel" + buf;
    }

    // A killed worker that held a window lock was inside a store operation;
    // the window then shows whether that was a compaction (a temporary file
    // written during the operation, or a tab marked replaced at its name) or a
    // split (a tab file beyond tabs_used written during the operation, or refs
    // left behind in the split tab).
    bool classify_kill(pid_t pid, uint64_t op_start_real)
    {
        const ZEL_ZEL_MMAP *hdr = zel_->zel_mmap;
        int win = -1;
        for (uint32_t w = 0; w < ZEL_WINS; w++)
            if (hdr->wins[w].lock.lock == static_cast<uint32_t>(pid))
                win = static_cast<int>(w);
        if (win < 0)
            return false;
        fig_.in_lock++;
        dead_lock_times_.push_back(now_ns(CLOCK_MONOTONIC));
        hand_over_or_await(static_cast<uint32_t>(win), static_cast<uint32_t>(pid));
        Leftovers l = leftovers(static_cast<uint32_t>(win), op_start_real - 20000000ull);
        if (l.recent_tab || l.stale)
            fig_.in_split++;
        else if (l.recent_temp || l.marked)
            fig_.in_compaction++;
        return true;
    }

    void progress(uint32_t s, bool in_lock)
    {
        uint64_t ops = 0;
        for (uint32_t i = 0; i < cfg_.workers; i++)
            ops += shared_->slots[i].ops.load();
        printf("%7.2f s: kill %u of worker %u%s; %" PRIu64 " operations so far\n",
               static_cast<double>(now_ns(CLOCK_MONOTONIC) - shared_->start_ns) / 1e9, fig_.kills, s,
               in_lock ? " inside a store operation" : "", ops);
        fflush(stdout);
    }

    // The waiters' own takeover of a dead owner's lock costs 1,000,000
    // attempts, each a sched_yield, which on a few cores shared by every
    // worker takes seconds. The first kills inside a lock are left to it;
    // after that the killer, which knows the owner is gone, takes the lock
    // over itself as a waiter would: repairs the window, then releases it.
    void hand_over_or_await(uint32_t win, uint32_t tid)
    {
        if (fig_.natural < cfg_.natural_recoveries) {
            fig_.natural++;
            dead_locks_.emplace_back(win, tid);
            return;
        }
        ZEL_SPIN_LOCK *lock = &zel_->zel_mmap->wins[win].lock;
        if (zel_spin_cas(lock, tid, zel_lock_our_tid()) != tid)
            return; // a waiter was quicker
        lock->pid = getpid();
        zel_win_repair(zel_, win);
        zel_spin_unlock(lock);
        fig_.handed_over++;
    }

    struct Leftovers {
        uint32_t temp = 0, abandoned = 0, marked = 0, stale = 0;
        bool recent_temp = false, recent_tab = false;
    };

    // What a window's directory holds besides its current tab files. Times
    // are compared with `since` (CLOCK_REALTIME ns).
    Leftovers leftovers(uint32_t win, uint64_t since)
    {
        Leftovers l;
        const ZEL_WIN_MMAP &w = zel_->zel_mmap->wins[win];
        uint32_t tabs_used = w.tabs_used;
        std::string dir = win_dir(win);
        DIR *d = opendir(dir.c_str());
        if (!d)
            return l;
        while (dirent *e = readdir(d)) {
            unsigned nr;
            int used = 0;
            if (sscanf(e->d_name, "%4u.tab%n", &nr, &used) != 1 || used != 8)
                continue;
            std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
                continue;
            uint64_t mtime = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
            bool recent = mtime >= since;
            if (e->d_name[8] != '\0') {
                l.temp++;
                l.recent_temp |= recent;
            } else if (nr >= tabs_used) {
                l.abandoned++;
                l.recent_tab |= recent;
            } else {
                scan_tab(path, win, nr, l);
            }
        }
        closedir(d);
        return l;
    }

    void scan_tab(const std::string &path, uint32_t win, uint32_t nr, Leftovers &l)
    {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return;
        struct stat st;
        fstat(fd, &st);
        void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            return;
        auto *t = static_cast<const ZEL_TAB_MMAP *>(p);
        if (t->tab_size == ZEL_TAB_SIZE_REPLACED)
            l.marked++;
        for (uint32_t row = 0; row < ZEL_ROWS; row++)
            for (uint32_t i = 0; i < ZEL_REFS; i++)
                if (t->row[row].ref[i].pos != 0 && zel_->zel_mmap->wins[win].tabs[t->row[row].ref[i].tab].tab != nr)
                    l.stale++;
        munmap(p, static_cast<size_t>(st.st_size));
    }

    // ---- the checks at the end ---------------------------------------------------

    void check_store(const char *when)
    {
        std::string first;
        uint32_t problems = verify_all(&first);
        if (problems)
            failure("%s: %u invariant violations, the first: %s", when, problems, first.c_str());
        fig_.present = fig_.absent = 0;
        for (uint32_t s = 0; s < cfg_.workers && fig_.failures < 20; s++) {
            JournalReplay replay = journal_replay(journal_path(cfg_, s), cfg_.keys_per_worker);
            for (uint32_t k = 0; k < cfg_.keys_per_worker && fig_.failures < 20; k++)
                check_key(when, s, k, replay.keys[k]);
        }
    }

    static void collect(void *ctx, uint32_t win, uint32_t tab, int row, int ref, const char *what)
    {
        auto *first = static_cast<std::string *>(ctx);
        if (first->empty()) {
            char buf[600];
            snprintf(buf, sizeof buf, "win %u tab %u row %d ref %d: %s", win, tab, row, ref, what);
            *first = buf;
        }
    }

    uint32_t verify_all(std::string *first) { return zel_verify_store(zel_, collect, first); }

    void check_key(const char *when, uint32_t s, uint32_t k, const KeyState &want)
    {
        const std::string &key = keys_[s][k];
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        uint32_t r = zel_get_key_val_copy(zel_);
        if (!want.present) {
            fig_.absent++;
            if (r != ZEL_RET_NOT_FOUND)
                failure("%s: deleted key '%s' of worker %u is found", when, key.c_str(), s);
            return;
        }
        fig_.present++;
        std::string val = expected_value(k, want);
        auto same = [&] {
            return zel_val_len == val.size() && (want.torn || memcmp(zel_val, val.data(), val.size()) == 0);
        };
        if (r != ZEL_RET_FOUND || zel_uid != want.uid || !same()) {
            failure("%s: key '%s' of worker %u: lookup by key returned %u, id %08x (expected %08x), %u bytes", when,
                    key.c_str(), s, r, zel_uid, want.uid, zel_val_len);
            return;
        }
        r = zel_get_uid_val_copy(zel_, want.uid);
        if (r != ZEL_RET_FOUND || !same())
            failure("%s: key '%s' of worker %u: lookup by id %08x returned %u, %u bytes", when, key.c_str(), s,
                    want.uid, r, zel_val_len);
    }

    // Temporary files, abandoned tab files, marked tabs and stale refs left by
    // killed workers must not stand in the way of later compactions and
    // splits: compact every tab, split a tab of every window that has an
    // abandoned file, and check everything again.
    void exercise_leftovers()
    {
        for (uint32_t win = 0; win < ZEL_WINS; win++) {
            Leftovers l = leftovers(win, UINT64_MAX);
            fig_.temp_files += l.temp;
            fig_.abandoned_tabs += l.abandoned;
            fig_.marked_tabs += l.marked;
            fig_.stale_refs += l.stale;
            zel_win_lock(zel_, win);
            uint32_t tabs_used = zel_->zel_mmap->wins[win].tabs_used;
            for (uint32_t tab = 0; tab < tabs_used; tab++)
                zel_tab_shrink(zel_, win, static_cast<uint16_t>(tab));
            if (l.abandoned && tabs_used < ZEL_TABS_PER_WIN && tab2_values_of(win, 0) > 1) {
                ZEL_TAB_MMAP *t = zel_tab_access(zel_, win, 0);
                bool pinned[ZEL_TABS_PER_WIN] = {};
                zel_tab_pinned(zel_, t, win, 0, pinned);
                zel_tab_part(zel_, win, 0, pinned);
            }
            zel_win_unlock(zel_, win);
        }
        check_store("after compacting and splitting over the leftovers");
    }

    uint32_t tab2_values_of(uint32_t win, uint32_t tab)
    {
        const ZEL_WIN_MMAP &w = zel_->zel_mmap->wins[win];
        return static_cast<uint32_t>(std::count_if(w.tabs, w.tabs + ZEL_TABS_PER_WIN,
                                                   [&](const ZEL_OFF_MMAP &e) { return e.tab == tab; }));
    }

    // No window has more tabs than its keys need. A split always hands over a
    // tab2 value, so every tab serves one, but for those of splits a kill cut
    // short before their hand-over. And a split is made only for a tab whose
    // tab2 values hold at least two of the keys (distinct tab2 values) that may
    // come to the window; per bit of the tab2 value such tabs are disjoint, so
    // there are at most 12 * m / 2 splits for m such values.
    void check_tabs_needed()
    {
        std::vector<std::vector<bool>> key_tab2(ZEL_WINS, std::vector<bool>(ZEL_TABS_PER_WIN, false));
        for (const auto &slot_keys : keys_)
            for (const auto &k : slot_keys) {
                ZEL_HASH h;
                MurmurHash3_x64_128(k.data(), static_cast<int>(k.size()), 12345, &h);
                ZEL_POS p = zel_pos_from_hash(h);
                key_tab2[p.win][p.tab2] = true;
            }
        uint32_t unserved = 0;
        for (uint32_t win = 0; win < ZEL_WINS; win++) {
            const ZEL_WIN_MMAP &w = zel_->zel_mmap->wins[win];
            std::vector<bool> serves(w.tabs_used, false);
            for (const ZEL_OFF_MMAP &e : w.tabs)
                if (e.tab < w.tabs_used)
                    serves[e.tab] = true;
            unserved += static_cast<uint32_t>(std::count(serves.begin(), serves.end(), false));
            auto m = static_cast<uint32_t>(std::count(key_tab2[win].begin(), key_tab2[win].end(), true));
            fig_.tabs_most = std::max(fig_.tabs_most, w.tabs_used);
            if (w.tabs_used > 1 + 6 * m)
                failure("window %u has %u tabs for keys of %u tab2 values", win, w.tabs_used, m);
        }
        fig_.unserved_tabs = unserved;
        if (unserved > fig_.in_lock)
            failure("%u tabs serve no tab2 value, more than the %u kills inside a store operation could leave",
                    unserved, fig_.in_lock);
    }

    void collect_counts()
    {
        for (uint32_t win = 0; win < ZEL_WINS; win++) {
            fig_.compactions += zel_->zel_mmap->wins[win].tabs_shrunk;
            fig_.splits += zel_->zel_mmap->wins[win].tabs_parted;
        }
        for (uint32_t s = 0; s < cfg_.workers; s++) {
            std::ifstream in(worker_file(cfg_, "err", s));
            for (std::string line; std::getline(in, line);)
                fig_.recoveries += line.find("went poof") != std::string::npos;
        }
    }

    void print_figures()
    {
        if (!log_figures_.empty())
            printf("%s\n", log_figures_.c_str());
        printf("torture: %s: %u workers, %" PRIu64 " operations, %" PRIu64 " compactions, %" PRIu64
               " splits, at most %u tabs in a window, %u serving no tab2; %u kills (%u inside a store operation: %u in "
               "a compaction, %u in a split); dead owners' "
               "locks taken over: %u by waiters (%" PRIu64 " warnings), %u by the killer; %" PRIu64
               " operations settled after a kill; %" PRIu64 " keys checked (%" PRIu64 " present, %" PRIu64
               " deleted); left behind: %u temporary files, %u abandoned tabs, %u marked "
               "tabs, %u stale refs; longest operation %.2f s (limit %.1f s); %u processes killed in queue set-ups; "
               "%.1f s\n",
               fig_.failures ? "FAILED" : "passed", cfg_.workers, fig_.ops, fig_.compactions, fig_.splits,
               fig_.tabs_most, fig_.unserved_tabs, fig_.kills, fig_.in_lock, fig_.in_compaction, fig_.in_split,
               fig_.natural, fig_.recoveries, fig_.handed_over, fig_.settled, fig_.present + fig_.absent, fig_.present,
               fig_.absent, fig_.temp_files, fig_.abandoned_tabs, fig_.marked_tabs, fig_.stale_refs, fig_.longest_op_s,
               fig_.limit_s, fig_.setup_kills, fig_.seconds);
        fflush(stdout);
    }
};

// Cores this process may run on (taskset and cgroup limits included).
uint32_t usable_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<uint32_t>(CPU_COUNT(&set));
}

void usage()
{
    fprintf(stderr, "usage: zel_torture [--long] [--workers N] [--kills N] [--seconds S] [--keys N] [--rows N] "
                    "[--natural N] [--seed N] [--dir D] [--verbose]\n");
    exit(2);
}

TortureConfig parse(int argc, char **argv)
{
    TortureConfig cfg;
    cfg.workers = std::max(4u, usable_cores());
    cfg.dir = "/dev/shm/zeltorture." + std::to_string(getpid());
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--long") {
            cfg.kills = 5000;
            cfg.seconds = 900;
            cfg.keys_per_worker = 20000;
            cfg.natural_recoveries = UINT32_MAX;
        } else if (a == "--workers") {
            cfg.workers = std::max(1u, static_cast<uint32_t>(atoi(next())));
        } else if (a == "--kills") {
            cfg.kills = static_cast<uint32_t>(atoi(next()));
        } else if (a == "--seconds") {
            cfg.seconds = atof(next());
        } else if (a == "--keys") {
            cfg.keys_per_worker = std::clamp(static_cast<uint32_t>(atoi(next())), 16u, 65535u);
        } else if (a == "--rows") {
            cfg.rows = std::clamp(static_cast<uint32_t>(atoi(next())), 1u, 512u);
        } else if (a == "--natural") {
            cfg.natural_recoveries = static_cast<uint32_t>(atoi(next()));
        } else if (a == "--seed") {
            cfg.seed = strtoull(next(), nullptr, 0);
        } else if (a == "--dir") {
            cfg.dir = next();
        } else if (a == "--verbose") {
            cfg.verbose = true;
        } else {
            usage();
        }
    }
    return cfg;
}

} // namespace

KeySets torture_make_keys(const TortureConfig &cfg)
{
    KeySets keys(cfg.workers);
    std::vector<std::thread> threads;
    uint32_t lanes = usable_cores();
    for (uint32_t lane = 0; lane < lanes; lane++)
        threads.emplace_back([&, lane] {
            for (uint32_t s = lane; s < cfg.workers; s += lanes)
                keys[s] = keys_for_slot(cfg, s);
        });
    for (auto &t : threads)
        t.join();
    return keys;
}

int main(int argc, char **argv)
{
    TortureConfig cfg = parse(argc, argv);
    return Torture(cfg).run();
}
