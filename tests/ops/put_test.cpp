// Insertion: the bytes a put leaves in the tab file, tab growth, the id it
// hands out, the rows it refuses, and other processes following a growth.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"
#include "ops/zel.ops.h"

namespace {

class Put : public CoreTest {};

TEST_F(Put, FirstRecordOfAWindowInitialisesItsTab)
{
    const std::string key = "abc";
    ZEL_POS p = pos_of(key);
    uint32_t other = (p.win + 1) % ZEL_WINS;
    ZEL *zel = attach();
    EXPECT_EQ(tab(p.win, 0).tab_size(), 0u) << "a tab file reads 0 until first mapped";

    EXPECT_EQ(put(zel, key, "xy"), zel_uid_make(p.win, p.tab2, p.row, 0));

    TabImage t = tab(p.win, 0);
    EXPECT_EQ(t.bytes.size(), ZEL_TAB_SIZE_NEW);
    EXPECT_EQ(t.tab_size(), ZEL_TAB_SIZE_NEW);
    EXPECT_EQ(t.tab_used(), 65574u);
    EXPECT_EQ(t.tab_refs_used(), 1u);
    EXPECT_EQ(t.tab_data_used(), 14u);
    EXPECT_EQ(t.tab_data_free(), 0u);
    EXPECT_EQ(t.tab_data_free_pos(), 0u);
    const uint8_t record[] = {0x3E, 3, 0, 0, 0, 'a', 'b', 'c', 2, 0, 0, 0, 'x', 'y'};
    EXPECT_TRUE(std::equal(record, record + sizeof record, t.bytes.begin() + ZEL_TAB_DATA_OFFSET));
    RefImage ref = t.ref(p.row, 0);
    EXPECT_EQ(ref.pos, ZEL_TAB_DATA_OFFSET);
    EXPECT_EQ(ref.tab2, p.tab2);
    EXPECT_EQ(ref.rnd, p.rnd);
    EXPECT_EQ(t.used_refs().size(), 1u);
    EXPECT_EQ(win(p.win).tabs_mmaps, 1u);
    EXPECT_EQ(zel->count_mmap, 2u);

    std::vector<uint8_t> untouched = read_file(tab_path(other, 0));
    EXPECT_EQ(untouched.size(), ZEL_TAB_SIZE_NEW);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](uint8_t b) { return b == 0; }));
    zel_detach(zel);
}

struct GrowthCase {
    std::vector<uint32_t> record_sizes; // put in this order into one fresh tab
    uint32_t factor;
    uint32_t tab_size; // afterwards
};

TEST_F(Put, TabGrowsByWholePagesForTheRecord)
{
    const std::vector<GrowthCase> cases = {
        {{5000}, 1, 77824},
        {{5000}, 3, 86016},
        {{4072}, 1, ZEL_TAB_SIZE_NEW}, // fills the data area of a new tab exactly
        {{4073}, 1, 73728},
        {{100, 3972}, 1, ZEL_TAB_SIZE_NEW},
        {{100, 3973}, 1, 73728},
        {{5000, 8000}, 1, 86016}, // the second growth starts from the grown size
    };
    ZEL *zel = attach();
    for (size_t c = 0; c < cases.size(); c++) {
        const GrowthCase &gc = cases[c];
        uint32_t w = static_cast<uint32_t>(c + 1);
        std::vector<std::string> keys = keys_for(static_cast<int>(w), -1, -1, gc.record_sizes.size());
        zel_set_data_need_factor(gc.factor);
        std::vector<Kv> kvs;
        uint32_t used = ZEL_TAB_DATA_OFFSET;
        for (size_t i = 0; i < keys.size(); i++) {
            std::string val(gc.record_sizes[i] - 9 - keys[i].size(), static_cast<char>('A' + i));
            kvs.push_back({keys[i], val, put(zel, keys[i], val)});
            used += gc.record_sizes[i];
        }
        zel_set_data_need_factor(1);
        TabImage t = tab(w, 0);
        EXPECT_EQ(t.bytes.size(), gc.tab_size) << "case " << c;
        EXPECT_EQ(t.tab_size(), gc.tab_size) << "case " << c;
        EXPECT_EQ(zel->tabs[w][0].tab_size, gc.tab_size) << "case " << c;
        EXPECT_EQ(t.tab_used(), used) << "case " << c;
        EXPECT_EQ(t.record(ZEL_TAB_DATA_OFFSET).val, kvs[0].val) << "case " << c;
        expect_tab_header_sound(t);
        expect_all_found(zel, kvs);
        EXPECT_EQ(win(w).tabs_mremaps, 0u) << "the grower counts no remapping of its own";
    }
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Put, SameKeyTwiceMakesTwoEntries)
{
    ZEL *zel = attach();
    uint32_t first = put(zel, "twice", "one");
    uint32_t second = put(zel, "twice", "two");
    EXPECT_NE(first, second);
    EXPECT_EQ(uid_ref(first), 0u);
    EXPECT_EQ(uid_ref(second), 1u);
    EXPECT_EQ(first & 0x0FFFFFFF, second & 0x0FFFFFFF) << "same window, tab2 and row";
    EXPECT_EQ(get_uid(zel, first), "one");
    EXPECT_EQ(get_uid(zel, second), "two");
    EXPECT_EQ(get(zel, "twice"), "one");
    EXPECT_EQ(zel_uid, first);
    EXPECT_EQ(tab(pos_of("twice").win, 0).tab_refs_used(), 2u);
    zel_detach(zel);
}

