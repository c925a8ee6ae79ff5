// Lookup and in-place operations: the six actions by key and by id, deletes
// as the tab file shows them, counters, zel_ttl, the update callback, the
// compaction check after copies, and the checks of what is read from a tab.
#include <unistd.h>

#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"
#include "base/zel.defines.h"

namespace {

// Candidates of a missing key: two stored keys of window w, row 33, whose
// refs (0: a key of the same length, 1: a longer one) forge_ref makes look
// like the missing key's (same tab2, same check value).
struct Candidates {
    // Path of the tab whose refs are patched. The writes go to the file itself, so a lookup
    // through the attached handle meets them.
    std::string tab_file;
    std::string key;
    // The word of tab2 and check value of ref i in row 33: a tab starts with 24 header bytes, then
    // come rows of 128 bytes with 8 bytes a ref. Ref 1 of row 33 is thus at 24 + 4224 + 8 = 4256.
    // The record position in the next four bytes stays as it was, so the lookup is led to a stored
    // record that is not the key's.
    uint32_t word;
    void forge_ref(uint32_t i) const { write_u32_at(tab_file, 24 + 33 * 128 + i * 8, word); }
};

class Find : public CoreTest {
  protected:
    // Stores the two candidates in this order, because forge_ref counts on the key of equal length
    // being ref 0 and the longer one ref 1. The second key of same_len is never stored here; its
    // tab2 (low 11 bits) and check value (the bits above) make up the word that forge_ref writes.
    Candidates stored_candidates(ZEL *zel, uint32_t w)
    {
        std::vector<std::string> same_len = keys_for(w, -1, 33, 2);
        put(zel, same_len[0], "a");
        put(zel, keys_for(w, -1, 33, 1, "longer")[0], "c");
        ZEL_POS b = pos_of(same_len[1]);
        return Candidates{tab_path(w, 0), same_len[1], b.tab2 | b.rnd << 11};
    }
};

// The raw bytes of a long in the machine's own order, which is how the counter functions keep a
// number in a value.
std::string long_val(long v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

// Runs each operation on a key that shares only the window with the stored one, then compares the
// tab file and the header with their earlier state. The lock words are left out of the header
// comparison, since the subject here is the counters and the stored data.
TEST_F(Find, MissingKeyFindsNothingAndChangesNothing)
{
    ZEL *zel = attach();
    std::vector<std::string> keys = keys_for(50, -1, -1, 2);
    put(zel, keys[0], "present");
    std::vector<uint8_t> tab_before = read_file(tab_path(50, 0));
    std::vector<uint8_t> hdr_before = header_without_locks(header_file());

    const std::vector<std::pair<const char *, std::function<uint32_t()>>> by_key = {
        {"get_key_val_addr", [&] { return zel_get_key_val_addr(zel); }},
        {"get_key_key_copy", [&] { return zel_get_key_key_copy(zel); }},
        {"get_key_val_copy", [&] { return zel_get_key_val_copy(zel); }},
        {"add_key_val_atom", [&] { return zel_add_key_val_atom(zel, 5); }},
        {"del_key_val", [&] { return zel_del_key_val(zel); }},
        {"upd_key_val", [&] { return zel_upd_key_val(zel); }},
        {"get_uid_val_copy(NONE)", [&] { return zel_get_uid_val_copy(zel, ZEL_UID_NONE); }},
    };
    for (const auto &[name, op] : by_key) {
        zel_make_hash(keys[1].data(), static_cast<uint32_t>(keys[1].size()));
        // Both results get a stale value before each call, so the checks below pass only if the
        // operation itself resets them. Without this a call that leaves them alone could pass on
        // what the previous one left.
        zel_uid = 77;
        zel_val_addr = &zel_uid;
        EXPECT_EQ(op(), ZEL_RET_NOT_FOUND) << name;
        EXPECT_EQ(zel_uid, ZEL_UID_NONE) << name;
        EXPECT_EQ(zel_val_addr, nullptr) << name;
    }
    EXPECT_TRUE(read_file(tab_path(50, 0)) == tab_before);
    EXPECT_TRUE(header_without_locks(header_file()) == hdr_before) << "no counter moves";

    // Ids of a free slot and of a slot that holds a key of another tab2.
    ZEL_POS p = pos_of(keys[0]);
    // The window holds a single key, so ref 5 of its row is free.
    EXPECT_EQ(get_uid(zel, zel_uid_make(50, p.tab2, p.row, 5)), std::nullopt);
    // Here the slot is taken but the tab2 in the id differs by one, masked to 11 bits so that 2047
    // goes on to 0. The id must be refused although its row and ref lead to a live record.
    EXPECT_EQ(get_uid(zel, zel_uid_make(50, (p.tab2 + 1) & 0x7FF, p.row, 0)), std::nullopt);
    EXPECT_EQ(zel_val_addr, nullptr);
    zel_detach(zel);
}

TEST_F(Find, ActionsByKeyAndById)
{
    ZEL *zel = attach();
    const std::string key = "the-key", val = "the value";
    uint32_t uid = put(zel, key, val);

    // The same three lookups run once by key and once by id. The hash made at the top of each
    // round serves all by-key calls of that round, as a lookup leaves the current key in place.
    for (bool by_uid : {false, true}) {
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        // Set to 0 so that the check further down can tell a search by key, which fills in the id,
        // from one by id, which must leave the 0 standing.
        zel_uid = 0;
        ASSERT_EQ(by_uid ? zel_get_uid_val_addr(zel, uid) : zel_get_key_val_addr(zel), ZEL_RET_FOUND);
        EXPECT_EQ(std::string(static_cast<char *>(zel_key_addr), key.size()), key);
        EXPECT_EQ(std::string(static_cast<char *>(zel_val_addr), val.size()), val);
        EXPECT_EQ(zel_uid, by_uid ? 0u : uid) << "a search by id leaves zel_uid alone";

        ASSERT_EQ(by_uid ? zel_get_uid_key_copy(zel, uid) : zel_get_key_key_copy(zel), ZEL_RET_FOUND);
        EXPECT_EQ(std::string(zel_key, zel_key_len), key);
        ASSERT_EQ(by_uid ? zel_get_uid_val_copy(zel, uid) : zel_get_key_val_copy(zel), ZEL_RET_FOUND);
        EXPECT_EQ(std::string(zel_val, zel_val_len), val);
    }
    // ZEL_UID_NONE given to a by-id function searches by the hashed key.
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_EQ(zel_get_uid_key_copy(zel, ZEL_UID_NONE), ZEL_RET_FOUND);
    EXPECT_EQ(zel_uid, uid);

    // A write through the address is what the next lookup sees.
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    ASSERT_EQ(zel_get_key_val_addr(zel), ZEL_RET_FOUND);
    // Overwrites three bytes in the store itself, with no put and no change of length. The id
    // stays valid, and the rest of the value, \" value\", is still there in the copy read next.
    memcpy(zel_val_addr, "THE", 3);
    EXPECT_EQ(get_uid(zel, uid), "THE value");
    zel_detach(zel);
}

// An id names a slot and not a key: it stops working when the key is deleted and works again, for
// another key, once the slot is reused. Callers that hold on to ids have to reckon with that.
TEST_F(Find, IdOfADeletedKeyFindsNothingUntilItsSlotIsTaken)
{
    collision_keys_check(keys_collide(), 239, 2034, 427);
    // The keys here share window, tab2 and row, so they fill neighbouring refs of one row.
    // Deleting c[0] frees the first ref while c[1] keeps the row in use, and c[2] is then the key
    // that can take the freed place.
    const auto &c = keys_collide();
    ZEL *zel = attach();
    uint32_t uid0 = put(zel, c[0], "zero");
    put(zel, c[1], "one");
    zel_make_hash(c[0].data(), static_cast<uint32_t>(c[0].size()));
    EXPECT_EQ(zel_del_key_val(zel), ZEL_RET_FOUND);
    EXPECT_EQ(zel_uid, ZEL_UID_NONE);

    const std::vector<std::pair<const char *, std::function<uint32_t()>>> by_uid = {
        {"get_uid_val_addr", [&] { return zel_get_uid_val_addr(zel, uid0); }},
        {"get_uid_key_copy", [&] { return zel_get_uid_key_copy(zel, uid0); }},
        {"get_uid_val_copy", [&] { return zel_get_uid_val_copy(zel, uid0); }},
        {"add_uid_val_atom", [&] { return zel_add_uid_val_atom(zel, uid0, 1); }},
        {"del_uid_val", [&] { return zel_del_uid_val(zel, uid0); }},
        {"upd_uid_val", [&] { return zel_upd_uid_val(zel, uid0); }},
        {"add_uid_val", [&] { return zel_add_uid_val(zel, uid0, 1); }},
    };
    // The list includes zel_add_uid_val, whose by-key twin creates a missing key. By id there is
    // no key to create, so it must report not found like the others, and the one used ref counted
    // afterwards is that of c[1].
    for (const auto &[name, op] : by_uid) {
        EXPECT_EQ(op(), ZEL_RET_NOT_FOUND) << name;
        EXPECT_EQ(zel_val_addr, nullptr) << name;
    }
    EXPECT_EQ(tab(239, 0).tab_refs_used(), 1u) << "nothing was created";
    // A key of the same tab2 and row takes the freed ref and answers to the id.
    EXPECT_EQ(put(zel, c[2], "two"), uid0);
    EXPECT_EQ(get_uid(zel, uid0), "two");
    zel_detach(zel);
}

// A delete marks the record and leaves its bytes in place, so a walk over the data area can still
// step from record to record. The second key is chosen from the same window to have a live record
// right behind the deleted one.
TEST_F(Find, DeleteLeavesAWalkableRecordInPlace)
{
    ZEL *zel = attach();
    ZEL_POS p = pos_of("abc");
    std::string next = keys_for(static_cast<int>(p.win), -1, -1, 1)[0];
    put(zel, "abc", "xy");
    put(zel, next, "zz");
    TabImage before = tab(p.win, 0);
    EXPECT_EQ(del(zel, "abc"), ZEL_RET_FOUND);
    EXPECT_EQ(zel_uid, ZEL_UID_NONE);

    TabImage t = tab(p.win, 0);
    EXPECT_EQ(t.bytes[ZEL_TAB_DATA_OFFSET], 0xFF);
    // The first byte becomes the deleted mark and the next four hold the length of what follows.
    // For \"abc\" and \"xy\" that is 3 + 2 + 4 = 9, so the record still spans 1 + 4 + 9 = 14 bytes
    // and the next one starts at 65560 + 14 = 65574.
    EXPECT_EQ(t.u32(ZEL_TAB_DATA_OFFSET + 1), 9u) << "key_len + val_len + 4";
    uint32_t after_deleted = ZEL_TAB_DATA_OFFSET + 5 + t.u32(ZEL_TAB_DATA_OFFSET + 1);
    EXPECT_EQ(after_deleted, 65574u);
    EXPECT_EQ(t.bytes[after_deleted], 0x3E);
    EXPECT_EQ(t.record(after_deleted).key, next);
    // The 14 bytes move from used to free while tab_used stays the same, because the end of the
    // data area does not move on a delete.
    EXPECT_EQ(t.tab_data_used(), before.tab_data_used() - 14);
    EXPECT_EQ(t.tab_data_free(), 14u);
    EXPECT_EQ(t.tab_refs_used(), 1u);
    EXPECT_EQ(t.tab_used(), before.tab_used());
    RefImage ref = t.ref(p.row, 0);
    // Position 0 is what marks a ref as free. No record can start there, as the data area begins
    // at 65560.
    EXPECT_EQ(ref.pos, 0u);
    EXPECT_EQ(ref.tab2, p.tab2) << "a freed ref keeps its bits";
    EXPECT_EQ(ref.rnd, p.rnd);
    expect_tab_header_sound(t);
    EXPECT_EQ(get(zel, "abc"), std::nullopt);
    EXPECT_EQ(get(zel, next), "zz");
    zel_detach(zel);
}

// A listed record needs room for the mark, a length and a four-byte link at offset 5, which makes
// 9 bytes. Key and value therefore have to take at least 8 together: 4 + 4 and 3 + 5 do, 3 + 4
// gives a record of 8 bytes and stays off the list.
struct FixedCase {
    uint32_t key_len, val_len;
    bool listed; // deleted records go onto the free-record list
};

TEST_F(Find, FixedLengthDeleteListsRecordsOfAtLeastEightBytes)
{
    const std::vector<FixedCase> cases = {{4, 4, true}, {3, 5, true}, {2, 2, false}, {3, 4, false}};
    for (size_t c = 0; c < cases.size(); c++) {
        const FixedCase &fc = cases[c];
        std::string name = "f" + std::to_string(c);
        ZEL *zel = attach(name.c_str());
        // The lengths are set before the first put, so that both records are written without
        // length fields.
        zel_set_is_fixed_len(zel, fc.key_len, fc.val_len);
        std::vector<std::string> keys = short_keys(70, fc.key_len, 2);
        ASSERT_EQ(keys.size(), 2u);
        std::vector<uint32_t> pos;
        for (const auto &k : keys) {
            uint32_t uid = put(zel, k, std::string(fc.val_len, 'v'));
            // The position is read from the ref now, because the delete sets it to 0 and the
            // checks below still need to find the record.
            pos.push_back(tab(70, 0, name.c_str()).ref(uid_row(uid), uid_ref(uid)).pos);
        }
        // One mark byte plus key and value, with no length fields: 9 bytes for 4 + 4, and 5 for 2
        // + 2. Records lie back to back, hence the second position is the first plus this size.
        uint32_t size = 1 + fc.key_len + fc.val_len;
        EXPECT_EQ(pos[1], pos[0] + size);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(del(zel, keys[i]), ZEL_RET_FOUND);
            TabImage t = tab(70, 0, name.c_str());
            EXPECT_EQ(t.bytes[pos[i]], 0xFF) << c;
            EXPECT_EQ(t.tab_data_free(), size * (i + 1)) << c;
            // The list works as a stack: the record deleted last becomes the head and links to the
            // one before it, and a link of 0 ends the list. Records too short for a link are still
            // counted as free, but the head stays 0.
            EXPECT_EQ(t.tab_data_free_pos(), fc.listed ? pos[i] : 0u) << c;
            if (fc.listed) {
                EXPECT_EQ(t.u32(pos[i] + 5), i == 0 ? 0u : pos[0]) << "link to the previous head, case " << c;
            }
        }
        zel_detach(zel);
    }
}

TEST_F(Find, AtomicAdd)
{
    ZEL *zel = attach();
    // The counter takes the first bytes of a longer value. The adds may change only those: 40 + 2
    // = 42, then 42 - 50 = -8, with \"tail\" intact behind them.
    uint32_t uid = put(zel, "ctr", long_val(40) + "tail");
    zel_make_hash("ctr", 3);
    EXPECT_EQ(zel_add_key_val_atom(zel, 2), ZEL_RET_FOUND);
    EXPECT_EQ(zel_val_long, 42);
    EXPECT_EQ(zel_add_uid_val_atom(zel, uid, -50), ZEL_RET_FOUND);
    EXPECT_EQ(zel_val_long, -8);
    EXPECT_EQ(get(zel, "ctr"), long_val(-8) + "tail");

    // Three bytes cannot hold a long, so the add has to be refused before it writes, or it would
    // run into whatever lies behind the value.
    put(zel, "short3", "abc");
    zel_make_hash("short3", 6);
    EXPECT_EQ(zel_add_key_val_atom(zel, 5), ZEL_RET_VAL_TOO_SHORT);
    EXPECT_EQ(zel_val_long, 5) << "still the addend";
    EXPECT_EQ(get(zel, "short3"), "abc");
    zel_detach(zel);
}

TEST_F(Find, CountersCreateAddAndDeleteAtZero)
{
    ZEL *zel = attach();
    zel_make_hash("cnt", 3);
    EXPECT_EQ(zel_add_key_val(zel, 7), ZEL_RET_FOUND);
    EXPECT_EQ(zel_val_long, 7);
    EXPECT_EQ(get(zel, "cnt"), long_val(7));
    // The id is saved at once, because later calls set zel_uid again. It is used below, after the
    // counter has gone, to show that an add by id does not bring it back.
    uint32_t cnt_uid = zel_uid;
    zel_make_hash("cnt", 3);
    EXPECT_EQ(zel_add_key_val(zel, 5), ZEL_RET_FOUND);
    EXPECT_EQ(zel_val_long, 12);
    zel_make_hash("cnt", 3);
    // 12 - 12 gives 0, and reaching 0 deletes the key. The result is still found with zel_val_long
    // at 0, so a caller learns of the deletion from the sum and not from the return value.
    EXPECT_EQ(zel_add_key_val(zel, -12), ZEL_RET_FOUND);
    EXPECT_EQ(zel_val_long, 0);
    EXPECT_EQ(get(zel, "cnt"), std::nullopt) << "deleted at zero";

    uint32_t refs = tab(uid_win(cnt_uid), 0).tab_refs_used();
    EXPECT_EQ(zel_add_uid_val(zel, cnt_uid, 3), ZEL_RET_NOT_FOUND);
    EXPECT_EQ(tab(uid_win(cnt_uid), 0).tab_refs_used(), refs) << "a missing id creates nothing";
    EXPECT_EQ(get(zel, "cnt"), std::nullopt);

    // An addend of 0 creates the key with the value 0.
    zel_make_hash("zero", 4);
    // The deletion at zero applies to a sum on an existing counter, not to its creation. The new
    // key stays with the value 0 until a later add brings it back to 0, as 3 and -3 do below.
    EXPECT_EQ(zel_add_key_val(zel, 0), ZEL_RET_FOUND);
    EXPECT_EQ(get(zel, "zero"), long_val(0));
    uint32_t zero_uid = zel_uid;
    EXPECT_EQ(zel_add_uid_val(zel, zero_uid, 3), ZEL_RET_FOUND);
    EXPECT_EQ(zel_val_long, 3);
    EXPECT_EQ(zel_add_uid_val(zel, zero_uid, -3), ZEL_RET_FOUND);
    EXPECT_EQ(get(zel, "zero"), std::nullopt);

    put(zel, "tiny", "ab");
    zel_make_hash("tiny", 4);
    EXPECT_EQ(zel_add_key_val(zel, 1), ZEL_RET_VAL_TOO_SHORT);
    EXPECT_EQ(get(zel, "tiny"), "ab");
    zel_detach(zel);
}

// With zel_ttl set, a delete goes through only if the first four bytes of the value equal it. The
// five keys share a window and are put in a fixed order, since the short values further down
// depend on which record follows which.
TEST_F(Find, DeleteWithTtl)
{
    ZEL *zel = attach();
    std::vector<std::string> k = keys_for(80, -1, -1, 5);
    // The length is given because the value contains zero bytes. Its first four bytes read as 7 on
    // a little-endian machine, so a zel_ttl of 8 must miss and one of 7 must match.
    const std::string a_val = std::string("\x07\0\0\0rest", 8);
    put(zel, k[0], a_val);
    put(zel, k[1], "\x01\x02"); // followed by the record of k[2]
    put(zel, k[2], "bbbb");
    put(zel, k[3], "");         // followed by the record of k[4]
    put(zel, k[4], "\x01\x02"); // the last record of the tab

    // Mismatch: result 17, nothing deleted, zel_val untouched, zel_ttl cleared.
    ASSERT_EQ(get(zel, k[2]), "bbbb");
    zel_ttl = 8;
    EXPECT_EQ(del(zel, k[0]), ZEL_RET_TTL_MISMATCH);
    EXPECT_EQ(zel_ttl, 0u);
    EXPECT_EQ(std::string(zel_val, zel_val_len), "bbbb");
    EXPECT_EQ(get(zel, k[0]), a_val);

    // A delete that finds nothing leaves zel_ttl for the next one.
    zel_ttl = 7;
    EXPECT_EQ(del(zel, "never-put"), ZEL_RET_NOT_FOUND);
    EXPECT_EQ(zel_ttl, 7u);
    EXPECT_EQ(del(zel, k[0]), ZEL_RET_FOUND);
    EXPECT_EQ(zel_ttl, 0u);
    EXPECT_EQ(std::string(zel_val, zel_val_len), a_val) << "the deleted value";
    EXPECT_EQ(get(zel, k[0]), std::nullopt);

    // Values shorter than four bytes never match, whatever follows them: the
    // zel_ttl given is what the four bytes at the value's start read.
    const uint32_t key_len = static_cast<uint32_t>(k[2].size());
    // Each number is what a four-byte read would give if the length of the value were not checked
    // first. With a 12-byte key behind it, the value 01 02 is followed by the live mark 3E and the
    // length byte 0C, which reads as 0x0C3E0201; an empty value gives 0x0C3E.
    const std::vector<std::pair<std::string, uint32_t>> short_cases = {
        {k[1], 0x01u | 0x02u << 8 | 0x3Eu << 16 | key_len << 24},
        {k[3], 0x3Eu | key_len << 8},
        {k[4], 0x0201u},
    };
    for (const auto &[key, ttl] : short_cases) {
        zel_ttl = ttl;
        EXPECT_EQ(del(zel, key), ZEL_RET_TTL_MISMATCH) << key;
        EXPECT_TRUE(get(zel, key).has_value()) << key;
    }
    zel_detach(zel);
}

// Follows the limit from both sides: free space of exactly a quarter of the used bytes is left
// alone, more than that is compacted, but only by a lookup that copies.
TEST_F(Find, CopyCompactsWhenMoreThanAQuarterIsFree)
{
    ZEL *zel = attach();
    std::vector<Kv> kvs = kvs_for(keys_for(60, -1, -1, 5), 9); // records of 30 bytes
    put_all(zel, kvs);
    uint64_t shrunk = win(60).tabs_shrunk;

    EXPECT_EQ(del(zel, kvs[0].key), ZEL_RET_FOUND); // free 30 = used 120 / 4
    // This copy runs the check with 30 free against 120 / 4 = 30. As it is not more than a
    // quarter, nothing moves.
    EXPECT_EQ(get(zel, kvs[1].key), kvs[1].val);
    EXPECT_EQ(win(60).tabs_shrunk, shrunk);
    EXPECT_EQ(tab(60, 0).tab_data_free(), 30u);

    EXPECT_EQ(del(zel, kvs[1].key), ZEL_RET_FOUND); // free 60 > used 90 / 4
    EXPECT_EQ(win(60).tabs_shrunk, shrunk) << "a delete never compacts";
    // Neither do the other actions.
    zel_make_hash(kvs[2].key.data(), static_cast<uint32_t>(kvs[2].key.size()));
    EXPECT_EQ(zel_get_key_val_addr(zel), ZEL_RET_FOUND);
    // A callback that does nothing and returns 0 lets the update succeed without touching the
    // value. The default is put back right after, so that later updates do not run this one.
    zel_upd_callback_set([](const char *, uint32_t) { return 0u; });
    EXPECT_EQ(zel_upd_key_val(zel), ZEL_RET_FOUND);
    zel_upd_callback_set(zel_upd_callback_copy);
    // Adding 0 keeps the value as it is, and its 9 bytes are long enough for a long. The current
    // key is still the one hashed above, also for the copy that follows.
    EXPECT_EQ(zel_add_key_val_atom(zel, 0), ZEL_RET_FOUND);
    EXPECT_EQ(win(60).tabs_shrunk, shrunk);

    // The first copy since the second delete: 60 free is more than 90 / 4, so the tab is compacted
    // in this call. Any address taken from the tab before it may now point at other data, whereas
    // zel_key holds a copy.
    ASSERT_EQ(zel_get_key_key_copy(zel), ZEL_RET_FOUND);
    EXPECT_EQ(std::string(zel_key, zel_key_len), kvs[2].key) << "the copy survives the compaction";
    EXPECT_EQ(win(60).tabs_shrunk, shrunk + 1);
    TabImage t = tab(60, 0);
    EXPECT_EQ(t.tab_data_free(), 0u);
    EXPECT_EQ(t.tab_data_used(), 90u);
    EXPECT_EQ(t.tab_used(), ZEL_TAB_DATA_OFFSET + 90);
    kvs.erase(kvs.begin(), kvs.begin() + 2);
    expect_all_found(zel, kvs);
    zel_detach(zel);
}

// The default callback has two uses: called directly it remembers the new value, and called by an
// update it writes that value over the stored one. An update cannot change a length, so the
// remembered one has to match.
TEST_F(Find, UpdateThroughTheCopyCallback)
{
    ZEL *zel = attach();
    uint32_t uid = put(zel, "upd", "hello");
    std::vector<uint8_t> before = read_file(tab_path(uid_win(uid), 0));
    EXPECT_EQ(zel_upd_callback_copy("HEL", 3), 0u) << "a direct call arms";
    EXPECT_TRUE(read_file(tab_path(uid_win(uid), 0)) == before) << "and touches no store";
    zel_make_hash("upd", 3);
    // Three bytes are armed for a value of five. The key was found, but the result is not the
    // plain ZEL_RET_FOUND and the value stays as it was, so a caller has to compare the whole
    // result and not just test for non-zero.
    EXPECT_EQ(zel_upd_key_val(zel), 5u) << "armed length differs";
    EXPECT_EQ(get(zel, "upd"), "hello");

    EXPECT_EQ(zel_upd_callback_copy("HELLO", 5), 0u);
    zel_make_hash("upd", 3);
    EXPECT_EQ(zel_upd_key_val(zel), ZEL_RET_FOUND);
    EXPECT_EQ(get(zel, "upd"), "HELLO");
    EXPECT_EQ(zel_upd_callback_copy("jello", 5), 0u);
    EXPECT_EQ(zel_upd_uid_val(zel, uid), ZEL_RET_FOUND);
    EXPECT_EQ(get(zel, "upd"), "jello");
    uint32_t other = put(zel, "upd2", "12345");
    EXPECT_EQ(zel_upd_uid_val(zel, other), ZEL_RET_FOUND) << "still armed";
    EXPECT_EQ(get(zel, "upd2"), "jello");

    // Another callback works on the value in place; its result comes back OR 1.
    zel_upd_callback_set([](const char *val, uint32_t len) {
        for (uint32_t i = 0; i < len; i++)
            const_cast<char *>(val)[i] = static_cast<char>(toupper(val[i]));
        return 6u;
    });
    EXPECT_EQ(zel_upd_uid_val(zel, uid), 7u);
    EXPECT_EQ(get(zel, "upd"), "JELLO");
    // No callback at all stands for the default one, still armed.
    zel_upd_callback_set(nullptr);
    EXPECT_EQ(zel_upd_uid_val(zel, uid), ZEL_RET_FOUND);
    EXPECT_EQ(get(zel, "upd"), "jello");
    zel_upd_callback_set(zel_upd_callback_copy);
    zel_detach(zel);
}

// The nested callback has to be a plain function without captures, so the handle and the key it
// needs reach it through these two globals.
ZEL *g_zel;
std::string g_other_key;

// A callback runs while its key's window is locked, so an update from inside it is refused and the
// process exits with status 1. Each case runs in a child for that reason, with a time limit that
// turns a hang on the lock into a failure.
TEST_F(Find, UpdateInsideAnUpdateEndsTheProcess)
{
    ZEL *zel = attach();
    std::vector<std::string> k0 = keys_for(1, -1, -1, 1), k1 = keys_for(2, -1, -1, 1);
    put(zel, k0[0], "first");
    put(zel, k1[0], "other");
    g_zel = zel;
    // First a key of another window, then the key being updated. Both must end the process, but
    // the wording is checked just for the first.
    for (const std::string &nested : {k1[0], k0[0]}) {
        g_other_key = nested;
        ChildResult r = run_in_child(
            [&] {
                zel_upd_callback_set([](const char *, uint32_t) {
                    zel_make_hash(g_other_key.data(), static_cast<uint32_t>(g_other_key.size()));
                    return zel_upd_key_val(g_zel);
                });
                zel_make_hash(k0[0].data(), static_cast<uint32_t>(k0[0].size()));
                zel_upd_key_val(zel);
            },
            20);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        if (nested != k0[0]) { // the same window would wait on its own lock: reported otherwise
            EXPECT_NE(r.err.find("ERROR: zel_find_key_internal() recursive call detected! zel_upd*() functions "
                                 "should never use themselves recursively!"),
                      std::string::npos)
                << r.err;
        }
    }
    zel_detach(zel);
}

// A ref that looks right still has to be compared with the key. A candidate of equal length that
// differs in its bytes counts as a memcmp miss, one of another length as a keylen miss.
TEST_F(Find, CandidatesThatAreNotTheKeyAreCounted)
{
    ZEL *zel = attach();
    Candidates c = stored_candidates(zel, 90);
    c.forge_ref(0);
    EXPECT_EQ(get(zel, c.key), std::nullopt);
    EXPECT_EQ(win(90).memcmp_misses, 1u);
    EXPECT_EQ(win(90).keylen_misses, 0u);
    c.forge_ref(1);
    EXPECT_EQ(get(zel, c.key), std::nullopt);
    // The counters add up over lookups: ref 0 is still forged, so it is met a second time and
    // makes 2, while ref 1 adds the first keylen miss.
    EXPECT_EQ(win(90).memcmp_misses, 2u);
    EXPECT_EQ(win(90).keylen_misses, 1u);
    zel_detach(zel);
}

// A replace looks the key up first and hands a missing key on to the
// insertion, whose search passes the same candidates: each is counted once,
// whether the key was missing (stored then) or found after them.
TEST_F(Find, ReplacesCountEachCandidateOnce)
{
    ZEL *zel = attach();
    Candidates c = stored_candidates(zel, 91);
    c.forge_ref(0);
    c.forge_ref(1);
    const std::string &key = c.key;
    // The first round stores the missing key, the second finds and replaces it. The counters are
    // read anew in each round, because what counts is the step of one per candidate and not the
    // total.
    for (uint32_t want : {uint32_t(ZEL_RET_PUT), uint32_t(ZEL_RET_PUT | ZEL_RET_FOUND)}) {
        uint64_t memcmp_before = win(91).memcmp_misses, keylen_before = win(91).keylen_misses;
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        EXPECT_EQ(zel_set_key_val(zel, "bb", 2), want);
        EXPECT_EQ(win(91).memcmp_misses, memcmp_before + 1) << "result " << want;
        EXPECT_EQ(win(91).keylen_misses, keylen_before + 1) << "result " << want;
    }
    EXPECT_EQ(get(zel, key), "bb");
    zel_detach(zel);
}

// What a lookup reads from the tab is checked before it is used; lengths
// whose sums wrap around 32 bits included. Each report is the whole message,
// with every figure, and the errno text after it.
TEST_F(Find, BrokenRecordsAreReportedNotRead)
{
    // One damaged number in an otherwise sound tab, the way to look the key up and the message
    // expected. The record is a mark byte, key_len at 1, the 12-byte key, val_len at 17 and then
    // the value.
    struct Case {
        const char *what;
        uint32_t offset_in_record; // patched u32, from the record start; ~0u: the ref's pos
        uint32_t value;
        bool by_uid;
        std::string message;
    };
    const uint32_t pos = ZEL_TAB_DATA_OFFSET, key_len = 12;
    const std::string record = "; pos 65560, len_len 4, key_len ";
    // The sums wrap at 32 bits: 65560 + 5 + 0xFFFFFF00 comes out as 65309, below the tab size and
    // yet refused. The last val_len is chosen so that 65581 + 4294901724 wraps to 9. A check of
    // the sum alone would let both through.
    const std::vector<Case> cases = {
        {"pos at tab end", ~0u, ZEL_TAB_SIZE_NEW, false,
         "INTERNAL: expected pos < 69632 but pos is 69632 at win 100, tab 0: "},
        {"huge key_len", 1, 0xFFFFFF00u, false,
         "INTERNAL: expected key < 69632 but pos is 65309 at win 100, tab 0" + record + "4294967040, val_len 0: "},
        {"key_len wraps", 1, 0xFFFFFFFFu, true,
         "INTERNAL: expected key < 69632 but pos is 65564 at win 100, tab 0" + record + "4294967295, val_len 0: "},
        {"huge val_len", 5 + key_len, 0x7FFFFFFFu, true,
         "INTERNAL: expected val < 69632 but pos is 2147549228 at win 100, tab 0" + record +
             "12, val_len 2147483647: "},
        {"val_len wraps", 5 + key_len, 0xFFFFFFFFu - (pos + 9 + key_len) + 10, true,
         "INTERNAL: expected val < 69632 but pos is 9 at win 100, tab 0" + record + "12, val_len 4294901724: "},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        SCOPED_TRACE(cases[c].what);
        // Each case gets a store of its own, so the damage of one does not reach the next.
        std::string name = "b" + std::to_string(c);
        ZEL *zel = attach(name.c_str());
        std::string key = keys_for(100, -1, -1, 1)[0];
        // The patch offsets and the figures in the messages are worked out for a key of 12 bytes.
        ASSERT_EQ(key.size(), key_len);
        uint32_t uid = put(zel, key, "value");
        // Either the position field, four bytes into the ref, or a field of the record. The row
        // and ref come from the id that the put returned.
        uint64_t off = cases[c].offset_in_record == ~0u ? 24 + uid_row(uid) * 128 + uid_ref(uid) * 8 + 4
                                                        : pos + cases[c].offset_in_record;
        write_u32_at(tab_path(100, 0, name.c_str()), off, cases[c].value);
        ChildResult r = run_in_child([&] {
            if (cases[c].by_uid)
                get_uid(zel, uid);
            else
                get(zel, key);
        });
        std::string line = expect_report(r, cases[c].message);
        size_t at = line.find(cases[c].message);
        if (at != std::string::npos) {
            EXPECT_GT(line.size(), at + cases[c].message.size() + 1) << "no errno text: " << line;
        }
        zel_detach(zel);
    }
}

// Every call gets a valid current key, so the missing handle is the only thing wrong. Each runs in
// a child, since the report ends the process.
TEST_F(Find, NullHandleIsReported)
{
    uint32_t a = 0, b = 0;
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"put_key_val", [] { zel_put_key_val(nullptr, "v", 1); }},
        {"get_key_val_addr", [] { zel_get_key_val_addr(nullptr); }},
        {"get_uid_val_addr", [] { zel_get_uid_val_addr(nullptr, 0); }},
        {"get_key_key_copy", [] { zel_get_key_key_copy(nullptr); }},
        {"get_uid_key_copy", [] { zel_get_uid_key_copy(nullptr, 0); }},
        {"get_key_val_copy", [] { zel_get_key_val_copy(nullptr); }},
        {"get_uid_val_copy", [] { zel_get_uid_val_copy(nullptr, 0); }},
        {"add_key_val_atom", [] { zel_add_key_val_atom(nullptr, 1); }},
        {"add_uid_val_atom", [] { zel_add_uid_val_atom(nullptr, 0, 1); }},
        {"del_key_val", [] { zel_del_key_val(nullptr); }},
        {"del_uid_val", [] { zel_del_uid_val(nullptr, 0); }},
        {"upd_key_val", [] { zel_upd_key_val(nullptr); }},
        {"upd_uid_val", [] { zel_upd_uid_val(nullptr, 0); }},
        {"add_key_val", [] { zel_add_key_val(nullptr, 1); }},
        {"add_uid_val", [] { zel_add_uid_val(nullptr, 0, 1); }},
        {"tab_copy_iterate", [&] { zel_tab_copy_iterate(nullptr, &a, &b); }},
        {"debug_get_garbage", [] { zel_debug_get_garbage(nullptr); }},
        {"set_is_lockable", [] { zel_set_is_lockable(nullptr, 1); }},
        {"set_is_fixed_len", [] { zel_set_is_fixed_len(nullptr, 4, 4); }},
        {"detach", [] { zel_detach(nullptr); }},
        {"del", [] { zel_del(nullptr); }},
    };
    for (const auto &entry : calls) {
        const auto &call = entry.second; // a plain name: the lambda below captures it
        SCOPED_TRACE(entry.first);
        ChildResult r = run_in_child([&] {
            zel_make_hash("k", 1);
            call();
        });
        expect_report(r, ZEL_NULL_HANDLE_MESSAGE);
    }
}

