// Many threads in several processes put, get, update, add to and delete keys
// of the same two windows at once, with splits and compactions going on, while
// another thread copies their tabs; afterwards every key, every counter and
// every tab is exactly as it must be.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"

namespace {

constexpr int kRounds = 3;
constexpr int kSharedAdds = 50;    // +1 by key, per worker and round, on each shared counter
constexpr int kSharedUidAdds = 10; // +2 by id, per worker and round
constexpr int kOwnAdds = 20;       // zel_add_key_val +1 per worker and round on its own counter
constexpr uint32_t kWins[] = {60, 61};
constexpr size_t kKeysPerWin = 3000;
constexpr size_t kSharedCounters = 8;

// Keys of the two windows, crowded into rows 0 to 127 so that rows fill up
// and tabs split while the workers run.
std::vector<std::string> crowded_keys()
{
    std::vector<std::string> keys;
    for (uint32_t w : kWins) {
        size_t n = 0;
        for (const auto &k : keys_for(static_cast<int>(w), -1, -1, kKeysPerWin * 5, "t"))
            if (pos_of(k).row < 128 && n < kKeysPerWin) {
                keys.push_back(k);
                n++;
            }
    }
    return keys;
}

std::string val_of(const std::string &key, int round) { return "v" + std::to_string(round) + key; }
std::string upd_of(const std::string &key, int round) { return "u" + std::to_string(round) + key; }
bool deleted_in(size_t i, int round) { return (i + static_cast<size_t>(round)) % 3 == 0; }
std::string own_counter(int worker) { return "own-" + std::to_string(worker); }
std::string flip_counter(int worker) { return "flip-" + std::to_string(worker); }

// The long a counter holds, or -1 when the key is missing or too short.
long long_of(const std::optional<std::string> &val)
{
    long v = -1;
    if (val && val->size() == sizeof v)
        memcpy(&v, val->data(), sizeof v);
    return v;
}

void report_problem(void *, uint32_t win, uint32_t tab, int row, int ref, const char *what)
{
    fprintf(stderr, "copy of win %u tab %u row %d ref %d: %s\n", win, tab, row, ref, what);
}

struct Shared {
    std::vector<std::string> keys;
    std::vector<std::string> counters;
    std::vector<uint32_t> counter_uids;
    int workers = 0;
};

// A lookup by address of a present key finds it and hands out where its key
// and value lie (they are read through copies: the tab may move once the
// window lock is let go).
bool found_by_addr(ZEL *zel, const std::string &key)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    zel_val_addr = nullptr;
    return zel_get_key_val_addr(zel) == ZEL_RET_FOUND && zel_val_addr != nullptr && zel_key_addr != nullptr;
}

// One worker's rounds over its own keys (index ≡ worker mod s.workers) and the
// shared counters. Returns the number of wrong results it saw.
int work(ZEL *zel, const Shared &s, int worker)
{
    int errors = 0;
    auto fail = [&](const char *what, const std::string &key) {
        if (errors++ < 5)
            fprintf(stderr, "worker %d: %s: %s\n", worker, what, key.c_str());
    };
    std::map<size_t, std::string> mine; // present keys and their values
    for (int round = 0; round < kRounds; round++) {
        for (size_t i = worker; i < s.keys.size(); i += s.workers)
            if (!mine.count(i)) {
                if (put(zel, s.keys[i], val_of(s.keys[i], round)) == ZEL_UID_NONE)
                    fail("put", s.keys[i]);
                mine[i] = val_of(s.keys[i], round);
            }
        for (auto &[i, val] : mine) {
            if (get(zel, s.keys[i]) != val)
                fail("get after put", s.keys[i]);
            std::string upd = upd_of(s.keys[i], round);
            zel_upd_callback_copy(upd.data(), static_cast<uint32_t>(upd.size()));
            zel_make_hash(s.keys[i].data(), static_cast<uint32_t>(s.keys[i].size()));
            if (zel_upd_key_val(zel) != ZEL_RET_FOUND)
                fail("update", s.keys[i]);
            val = upd;
        }
        for (size_t c = 0; c < s.counters.size(); c++) {
            for (int a = 0; a < kSharedAdds; a++) {
                zel_make_hash(s.counters[c].data(), static_cast<uint32_t>(s.counters[c].size()));
                if (zel_add_key_val_atom(zel, 1) != ZEL_RET_FOUND)
                    fail("add by key", s.counters[c]);
            }
            for (int a = 0; a < kSharedUidAdds; a++)
                if (zel_add_uid_val_atom(zel, s.counter_uids[c], 2) != ZEL_RET_FOUND)
                    fail("add by id", s.counters[c]);
        }
        const std::string own = own_counter(worker), flip = flip_counter(worker);
        for (int a = 0; a < kOwnAdds; a++) {
            zel_make_hash(own.data(), static_cast<uint32_t>(own.size()));
            zel_add_key_val(zel, 1);
        }
        zel_make_hash(flip.data(), static_cast<uint32_t>(flip.size()));
        zel_add_key_val(zel, 5);
        zel_add_key_val(zel, -5);
        if (get(zel, flip).has_value())
            fail("counter at zero", flip);
        for (auto it = mine.begin(); it != mine.end();) {
            const std::string &key = s.keys[it->first];
            if (get(zel, key) != it->second)
                fail("get after update", key);
            if (!found_by_addr(zel, key))
                fail("get address", key);
            if (deleted_in(it->first, round)) {
                if (del(zel, key) != ZEL_RET_FOUND)
                    fail("delete", key);
                if (get(zel, key).has_value() || found_by_addr(zel, key))
                    fail("get after delete", key);
                it = mine.erase(it);
            } else {
                ++it;
            }
        }
    }
    return errors;
}