TEST_F(Put, NullValueReservesZeroedBytes)
{
    ZEL *zel = attach();
    for (uint32_t len : {1u, 100u}) {
        std::string key = "reserve" + std::to_string(len);
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        EXPECT_EQ(zel_put_key_val(zel, nullptr, len), 8u);
        uint32_t uid = zel_uid;
        EXPECT_EQ(get_uid(zel, uid), std::string(len, '\0'));
        TabImage t = tab(uid_win(uid), 0);
        RecordImage rec = t.record(t.ref(uid_row(uid), uid_ref(uid)).pos);
        EXPECT_EQ(rec.key, key);
        EXPECT_EQ(rec.val, std::string(len, '\0'));
    }
    zel_detach(zel);
}

TEST_F(Put, FixedLengthInsertionReusesAFreedRecord)
{
    ZEL *zel = attach();
    zel_set_is_fixed_len(zel, 4, 4);
    std::vector<std::string> keys = short_keys(9, 4, 3);
    uint32_t uid_a = put(zel, keys[0], "AAAA");
    put(zel, keys[1], "BBBB");
    TabImage before = tab(9, 0);
    uint32_t pos_a = before.ref(uid_row(uid_a), uid_ref(uid_a)).pos;
    EXPECT_EQ(before.tab_used(), ZEL_TAB_DATA_OFFSET + 18);
    EXPECT_EQ(del(zel, keys[0]), ZEL_RET_FOUND);
    EXPECT_EQ(tab(9, 0).tab_data_free_pos(), pos_a);

    uint32_t uid_c = put(zel, keys[2], "CCCC");
    TabImage t = tab(9, 0);
    EXPECT_EQ(t.ref(uid_row(uid_c), uid_ref(uid_c)).pos, pos_a);
    EXPECT_EQ(t.tab_used(), before.tab_used());
    EXPECT_EQ(t.tab_data_free_pos(), 0u);
    EXPECT_EQ(t.tab_data_free(), 0u);
    EXPECT_EQ(t.tab_data_used(), 18u);
    EXPECT_EQ(t.bytes[pos_a], 0x3E);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&t.bytes[pos_a + 1]), 8), keys[2] + "CCCC");
    EXPECT_EQ(get(zel, keys[2]), "CCCC");
    EXPECT_EQ(get(zel, keys[1]), "BBBB");
    EXPECT_EQ(get(zel, keys[0]), std::nullopt);
    zel_detach(zel);
}