// A null key with a length: whatever the call, it is reported before a key
// byte is read, also where a stored key has the same hash (the previous hash
// stays when the key is null).
TEST_F(Find, NullKeyIsReported)
{
    ZEL *zel = attach();
    put(zel, "abcde", "v");
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"put_key_val", [&] { zel_put_key_val(zel, "v", 1); }},
        {"set_key_val", [&] { zel_set_key_val(zel, "v", 1); }},
        {"put_key_val_if_absent", [&] { zel_put_key_val_if_absent(zel, "v", 1); }},
        {"add_key_val", [&] { zel_add_key_val(zel, 1); }},
        {"get_key_val_copy", [&] { zel_get_key_val_copy(zel); }},
        {"get_key_val_addr", [&] { zel_get_key_val_addr(zel); }},
        {"del_key_val", [&] { zel_del_key_val(zel); }},
    };
    for (const auto &entry : calls) {
        const auto &call = entry.second;
        SCOPED_TRACE(entry.first);
        // The first hash is that of the stored key and stays in force when the null key is given.
        // The lookup thus gets as far as a matching ref, the point where the key bytes would be
        // compared.
        ChildResult r = run_in_child([&] {
            zel_make_hash("abcde", 5);
            zel_make_hash(nullptr, 5);
            call();
        });
        expect_death_with(r, "ERROR: the current key is NULL with a length of 5 bytes");
        EXPECT_EQ(r.out.find(strerror(0)), std::string::npos) << "no errno text: " << r.out;
    }
    // The children worked on the same store, so this also shows that none of the refused puts and
    // deletes changed the value.
    EXPECT_EQ(get(zel, "abcde"), "v");
    zel_detach(zel);
}