// Copies the windows' tabs over and over until `done` reaches `workers`;
// every copy must be a sound picture of its tab. Returns the unsound copies.
int copy_tabs_until(ZEL *zel, const std::atomic<int> &done, int workers)
{
    int errors = 0;
    do {
        uint32_t w = kWins[0], t = 0;
        while (w <= kWins[1]) {
            uint32_t copied_w = w, copied_t = t;
            zel_tab_copy_iterate(zel, &w, &t);
            if (zel_verify_tab(zel, copied_w, copied_t, zel_tab, zel_tab_len, report_problem, nullptr) != 0)
                errors++;
        }
    } while (done.load() < workers);
    return errors;
}

// Runs workers first .. first + n - 1 as threads sharing the handle, and
// beside them, when with_copier, one more thread that copies tabs. Waits for
// *go first. Returns the wrong results seen.
int run_threads(ZEL *zel, const Shared &s, int first, int n, bool with_copier, const std::atomic<int> *go)
{
    std::atomic<int> errors{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            while (go->load() == 0)
                sched_yield();
            errors += work(zel, s, first + t);
            done++;
        });
    if (with_copier)
        threads.emplace_back([&] { errors += copy_tabs_until(zel, done, n); });
    for (auto &th : threads)
        th.join();
    return errors.load();
}

// The store's counters and keys set up for s.workers workers, on `zel`.
Shared shared_for(ZEL *zel, int workers)
{
    Shared s;
    s.keys = crowded_keys();
    s.workers = workers;
    for (size_t c = 0; c < kSharedCounters; c++) {
        s.counters.push_back(keys_for(static_cast<int>(kWins[c % 2]), -1, -1, c / 2 + 1, "shared")[c / 2]);
        s.counter_uids.push_back(put(zel, s.counters.back(), std::string(sizeof(long), '\0')));
    }
    return s;
}

class ConcurrencyThreads : public CoreTest {
  protected:
    // parent_threads workers on the test's own handle, then procs processes
    // of threads_per_proc workers each on handles of their own; the copier
    // runs beside worker 0. Every process must see only right results.
    void run(ZEL *zel, const Shared &s, int parent_threads, int procs, int threads_per_proc)
    {
        ASSERT_EQ(s.workers, parent_threads + procs * threads_per_proc);
        auto *go = static_cast<std::atomic<int> *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(go, MAP_FAILED);
        go->store(0);
        std::vector<int> pids; // forked before this process starts threads
        for (int p = 0; p < procs; p++)
            pids.push_back(spawn([&, p] {
                ZEL *mine = zel_attach_existing(dir(), "s");
                int first = parent_threads + p * threads_per_proc;
                int errors = run_threads(mine, s, first, threads_per_proc, first == 0, go);
                zel_detach(mine);
                _exit(errors ? 3 : 0);
            }));
        go->store(1);
        if (parent_threads > 0) {
            EXPECT_EQ(run_threads(zel, s, 0, parent_threads, true, go), 0) << "wrong results (lines on stderr)";
        }
        for (int pid : pids)
            EXPECT_EQ(wait_exit(pid), 0) << "a worker saw a wrong result (its lines are on stderr)";
        munmap(go, 4096);
    }