// The one slot whose id would read as ZEL_UID_NONE is window 255, tab2 2047,
// row 511, ref 15. A key of that tab2 must never get it.
TEST_F(Put, NoKeyGetsTheIdOfNoId)
{
    collision_keys_check(keys_last_slot(), 255, 2047, 511);
    ZEL *zel = attach();
    // Row 511 holds 15 keys of other tab2 values; the key of tab2 2047 comes
    // 16th and would take ref 15.
    std::vector<std::string> fillers;
    for (const auto &k : keys_for(255, -1, 511, 16))
        if (pos_of(k).tab2 != 2047 && fillers.size() < 15)
            fillers.push_back(k);
    std::vector<Kv> kvs = kvs_for(fillers);
    kvs.push_back({keys_last_slot()[0], "last"});
    put_all(zel, kvs);
    expect_all_found(zel, kvs);
    for (uint32_t t = 0; t < win(255).tabs_used; t++) {
        RefImage last = tab(255, t).ref(511, 15);
        EXPECT_FALSE(last.pos != 0 && last.tab2 == 2047) << "tab " << t;
    }
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Put, RowOfTab2_2047HoldsFifteenKeys)
{
    // With refs 0 to 14 taken by keys of tab2 2047, only the slot of no id is
    // left and no split can help: the 16th key is refused.
    collision_keys_check(keys_last_slot(), 255, 2047, 511);
    ZEL *zel = attach();
    std::vector<std::string> keys(keys_last_slot().begin(), keys_last_slot().begin() + 15);
    std::vector<Kv> kvs = kvs_for(keys);
    put_all(zel, kvs);
    for (size_t i = 0; i < kvs.size(); i++)
        EXPECT_EQ(uid_ref(kvs[i].uid), i);
    expect_put_refused(zel, keys_last_slot()[15]);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

TEST_F(Put, GrowthIsFollowedByAnotherProcess)
{
    std::vector<std::string> keys = keys_for(21, -1, -1, 2);
    ZEL *zel = attach();
    put(zel, keys[0], "small");
    ASSERT_EQ(zel->tabs[21][0].tab_size, ZEL_TAB_SIZE_NEW);
    WinImage before = win(21);

    std::string big(6000, 'g');
    int pid = spawn([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        put(other, keys[1], big);
        zel_detach(other);
    });
    ASSERT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(win(21).tabs_mmaps, before.tabs_mmaps + 1) << "the other process mapped the tab once";
    EXPECT_EQ(file_size(tab_path(21, 0)), 77824u);

    EXPECT_EQ(get(zel, keys[1]), big);
    WinImage after = win(21);
    EXPECT_EQ(after.tabs_mremaps, before.tabs_mremaps + 1);
    EXPECT_EQ(after.tabs_mmaps, before.tabs_mmaps + 1);
    EXPECT_EQ(zel->tabs[21][0].tab_size, 77824u);
    EXPECT_EQ(zel->count_mmap, 2u);
    EXPECT_EQ(get(zel, keys[0]), "small");
    EXPECT_EQ(win(21).tabs_mremaps, before.tabs_mremaps + 1) << "one remapping per growth";
    zel_detach(zel);
}

// A mapping reaches past its tab's end, so growth within that reach maps
// nothing; growth beyond it, by this process or another, moves the mapping.
// Either way every byte of the grown tab reads back, and detaching leaves no
// part of any mapping of the file behind.
TEST_F(Put, GrowthWithinAndBeyondTheMappingsReachIsFollowed)
{
    for (auto [name, value_len] : {std::pair{"within", 6000u}, std::pair{"beyond", 300000u}}) {
        SCOPED_TRACE(name);
        std::vector<std::string> keys = keys_for(21, -1, -1, 3);
        ZEL *zel = attach(name);
        put(zel, keys[0], "small");
        std::string big(value_len, 'g'), bigger(value_len, 'h');
        int pid = spawn([&] {
            ZEL *other = zel_attach_existing(dir(), name);
            put(other, keys[1], big);
            zel_detach(other);
        });
        ASSERT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(get(zel, keys[1]), big);
        put(zel, keys[2], bigger);
        EXPECT_EQ(get(zel, keys[2]), bigger);
        EXPECT_EQ(get(zel, keys[0]), "small");
        EXPECT_EQ(zel->tabs[21][0].tab_size, file_size(tab_path(21, 0, name)));
        EXPECT_GT(mappings_under(tab_path(21, 0, name)), 0u);
        zel_detach(zel);
        EXPECT_EQ(mappings_under(tab_path(21, 0, name)), 0u) << "a mapping left mapped in part";
    }
}

// A put that finds that this process has still to map its tab's file (never
// mapped, or replaced by another process's compaction) maps it with the window
// lock released. Another process may replace or grow the tab before the lock
// is taken again: a mapping of a replaced file must never be written, and a
// file grown past the mapping's reach is followed. The change is made from
// the moment between the mapping and the relock.
struct ChangeWhileUnlocked {
    const char *name;
    bool map_first; // this process has never mapped the tab (else its file was replaced)
    bool replace;   // the change: a compaction replaces the file (else it grows past the reach)
};

// Sets key to bytes of `len`; to replace the file, then to one byte, whose
// garbage has the tab compacted.
void grow_or_replace(const char *dir, const char *store, const std::string &key, uint32_t len, bool replace)
{
    ZEL *other = zel_attach_existing(dir, store);
    std::string bulk(len, 'b');
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_NE(zel_set_key_val(other, bulk.data(), len) & ZEL_RET_PUT, 0u);
    if (replace) {
        EXPECT_NE(zel_set_key_val(other, "s", 1) & ZEL_RET_PUT, 0u);
    }
    zel_detach(other);
}

const ChangeWhileUnlocked *change_case;
const char *change_dir;
std::string change_key;
int change_hook_runs;

void change_tab(uint32_t, uint32_t)
{
    if (change_hook_runs++ > 0)
        return;
    int pid = spawn([] { grow_or_replace(change_dir, change_case->name, change_key, 600000, change_case->replace); });
    ASSERT_EQ(wait_exit(pid), 0);
}

TEST_F(Put, TabChangedWhileItsMappingIsMadeUnlockedIsFollowed)
{
    static const ChangeWhileUnlocked cases[] = {
        {"first_replaced", true, true},
        {"first_grown", true, false},
        {"replaced_replaced", false, true},
        {"replaced_grown", false, false},
    };
    for (const ChangeWhileUnlocked &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> keys = keys_for(21, -1, -1, 4);
        ZEL *maker = attach(c.name);
        put(maker, keys[0], "small");
        put(maker, keys[1], "v");
        ZEL *zel = c.map_first ? zel_attach_existing(dir(), c.name) : maker;
        if (!c.map_first) {
            int pid = spawn([&] { grow_or_replace(dir(), c.name, keys[3], 300000, true); });
            ASSERT_EQ(wait_exit(pid), 0);
            ASSERT_EQ(zel->tabs[21][0].tab_mmap->tab_size, ZEL_TAB_SIZE_REPLACED);
        }
        WinImage before = win(21, c.name);
        change_case = &c;
        change_dir = dir();
        change_key = keys[1];
        change_hook_runs = 0;
        zel_tab_map_prepared_hook = change_tab;
        put(zel, keys[2], "new");
        zel_tab_map_prepared_hook = nullptr;
        EXPECT_GE(change_hook_runs, 1) << "the mapping was made with the lock released";
        EXPECT_EQ(win(21, c.name).tabs_shrunk, before.tabs_shrunk + (c.replace ? 1 : 0));

        EXPECT_EQ(zel->tabs[21][0].tab_size, file_size(tab_path(21, 0, c.name)));
        EXPECT_EQ(get(zel, keys[2]), "new");
        std::string key2 = keys[2], key1 = keys[1];
        bool replace = c.replace;
        int pid = spawn([&] {
            ZEL *fresh = zel_attach_existing(dir(), c.name);
            bool seen = get(fresh, key2) == std::optional<std::string>("new") &&
                        get(fresh, key1) == std::optional<std::string>(replace ? "s" : std::string(600000, 'b'));
            zel_detach(fresh);
            _exit(seen ? 0 : 3);
        });
        EXPECT_EQ(wait_exit(pid), 0) << "another process reads what the put wrote, in the tab's current file";
        EXPECT_EQ(get(zel, keys[0]), "small");
        expect_store_sound(zel);
        if (zel != maker)
            zel_detach(zel);
        zel_detach(maker);
        EXPECT_EQ(mappings_under(tab_path(21, 0, c.name)), 0u) << "a mapping left behind";
    }
}

// A record that cannot fit a tab below 4 GiB ends the process before anything
// is written; sums that wrap around 32 bits must not slip through.
TEST_F(Put, OversizeRecordIsReportedBeforeAnyWrite)
{
    ZEL *zel = attach();
    std::string key = keys_for(30, -1, -1, 1)[0];
    put(zel, key, "first");
    std::vector<uint8_t> before = read_file(tab_path(30, 0));
    for (uint32_t val_len : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFF0000u}) {
        ChildResult r = run_in_child([&] {
            // A growth that slipped through must fail fast, not fill memory.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {1u << 30, 1u << 30};
            setrlimit(RLIMIT_FSIZE, &lim);
            zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
            zel_put_key_val(zel, nullptr, val_len);
        });
        std::string line = expect_report(r, "");
        EXPECT_EQ(line.find("ftruncate"), std::string::npos) << "reported late, by the growth: " << line;
        EXPECT_TRUE(read_file(tab_path(30, 0)) == before) << "val_len " << val_len;
    }
    EXPECT_EQ(get(zel, key), "first");
    zel_detach(zel);
}