// Threads of one process add to one long that straddles two cache lines:
// half through the library, half with atomics of their own through the
// value's address, as the documented in-place use does. No add is lost.
class AtomThreads : public CoreTest {};

TEST_F(AtomThreads, StraddlingCounterKeepsEveryAdd)
{
    constexpr int kThreads = 4;
    constexpr long kAdds = 100000;
    ZEL *zel = attach();
    // The first record of a tab starts at offset 65560 (24 past a cache
    // line); its value 9 bytes further on, plus the key: a 27-byte key puts
    // the long at 60 past a line.
    const std::string key = "straddling-counter-key-0027";
    ASSERT_EQ(key.size(), 27u);
    put(zel, key, long_val(0));
    zel_make_hash(key.data(), 27);
    ASSERT_EQ(zel_get_key_val_addr(zel), ZEL_RET_FOUND);
    // The address stays good while the threads run, because adding in place neither moves the
    // record nor compacts the tab. A put or a copying lookup in this phase could break that.
    auto *counter = static_cast<long *>(zel_val_addr);
    ASSERT_GT(reinterpret_cast<uintptr_t>(counter) % 64 + sizeof(long), 64u) << "the long straddles two lines";

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            // The current key belongs to the thread, so each one that goes through the library
            // hashes it for itself. The threads that use the address need no key.
            zel_make_hash(key.data(), 27);
            for (long i = 0; i < kAdds; i++)
                zel_add_key_val_atom(zel, 1);
        });
        threads.emplace_back([&] {
            for (long i = 0; i < kAdds; i++)
                __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
        });
    }
    for (auto &th : threads)
        th.join();
    // Two groups of 4 threads with 100000 adds each make 800000. A smaller number would mean that
    // the library's add and the plain atomic do not exclude each other.
    EXPECT_EQ(get(zel, key), long_val(2 * kThreads * kAdds));
    zel_detach(zel);
}

} // namespace