    // Every key and counter as the last round left it, by key and by id;
    // the windows were split and compacted; the store is sound.
    void expect_last_round(ZEL *zel, const Shared &s)
    {
        const int last = kRounds - 1;
        std::map<uint32_t, uint32_t> live_per_win;
        for (size_t i = 0; i < s.keys.size(); i++) {
            if (deleted_in(i, last)) {
                EXPECT_EQ(get(zel, s.keys[i]), std::nullopt) << s.keys[i];
                continue;
            }
            EXPECT_EQ(get(zel, s.keys[i]), upd_of(s.keys[i], last)) << s.keys[i];
            EXPECT_EQ(get_uid(zel, zel_uid), upd_of(s.keys[i], last)) << s.keys[i];
            live_per_win[pos_of(s.keys[i]).win]++;
        }
        const long shared_sum = static_cast<long>(s.workers) * kRounds * (kSharedAdds + 2 * kSharedUidAdds);
        for (size_t c = 0; c < s.counters.size(); c++) {
            EXPECT_EQ(long_of(get_uid(zel, s.counter_uids[c])), shared_sum) << s.counters[c];
            live_per_win[pos_of(s.counters[c]).win]++;
        }
        for (int w = 0; w < s.workers; w++) {
            EXPECT_EQ(long_of(get(zel, own_counter(w))), static_cast<long>(kRounds) * kOwnAdds);
            EXPECT_EQ(get(zel, flip_counter(w)), std::nullopt);
            live_per_win[pos_of(own_counter(w)).win]++;
        }
        for (uint32_t w : kWins) {
            WinImage hdr = win(w);
            EXPECT_GE(hdr.tabs_used, 2u) << "window " << w << " was split";
            EXPECT_GT(hdr.tabs_shrunk, 0u) << "window " << w << " was compacted";
            EXPECT_EQ(hdr.tabs_parted, hdr.tabs_used - 1);
            uint32_t refs = 0;
            for (uint32_t t = 0; t < hdr.tabs_used; t++)
                refs += tab(w, t).tab_refs_used();
            EXPECT_EQ(refs, live_per_win[w]) << "window " << w;
        }
        expect_store_sound(zel);
    }
};

TEST_F(ConcurrencyThreads, ThreadsOfSeveralProcessesShareWindows)
{
    ZEL *zel = attach();
    Shared s = shared_for(zel, 3 * 4);
    ASSERT_EQ(s.keys.size(), kKeysPerWin * 2);
    run(zel, s, 0, 3, 4);
    expect_last_round(zel, s);
    zel_detach(zel);
}

// Sixteen threads share one handle while four processes work on the same
// windows: every growth, split and compaction another one makes must be
// followed by threads that map, grow and replace the tabs of a shared handle.
TEST_F(ConcurrencyThreads, SixteenThreadsShareAHandleBesideFourProcesses)
{
    ZEL *zel = attach();
    Shared s = shared_for(zel, 16 + 4);
    run(zel, s, 16, 4, 1);
    expect_last_round(zel, s);
    zel_detach(zel);
}

// Keys crowded into two rows of one window, so that the rows fill and the
// window splits while the processes work on them.
std::vector<std::string> two_row_keys(uint32_t w, size_t per_row, const char *prefix)
{
    std::vector<std::string> keys = keys_for(static_cast<int>(w), -1, 5, per_row, prefix);
    for (const auto &k : keys_for(static_cast<int>(w), -1, 6, per_row, prefix))
        keys.push_back(k);
    return keys;
}

template <typename T> T *shared_array(size_t n)
{
    void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<T *>(p);
}

// Runs fn(proc) in kCounterProcs processes that start together; every one
// must end with status 0.
constexpr int kCounterProcs = 4;
void in_processes(const char *dir, const std::function<int(ZEL *, int)> &fn)
{
    auto *go = shared_array<std::atomic<int>>(1);
    std::vector<int> pids;
    for (int p = 0; p < kCounterProcs; p++)
        pids.push_back(spawn([&, p] {
            ZEL *zel = zel_attach_existing(dir, "s");
            while (go->load() == 0)
                sched_yield();
            int errors = fn(zel, p);
            zel_detach(zel);
            _exit(errors ? 3 : 0);
        }));
    go->store(1);
    for (int pid : pids)
        EXPECT_EQ(wait_exit(pid), 0) << "a process saw a wrong result (its lines are on stderr)";
    munmap(go, sizeof *go);
}