// A growth needing more than the file system has free ends the process
// before the file is touched. The small file system is a tmpfs mounted in a
// mount namespace of the child's own; without the rights for that, skip.
TEST_F(Put, GrowthBeyondTheFreeSpaceIsReported)
{
    const std::string mnt = dir_ + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const std::string key = "k-0000000000";
    ChildResult r = run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=24m") != 0)
            _exit(77);
        ZEL *zel = zel_attach(mnt.c_str(), "s", 0);
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        zel_put_key_val(zel, nullptr, 64u << 20); // a record of 67,108,885 bytes
    });
    if (r.exit_status == 77)
        GTEST_SKIP() << "no mount namespace for a small file system";
    // 69,632 + 67,108,885 rounded up to pages is 67,182,592: a growth of 67,112,960.
    std::string line = expect_report(r, "ERROR: requesting to expand tab by 67112960 but only ");
    EXPECT_NE(line.find(" bytes available on '" + mnt + "'; need an extra "), std::string::npos) << line;
    EXPECT_NE(line.find("; if /dev/shm consider increasing RAM via e.g. sudo mount -o remount,size=4g /dev/shm"),
              std::string::npos)
        << line;
    unsigned long growth = 0, available = 0, extra = 0;
    ASSERT_EQ(sscanf(line.c_str() + line.find("ERROR"), "ERROR: requesting to expand tab by %lu but only %lu", &growth,
                     &available),
              2);
    ASSERT_EQ(sscanf(line.c_str() + line.find("need an extra"), "need an extra %lu", &extra), 1);
    EXPECT_LT(available, growth);
    EXPECT_EQ(extra, growth - available);
}

