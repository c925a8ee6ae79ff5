// A writer killed with SIGKILL in the middle of its work (splits, compactions,
// or anywhere) loses no key that a put had returned for and brings back no
// deleted key; the next process takes over the dead writer's lock and finds
// every tab sound. Each round's writer goes on with the store the killed ones
// left behind.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"
#include "support/trace.h"
#include "format/zel.format.h"
#include "ops/zel.ops.h"
#include "window/zel.window.h"

namespace {

constexpr int kRounds = 6;
constexpr uint32_t kFirstWin = 100; // round r writes mostly into window kFirstWin + r
constexpr size_t kKeysPerRound = 2000;
constexpr uint32_t kRows = 32; // the keys of a round crowd into rows 0 to 31: frequent splits
constexpr size_t kKeys = kRounds * kKeysPerRound;

enum : uint8_t { ABSENT, PUTTING, STORED, DELETING };

// What the writer did, kept outside the store in memory shared with the
// test: a key's state is set before and after each put and delete.
struct Journal {
    std::atomic<uint8_t> state[kKeys];
    std::atomic<uint16_t> ver[kKeys];
    std::atomic<uint32_t> uid[kKeys];
};

// kKeysPerRound keys for each round's window, all in rows below kRows.
std::vector<std::string> crowded_keys()
{
    std::vector<std::vector<std::string>> per_round(kRounds);
    size_t done = 0;
    char buf[32];
    for (uint32_t i = 0; done < kKeys; i++) {
        int n = snprintf(buf, sizeof buf, "x-%010u", i);
        std::string key(buf, static_cast<size_t>(n));
        ZEL_POS p = pos_of(key);
        if (p.win < kFirstWin || p.win >= kFirstWin + kRounds || p.row >= kRows)
            continue;
        auto &bucket = per_round[p.win - kFirstWin];
        if (bucket.size() < kKeysPerRound) {
            bucket.push_back(key);
            done++;
        }
    }
    std::vector<std::string> keys;
    for (const auto &bucket : per_round)
        keys.insert(keys.end(), bucket.begin(), bucket.end());
    return keys;
}

std::string val_of(size_t k, uint16_t ver) { return std::to_string(k) + "." + std::to_string(ver); }

// Puts absent keys and deletes or reads back stored ones, mostly in the
// round's own window (fresh, so its tab splits) and partly in earlier ones
// (whose deletes make compactions), until killed. Small values and many
// deletes keep compactions frequent.
[[noreturn]] void writer(const char *dir, const std::vector<std::string> &keys, Journal *j, int round)
{
    ZEL *zel = zel_attach_existing(dir, "s");
    if (zel == nullptr)
        _exit(4);
    std::mt19937 rng(static_cast<uint32_t>(round) * 7919u + 1);
    for (;;) {
        size_t r = round > 0 && rng() % 4 == 0 ? rng() % static_cast<uint32_t>(round) : static_cast<size_t>(round);
        size_t k = r * kKeysPerRound + rng() % kKeysPerRound;
        if (j->state[k] == ABSENT) {
            uint16_t ver = static_cast<uint16_t>(j->ver[k] + 1);
            j->ver[k] = ver;
            j->state[k] = PUTTING;
            uint32_t uid = put(zel, keys[k], val_of(k, ver));
            j->uid[k] = uid;
            j->state[k] = STORED;
        } else if (rng() % 10 < 4) {
            j->state[k] = DELETING;
            del(zel, keys[k]);
            j->state[k] = ABSENT;
        } else if (get(zel, keys[k]) != val_of(k, j->ver[k])) {
            fprintf(stderr, "writer: wrong value of %s\n", keys[k].c_str());
            _exit(3);
        }
    }
}

// The window counters of the header, read through a mapping of our own.
struct Watch {
    const ZEL_ZEL_MMAP *hdr;
    uint64_t splits(uint32_t w) const { return hdr->wins[w].tabs_parted + hdr->wins[w].tabs_parted_new; }
    uint64_t compactions(uint32_t w) const { return hdr->wins[w].tabs_shrunk; }
};

void spin_for_us(uint32_t us)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Waits until probe() differs from its value now, or for the timeout.
bool wait_for_change(const std::function<uint64_t()> &probe, double timeout_s)
{
    uint64_t start = probe();
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < until)
        if (probe() != start)
            return true;
    return false;
}

