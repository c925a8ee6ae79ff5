// Tab copy iteration, the garbage statistic and the settings.
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"
#include "window/zel.window.h"

namespace {

class Iterate : public CoreTest {};
class IterateThreads : public Iterate {};

// Each call copies the tab at the given position and then moves the position on. In a new store
// every window has one tab, so the window goes up by one per call and is back at 0 after the last.
TEST_F(Iterate, WalkOfANewStoreVisitsEveryWindowOnce)
{
    ZEL *zel = attach();
    uint32_t w = 0, t = 0;
    for (uint32_t i = 0; i < ZEL_WINS; i++) {
        zel_tab_copy_iterate(zel, &w, &t);
        ASSERT_EQ(w, (i + 1) % ZEL_WINS);
        ASSERT_EQ(t, 0u);
        ASSERT_EQ(zel_tab_len, ZEL_TAB_SIZE_NEW);
        EXPECT_EQ(zel_tab->tab_size, ZEL_TAB_SIZE_NEW);
        EXPECT_EQ(zel_tab->tab_used, ZEL_TAB_DATA_OFFSET);
    }
    EXPECT_EQ(tab(200, 0).tab_size(), ZEL_TAB_SIZE_NEW) << "the walk initialised the headers";
    // One mapping for the header and one for the tab of each window: unlike the garbage statistic,
    // the walk maps what it reads.
    EXPECT_EQ(zel->count_mmap, 1u + ZEL_WINS);
    zel_detach(zel);
}

TEST_F(Iterate, PositionMovesThroughTheTabsOfAWindow)
{
    ZEL *zel = attach();
    give_tabs(20, 3);
    // Pairs of the position given and the one expected back. The tab number rises until the
    // window's last tab, then the next window starts at tab 0; window 255 goes on to window 0.
    const std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>>> steps = {
        {{20, 0}, {20, 1}}, {{20, 1}, {20, 2}}, {{20, 2}, {21, 0}}, {{19, 0}, {20, 0}}, {{255, 0}, {0, 0}},
    };
    for (const auto &[from, to] : steps) {
        uint32_t w = from.first, t = from.second;
        zel_tab_copy_iterate(zel, &w, &t);
        EXPECT_EQ(w, to.first) << from.first << "," << from.second;
        EXPECT_EQ(t, to.second) << from.first << "," << from.second;
        EXPECT_EQ(zel_tab_len, ZEL_TAB_SIZE_NEW);
    }
    zel_detach(zel);
}

TEST_F(IterateThreads, CopyIsTheTabAndTheBufferOnlyGrows)
{
    ZEL *zel = attach();
    std::string key = keys_for(22, -1, -1, 1)[0];
    // Mark, two lengths and a 12-byte key take 1 + 8 + 12 = 21 bytes, so the whole record is 5000
    // bytes. That is more than a new tab has free, and the tab has to grow.
    uint32_t uid = put(zel, key, std::string(5000 - 21, 'v'));
    ASSERT_EQ(tab(22, 0).tab_size(), 77824u);
    // A thread of its own, so that its buffer starts small.
    std::thread th([&] {
        uint32_t w = 23, t = 0;
        zel_tab_copy_iterate(zel, &w, &t);
        EXPECT_EQ(zel_tab_size, ZEL_TAB_SIZE_NEW);
        // Only the window is set again: windows 22 to 24 have one tab each, so every call leaves t
        // at 0.
        w = 22;
        zel_tab_copy_iterate(zel, &w, &t);
        EXPECT_EQ(zel_tab_len, 77824u);
        EXPECT_EQ(zel_tab_size, 77824u);
        TabImage copy(zel_tab, zel_tab_len);
        EXPECT_TRUE(copy.bytes == read_file(tab_path(22, 0)));
        RefImage ref = copy.ref(uid_row(uid), uid_ref(uid));
        EXPECT_EQ(copy.record(ref.pos).key, key) << "pos counts from the start of the copy";
        // A smaller tab after a large one: zel_tab_len follows the tab just copied, while
        // zel_tab_size, the size of the buffer, keeps its highest value. Readers of the copy must
        // go by zel_tab_len.
        w = 24;
        zel_tab_copy_iterate(zel, &w, &t);
        EXPECT_EQ(zel_tab_len, ZEL_TAB_SIZE_NEW);
        EXPECT_EQ(zel_tab_size, 77824u);
    });
    th.join();
    zel_detach(zel);
}

// A new window has tab 0 and no tab 5. The position is taken as given, so a wrong one ends in a
// reported stat() failure and not in a skip to the next window.
TEST_F(Iterate, PositionOfAMissingTabFileIsReported)
{
    ZEL *zel = attach();
    ChildResult r = run_in_child([&] {
        uint32_t w = 30, t = 5;
        zel_tab_copy_iterate(zel, &w, &t);
    });
    expect_report(r, "stat(): ");
    zel_detach(zel);
}

TEST_F(Iterate, GarbageCountsDeletedRecordsOfEveryTab)
{
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(keys_for(24, -1, -1, 3)); // records of 29 bytes
    std::vector<Kv> other = kvs_for(keys_for(25, -1, -1, 1));
    put_all(zel, kvs);
    put_all(zel, other);
    EXPECT_EQ(zel_debug_get_garbage(zel), 0u);
    del(zel, kvs[0].key);
    EXPECT_EQ(zel_debug_get_garbage(zel), 29u);

    // A second handle on the same store that has mapped just the header. It must give the same
    // figures as the first, and its count of 1 afterwards shows that the statistic does without
    // mapping tabs.
    ZEL *fresh = zel_attach_existing(dir(), "s"); // has mapped no tab
    ASSERT_NE(fresh, nullptr);
    uint64_t mmaps = win(24).tabs_mmaps;
    EXPECT_EQ(zel_debug_get_garbage(fresh), 29u);
    EXPECT_EQ(fresh->count_mmap, 1u) << "the statistic maps no tab";
    EXPECT_EQ(win(24).tabs_mmaps, mmaps);
    del(zel, other[0].key);
    EXPECT_EQ(zel_debug_get_garbage(zel), 58u);
    EXPECT_EQ(zel_debug_get_garbage(fresh), 58u);
    zel_detach(fresh);

    // Two live records make 58 bytes, and 29 free is more than 58 / 4, so this copy empties the
    // garbage of window 24. What remains is the 29 bytes deleted in window 25.
    EXPECT_EQ(get(zel, kvs[1].key), kvs[1].val); // compacts window 24: 29 > 58 / 4
    EXPECT_EQ(zel_debug_get_garbage(zel), 29u);

    ZEL *fixed = attach("f");
    zel_set_is_fixed_len(fixed, 4, 4);
    std::vector<std::string> keys = short_keys(26, 4, 2);
    put(fixed, keys[0], "1234");
    put(fixed, keys[1], "5678");
    del(fixed, keys[0]);
    // A record of fixed length is 1 + 4 + 4 = 9 bytes, and its deletion counts in full.
    EXPECT_EQ(zel_debug_get_garbage(fixed), 9u);
    zel_detach(fixed);
    zel_detach(zel);
}

TEST_F(Iterate, SettingsThatAreRefused)
{
    ZEL *zel = attach();
    expect_report(run_in_child([&] { zel_set_is_lockable(zel, 2); }), "ERROR: is_lockable must be 0 or 1");
    expect_report(run_in_child([] { zel_set_data_need_factor(0); }), "ERROR: data_needed_factor must be > 0");
    zel_set_is_lockable(zel, 0);
    EXPECT_EQ(zel->is_lockable, 0u);
    zel_set_is_lockable(zel, 1);
    EXPECT_EQ(zel->is_lockable, 1u);
    zel_detach(zel);
}

// The same record goes into two new windows, once from a thread that set the factor to 3 and once
// from the main thread after that one has ended. The main thread's tab comes out 8192 bytes
// smaller, so the setting did not reach it.
TEST_F(IterateThreads, GrowthFactorBelongsToTheThread)
{
    ZEL *zel = attach();
    std::string big(5000 - 21, 'b');
    std::thread th([&] {
        zel_set_data_need_factor(3);
        put(zel, keys_for(26, -1, -1, 1)[0], big);
    });
    th.join();
    put(zel, keys_for(27, -1, -1, 1)[0], big);
    EXPECT_EQ(tab(26, 0).tab_size(), 86016u);
    EXPECT_EQ(tab(27, 0).tab_size(), 77824u);
    zel_detach(zel);
}

TEST_F(Iterate, FixedLengthRecordTakesNineBytes)
{
    ZEL *zel = attach();
    zel_set_is_fixed_len(zel, 4, 4);
    EXPECT_EQ(zel->is_fixed_key_val_len, 1u);
    std::string key = short_keys(28, 4, 1)[0];
    uint32_t uid = put(zel, key, "WXYZ");
    TabImage t = tab(28, 0);
    EXPECT_EQ(t.tab_data_used(), 9u);
    EXPECT_EQ(t.tab_used(), ZEL_TAB_DATA_OFFSET + 9);
    EXPECT_EQ(t.bytes[ZEL_TAB_DATA_OFFSET], 0x3E);
    // Key and value follow the mark byte directly. With no lengths in the record, they are known
    // only from the handle, so its setting has to be the one the store was written with.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&t.bytes[ZEL_TAB_DATA_OFFSET + 1]), 8), key + "WXYZ");
    EXPECT_EQ(get(zel, key), "WXYZ");
    EXPECT_EQ(get_uid(zel, uid), "WXYZ");
    zel_detach(zel);
}

TEST_F(Iterate, UnlockedHandleTakesNoLock)
{
    ZEL *zel = attach();
    std::string key = keys_for(29, -1, -1, 1)[0];
    ChildResult r = run_in_child(
        [&] {
            // The lock is taken by hand and kept during the put, the get and the walk. With
            // locking still on, the first of them would wait for its own thread until the time
            // limit.
            zel_set_is_lockable(zel, 0);
            ZEL_SPIN_LOCK *lock = &zel->zel_mmap->wins[29].lock;
            zel_spin_lock_take(lock); // held by this thread: a locking operation would stop here
            put(zel, key, "unlocked");
            if (get(zel, key) != "unlocked")
                _exit(3);
            uint32_t w = 29, t = 0;
            zel_tab_copy_iterate(zel, &w, &t);
            // The lock must still carry this thread's id: an operation that released it without
            // having taken it would show here. Exit status 3 stands for a wrong value, 4 for a
            // lost lock.
            if (lock->lock != zel_lock_our_tid())
                _exit(4);
            // The lock lies in the store's shared header, so it has to be free again before the
            // parent reads the key with locking on.
            zel_spin_unlock(lock);
        },
        20);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(get(zel, key), "unlocked");
    zel_detach(zel);
}

// The statistic takes no lock: an update callback, which runs under the lock
// of its key's window, may read it.
ZEL *garbage_zel;
uint64_t garbage_seen;
// Returns 0 so that the update reports a plain ZEL_RET_FOUND. The figure goes out through a
// global, as a callback has no other way to hand it back and is a plain function without captures.
uint32_t read_garbage(const char *, uint32_t)
{
    garbage_seen = zel_debug_get_garbage(garbage_zel);
    return 0;
}

TEST_F(Iterate, GarbageIsReadFromInsideAnUpdateCallback)
{
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(keys_for(27, -1, -1, 3)); // records of 29 bytes
    put_all(zel, kvs);
    del(zel, kvs[0].key);
    garbage_zel = zel;
    // A child with a time limit: if the statistic did take the window's lock, the callback would
    // wait for a lock held by its own thread, and the test would fail instead of hanging.
    ChildResult r = run_in_child(
        [&] {
            zel_upd_callback_set(read_garbage);
            zel_make_hash(kvs[1].key.data(), static_cast<uint32_t>(kvs[1].key.size()));
            CHILD_CHECK(zel_upd_key_val(zel) == ZEL_RET_FOUND);
            CHILD_CHECK(garbage_seen == 29);
        },
        20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    zel_detach(zel);
}

} // namespace
