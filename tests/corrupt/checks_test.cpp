// The checks that damaged files called for: each damage that once made the
// library read or write outside a mapping now ends the process with the
// library's own report.
#include <functional>

#include "support/core_check.h"

namespace {

constexpr uint32_t WIN = 9;

struct Damage {
    const char *what;
    uint32_t fixed_key_len; // fixed-length records when not 0
    uint32_t fixed_val_len;
    // Changes tab 0 of window WIN (its path, its bytes as they are).
    std::function<void(const std::string &path, const TabImage &t)> damage;
    std::function<void(ZEL *zel, const std::vector<std::string> &keys)> op;
    std::string report; // what the report says
};

class DamagedFile : public CoreTest {
protected:
    // A store with two keys in window WIN, damaged, then op in a child.
    void expect_reported(const Damage &d, const char *name)
    {
        SCOPED_TRACE(d.what);
        std::vector<std::string> keys =
            d.fixed_key_len ? short_keys(WIN, d.fixed_key_len, 3) : keys_for(WIN, -1, -1, 3);
        std::string val(d.fixed_key_len ? d.fixed_val_len : 5, 'v');
        ZEL *zel = attach(name);
        if (d.fixed_key_len)
            zel_set_is_fixed_len(zel, d.fixed_key_len, d.fixed_val_len);
        put(zel, keys[0], val);
        put(zel, keys[1], val);
        zel_detach(zel);
        d.damage(tab_path(WIN, 0, name), tab(WIN, 0, name));
        ChildResult r = run_in_child([&] {
            ZEL *z = zel_attach_existing(dir(), name);
            if (d.fixed_key_len)
                zel_set_is_fixed_len(z, d.fixed_key_len, d.fixed_val_len);
            d.op(z, keys);
        });
        expect_death_with(r, d.report);
    }
};

void get_first(ZEL *zel, const std::vector<std::string> &keys) { (void)get(zel, keys[0]); }

void put_third(ZEL *zel, const std::vector<std::string> &keys)
{
    put(zel, keys[2], std::string(zel->is_fixed_key_val_len ? zel->fixed_val_len : 5, 'w'));
}

// A header claiming fewer bytes than the rows and the data area need would
// have the mapping cut below the refs that every lookup reads.
TEST_F(DamagedFile, TabClaimingLessThanANewTabIsNotMapped)
{
    const Damage cases[] = {
        {"tab_size 4096", 0, 0, [](const std::string &p, const TabImage &) { write_u32_at(p, 0, 4096); }, get_first,
         "claims 4096 bytes but the file has 69632"},
        {"tab_size 65536", 0, 0, [](const std::string &p, const TabImage &) { write_u32_at(p, 0, 65536); },
         get_first, "claims 65536 bytes but the file has 69632"},
    };
    const char *names[] = {"a", "b"};
    for (size_t i = 0; i < std::size(cases); i++)
        expect_reported(cases[i], names[i]);
}

// The link of a free record lies at its offset 5: the list may only name
// records of at least 9 bytes that lie inside the data area.
TEST_F(DamagedFile, FreeRecordListCannotLeadOutOfTheTab)
{
    const Damage cases[] = {
        {"a record of 6 bytes on the list", 2, 3,
         [](const std::string &p, const TabImage &t) {
             write_u32_at(p, 12, t.tab_used() - 6);
             write_u32_at(p, 16, 6);
         },
         put_third, "free record at"},
        {"tab_used beyond tab_size, a record at the end of the mapping", 4, 8,
         [](const std::string &p, const TabImage &t) {
             write_u32_at(p, 4, 0xFFFFFF00u);
             write_u32_at(p, 12, t.tab_size() - 8);
             write_u32_at(p, 16, 1000);
         },
         put_third, "free record at"},
    };
    const char *names[] = {"c", "d"};
    for (size_t i = 0; i < std::size(cases); i++)
        expect_reported(cases[i], names[i]);
}

// A tab with a value used in place, one big value and small ones: its
// compaction keeps the pinned record where it is (compaction in place).
struct PinnedTab {
    std::vector<std::string> keys; // keys[0] pinned, keys[1] big, the rest small
    std::vector<uint32_t> uids;
};

class DamagedPinnedTab : public CoreTest {
protected:
    PinnedTab make(const char *name)
    {
        PinnedTab p;
        p.keys = keys_for(WIN, -1, -1, 16);
        ZEL *zel = attach(name);
        zel_make_hash(p.keys[0].data(), static_cast<uint32_t>(p.keys[0].size()));
        zel_put_key_val_pinned(zel, nullptr, 64);
        p.uids.push_back(zel_uid);
        p.uids.push_back(put(zel, p.keys[1], std::string(3000, 'b')));
        for (size_t i = 2; i < p.keys.size(); i++)
            p.uids.push_back(put(zel, p.keys[i], std::string(50, static_cast<char>('a' + i))));
        zel_detach(zel);
        return p;
    }