class Counters : public CoreTest {
  protected:
    uint32_t refs_in(uint32_t w)
    {
        uint32_t refs = 0;
        for (uint32_t t = 0; t < win(w).tabs_used; t++)
            refs += tab(w, t).tab_refs_used();
        return refs;
    }
};

// Counters that pass through 0 again and again (deleted there, created
// again by the next add) in processes adding at once: not one count is lost
// and no key is ever stored twice.
TEST_F(Counters, AddsOfSeveralProcessesAreExact)
{
    constexpr uint32_t kWin = 70;
    constexpr int kRounds = 100;
    const std::vector<std::string> keys = two_row_keys(kWin, 25, "n");
    ZEL *zel = attach();
    in_processes(dir(), [&](ZEL *mine, int) {
        int errors = 0;
        auto add = [&](const std::string &k, long a) {
            zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
            if (zel_add_key_val(mine, a) != ZEL_RET_FOUND && errors++ < 5)
                fprintf(stderr, "add %ld to %s did not return 1\n", a, k.c_str());
        };
        for (int round = 0; round < kRounds; round++) {
            for (const auto &k : keys)
                add(k, 1);
            for (const auto &k : keys)
                add(k, -1);
        }
        for (const auto &k : keys)
            add(k, 1);
        return errors;
    });
    for (const auto &k : keys)
        EXPECT_EQ(long_of(get(zel, k)), kCounterProcs) << k;
    EXPECT_EQ(refs_in(kWin), keys.size()) << "each counter stored once";
    EXPECT_GE(win(kWin).tabs_used, 2u) << "the window was split meanwhile";
    expect_store_sound(zel);
    zel_detach(zel);
}

// Counters whose longs lie across two cache lines, at each of the seven
// offsets that do so, added to by two threads in each of several processes:
// the window lock alone keeps them exact, and counters within one line
// beside them stay exact too.
TEST_F(Counters, AddsToCountersAcrossTwoCacheLinesAreExact)
{
    constexpr uint32_t kWin = 71;
    constexpr long kAdds = 20000;
    ZEL *zel = attach();
    std::map<uintptr_t, std::string> by_offset; // the long's offset in its line
    for (const auto &k : keys_for(static_cast<int>(kWin), -1, -1, 400, "c")) {
        zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
        ASSERT_EQ(zel_add_key_val(zel, 1), ZEL_RET_FOUND);
        ASSERT_EQ(zel_get_key_val_addr(zel), ZEL_RET_FOUND);
        by_offset.emplace(reinterpret_cast<uintptr_t>(zel_val_addr) % 64, k);
    }
    std::vector<std::string> keys;
    for (uintptr_t off = 57; off < 64; off++) {
        ASSERT_TRUE(by_offset.count(off)) << "no counter's long starts " << off << " bytes into a line";
        keys.push_back(by_offset[off]);
    }
    keys.push_back(by_offset.begin()->second);
    in_processes(dir(), [&](ZEL *mine, int) {
        std::atomic<int> errors{0};
        auto adder = [&] {
            for (long i = 0; i < kAdds; i++)
                for (const auto &k : keys) {
                    zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
                    if (zel_add_key_val(mine, 1) != ZEL_RET_FOUND || zel_val_long < 2)
                        errors++;
                }
        };
        std::thread other(adder);
        adder();
        other.join();
        return errors.load();
    });
    for (const auto &k : keys)
        EXPECT_EQ(long_of(get(zel, k)), 1 + 2 * kCounterProcs * kAdds) << k;
    expect_store_sound(zel);
    zel_detach(zel);
}