TEST_F(Put, TabFileOfAnUnexpectedSizeIsReported)
{
    ZEL *zel = attach();
    std::string key = keys_for(40, -1, -1, 1)[0];
    ASSERT_EQ(truncate(tab_path(40, 0).c_str(), 5000), 0);
    ChildResult r = run_in_child([&] { put(zel, key, "v"); });
    // A size check, not a system call: no errno text follows.
    std::string line = expect_report(r, "INTERNAL: '" + tab_path(40, 0) + "' has an unexpected size of 5000");
    EXPECT_EQ(line.substr(line.size() - 5), "5000\n") << line;
    zel_detach(zel);
}

} // namespace

namespace {

class PutOrFind : public CoreTest {};

std::string long_bytes(long v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

uint32_t set_val(ZEL *zel, const std::string &key, const std::string &val)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    return zel_set_key_val(zel, val.data(), static_cast<uint32_t>(val.size()));
}

// The id of the entry a lookup of key finds: the first of its entries.
uint32_t uid_of_first_entry(ZEL *zel, const std::string &key)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_EQ(zel_get_key_val_addr(zel), ZEL_RET_FOUND);
    return zel_uid;
}

uint32_t put_if_absent(ZEL *zel, const std::string &key, const std::string &val)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    return zel_put_key_val_if_absent(zel, val.data(), static_cast<uint32_t>(val.size()));
}