class Crash : public CoreTest {
  protected:
    // Settles the keys the killed writer was working on, then checks every
    // key of the rounds so far by key and by id.
    void check_store(ZEL *zel, const std::vector<std::string> &keys, Journal *j, size_t rounds)
    {
        for (size_t k = 0; k < rounds * kKeysPerRound; k++) {
            uint8_t st = j->state[k];
            if (st == PUTTING || st == DELETING) {
                std::optional<std::string> found = get(zel, keys[k]);
                if (found) {
                    EXPECT_EQ(found, val_of(k, j->ver[k])) << "half-done put or delete of " << keys[k];
                    j->uid[k] = zel_uid;
                }
                j->state[k] = found ? STORED : ABSENT;
            }
        }
        size_t stored = 0, wrong = 0;
        for (size_t k = 0; k < rounds * kKeysPerRound && wrong < 10; k++) {
            if (j->state[k] == STORED) {
                stored++;
                std::string want = val_of(k, j->ver[k]);
                bool ok = get(zel, keys[k]) == want && get_uid(zel, j->uid[k]) == want;
                EXPECT_TRUE(ok) << "lost " << keys[k];
                wrong += !ok;
            } else {
                bool ok = !get(zel, keys[k]).has_value();
                EXPECT_TRUE(ok) << "deleted key came back: " << keys[k];
                wrong += !ok;
            }
        }
        EXPECT_GT(stored, 0u);
        expect_store_sound(zel);
    }
};

TEST_F(Crash, KilledWriterLosesNoStoredKey)
{
    std::vector<std::string> keys = crowded_keys();
    auto *j = static_cast<Journal *>(mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                          -1, 0));
    ASSERT_NE(j, MAP_FAILED);
    zel_detach(attach());
    ZEL *watcher = zel_attach_existing(dir(), "s"); // reads the header only
    Watch watch{watcher->zel_mmap};
    std::mt19937 rng(12345);
    int hits = 0;

    for (int round = 0; round < kRounds; round++) {
        const uint32_t w = kFirstWin + round;
        const int mode = round % 3; // 0: during a split, 1: during a compaction, 2: any time
        std::function<uint64_t()> probe = [&] { return watch.splits(w); };
        if (mode == 1)
            probe = [&] {
                uint64_t n = 0;
                for (int r = 0; r <= round; r++)
                    n += watch.compactions(kFirstWin + r);
                return n;
            };
        int pid = spawn([&] { writer(dir(), keys, j, round); });
        bool hit = false;
        if (mode == 2) {
            usleep(1000 + rng() % 30000);
        } else {
            if (mode == 1)
                usleep(2000 + rng() % 5000);
            hit = wait_for_change(probe, 3.0);
            spin_for_us(rng() % 200);
        }
        hits += hit;
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);

        ZEL *zel = zel_attach_existing(dir(), "s");
        ASSERT_NE(zel, nullptr);
        check_store(zel, keys, j, static_cast<size_t>(round) + 1);
        zel_detach(zel);
        if (HasFailure())
            break;
    }

    int leftovers = 0;
    for (int r = 0; r < kRounds; r++)
        for (const auto &e : std::filesystem::directory_iterator(store_dir() + "/" + std::to_string(kFirstWin + r)))
            leftovers += e.path().extension() != ".tab";
    // Whatever the killed writers left in the window directories, every tab
    // still compacts, and nothing is lost by it.
    ZEL *zel = zel_attach_existing(dir(), "s");
    for (int r = 0; r < kRounds; r++) {
        uint32_t w = kFirstWin + r;
        for (uint32_t t = 0; t < zel_win(zel, w)->tabs_used; t++) {
            zel_win_lock(zel, w);
            zel_tab_shrink(zel, w, static_cast<uint16_t>(t));
            zel_win_unlock(zel, w);
        }
    }
    check_store(zel, keys, j, kRounds);
    uint64_t splits = 0, compactions = 0;
    for (int r = 0; r < kRounds; r++) {
        splits += zel_win(zel, kFirstWin + r)->tabs_parted;
        compactions += zel_win(zel, kFirstWin + r)->tabs_shrunk;
    }
    EXPECT_GT(splits, 0u);
    EXPECT_GT(compactions, static_cast<uint64_t>(kRounds));
    RecordProperty("kills_on_trigger", hits);
    RecordProperty("leftover_files", leftovers);
    RecordProperty("splits", static_cast<int>(splits));
    RecordProperty("compactions", static_cast<int>(compactions));
    zel_detach(zel);
    zel_detach(watcher);
    munmap(j, sizeof(Journal));
}