// A value replaced in place, again and again, by one of the same length:
// threads of other processes copying it under the window lock (by key and by
// id) always see one of the two values whole, never a mix; and the key keeps
// its record, so the store gains no garbage.
TEST_F(Counters, CopiesOfAValueReplacedInPlaceAreNeverTorn)
{
    constexpr uint32_t kLen = 3000; // many stores per copy: a mix would show
    constexpr int kSets = 20000;
    constexpr int kReaders = (kCounterProcs - 1) * 2; // two threads per process but the writer's
    const std::string key = keys_for(72, -1, -1, 1, "torn")[0];
    const std::string vals[2] = {std::string(kLen, 'a'), std::string(kLen, 'b')};
    auto *state = shared_array<std::atomic<int>>(2); // readers that have read once; writer done
    ZEL *zel = attach();
    const uint32_t uid = put(zel, key, vals[0]);
    const uint32_t used = tab(72, 0).tab_used();
    in_processes(dir(), [&](ZEL *mine, int proc) {
        if (proc == 0) {
            while (state[0].load() < kReaders) // each reader under way before the first replace
                sched_yield();
            int errors = 0;
            for (int i = 1; i <= kSets; i++) {
                zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
                errors += zel_set_key_val(mine, vals[i % 2].data(), kLen) != (ZEL_RET_PUT | ZEL_RET_FOUND) ||
                          zel_uid != uid;
            }
            state[1].store(1);
            return errors;
        }
        std::atomic<int> torn{0};
        auto read = [&](bool by_uid) {
            zel_init(); // this thread's copy buffers
            for (bool first = true; first || state[1].load() == 0; first = false) {
                zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
                uint32_t r = by_uid ? zel_get_uid_val_copy(mine, uid) : zel_get_key_val_copy(mine);
                if (r != ZEL_RET_FOUND || zel_val_len != kLen ||
                    (memcmp(zel_val, vals[0].data(), kLen) != 0 && memcmp(zel_val, vals[1].data(), kLen) != 0))
                    torn++;
                if (first)
                    state[0]++;
            }
        };
        std::thread other(read, true);
        read(false);
        other.join();
        if (torn.load() != 0)
            fprintf(stderr, "process %d: %d copies were not one of the two values\n", proc, torn.load());
        return torn.load();
    });
    EXPECT_EQ(get(zel, key), vals[kSets % 2]);
    EXPECT_EQ(zel_debug_get_garbage(zel), 0u);
    EXPECT_EQ(tab(72, 0).tab_used(), used);
    expect_store_sound(zel);
    munmap(state, 2 * sizeof *state);
    zel_detach(zel);
}

// Processes that replace the same keys at once, and race to put them only
// when absent: each key is stored once, put by exactly one of them.
TEST_F(Counters, ReplacesAndPutsIfAbsentStoreEachKeyOnce)
{
    constexpr uint32_t kWin = 71;
    constexpr int kRounds = 30;
    const std::vector<std::string> keys = two_row_keys(kWin, 20, "r");
    auto *stored = shared_array<std::atomic<uint32_t>>(keys.size()); // results of 8, per key
    ZEL *zel = attach();
    in_processes(dir(), [&](ZEL *mine, int proc) {
        int errors = 0;
        auto expect = [&](bool ok, const char *what, const std::string &k) {
            if (!ok && errors++ < 5)
                fprintf(stderr, "process %d: %s: %s (zel_uid %08x)\n", proc, what, k.c_str(), zel_uid);
        };
        // Even keys: put if absent first; odd keys: replaced from the start.
        for (size_t i = 0; i < keys.size(); i++) {
            const std::string &k = keys[i];
            const std::string val = "p" + std::to_string(proc);
            zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
            uint32_t r = i % 2 ? zel_set_key_val(mine, val.data(), static_cast<uint32_t>(val.size()))
                               : zel_put_key_val_if_absent(mine, val.data(), static_cast<uint32_t>(val.size()));
            expect(r == ZEL_RET_PUT || r == (i % 2 ? ZEL_RET_PUT | ZEL_RET_FOUND : ZEL_RET_FOUND), "first call", k);
            expect(zel_uid != ZEL_UID_NONE, "no id", k);
            if (r == ZEL_RET_PUT)
                stored[i]++;
        }
        for (int round = 0; round < kRounds; round++)
            for (const auto &k : keys) {
                const std::string val = "p" + std::to_string(proc) + "r" + std::to_string(round);
                zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
                expect(zel_set_key_val(mine, val.data(), static_cast<uint32_t>(val.size())) ==
                           (ZEL_RET_PUT | ZEL_RET_FOUND),
                       "replace", k);
            }
        return errors;
    });
    const std::string last = "r" + std::to_string(kRounds - 1);
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(stored[i].load(), 1u) << keys[i] << ": stored by exactly one process";
        std::optional<std::string> val = get(zel, keys[i]);
        ASSERT_TRUE(val.has_value()) << keys[i];
        EXPECT_EQ(val->substr(2), last) << keys[i];
    }
    EXPECT_EQ(refs_in(kWin), keys.size()) << "each key stored once";
    EXPECT_GE(win(kWin).tabs_used, 2u) << "the window was split meanwhile";
    expect_store_sound(zel);
    munmap(stored, keys.size() * sizeof *stored);
    zel_detach(zel);
}

} // namespace