// A replace keeps the key's slot and id, leaves its old record as garbage
// and stores nothing twice; put-if-absent stores only a missing key.
TEST_F(PutOrFind, ReplaceAndPutIfAbsent)
{
    ZEL *zel = attach();
    const std::vector<std::string> keys = keys_for(90, -1, -1, 3);
    const std::string &key = keys[0], &other = keys[1];
    put(zel, keys[2], std::string(1000, 'f')); // keeps the garbage below a compaction's due
    EXPECT_EQ(set_val(zel, key, "first"), ZEL_RET_PUT);
    uint32_t uid = zel_uid;
    ASSERT_NE(uid, ZEL_UID_NONE);
    EXPECT_EQ(set_val(zel, key, "second, longer"), ZEL_RET_PUT | ZEL_RET_FOUND);
    EXPECT_EQ(zel_uid, uid);
    TabImage t = tab(90, 0);
    EXPECT_EQ(t.tab_refs_used(), 2u);
    EXPECT_EQ(t.tab_data_free(), 1 + 8 + key.size() + 5) << "the old record is garbage";
    EXPECT_EQ(t.tab_data_used(), 1 + 8 + key.size() + 14 + 1 + 8 + keys[2].size() + 1000);
    EXPECT_EQ(get(zel, key), "second, longer");
    EXPECT_EQ(get_uid(zel, uid), "second, longer");

    EXPECT_EQ(put_if_absent(zel, key, "third"), ZEL_RET_FOUND);
    EXPECT_EQ(zel_uid, uid);
    EXPECT_EQ(std::string(static_cast<char *>(zel_val_addr), 14), "second, longer");
    EXPECT_EQ(get(zel, key), "second, longer");
    EXPECT_EQ(put_if_absent(zel, other, "new"), ZEL_RET_PUT);
    EXPECT_NE(zel_uid, ZEL_UID_NONE);
    EXPECT_EQ(get(zel, other), "new");
    EXPECT_EQ(tab(90, 0).tab_refs_used(), 3u);

    // Entries that puts added are folded into the one the replace keeps.
    put(zel, other, "again");
    put(zel, other, "and again");
    EXPECT_EQ(tab(90, 0).tab_refs_used(), 5u);
    EXPECT_EQ(set_val(zel, other, "once"), ZEL_RET_PUT | ZEL_RET_FOUND);
    uint32_t kept = zel_uid;
    EXPECT_EQ(tab(90, 0).tab_refs_used(), 3u);
    EXPECT_EQ(get(zel, other), "once");
    EXPECT_EQ(get_uid(zel, kept), "once");
    zel_make_hash(other.data(), static_cast<uint32_t>(other.size()));
    EXPECT_EQ(zel_del_key_val(zel), ZEL_RET_FOUND);
    EXPECT_EQ(zel_del_key_val(zel), ZEL_RET_NOT_FOUND);
    expect_store_sound(zel);
    zel_detach(zel);
}

