// Splitting: which tab2 values the first and the second split of a window
// hand over, where the records go, the rows no split can relieve, the window
// that has no tab number left, and other processes following a split.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"

namespace {

// The names in a directory.
std::set<std::string> dir_names(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

class Split : public CoreTest {
  protected:
    // Every key is in the tab its tab2 maps to, in its own row and ref slot.
    void expect_keys_in_place(uint32_t w, const std::vector<Kv> &kvs)
    {
        WinImage hdr = win(w);
        std::vector<TabImage> tabs;
        for (uint32_t t = 0; t < hdr.tabs_used; t++)
            tabs.push_back(tab(w, t));
        for (const auto &kv : kvs) {
            uint32_t t = hdr.tabs[uid_tab2(kv.uid)];
            ASSERT_LT(t, tabs.size());
            const TabImage &img = tabs[t];
            RefImage ref = img.ref(uid_row(kv.uid), uid_ref(kv.uid));
            ASSERT_NE(ref.pos, 0u) << kv.key << " not in tab " << t;
            EXPECT_EQ(img.record(ref.pos).key, kv.key);
            EXPECT_EQ(ref.tab2, uid_tab2(kv.uid));
        }
    }

    // A tab just made by a split, or just compacted by one, into which the key
    // whose put split it (id `last`) may have been appended afterwards.
    void expect_tab_compact(uint32_t w, uint32_t t, uint32_t keys, uint32_t last)
    {
        TabImage img = tab(w, t);
        EXPECT_EQ(img.tab_data_free(), 0u) << "tab " << t;
        EXPECT_EQ(img.tab_refs_used(), keys) << "tab " << t;
        EXPECT_EQ(img.tab_used() - ZEL_TAB_DATA_OFFSET, img.tab_data_used()) << "tab " << t;
        uint32_t next = ZEL_TAB_DATA_OFFSET, last_slot = uid_row(last) * ZEL_REFS + uid_ref(last);
        uint32_t last_pos = 0;
        for (const auto &[slot, ref] : img.used_refs()) {
            RecordImage rec = img.record(ref.pos);
            if (slot == last_slot && pos_of(rec.key).tab2 == uid_tab2(last)) {
                last_pos = ref.pos;
                continue;
            }
            EXPECT_EQ(ref.pos, next) << "tab " << t << " slot " << slot << ": records in ref order";
            next += 9 + static_cast<uint32_t>(rec.key.size() + rec.val.size());
        }
        if (last_pos) {
            EXPECT_EQ(last_pos, next) << "tab " << t << ": the new key comes after the moved ones";
        }
        expect_tab_header_sound(img);
    }
};

// `count` keys of row `row` of window `w` whose tab2 & mask equals bits.
std::vector<std::string> row_keys(uint32_t w, uint32_t row, size_t count, uint32_t mask, uint32_t bits)
{
    std::vector<std::string> out;
    for (const auto &k : keys_for(static_cast<int>(w), -1, static_cast<int>(row), count * (mask ? 3 : 1)))
        if ((pos_of(k).tab2 & mask) == bits && out.size() < count)
            out.push_back(k);
    return out;
}

void race_init(ZEL *zel, const std::string &line)
{
    zel_race_init(zel, line.data(), static_cast<uint32_t>(line.size()));
}

// The line works: a race of one horse leaves at once.
void race_alone(ZEL *zel, const std::string &line)
{
    zel_race_start(zel, line.data(), static_cast<uint32_t>(line.size()), 1);
}

// No split handed over nothing: every tab of the window serves a tab2 value.
void expect_every_tab_serves_a_tab2(const WinImage &w)
{
    std::vector<bool> serves(w.tabs_used, false);
    for (uint32_t t2 = 0; t2 < ZEL_TABS_PER_WIN; t2++)
        if (w.tabs[t2] < w.tabs_used)
            serves[w.tabs[t2]] = true;
    for (uint32_t t = 0; t < w.tabs_used; t++)
        EXPECT_TRUE(serves[t]) << "tab " << t << " serves no tab2 value";
}

TEST_F(Split, FirstAndSecondSplitOfAWindow)
{
    const uint32_t w = 12;
    ZEL *zel = attach();
    // Keys of other rows, then 16 keys of row 100: the row is full.
    std::vector<Kv> others;
    for (const auto &k : keys_for(w, -1, -1, 40, "o"))
        if (pos_of(k).row != 100 && pos_of(k).row != 200)
            others.push_back({k, "other " + k});
    put_all(zel, others);
    std::vector<Kv> row1 = kvs_for(row_keys(w, 100, 17, 0, 0));
    std::vector<Kv> first16(row1.begin(), row1.begin() + 16);
    put_all(zel, first16);
    std::copy(first16.begin(), first16.end(), row1.begin());
    ASSERT_EQ(win(w).tabs_used, 1u);
    uint32_t odd = 0;
    for (const auto &kv : others)
        odd += uid_tab2(kv.uid) % 2;
    for (const auto &kv : first16)
        odd += uid_tab2(kv.uid) % 2;
    uint32_t held = static_cast<uint32_t>(others.size() + first16.size());
    ASSERT_GT(odd, 0u);
    ASSERT_LT(odd, held);
    WinImage before = win(w);
    ASSERT_FALSE(file_exists(tab_path(w, 1)));

    row1[16].uid = put(zel, row1[16].key, row1[16].val); // row full: split
    ASSERT_NE(row1[16].uid, ZEL_UID_NONE);
    WinImage after = win(w);
    EXPECT_TRUE(file_exists(tab_path(w, 1)));
    EXPECT_EQ(after.tabs_used, 2u);
    EXPECT_EQ(after.tabs_parted, before.tabs_parted + 1);
    EXPECT_EQ(after.tabs_shrunk, before.tabs_shrunk + 1) << "the split tab ends compacted";
    EXPECT_EQ(after.tabs_parted_new - before.tabs_parted_new, odd);
    EXPECT_EQ(after.tabs_parted_old + after.tabs_parted_new - before.tabs_parted_old - before.tabs_parted_new, held);
    for (uint32_t t2 = 0; t2 < ZEL_TABS_PER_WIN; t2++)
        ASSERT_EQ(after.tabs[t2], t2 % 2) << "tab2 " << t2;
    std::vector<Kv> all = others;
    all.insert(all.end(), row1.begin(), row1.end());
    bool last_odd = uid_tab2(row1[16].uid) % 2;
    expect_tab_compact(w, 1, odd + last_odd, row1[16].uid);
    expect_tab_compact(w, 0, held - odd + !last_odd, row1[16].uid);
    expect_keys_in_place(w, all);
    expect_all_found(zel, all);

    // Second split of tab 0: 16 keys of even tab2 fill row 200 of tab 0; the
    // 17th splits tab 0 again and tab2 values 2, 6, 10, ... go to tab 2.
    std::vector<Kv> row2 = kvs_for(row_keys(w, 200, 17, 1, 0));
    std::vector<Kv> second16(row2.begin(), row2.begin() + 16);
    ASSERT_TRUE(std::any_of(second16.begin(), second16.end(),
                            [](const Kv &kv) { return pos_of(kv.key).tab2 % 4 == 0; }));
    ASSERT_TRUE(std::any_of(second16.begin(), second16.end(),
                            [](const Kv &kv) { return pos_of(kv.key).tab2 % 4 == 2; }));
    put_all(zel, second16);
    std::copy(second16.begin(), second16.end(), row2.begin());
    ASSERT_EQ(win(w).tabs_used, 2u);
    uint32_t mod2 = 0;
    for (const auto &kv : all)
        mod2 += uid_tab2(kv.uid) % 4 == 2;
    for (const auto &kv : second16)
        mod2 += uid_tab2(kv.uid) % 4 == 2;
    ASSERT_GT(mod2, 0u);
    before = win(w);
    row2[16].uid = put(zel, row2[16].key, row2[16].val);
    after = win(w);
    EXPECT_TRUE(file_exists(tab_path(w, 2)));
    EXPECT_EQ(after.tabs_used, 3u);
    EXPECT_EQ(after.tabs_parted, 2u);
    EXPECT_EQ(after.tabs_parted_new - before.tabs_parted_new, mod2);
    for (uint32_t t2 = 0; t2 < ZEL_TABS_PER_WIN; t2++)
        ASSERT_EQ(after.tabs[t2], t2 % 2 ? 1u : (t2 % 4 == 2 ? 2u : 0u)) << "tab2 " << t2;
    all.insert(all.end(), row2.begin(), row2.end());
    expect_keys_in_place(w, all);
    expect_all_found(zel, all);
    EXPECT_EQ(zel->count_mmap, 4u) << "header and three tabs";
    expect_store_sound(zel);
    zel_detach(zel);
}

// A handle that locks makes a split's files before it takes the window lock
// and gives them their size afterwards; one that does not lock creates them at
// their size. Both must leave the very same bytes, files and sizes. With a
// start line in the tab, the split first tried as for a tab without pinned
// records gives way: the locking handle's once it has filled its files, the
// other's before it makes any; neither may leave a file behind.
TEST_F(Split, FilesAreTheSameWhetherTheHandleLocksOrNot)
{
    const uint32_t w = 40;
    std::vector<Kv> kvs;
    for (const auto &k : keys_for(w, -1, -1, 1500, "o"))
        if (pos_of(k).row != 7)
            kvs.push_back({k, "other " + k});
    for (const auto &kv : kvs_for(row_keys(w, 7, 2 * ZEL_REFS + 2, 1, 0)))
        kvs.push_back(kv);
    const std::string line = keys_for(w, -1, 8, 1, "line")[0];
    for (bool with_line : {false, true}) {
        SCOPED_TRACE(with_line ? "a start line in the tab" : "no start line");
        const std::string tag = with_line ? "-line" : "";
        for (const char *mode : {"locks", "plain"}) {
            const std::string name = mode + tag;
            ZEL *zel = attach(name.c_str());
            zel_set_is_lockable(zel, std::string(mode) == "locks");
            if (with_line)
                race_init(zel, line);
            put_all(zel, kvs);
            EXPECT_GE(win(w, name.c_str()).tabs_used, 3u) << name << ": the full row split its tab twice";
            expect_all_found(zel, kvs);
            zel_detach(zel);
            EXPECT_EQ(mappings_under(store_dir(name.c_str()) + "/"), 0u) << name << ": a mapping left mapped in part";
        }
        const std::string locks = "locks" + tag, plain = "plain" + tag;
        WinImage a = win(w, locks.c_str()), b = win(w, plain.c_str());
        EXPECT_EQ(a.tabs_used, b.tabs_used);
        EXPECT_EQ(a.tabs_mmaps, b.tabs_mmaps) << "a split that gave way left a mapping counted";
        char win_dir[8];
        snprintf(win_dir, sizeof win_dir, "/%03u", w);
        std::set<std::string> files = dir_names(store_dir(locks.c_str()) + win_dir);
        EXPECT_EQ(files, dir_names(store_dir(plain.c_str()) + win_dir));
        EXPECT_EQ(files.size(), a.tabs_used) << "files besides the tabs";
        for (uint32_t t = 0; t < a.tabs_used; t++)
            EXPECT_TRUE(read_file(tab_path(w, t, locks.c_str())) == read_file(tab_path(w, t, plain.c_str())))
                << "tab " << t;
    }
}

TEST_F(Split, RowOfOneTab2IsRefused)
{
    collision_keys_check(keys_collide(), 239, 2034, 427);
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(std::vector<std::string>(keys_collide().begin(), keys_collide().begin() + 16));
    put_all(zel, kvs);
    for (size_t i = 0; i < kvs.size(); i++)
        EXPECT_EQ(uid_ref(kvs[i].uid), i);
    for (int attempt = 0; attempt < 2; attempt++)
        expect_put_refused(zel, keys_collide()[16]);
    EXPECT_EQ(win(239).tabs_parted, 0u);
    expect_all_found(zel, kvs);
    // The other rows and tab2 values of the window are not affected.
    std::vector<Kv> more = kvs_for(keys_for(239, -1, -1, 20));
    put_all(zel, more);
    expect_all_found(zel, more);
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Split, RowWithAnotherTab2SplitsUntilTheyPart)
{
    collision_keys_check(keys_collide(), 239, 2034, 427);
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(std::vector<std::string>(keys_collide().begin(), keys_collide().begin() + 15));
    std::string stranger;
    for (const auto &k : keys_for(239, -1, 427, 4, "x"))
        if (pos_of(k).tab2 != 2034 && stranger.empty())
            stranger = k;
    ASSERT_FALSE(stranger.empty());
    kvs.push_back({stranger, "stranger"});
    put_all(zel, kvs);
    ASSERT_EQ(win(239).tabs_used, 1u);

    kvs.push_back({keys_collide()[15], "sixteenth"});
    kvs.back().uid = put(zel, kvs.back().key, kvs.back().val);
    ASSERT_NE(kvs.back().uid, ZEL_UID_NONE);
    // Each split parts the tab2 values by one more bit, from bit 0 upwards.
    uint32_t splits = static_cast<uint32_t>(__builtin_ctz(2034u ^ pos_of(stranger).tab2)) + 1;
    EXPECT_EQ(win(239).tabs_used, 1 + splits);
    EXPECT_EQ(win(239).tabs_parted, splits);
    expect_keys_in_place(239, kvs);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Split, IdsHoldAcrossManySplits)
{
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(keys_for(13, -1, -1, 9000), 5);
    put_all(zel, kvs);
    WinImage w = win(13);
    EXPECT_GE(w.tabs_used, 3u);
    EXPECT_EQ(w.tabs_parted, w.tabs_used - 1);
    uint32_t refs = 0;
    for (uint32_t t = 0; t < w.tabs_used; t++)
        refs += tab(13, t).tab_refs_used();
    EXPECT_EQ(refs, kvs.size());
    expect_keys_in_place(13, kvs);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Split, SplitIsFollowedByAnotherProcess)
{
    const uint32_t w = 14;
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(row_keys(w, 7, 17, 0, 0));
    for (size_t i = 0; i < 4; i++)
        kvs[i].uid = put(zel, kvs[i].key, kvs[i].val);
    WinImage before = win(w);
    int pid = spawn([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        for (size_t i = 4; i < kvs.size(); i++)
            put(other, kvs[i].key, kvs[i].val);
        zel_detach(other);
    });
    ASSERT_EQ(wait_exit(pid), 0);
    ASSERT_EQ(win(w).tabs_used, 2u);
    // The other process mapped tab 0, the new tab 1 and the file that replaced
    // tab 0.
    EXPECT_EQ(win(w).tabs_mmaps, before.tabs_mmaps + 3);
    EXPECT_EQ(zel->tabs[w][0].tab_mmap->tab_size, ZEL_TAB_SIZE_REPLACED);
    for (size_t i = 4; i < kvs.size(); i++) {
        ASSERT_TRUE(get(zel, kvs[i].key).has_value()) << kvs[i].key;
        kvs[i].uid = zel_uid;
    }
    expect_all_found(zel, kvs);
    // This process then maps tab 1 and the replacement of tab 0: two maps,
    // one more mapping held.
    EXPECT_EQ(win(w).tabs_mmaps, before.tabs_mmaps + 5);
    EXPECT_EQ(win(w).tabs_mremaps, before.tabs_mremaps);
    EXPECT_EQ(zel->count_mmap, 3u);
    expect_keys_in_place(w, kvs);
    zel_detach(zel);
}

// A window with 2048 tabs has no tab number left. Tab files 1 to 2046 are
// made by give_tabs; a real split then takes the last number, 2047.
TEST_F(Split, WindowWithoutTabNumbersLeftReportsOverflow)
{
    const uint32_t w = 15;
    ZEL *zel = attach();
    give_tabs(w, 2047);

    // The last tab number is still given out.
    std::vector<Kv> kvs = kvs_for(row_keys(w, 300, 17, 0, 0));
    put_all(zel, kvs);
    WinImage hdr = win(w);
    EXPECT_EQ(hdr.tabs_used, 2048u);
    EXPECT_TRUE(file_exists(tab_path(w, 2047)));
    for (uint32_t t2 = 0; t2 < ZEL_TABS_PER_WIN; t2++)
        ASSERT_EQ(hdr.tabs[t2], t2 % 2 ? 2047u : 0u) << "tab2 " << t2;

    // Fill a row of tab 0 with even tab2 values; the 17th key needs a split.
    std::vector<Kv> evens = kvs_for(row_keys(w, 301, 17, 1, 0));
    std::vector<Kv> first16(evens.begin(), evens.begin() + 16);
    put_all(zel, first16);
    std::vector<uint8_t> hdr_before = header_without_locks(header_file());
    ChildResult r = run_in_child([&] { put(zel, evens[16].key, evens[16].val); });
    expect_report(r, "ERROR: tab overflow; too many keys? consider sharding between multiple zelstores?");
    EXPECT_FALSE(file_exists(tab_path(w, 2048)));
    EXPECT_TRUE(header_without_locks(header_file()) == hdr_before) << "nothing created or counted";

    // The child died holding the window lock; this process takes it over.
    kvs.insert(kvs.end(), first16.begin(), first16.end());
    expect_all_found(zel, kvs);
    EXPECT_EQ(get(zel, evens[16].key), std::nullopt);
    zel_detach(zel);
}

// A start line (a record used in place) keeps its tab2 in its tab; every other
// tab2 value is handed over by the rule, in the first split and in the next.
TEST_F(Split, TabWithAStartLineSplitsEveryOtherTab2ByTheRule)
{
    const uint32_t w = 41;
    ZEL *zel = attach();
    std::string line;
    for (const auto &k : keys_for(w, -1, -1, 40, "line"))
        if (pos_of(k).tab2 % 4 == 1 && pos_of(k).row != 100 && pos_of(k).row != 200 && line.empty())
            line = k;
    ASSERT_FALSE(line.empty());
    const uint32_t pinned = pos_of(line).tab2; // odd: the first split would hand it over
    race_init(zel, line);

    std::vector<Kv> kvs = kvs_for(row_keys(w, 100, 17, 0, 0));
    put_all(zel, kvs);
    WinImage first = win(w);
    ASSERT_EQ(first.tabs_used, 2u);
    uint32_t off_rule = 0;
    for (uint32_t t2 = 0; t2 < ZEL_TABS_PER_WIN; t2++)
        off_rule += t2 != pinned && first.tabs[t2] != t2 % 2;
    EXPECT_EQ(off_rule, 0u) << "tab2 values handed over against the rule";
    EXPECT_EQ(first.tabs[pinned], 0u);

    // Tab 0 now serves the even values and the line's: its next split hands
    // over 2, 6, 10 and so on.
    std::vector<Kv> evens = kvs_for(row_keys(w, 200, 17, 1, 0));
    put_all(zel, evens);
    WinImage second = win(w);
    ASSERT_EQ(second.tabs_used, 3u);
    for (uint32_t t2 = 0; t2 < ZEL_TABS_PER_WIN; t2++) {
        uint32_t want = t2 == pinned ? 0u : t2 % 2 ? 1u : (t2 % 4 == 2 ? 2u : 0u);
        ASSERT_EQ(second.tabs[t2], want) << "tab2 " << t2;
    }
    kvs.insert(kvs.end(), evens.begin(), evens.end());
    expect_all_found(zel, kvs);
    race_alone(zel, line);
    expect_store_sound(zel);
    zel_detach(zel);
}

// Tab 0 serves two tab2 values: a start line's and one whose keys fill the
// line's row. The split hands that one over; it never splits off nothing.
TEST_F(Split, RowOfAStartLineAndOneOtherTab2SplitsOnce)
{
    collision_keys_check(keys_collide(), 239, 2034, 427);
    const uint32_t w = 239, shared = 2034;
    ZEL *zel = attach();
    std::string line;
    for (const auto &k : keys_for(w, -1, 427, 4, "line"))
        if (pos_of(k).tab2 != shared && line.empty())
            line = k;
    const uint32_t pinned = pos_of(line).tab2;
    give_tabs(w, 2);
    for (uint32_t t2 = 0; t2 < ZEL_TABS_PER_WIN; t2++)
        if (t2 != shared && t2 != pinned)
            zel->zel_mmap->wins[w].tabs[t2].tab = 1;
    race_init(zel, line);
    std::vector<Kv> kvs = kvs_for(std::vector<std::string>(keys_collide().begin(), keys_collide().begin() + 16));
    ChildResult r = run_in_child([&] {
        for (const auto &kv : kvs)
            CHILD_CHECK(put(zel, kv.key, kv.val) != ZEL_UID_NONE);
    });
    ASSERT_EQ(r.exit_status, 0) << r.out;
    WinImage after = win(w);
    EXPECT_EQ(after.tabs_used, 3u);
    EXPECT_EQ(after.tabs_parted, 1u);
    EXPECT_EQ(after.tabs[shared], 2u);
    EXPECT_EQ(after.tabs[pinned], 0u);
    expect_every_tab_serves_a_tab2(after);
    for (auto &kv : kvs) {
        EXPECT_EQ(get(zel, kv.key), kv.val) << kv.key;
        kv.uid = zel_uid;
    }
    expect_keys_in_place(w, kvs);
    race_alone(zel, line);
    expect_store_sound(zel);
    zel_detach(zel);
}

// Sixteen start lines in one row of a window, the first sharing its tab2 with
// the keys that fill that row: those keys are stored like any others, up to
// the sixteen that one window, tab2 and row can hold.
TEST_F(Split, KeysSharingTab2AndRowWithStartLinesAreStored)
{
    collision_keys_check(keys_collide(), 239, 2034, 427);
    const uint32_t w = 239;
    ZEL *zel = attach();
    std::vector<std::string> lines = {keys_collide()[0]};
    std::vector<bool> taken(ZEL_TABS_PER_WIN, false);
    taken[2034] = true;
    for (const auto &k : keys_for(w, -1, 427, 40, "line"))
        if (!taken[pos_of(k).tab2] && lines.size() < ZEL_REFS) {
            taken[pos_of(k).tab2] = true;
            lines.push_back(k);
        }
    ASSERT_EQ(lines.size(), ZEL_REFS);
    for (const auto &line : lines)
        race_init(zel, line);
    std::vector<Kv> kvs = kvs_for(std::vector<std::string>(keys_collide().begin() + 1, keys_collide().begin() + 16));
    put_all(zel, kvs);
    expect_all_found(zel, kvs);
    expect_put_refused(zel, keys_collide()[16]);

    WinImage hdr = win(w);
    for (size_t a = 0; a < lines.size(); a++)
        for (size_t b = a + 1; b < lines.size(); b++)
            EXPECT_NE(hdr.tabs[pos_of(lines[a]).tab2], hdr.tabs[pos_of(lines[b]).tab2])
                << "two start lines share a tab: " << lines[a] << ", " << lines[b];
    expect_every_tab_serves_a_tab2(hdr);
    for (const auto &line : lines)
        race_alone(zel, line);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

// A put that splits, with and without a start line in the tab, on a thread
// with a small stack.
TEST_F(Split, PutThatSplitsRunsOnASmallStack)
{
    ZEL *zel = attach();
    for (uint32_t w : {43u, 44u}) {
        std::vector<Kv> kvs = kvs_for(row_keys(w, 300, 17, 0, 0));
        if (w == 44)
            race_init(zel, keys_for(w, -1, 301, 1, "line")[0]);
        std::vector<Kv> first16(kvs.begin(), kvs.begin() + 16);
        put_all(zel, first16);
        ChildResult r = run_in_child([&] {
            run_on_thread_with_stack([&] { CHILD_CHECK(put(zel, kvs[16].key, kvs[16].val) != ZEL_UID_NONE); },
                                     64 * 1024);
        });
        EXPECT_EQ(r.exit_status, 0) << "window " << w << ": signal " << r.signal << "\n" << r.out;
        EXPECT_EQ(win(w).tabs_used, 2u) << "window " << w;
        EXPECT_EQ(get(zel, kvs[16].key), kvs[16].val) << "window " << w;
    }
    expect_store_sound(zel);
    zel_detach(zel);
}

} // namespace
