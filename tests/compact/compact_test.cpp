// Compaction: the replacement file as the disk shows it (records in ref
// order, counters, growth while the records move), ids across compactions,
// other processes following a replaced file, and stale copies left behind by
// a split that was cut short.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"
#include "window/zel.window.h"

namespace {

class Compact : public CoreTest {
  protected:
    // Compacts (w, t) as the library's own callers do: under the window lock.
    static void shrink(ZEL *zel, uint32_t w, uint16_t t)
    {
        zel_win_lock(zel, w);
        zel_tab_shrink(zel, w, t);
        zel_win_unlock(zel, w);
    }
};

void expect_compacted_in_ref_order(const TabImage &t, const std::vector<Kv> &live)
{
    EXPECT_EQ(t.tab_data_free(), 0u);
    EXPECT_EQ(t.tab_data_free_pos(), 0u);
    EXPECT_EQ(t.tab_used() - ZEL_TAB_DATA_OFFSET, t.tab_data_used());
    EXPECT_EQ(t.tab_refs_used(), live.size());
    expect_tab_header_sound(t);
    uint32_t next = ZEL_TAB_DATA_OFFSET;
    for (const auto &[slot, ref] : t.used_refs()) {
        EXPECT_EQ(ref.pos, next) << "slot " << slot << ": records lie back to back in ref order";
        RecordImage rec = t.record(ref.pos);
        EXPECT_EQ(rec.type, 0x3E);
        auto kv = std::find_if(live.begin(), live.end(), [&](const Kv &e) { return e.key == rec.key; });
        ASSERT_NE(kv, live.end()) << rec.key;
        EXPECT_EQ(rec.val, kv->val);
        EXPECT_EQ(slot, uid_row(kv->uid) * ZEL_REFS + uid_ref(kv->uid)) << "same row and ref slot";
        next += 9 + static_cast<uint32_t>(rec.key.size() + rec.val.size());
    }
    EXPECT_EQ(next, t.tab_used());
}

TEST_F(Compact, TabWithoutLiveRecords)
{
    ZEL *zel = attach();
    // A tab this process has never mapped, and one whose keys were all deleted.
    shrink(zel, 3, 0);
    std::vector<Kv> kvs = kvs_for(keys_for(4, -1, -1, 3));
    put_all(zel, kvs);
    for (const auto &kv : kvs)
        del(zel, kv.key);
    uint32_t mmaps = zel->count_mmap;
    shrink(zel, 4, 0);
    EXPECT_EQ(zel->count_mmap, mmaps) << "one mapping replaced another";
    for (uint32_t w : {3u, 4u}) {
        TabImage t = tab(w, 0);
        EXPECT_EQ(t.bytes.size(), ZEL_TAB_SIZE_NEW);
        EXPECT_EQ(t.tab_size(), ZEL_TAB_SIZE_NEW);
        EXPECT_EQ(t.tab_used(), ZEL_TAB_DATA_OFFSET);
        EXPECT_EQ(t.tab_refs_used(), 0u);
        EXPECT_EQ(t.tab_data_free_pos(), 0u);
        EXPECT_EQ(t.tab_data_free(), 0u);
        EXPECT_EQ(t.tab_data_used(), 0u);
        EXPECT_EQ(win(w).tabs_shrunk, 1u);
    }
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Compact, RecordsEndInRefOrder)
{
    ZEL *zel = attach();
    // Stored first but in row 1: it must come after the four keys of row 0.
    std::vector<Kv> kvs = kvs_for(keys_for(5, -1, 1, 1), 5);
    std::vector<Kv> row0 = kvs_for(keys_for(5, -1, 0, 4), 11);
    kvs.insert(kvs.end(), row0.begin(), row0.end());
    Kv garbage{keys_for(5, -1, -1, 1, "g")[0], std::string(1000, 'x')};
    put_all(zel, kvs);
    put(zel, garbage.key, garbage.val);
    EXPECT_LT(tab(5, 0).ref(1, 0).pos, tab(5, 0).ref(0, 3).pos);
    // Compaction writes 0x3E whatever the old type byte held.
    uint32_t pos02 = tab(5, 0).ref(0, 2).pos;
    write_u32_at(tab_path(5, 0), pos02, tab(5, 0).u32(pos02) & 0xFFFFFF00u);
    ASSERT_EQ(tab(5, 0).bytes[pos02], 0x00);

    EXPECT_EQ(del(zel, garbage.key), ZEL_RET_FOUND);
    uint32_t mmaps = zel->count_mmap;
    EXPECT_EQ(get(zel, kvs[0].key), kvs[0].val); // the copy compacts: 1021 free > 154 used / 4
    EXPECT_EQ(win(5).tabs_shrunk, 1u);
    EXPECT_EQ(zel->count_mmap, mmaps);
    TabImage t = tab(5, 0);
    EXPECT_EQ(t.bytes.size(), ZEL_TAB_SIZE_NEW);
    expect_compacted_in_ref_order(t, kvs);
    EXPECT_EQ(t.ref(0, 0).pos, ZEL_TAB_DATA_OFFSET);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Compact, FixedLengthRecordsHaveNoLengthFields)
{
    ZEL *zel = attach();
    zel_set_is_fixed_len(zel, 4, 4);
    std::vector<Kv> kvs;
    for (const auto &k : short_keys(6, 4, 5))
        kvs.push_back({k, "v" + k.substr(0, 3)});
    put_all(zel, kvs);
    del(zel, kvs[1].key);
    del(zel, kvs[3].key);
    kvs.erase(kvs.begin() + 3);
    kvs.erase(kvs.begin() + 1);
    shrink(zel, 6, 0);

    TabImage t = tab(6, 0);
    EXPECT_EQ(t.tab_data_free(), 0u);
    EXPECT_EQ(t.tab_data_free_pos(), 0u);
    EXPECT_EQ(t.tab_data_used(), 27u);
    EXPECT_EQ(t.tab_used(), ZEL_TAB_DATA_OFFSET + 27);
    EXPECT_EQ(t.tab_refs_used(), 3u);
    uint32_t next = ZEL_TAB_DATA_OFFSET;
    for (const auto &[slot, ref] : t.used_refs()) {
        EXPECT_EQ(ref.pos, next);
        EXPECT_EQ(t.bytes[ref.pos], 0x3E);
        std::string bytes(reinterpret_cast<const char *>(&t.bytes[ref.pos + 1]), 8);
        auto kv = std::find_if(kvs.begin(), kvs.end(), [&](const Kv &e) { return e.key + e.val == bytes; });
        EXPECT_NE(kv, kvs.end()) << "slot " << slot;
        next += 9;
    }
    expect_all_found(zel, kvs);
    zel_detach(zel);
}

struct MoveGrowth {
    uint32_t first, second; // record sizes, in ref order
    uint32_t factor;
    uint32_t tab_size; // of the replacement file
};

TEST_F(Compact, ReplacementGrowsWhileRecordsMove)
{
    // The first record leaves 32 bytes of a new file when the second arrives.
    const std::vector<MoveGrowth> cases = {
        {4040, 100, 1, 73728},
        {4040, 5000, 1, 77824},
        {4040, 5000, 3, 86016},
        {4040, 32, 1, ZEL_TAB_SIZE_NEW},
    };
    ZEL *zel = attach();
    for (size_t c = 0; c < cases.size(); c++) {
        uint32_t w = static_cast<uint32_t>(10 + c);
        std::vector<std::string> keys = keys_for(static_cast<int>(w), -1, -1, 2);
        std::sort(keys.begin(), keys.end(),
                  [](const std::string &a, const std::string &b) { return pos_of(a).row < pos_of(b).row; });
        ASSERT_LT(pos_of(keys[0]).row, pos_of(keys[1]).row);
        std::vector<Kv> kvs = {{keys[1], std::string(cases[c].second - 21, 'b')},
                               {keys[0], std::string(cases[c].first - 21, 'a')}};
        put_all(zel, kvs);
        zel_set_data_need_factor(cases[c].factor);
        shrink(zel, w, 0);
        zel_set_data_need_factor(1);
        TabImage t = tab(w, 0);
        EXPECT_EQ(t.bytes.size(), cases[c].tab_size) << "case " << c;
        EXPECT_EQ(t.tab_size(), cases[c].tab_size) << "case " << c;
        EXPECT_EQ(zel->tabs[w][0].tab_size, cases[c].tab_size) << "case " << c;
        EXPECT_EQ(t.ref(pos_of(keys[1]).row, 0).pos, 69600u) << "case " << c;
        expect_compacted_in_ref_order(t, kvs);
        expect_all_found(zel, kvs);
    }
    zel_detach(zel);
}

TEST_F(Compact, IdsHoldAcrossManyCompactions)
{
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(keys_for(7, -1, -1, 1500), 6);
    std::mt19937 rng(7);
    std::vector<bool> live(kvs.size(), false);
    for (int round = 0; round < 4; round++) {
        for (size_t i = 0; i < kvs.size(); i++) {
            if (!live[i] && rng() % 2) {
                kvs[i].val = "r" + std::to_string(round) + "." + std::to_string(i);
                kvs[i].uid = put(zel, kvs[i].key, kvs[i].val);
                live[i] = true;
            } else if (live[i] && rng() % 3 == 0) {
                EXPECT_EQ(del(zel, kvs[i].key), ZEL_RET_FOUND);
                live[i] = false;
            }
        }
        std::vector<Kv> present;
        for (size_t i = 0; i < kvs.size(); i++) {
            if (live[i])
                present.push_back(kvs[i]);
            else
                EXPECT_EQ(get(zel, kvs[i].key), std::nullopt) << kvs[i].key;
        }
        expect_all_found(zel, present);
        expect_store_sound(zel);
    }
    EXPECT_GE(win(7).tabs_shrunk, 4u);
    zel_detach(zel);
}

TEST_F(Compact, ReplacedFileIsFollowedByAnotherProcess)
{
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(keys_for(8, -1, -1, 6), 20);
    put_all(zel, kvs);
    WinImage before = win(8);
    uint32_t mmaps = zel->count_mmap;
    int pid = spawn([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        for (int i = 0; i < 3; i++)
            del(other, kvs[i].key);
        get(other, kvs[3].key); // compacts: 123 free > 123 used / 4
        zel_detach(other);
    });
    ASSERT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(win(8).tabs_shrunk, before.tabs_shrunk + 1);
    EXPECT_EQ(win(8).tabs_mmaps, before.tabs_mmaps + 2) << "the other process: first map, then the new file";
    EXPECT_EQ(zel->tabs[8][0].tab_mmap->tab_size, ZEL_TAB_SIZE_REPLACED) << "the old file is marked";

    kvs.erase(kvs.begin(), kvs.begin() + 3);
    EXPECT_EQ(get(zel, kvs[0].key), kvs[0].val);
    EXPECT_EQ(win(8).tabs_mmaps, before.tabs_mmaps + 3) << "this process maps the new file";
    EXPECT_EQ(win(8).tabs_mremaps, before.tabs_mremaps);
    EXPECT_EQ(zel->count_mmap, mmaps);
    EXPECT_EQ(zel->tabs[8][0].tab_mmap->tab_size, ZEL_TAB_SIZE_NEW);
    expect_all_found(zel, kvs);
    zel_detach(zel);
}

// A compaction killed after marking the old file replaced but before its
// replacement took the name leaves the intact old file, marked, at the
// name: every process goes on with it.
TEST_F(Compact, MarkedFileStillAtItsNameStaysInUse)
{
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(keys_for(16, -1, -1, 20));
    put_all(zel, kvs);
    uint64_t mmaps = win(16).tabs_mmaps;
    write_u32_at(tab_path(16, 0), 0, ZEL_TAB_SIZE_REPLACED);
    expect_all_found(zel, kvs); // this process had mapped it: it maps the name again
    EXPECT_EQ(win(16).tabs_mmaps, mmaps + 1);
    EXPECT_EQ(tab(16, 0).tab_size(), ZEL_TAB_SIZE_NEW);
    write_u32_at(tab_path(16, 0), 0, ZEL_TAB_SIZE_REPLACED);
    ZEL *fresh = zel_attach_existing(dir(), "s"); // maps it for the first time
    expect_all_found(fresh, kvs);
    expect_store_sound(fresh);
    zel_detach(fresh);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

// A record whose lengths reach past the tab is reported by the compaction
// that meets it, not followed out of the mapping.
TEST_F(Compact, BrokenRecordIsReportedNotMoved)
{
    for (uint32_t bad_key_len : {0x00FFFFFFu, 0xFFFFFFFFu}) {
        std::string name = "b" + std::to_string(bad_key_len >> 24);
        ZEL *zel = attach(name.c_str());
        std::vector<Kv> kvs = kvs_for(keys_for(17, -1, -1, 3));
        put_all(zel, kvs);
        write_u32_at(tab_path(17, 0, name.c_str()), ZEL_TAB_DATA_OFFSET + 1, bad_key_len);
        ChildResult r = run_in_child([&] { shrink(zel, 17, 0); });
        EXPECT_EQ(r.exit_status, 1) << "signal " << r.signal << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("INTERNAL"), std::string::npos) << r.out;
        zel_detach(zel);
    }
}

// A split that dies after copying a record to the new tab, and after handing
// its tab2 over, leaves the old copy behind: a ref whose tab2 maps elsewhere.
// That copy is no corruption, never answers a lookup, and the next
// compaction of its tab drops it.
TEST_F(Compact, DropsStaleCopiesOfACutShortSplit)
{
    ZEL *zel = attach();
    std::vector<std::string> row_keys = keys_for(9, -1, 44, 17);
    std::vector<Kv> kvs = kvs_for(row_keys);
    put_all(zel, kvs);
    ASSERT_EQ(win(9).tabs_used, 2u) << "the 17th key split the tab";

    // An odd tab2 key now in tab 1 whose slot is free in tab 0.
    const Kv *moved = nullptr;
    TabImage t0 = tab(9, 0);
    for (const auto &kv : kvs)
        if (uid_tab2(kv.uid) % 2 == 1 && t0.ref(uid_row(kv.uid), uid_ref(kv.uid)).pos == 0)
            moved = &kv;
    ASSERT_NE(moved, nullptr);
    const std::string stale_val = std::string(moved->val.size(), 'S');

    // Append the stale record to tab 0 through this process's mapping and
    // point the free slot at it, as the cut-short split left it.
    zel_win_lock(zel, 9);
    ZEL_TAB_MMAP *t = zel_tab_access(zel, 9, 0);
    uint32_t at = t->tab_used;
    uint32_t key_len = static_cast<uint32_t>(moved->key.size()), val_len = static_cast<uint32_t>(stale_val.size());
    uint32_t size = 9 + key_len + val_len;
    ASSERT_LE(at + size, t->tab_size);
    char *b = zel_tab_bytes(t) + at;
    b[0] = 0x3E;
    memcpy(b + 1, &key_len, 4);
    memcpy(b + 5, moved->key.data(), key_len);
    memcpy(b + 5 + key_len, &val_len, 4);
    memcpy(b + 9 + key_len, stale_val.data(), val_len);
    t->tab_used += size;
    t->tab_data_used += size;
    t->tab_refs_used += 1;
    ZEL_POS p = pos_of(moved->key);
    ZEL_REF_MMAP &ref = t->row[uid_row(moved->uid)].ref[uid_ref(moved->uid)];
    ref.pos = at;
    ref.tab = p.tab2;
    ref.rnd = p.rnd;
    zel_win_unlock(zel, 9);

    expect_store_sound(zel);
    expect_all_found(zel, kvs); // the moved key answers from tab 1, never with the stale value
    shrink(zel, 9, 0);
    EXPECT_EQ(tab(9, 0).ref(uid_row(moved->uid), uid_ref(moved->uid)).pos, 0u) << "the stale copy is dropped";
    uint32_t even = 0;
    for (const auto &kv : kvs)
        even += uid_tab2(kv.uid) % 2 == 0;
    EXPECT_EQ(tab(9, 0).tab_refs_used(), even);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

// Garbage in front of a start line is no garbage a compaction can reclaim:
// the line is used in place and never moves. One compaction finds that out;
// the operations after it do not compact again, until they make garbage
// that can go.
TEST_F(Compact, GarbageInFrontOfAStartLineIsNotDueAgain)
{
    const uint32_t w = 50;
    ZEL *zel = attach();
    std::vector<std::string> keys = keys_for(w, -1, -1, 2200);
    std::vector<Kv> old_keys, new_keys;
    for (size_t i = 0; i < keys.size(); i++)
        (i < 2000 ? old_keys : new_keys).push_back({keys[i], std::string(100 - 9 - keys[i].size(), 'o')});
    put_all(zel, old_keys);
    const std::string line = keys_for(w, -1, -1, 1, "line")[0];
    zel_race_init(zel, line.data(), static_cast<uint32_t>(line.size()));
    ASSERT_EQ(win(w).tabs_used, 1u);
    for (const auto &kv : old_keys)
        ASSERT_EQ(del(zel, kv.key), ZEL_RET_FOUND);

    uint64_t shrunk = win(w).tabs_shrunk;
    for (auto &kv : new_keys) {
        kv.uid = put(zel, kv.key, kv.val);
        EXPECT_EQ(get(zel, kv.key), kv.val);
    }
    EXPECT_EQ(win(w).tabs_shrunk - shrunk, 1u) << "400 operations on a tab whose garbage no compaction can reclaim";
    expect_all_found(zel, new_keys);

    for (const auto &kv : new_keys)
        ASSERT_EQ(del(zel, kv.key), ZEL_RET_FOUND);
    shrunk = win(w).tabs_shrunk;
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(get(zel, line), std::string(1, '\0'));
    EXPECT_EQ(win(w).tabs_shrunk - shrunk, 1u) << "the new garbage is reclaimed once";
    zel_race_start(zel, line.data(), static_cast<uint32_t>(line.size()), 1);
    expect_store_sound(zel);
    zel_detach(zel);
}

// A put that finds its tab due for compaction, with and without a start line
// in the tab, on a thread with a small stack.
TEST_F(Compact, PutThatCompactsRunsOnASmallStack)
{
    ZEL *zel = attach();
    for (uint32_t w : {51u, 52u}) {
        if (w == 52) {
            const std::string line = keys_for(w, -1, -1, 1, "line")[0];
            zel_race_init(zel, line.data(), static_cast<uint32_t>(line.size()));
        }
        std::vector<Kv> kvs = kvs_for(keys_for(w, -1, -1, 11), 20);
        std::vector<Kv> first10(kvs.begin(), kvs.begin() + 10);
        put_all(zel, first10);
        for (int i = 0; i < 5; i++)
            del(zel, kvs[i].key);
        uint64_t shrunk = win(w).tabs_shrunk;
        ChildResult r = run_in_child([&] {
            run_on_thread_with_stack([&] { CHILD_CHECK(put(zel, kvs[10].key, kvs[10].val) != ZEL_UID_NONE); },
                                     64 * 1024);
        });
        EXPECT_EQ(r.exit_status, 0) << "window " << w << ": signal " << r.signal << "\n" << r.out;
        EXPECT_EQ(win(w).tabs_shrunk, shrunk + 1) << "window " << w;
        EXPECT_EQ(get(zel, kvs[10].key), kvs[10].val) << "window " << w;
    }
    expect_store_sound(zel);
    zel_detach(zel);
}

} // namespace