// Whatever a replace did (stored a new key, replaced one, refused a key its
// row cannot take), the addresses of the lookup before it are gone.
TEST_F(PutOrFind, ReplaceLeavesNoAddressesBehind)
{
    ZEL *zel = attach();
    std::vector<std::string> row(keys_last_slot().begin(), keys_last_slot().begin() + 16);
    for (size_t i = 0; i < 15; i++)
        put(zel, row[i], "v");
    const std::string looked_up = keys_for(20, -1, -1, 1)[0];
    put(zel, looked_up, "found first");
    const struct {
        const char *what;
        std::string key;
        uint32_t result;
    } cases[] = {
        {"new key", keys_for(21, -1, -1, 1)[0], ZEL_RET_PUT},
        {"stored key", looked_up, ZEL_RET_PUT | ZEL_RET_FOUND},
        {"refused key", row[15], ZEL_RET_PUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(get(zel, looked_up).has_value(), true);
        zel_make_hash(looked_up.data(), static_cast<uint32_t>(looked_up.size()));
        ASSERT_EQ(zel_get_key_val_addr(zel), ZEL_RET_FOUND);
        ASSERT_NE(zel_key_addr, nullptr);
        EXPECT_EQ(set_val(zel, c.key, "set"), c.result);
        EXPECT_EQ(zel_key_addr, nullptr);
        EXPECT_EQ(zel_val_addr, nullptr);
    }
    zel_detach(zel);
}

// A replace by a value of the stored length is written over the old one:
// the ref keeps its record, the tab gains no byte and no garbage. Any other
// replace (another length, a pinned record, room without bytes) takes a new
// record and leaves the old one as garbage. Entries that puts added are
// deleted either way.
TEST_F(PutOrFind, ReplaceOfTheStoredLengthIsWrittenInPlace)
{
    const struct {
        const char *what;
        std::string stored;
        bool pinned;
        int entries; // puts of the stored value
        const char *val;
        uint32_t val_len;
        bool in_place;
    } cases[] = {
        {"same length", "0123456789", false, 1, "abcdefghij", 10, true},
        {"both empty", "", false, 1, "", 0, true},
        {"stored twice, same length", "0123456789", false, 2, "abcdefghij", 10, true},
        {"longer", "short", false, 1, "longer value", 12, false},
        {"shorter", "a longer one", false, 1, "short", 5, false},
        {"pinned, same length", std::string(10, '\0'), true, 1, "abcdefghij", 10, false},
        {"room only, same length", "0123456789", false, 1, nullptr, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "p" + std::to_string(&c - cases);
        ZEL *zel = attach(name.c_str());
        const std::vector<std::string> keys = keys_for(91, -1, -1, 2);
        const std::string &key = keys[0];
        ZEL_POS p = pos_of(key);
        put(zel, keys[1], std::string(1000, 'f')); // keeps the garbage below a compaction's due
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        if (c.pinned)
            zel_put_key_val_pinned(zel, nullptr, static_cast<uint32_t>(c.stored.size()));
        else
            for (int i = 0; i < c.entries; i++)
                put(zel, key, c.stored);
        const uint32_t uid = c.entries == 1 ? zel_uid : uid_of_first_entry(zel, key);
        TabImage before = tab(p.win, 0, name.c_str());
        const uint32_t pos = before.ref(p.row, uid_ref(uid)).pos;
        const uint64_t garbage = zel_debug_get_garbage(zel);
        const uint64_t record = 1 + 8 + key.size() + c.stored.size();

        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        EXPECT_EQ(zel_set_key_val(zel, c.val, c.val_len), ZEL_RET_PUT | ZEL_RET_FOUND);
        EXPECT_EQ(zel_uid, uid);
        TabImage after = tab(p.win, 0, name.c_str());
        EXPECT_EQ(after.tab_refs_used(), 2u);
        EXPECT_EQ(zel_debug_get_garbage(zel) - garbage, (c.in_place ? 0 : record) + (c.entries - 1) * record);
        if (c.in_place) {
            EXPECT_EQ(after.ref(p.row, uid_ref(uid)).pos, pos);
            EXPECT_EQ(after.tab_used(), before.tab_used());
        } else {
            EXPECT_GE(after.ref(p.row, uid_ref(uid)).pos, before.tab_used()) << "a new record at the end";
        }
        std::optional<std::string> got = get(zel, key);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), c.val_len);
        if (c.val != nullptr) {
            EXPECT_EQ(*got, std::string(c.val, c.val_len));
        }
        EXPECT_EQ(get_uid(zel, uid), got);
        expect_store_sound(zel);
        zel_detach(zel);
    }
}