// Kills a process at a random moment of `op`, which it runs in a loop (or
// once), after the counter read by `started` has moved: the moment falls
// anywhere within the operation's `duration_us`. Returns true when the
// process was killed rather than done.
bool kill_during(const std::function<void()> &op, const std::function<uint64_t()> &started, uint32_t duration_us,
                 std::mt19937 &rng)
{
    int pid = spawn(op);
    // A loaded machine may not run the process for a while: then this round
    // kills nothing that matters, and the caller tries again.
    bool moved = wait_for_change(started, 20.0);
    if (moved)
        spin_for_us(rng() % (duration_us + 1));
    kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    return moved && WIFSIGNALED(status);
}

// About 6000 keys of window w that fill its rows up to 16 keys but no
// further, so that they fit one tab; and one more key, of a full row.
std::pair<std::vector<Kv>, std::string> fill_rows(uint32_t w, const char *prefix)
{
    std::vector<Kv> kvs;
    std::string trigger;
    std::vector<int> in_row(ZEL_ROWS, 0);
    for (const auto &k : keys_for(static_cast<int>(w), -1, -1, 6000, prefix)) {
        uint32_t row = pos_of(k).row;
        if (in_row[row] < 16) {
            in_row[row]++;
            kvs.push_back({k, "val-" + k});
        } else if (trigger.empty()) {
            trigger = k;
        }
    }
    return {kvs, trigger};
}