    static uint64_t pos_field(uint32_t uid) { return 24 + uid_row(uid) * 128 + uid_ref(uid) * 8 + 4; }

    // Points the refs of the small keys `from` to `to` at the record of `target`.
    void share_record(const char *name, const PinnedTab &p, size_t target, size_t from, size_t to)
    {
        uint32_t pos = tab(WIN, 0, name).ref(uid_row(p.uids[target]), uid_ref(p.uids[target])).pos;
        for (size_t i = from; i < to; i++)
            write_u32_at(tab_path(WIN, 0, name), pos_field(p.uids[i]), pos);
    }

    // Copies the last key with enough garbage counted to compact the tab.
    ChildResult copy_and_compact(const char *name, const PinnedTab &p)
    {
        write_u32_at(tab_path(WIN, 0, name), 16, 100000);
        return run_in_child([&] {
            ZEL *z = zel_attach_existing(dir(), name);
            (void)get(z, p.keys.back());
        });
    }

    // Leaves a redo file (the tab's own image) as a killed compaction in
    // place does, damages it, and has a dead owner hold the window's lock, so
    // that the next user takes it over and applies the redo file.
    ChildResult redo_after_takeover(const char *name, const PinnedTab &p,
                                    const std::function<void(const std::string &redo)> &damage)
    {
        std::string redo = tab_path(WIN, 0, name) + ".redo";
        std::vector<uint8_t> bytes = read_file(tab_path(WIN, 0, name));
        FILE *f = fopen(redo.c_str(), "wb");
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        damage(redo);
        const uint32_t dead = 4194400; // above any thread id the kernel hands out
        write_u32_at(header_file(name), WIN * sizeof(ZEL_WIN_MMAP), dead);
        write_u32_at(header_file(name), WIN * sizeof(ZEL_WIN_MMAP) + 4, dead);
        return run_in_child([&] {
            ZEL *z = zel_attach_existing(dir(), name);
            (void)get(z, p.keys.back());
        });
    }
};

TEST_F(DamagedPinnedTab, RefsSharingARecordAreNotCompactedInPlace)
{
    PinnedTab a = make("a");
    share_record("a", a, 0, 2, 3); // a small key's ref on the pinned record
    expect_death_with(copy_and_compact("a", a), "overlaps another or ends beyond tab_used");

    PinnedTab b = make("b");
    share_record("b", b, 1, 2, 14); // twelve refs on the big record
    expect_death_with(copy_and_compact("b", b), "bytes in a data area of");
}

TEST_F(DamagedPinnedTab, RedoImageMustLieInsideItsFile)
{
    PinnedTab a = make("a");
    expect_death_with(redo_after_takeover("a", a, [](const std::string &redo) { write_u32_at(redo, 4, 0x800000); }),
                      "claims 73728 bytes, 8388608 of them used, but the file has 73728");

    PinnedTab b = make("b");
    expect_death_with(redo_after_takeover("b", b,
                                          [](const std::string &redo) {
                                              ASSERT_EQ(truncate(redo.c_str(), ZEL_TAB_SIZE_NEW), 0);
                                              write_u32_at(redo, 4, 73000);
                                          }),
                      "claims 73728 bytes, 73000 of them used, but the file has 69632");
}

} // namespace