// In fixed-length mode every value has the stored length: a replace is
// written in place. One that gives room only takes a new record, from the
// free-record list when it has one, and the replaced one goes onto it.
TEST_F(PutOrFind, ReplaceInFixedLengthMode)
{
    ZEL *zel = attach();
    zel_set_is_fixed_len(zel, 4, 4);
    const std::string key = "abcd";
    ZEL_POS p = pos_of(key);
    // Other records of the window keep one record of garbage below a
    // compaction's due.
    for (uint32_t i = 0, n = 0; n < 6; i++) {
        std::string k(reinterpret_cast<const char *>(&i), 4);
        if (k != key && pos_of(k).win == p.win && pos_of(k).row != p.row && ++n)
            put(zel, k, "fill");
    }
    auto set_room = [&] {
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        return zel_set_key_val(zel, nullptr, 4);
    };
    EXPECT_EQ(set_val(zel, key, "v001"), ZEL_RET_PUT);
    const uint32_t uid = zel_uid;
    const uint32_t first = tab(p.win, 0).ref(p.row, uid_ref(uid)).pos;
    const uint32_t used = tab(p.win, 0).tab_used();
    EXPECT_EQ(set_val(zel, key, "v002"), ZEL_RET_PUT | ZEL_RET_FOUND);
    TabImage t = tab(p.win, 0);
    EXPECT_EQ(t.ref(p.row, uid_ref(uid)).pos, first);
    EXPECT_EQ(t.tab_used(), used);
    EXPECT_EQ(t.tab_data_free(), 0u);
    EXPECT_EQ(get(zel, key), "v002");

    EXPECT_EQ(set_room(), ZEL_RET_PUT | ZEL_RET_FOUND);
    t = tab(p.win, 0);
    const uint32_t second = t.ref(p.row, uid_ref(uid)).pos;
    EXPECT_EQ(second, used) << "appended: the list was empty";
    EXPECT_EQ(t.tab_data_free_pos(), first);
    EXPECT_EQ(set_room(), ZEL_RET_PUT | ZEL_RET_FOUND);
    t = tab(p.win, 0);
    EXPECT_EQ(t.ref(p.row, uid_ref(uid)).pos, first) << "the freed record is taken again";
    EXPECT_EQ(t.tab_data_free_pos(), second);
    EXPECT_EQ(t.tab_used(), used + 9);
    EXPECT_EQ(set_val(zel, key, "v003"), ZEL_RET_PUT | ZEL_RET_FOUND);
    EXPECT_EQ(tab(p.win, 0).ref(p.row, uid_ref(uid)).pos, first);
    EXPECT_EQ(get(zel, key), "v003");
    EXPECT_EQ(zel_uid, uid);
    expect_store_sound(zel);
    zel_detach(zel);
}

// Refs 0 to 14 of the row hold keys of tab2 2047 and ref 15 is the slot of no
// id, so no split can make room: keys that are there are still replaced,
// found and counted, and a missing key is refused with the store unchanged.
TEST_F(PutOrFind, InARowThatCannotTakeTheKey)
{
    collision_keys_check(keys_last_slot(), 255, 2047, 511);
    ZEL *zel = attach();
    std::vector<std::string> keys(keys_last_slot().begin(), keys_last_slot().begin() + 15);
    std::vector<Kv> kvs = kvs_for(keys);
    kvs[14].val = long_bytes(5);
    put_all(zel, kvs);

    EXPECT_EQ(set_val(zel, kvs[3].key, "replaced"), ZEL_RET_PUT | ZEL_RET_FOUND);
    EXPECT_EQ(zel_uid, kvs[3].uid);
    kvs[3].val = "replaced";
    EXPECT_EQ(put_if_absent(zel, kvs[4].key, "ignored"), ZEL_RET_FOUND);
    EXPECT_EQ(zel_uid, kvs[4].uid);
    zel_make_hash(kvs[14].key.data(), static_cast<uint32_t>(kvs[14].key.size()));
    EXPECT_EQ(zel_add_key_val(zel, 2), ZEL_RET_FOUND);
    EXPECT_EQ(zel_val_long, 7);
    EXPECT_EQ(zel_uid, kvs[14].uid);
    kvs[14].val = long_bytes(7);
    expect_all_found(zel, kvs);

    const std::string &missing = keys_last_slot()[15];
    expect_refused(
        zel, missing, [](ZEL *z) { return zel_set_key_val(z, "refused", 7); }, ZEL_RET_PUT);
    expect_refused(
        zel, missing, [](ZEL *z) { return zel_put_key_val_if_absent(z, "refused", 7); }, ZEL_RET_PUT);
    expect_refused(
        zel, missing, [](ZEL *z) { return zel_add_key_val(z, 1); }, ZEL_RET_NOT_FOUND);
    expect_all_found(zel, kvs);
    expect_store_sound(zel);
    zel_detach(zel);
}

} // namespace