uint64_t micros_of(const std::function<void()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

TEST_F(Crash, CompactionKilledAnywhereLeavesTheTabWhole)
{
    const uint32_t w = 120;
    ZEL *zel = attach();
    std::vector<Kv> live = fill_rows(w, "c").first;
    put_all(zel, live);
    for (size_t i = 0; i < live.size(); i += 7)
        del(zel, live[i].key);
    for (size_t i = 0; i < live.size(); i += 7)
        live[i].key.clear();
    std::erase_if(live, [](const Kv &kv) { return kv.key.empty(); });
    ASSERT_EQ(zel_win(zel, w)->tabs_used, 1u);
    const uint32_t tab_nr = 0;
    auto compact = [&](ZEL *z) {
        zel_win_lock(z, w);
        zel_tab_shrink(z, w, tab_nr);
        zel_win_unlock(z, w);
    };
    uint64_t us = micros_of([&] { compact(zel); });
    std::mt19937 rng(99);
    int kills = 0;
    for (int i = 0; i < 4 && !HasFailure(); i++) {
        kills += kill_during(
            [&] {
                ZEL *other = zel_attach_existing(dir(), "s");
                for (;;)
                    compact(other);
            },
            [&] { return zel_win(zel, w)->tabs_shrunk; }, static_cast<uint32_t>(us), rng);
        expect_all_found(zel, live); // takes over the dead compactor's lock
        expect_store_sound(zel);
    }
    EXPECT_EQ(kills, 4);
    compact(zel);
    expect_all_found(zel, live);
    expect_store_sound(zel);
    RecordProperty("compaction_us", static_cast<int>(us));
    zel_detach(zel);
}

TEST_F(Crash, SplitKilledAnywhereLosesNothing)
{
    const uint32_t w = 121;
    // The put of the trigger splits a tab that holds all the other keys.
    auto rows = fill_rows(w, "s");
    std::vector<Kv> &kvs = rows.first;
    const std::string &trigger = rows.second; // a plain name: lambdas below capture it
    ASSERT_FALSE(trigger.empty());
    for (Kv &kv : kvs) // long values make the split last long enough to be hit
        kv.val += std::string(600, 'p');
    std::mt19937 rng(7);
    uint64_t us = 0;
    int kills = 0;
    // A loaded machine may let a split finish before the kill arrives: try
    // until three kills have landed.
    for (int i = 0; i < 40 && kills < 3 && !HasFailure(); i++) {
        std::string name = "s" + std::to_string(i);
        ZEL *zel = attach(name.c_str());
        put_all(zel, kvs);
        ASSERT_EQ(zel_win(zel, w)->tabs_used, 1u);
        if (i == 0) { // the first split runs to its end and gives the time it takes
            us = micros_of([&] { put(zel, trigger, "trigger"); });
            ASSERT_EQ(zel_win(zel, w)->tabs_used, 2u);
            zel_detach(zel);
            continue;
        }
        bool killed = kill_during(
            [&] {
                ZEL *other = zel_attach_existing(dir(), name.c_str());
                put(other, trigger, "trigger");
                zel_detach(other);
            },
            [&] { return zel_win(zel, w)->tabs_parted_new; }, static_cast<uint32_t>(us), rng);
        kills += killed;
        expect_all_found(zel, kvs); // takes over the dead splitter's lock
        expect_store_sound(zel);
        std::optional<std::string> t = get(zel, trigger);
        if (t)
            EXPECT_EQ(t, "trigger");
        else
            put(zel, trigger, "trigger"); // the split runs again, over what the killed one left
        EXPECT_EQ(zel_win(zel, w)->tabs_used, 2u);
        EXPECT_EQ(get(zel, trigger), "trigger");
        expect_all_found(zel, kvs);
        expect_store_sound(zel);
        zel_detach(zel);
    }
    EXPECT_GE(kills, 1);
    RecordProperty("split_us", static_cast<int>(us));
    RecordProperty("split_kills", kills);
}

// ---- a process that dies at any instruction of a key operation ----------------

struct KeyOp {
    const char *name;
    std::function<void(ZEL *)> run;
};

// Each operation runs in a child that the test steps one instruction at a
// time. After each instruction, the tab's bytes are what a process killed
// there leaves behind: with the repair the next owner of the window lock
// makes (its counters derived from the refs), they must pass the store check.
// A kill lands between two stores only once in thousands of runs; stepping
// tries every such moment.
TEST_F(Crash, KeyOperationKilledAtAnyInstructionLeavesARepairableTab)
{
    const uint32_t w = 130;
    std::vector<std::string> keys = keys_for(static_cast<int>(w), -1, -1, 14, "i");
    const std::string counter = keys.back(), fresh = keys[keys.size() - 2];
    std::vector<Kv> kvs = kvs_for(std::vector<std::string>(keys.begin(), keys.end() - 2), 11);
    const std::vector<KeyOp> ops = {
        {"put of a new key", [&](ZEL *z) { put(z, fresh, "fresh value"); }},
        {"put of a pinned value, aligned behind a filler",
         [&](ZEL *z) {
             zel_make_hash(fresh.data(), static_cast<uint32_t>(fresh.size()));
             zel_put_key_val_pinned(z, nullptr, 24);
         }},
        {"replace",
         [&](ZEL *z) {
             zel_make_hash(kvs[3].key.data(), static_cast<uint32_t>(kvs[3].key.size()));
             zel_set_key_val(z, "a longer value than before", 26);
         }},
        {"replace in place",
         [&](ZEL *z) {
             zel_make_hash(kvs[4].key.data(), static_cast<uint32_t>(kvs[4].key.size()));
             zel_set_key_val(z, "same length", 11);
         }},
        {"delete", [&](ZEL *z) { del(z, kvs[6].key); }},
        {"add that deletes the counter",
         [&](ZEL *z) {
             zel_make_hash(counter.data(), static_cast<uint32_t>(counter.size()));
             zel_add_key_val(z, -5);
         }},
    };
    for (const KeyOp &op : ops) {
        SCOPED_TRACE(op.name);
        std::string name = "k" + std::to_string(&op - ops.data());
        ZEL *zel = attach(name.c_str());
        put_all(zel, kvs);
        zel_make_hash(counter.data(), static_cast<uint32_t>(counter.size()));
        zel_add_key_val(zel, 5);
        ASSERT_EQ(zel_win(zel, w)->tabs_used, 1u);

        std::string file = tab_path(w, 0, name.c_str());
        const uint32_t size = ZEL_TAB_SIZE_NEW; // the operations stay inside the new tab
        int fd = open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const char *tab = static_cast<const char *>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
        close(fd);
        ASSERT_NE(tab, MAP_FAILED);

        int pid = spawn_traced(
            dir(), name.c_str(),
            [&](ZEL *z) { CHILD_CHECK(get(z, kvs[0].key) == kvs[0].val); }, // the tab is mapped before the steps
            op.run);
        std::vector<char> seen(tab, tab + size);
        std::vector<uint64_t> image(size / sizeof(uint64_t));
        auto *img = reinterpret_cast<ZEL_TAB_MMAP *>(image.data());
        Stepper stepper(pid); // every instruction: the records are written by memcpy
        uint32_t changes = 0;
        std::string problem;
        while (stepper.next()) {
            if (memcmp(tab, seen.data(), size) == 0)
                continue;
            changes++;
            memcpy(seen.data(), tab, size);
            memcpy(image.data(), tab, size);
            zel_tab_recount(zel, w, 0, img);
            if (verify_tab_image(zel, w, 0, img, size, &problem) != 0) {
                stepper.kill_child();
                break;
            }
        }
        uint32_t steps = stepper.steps();
        EXPECT_EQ(problem, "") << "killed after instruction " << steps;
        if (problem.empty()) {
            EXPECT_TRUE(stepper.exited_ok());
        }
        EXPECT_GT(changes, 1u);
        munmap(const_cast<char *>(tab), size);
        expect_store_sound(zel);
        zel_detach(zel);
        RecordProperty(std::string("steps_") + name, static_cast<int>(steps));
    }
}

} // namespace
