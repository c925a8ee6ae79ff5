// The by-key value copy and the two adds, zel_get_key_val_copy,
// zel_add_key_val_atom and zel_add_key_val: every call register each of them
// writes, case by case (found, missing, a value too short for a long, a key
// in a split tab, a tab with garbage enough to compact), against what zel.h
// promises; copies and key compares of every short length; damaged records
// reported by each of them as by any lookup.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"

namespace {

class LookupRegisters : public CoreTest {};

std::string long_val(long v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

char sentinel;
constexpr uint32_t kUidBefore = 0x5EED;
constexpr uint32_t kTtlBefore = 0x7777;
constexpr long kLongBefore = 99;
constexpr uint32_t kKeyLenBefore = 2;
const std::string kValBefore = "old";

// Gives every register the calls may write a value none of them gives it,
// and hashes key.
void arm(const std::string &key)
{
    zel_val_addr = const_cast<char *>(kValBefore.data());
    zel_copy_val(static_cast<uint32_t>(kValBefore.size()));
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    zel_uid = kUidBefore;
    zel_key_addr = zel_val_addr = &sentinel;
    zel_val_long = kLongBefore;
    zel_ttl = kTtlBefore;
    zel_key_len = kKeyLenBefore;
}

// The key a case works on, as its set-up left it.
struct Subject {
    std::string key;
    uint32_t uid = ZEL_UID_NONE; // ZEL_UID_NONE: not stored
    std::string val;
};

enum class Op { get, atom, add };
enum class Addrs { record, null, val_null }; // the record's (as found before the call), both NULL, zel_val_addr NULL
enum class Uid { its, none, created };

struct Case {
    const char *name;
    std::function<Subject(ZEL *)> setup;
    Op op;
    long add;
    uint32_t result;
    Uid uid;
    Addrs addrs;
    std::optional<long> val_long;      // nullopt: left as it was
    std::optional<std::string> stored; // the key's value after; nullopt: not stored
    uint64_t shrunk;                   // compactions of the key's window the call makes
};

uint32_t run(ZEL *zel, Op op, long add)
{
    switch (op) {
    case Op::get: return zel_get_key_val_copy(zel);
    case Op::atom: return zel_add_key_val_atom(zel, add);
    case Op::add: return zel_add_key_val(zel, add);
    }
    return 0;
}

TEST_F(LookupRegisters, EveryRegisterAsPromised)
{
    ZEL *zel = attach();
    uint32_t next_win = 0;
    // Each case has a window of its own.
    auto stored = [&](std::string val) {
        return [&, val](ZEL *z) {
            Subject s{keys_for(static_cast<int>(next_win), -1, -1, 1)[0], 0, val};
            s.uid = put(z, s.key, val);
            return s;
        };
    };
    auto missing = [&](ZEL *z) {
        std::vector<std::string> k = keys_for(static_cast<int>(next_win), -1, -1, 2);
        put(z, k[1], long_val(1)); // the window is not empty
        return Subject{k[0], ZEL_UID_NONE, ""};
    };
    // 17 keys of one row: the 17th splits the tab; the subject is one that
    // went to the new tab.
    auto in_split_tab = [&](std::string val) {
        return [&, val](ZEL *z) {
            std::vector<std::string> keys = keys_for(static_cast<int>(next_win), -1, 77, 17);
            std::vector<uint32_t> uids;
            for (const auto &k : keys)
                uids.push_back(put(z, k, val));
            EXPECT_EQ(win(next_win).tabs_used, 2u) << "split";
            for (size_t i = 0; i < keys.size(); i++)
                if (win(next_win).tabs[pos_of(keys[i]).tab2] == 1)
                    return Subject{keys[i], uids[i], val};
            ADD_FAILURE() << "no key in the new tab";
            return Subject{keys[0], uids[0], val};
        };
    };
    // Records of 29 bytes, two of five deleted: garbage 58 above a quarter of 87.
    auto in_tab_due = [&](std::string val) {
        return [&, val](ZEL *z) {
            std::vector<std::string> keys = keys_for(static_cast<int>(next_win), -1, -1, 5);
            uint32_t uid = 0;
            for (const auto &k : keys)
                uid = put(z, k, val);
            EXPECT_EQ(del(z, keys[0]), ZEL_RET_FOUND);
            EXPECT_EQ(del(z, keys[1]), ZEL_RET_FOUND);
            EXPECT_EQ(tab(next_win, 0).tab_data_free(), 2 * (9 + keys[0].size() + val.size()));
            return Subject{keys[4], uid, val};
        };
    };
    const std::string v8 = "8 bytes!", v4 = "four";
    const std::vector<Case> cases = {
        {"get found", stored(v8), Op::get, 0, ZEL_RET_FOUND, Uid::its, Addrs::record, {}, v8, 0},
        {"get missing", missing, Op::get, 0, ZEL_RET_NOT_FOUND, Uid::none, Addrs::val_null, {}, {}, 0},
        {"get in a split tab", in_split_tab(v8), Op::get, 0, ZEL_RET_FOUND, Uid::its, Addrs::record, {}, v8, 0},
        {"get compacts", in_tab_due(v8), Op::get, 0, ZEL_RET_FOUND, Uid::its, Addrs::record, {}, v8, 1},
        {"atom found", stored(long_val(10)), Op::atom, 5, ZEL_RET_FOUND, Uid::its, Addrs::record, 15, long_val(15), 0},
        {"atom on a short value", stored(v4), Op::atom, 5, ZEL_RET_VAL_TOO_SHORT, Uid::its, Addrs::record, 5, v4, 0},
        {"atom missing", missing, Op::atom, 5, ZEL_RET_NOT_FOUND, Uid::none, Addrs::val_null, 5, {}, 0},
        {"atom in a split tab", in_split_tab(long_val(10)), Op::atom, -3, ZEL_RET_FOUND, Uid::its, Addrs::record, 7,
         long_val(7), 0},
        {"atom never compacts", in_tab_due(long_val(10)), Op::atom, 5, ZEL_RET_FOUND, Uid::its, Addrs::record, 15,
         long_val(15), 0},
        {"add found", stored(long_val(10)), Op::add, 5, ZEL_RET_FOUND, Uid::its, Addrs::record, 15, long_val(15), 0},
        {"add to 0 deletes", stored(long_val(10)), Op::add, -10, ZEL_RET_FOUND, Uid::none, Addrs::record, 0, {}, 0},
        {"add on a short value", stored(v4), Op::add, 5, ZEL_RET_VAL_TOO_SHORT, Uid::its, Addrs::record, 5, v4, 0},
        {"add creates", missing, Op::add, 5, ZEL_RET_FOUND, Uid::created, Addrs::null, 5, long_val(5), 0},
        {"add in a split tab", in_split_tab(long_val(10)), Op::add, 1, ZEL_RET_FOUND, Uid::its, Addrs::record, 11,
         long_val(11), 0},
        {"add never compacts", in_tab_due(long_val(10)), Op::add, 5, ZEL_RET_FOUND, Uid::its, Addrs::record, 15,
         long_val(15), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        next_win++;
        Subject s = c.setup(zel);
        void *key_addr = nullptr, *val_addr = nullptr;
        if (s.uid != ZEL_UID_NONE) {
            ASSERT_EQ(zel_get_uid_val_addr(zel, s.uid), ZEL_RET_FOUND);
            key_addr = zel_key_addr;
            val_addr = zel_val_addr;
        }
        uint64_t shrunk = win(next_win).tabs_shrunk;

        arm(s.key);
        uint32_t result = run(zel, c.op, c.add);
        // Taken at once: the checks below call the store.
        uint32_t uid = zel_uid;
        void *got_key_addr = zel_key_addr, *got_val_addr = zel_val_addr;
        std::string val(zel_val, zel_val_len);
        long val_long = zel_val_long;
        uint32_t ttl = zel_ttl, key_len = zel_key_len;

        EXPECT_EQ(result, c.result);
        switch (c.uid) {
        case Uid::its: EXPECT_EQ(uid, s.uid); break;
        case Uid::none: EXPECT_EQ(uid, ZEL_UID_NONE); break;
        case Uid::created:
            EXPECT_NE(uid, ZEL_UID_NONE);
            EXPECT_EQ(uid_win(uid), next_win);
            break;
        }
        switch (c.addrs) {
        case Addrs::record:
            EXPECT_EQ(got_key_addr, key_addr);
            EXPECT_EQ(got_val_addr, val_addr);
            break;
        case Addrs::null:
            EXPECT_EQ(got_key_addr, nullptr);
            EXPECT_EQ(got_val_addr, nullptr);
            break;
        case Addrs::val_null: EXPECT_EQ(got_val_addr, nullptr); break;
        }
        EXPECT_EQ(val, c.op == Op::get && c.stored ? *c.stored : kValBefore) << "zel_val / zel_val_len";
        EXPECT_EQ(val_long, c.val_long.value_or(kLongBefore));
        EXPECT_EQ(ttl, kTtlBefore) << "only a delete reads and clears zel_ttl";
        EXPECT_EQ(key_len, kKeyLenBefore);
        EXPECT_EQ(win(next_win).tabs_shrunk, shrunk + c.shrunk);

        EXPECT_EQ(get(zel, s.key), c.stored);
        if (c.stored) {
            EXPECT_EQ(zel_uid, c.uid == Uid::created ? uid : s.uid) << "the id the lookup gave";
        }
        zel_ttl = 0;
    }
    expect_store_sound(zel);
    zel_detach(zel);
}

// Short values and keys are copied and compared inline: every length up to
// past the widest inline step, the copy writing no byte past the value, and
// a key that differs from the stored one in any single byte not found.
TEST_F(LookupRegisters, EveryShortLengthCopiedAndComparedWhole)
{
    ZEL *zel = attach();
    std::vector<std::string> keys;
    for (uint32_t n = 0; n <= 40; n++) {
        std::string key(n, '\0'), val(n, '\0');
        for (uint32_t i = 0; i < n; i++) {
            key[i] = static_cast<char>('A' + i);
            val[i] = static_cast<char>(0x80 + i);
        }
        keys.push_back(key);
        put(zel, key, val);
    }
    std::string large(3 * 4096 + 5, 'L');
    put(zel, "large", large);
    for (uint32_t n = 0; n < keys.size(); n++) {
        SCOPED_TRACE(n);
        zel_make_hash(keys[n].data(), n);
        ASSERT_EQ(zel_get_key_val_copy(zel), ZEL_RET_FOUND);
        memset(zel_val, '#', 64);
        ASSERT_EQ(zel_get_key_val_copy(zel), ZEL_RET_FOUND);
        ASSERT_EQ(zel_val_len, n);
        for (uint32_t i = 0; i < n; i++)
            EXPECT_EQ(static_cast<uint8_t>(zel_val[i]), 0x80 + i) << "byte " << i;
        EXPECT_EQ(std::string(zel_val + n, 64 - n), std::string(64 - n, '#')) << "written past the value";

        // The stored key's bytes changed one at a time, through its address.
        ZEL_POS p = pos_of(keys[n]);
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(zel_get_key_val_addr(zel), ZEL_RET_FOUND);
            char *stored = static_cast<char *>(zel_key_addr);
            uint64_t misses = win(p.win).memcmp_misses;
            stored[i] ^= 0x20;
            EXPECT_EQ(zel_get_key_val_copy(zel), ZEL_RET_NOT_FOUND) << "byte " << i;
            EXPECT_EQ(zel_add_key_val_atom(zel, 1), ZEL_RET_NOT_FOUND) << "byte " << i;
            EXPECT_EQ(win(p.win).memcmp_misses, misses + 2);
            stored[i] ^= 0x20;
        }
    }
    EXPECT_EQ(get(zel, "large"), large) << "a value larger than the thread's buffer";
    zel_detach(zel);
}

// A damaged record is reported by the copy and both adds with the words any
// lookup uses (the cases of Find.BrokenRecordsAreReportedNotRead).
TEST_F(LookupRegisters, DamageReportedByEachCall)
{
    struct Damage {
        const char *what;
        uint32_t offset_in_record; // ~0u: the ref's pos
        uint32_t value;
        std::string message;
    };
    const std::string record = "; pos 65560, len_len 4, key_len ";
    const std::vector<Damage> damages = {
        {"pos at tab end", ~0u, ZEL_TAB_SIZE_NEW,
         "INTERNAL: expected pos < 69632 but pos is 69632 at win 100, tab 0: "},
        {"huge key_len", 1, 0xFFFFFF00u,
         "INTERNAL: expected key < 69632 but pos is 65309 at win 100, tab 0" + record + "4294967040, val_len 0: "},
        {"huge val_len", 5 + 12, 0x7FFFFFFFu,
         "INTERNAL: expected val < 69632 but pos is 2147549228 at win 100, tab 0" + record +
             "12, val_len 2147483647: "},
    };
    const std::vector<std::pair<const char *, uint32_t (*)(ZEL *)>> calls = {
        {"get_key_val_copy", [](ZEL *z) { return zel_get_key_val_copy(z); }},
        {"add_key_val_atom", [](ZEL *z) { return zel_add_key_val_atom(z, 1); }},
        {"add_key_val", [](ZEL *z) { return zel_add_key_val(z, 1); }},
    };
    std::string key = keys_for(100, -1, -1, 1)[0];
    int n = 0;
    for (const Damage &d : damages) {
        for (const auto &[name, call] : calls) {
            SCOPED_TRACE(std::string(d.what) + ", " + name);
            std::string store = "d" + std::to_string(n++);
            ZEL *zel = attach(store.c_str());
            uint32_t uid = put(zel, key, long_val(1));
            uint64_t off = d.offset_in_record == ~0u ? 24 + uid_row(uid) * 128 + uid_ref(uid) * 8 + 4
                                                     : ZEL_TAB_DATA_OFFSET + d.offset_in_record;
            write_u32_at(tab_path(100, 0, store.c_str()), off, d.value);
            ChildResult r = run_in_child([&, call = call] {
                zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
                call(zel);
            });
            expect_report(r, d.message);
            zel_detach(zel);
        }
    }
}

} // namespace
