// The checks that damaged files called for: each damage that once made the
// library read or write outside a mapping now ends the process with the
// library's own report.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
        std::vector<std::string> keys = d.fixed_key_len ? short_keys(WIN, d.fixed_key_len, 3)
                                                        : keys_for(WIN, -1, -1, 3);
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
        {"tab_size 65536", 0, 0, [](const std::string &p, const TabImage &) { write_u32_at(p, 0, 65536); }, get_first,
         "claims 65536 bytes but the file has 69632"},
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

// A split prepares its files from the tab's count of live bytes before it
// walks the records: a count damaged to 2 GiB must not make files that big
// (the file size limit turns such an allocation into SIGXFSZ). The files are
// sized by the tab itself, and the split then works or reports the damage.
TEST_F(DamagedFile, SplitFilesAreSizedByTheTabNotByADamagedCount)
{
    std::vector<std::string> keys = keys_for(WIN, -1, 0, ZEL_REFS + 1);
    ZEL *zel = attach("s");
    for (uint32_t i = 0; i < ZEL_REFS; i++)
        put(zel, keys[i], "v");
    zel_detach(zel);
    write_u32_at(tab_path(WIN, 0, "s"), 20, 0x7FFFFFFFu); // tab_data_used
    ChildResult r = run_in_child([&] {
        rlimit limit{64u << 20, 64u << 20};
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        ZEL *z = zel_attach_existing(dir(), "s");
        put(z, keys.back(), "w");
    });
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.exit_status << r.out;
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
                                    const std::function<void(const std::string &redo)> &damage, bool by_verify = false)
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
            if (by_verify)
                (void)zel_verify_store(z, nullptr, nullptr);
            else
                (void)get(z, p.keys.back());
        });
    }

    // The offset of the ref of key k in a tab file.
    static uint64_t ref_of(const PinnedTab &p, size_t k) { return pos_field(p.uids[k]) - 4; }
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

// A redo image is applied only when it is a sound tab of its own, of the size
// of the tab it replaces, whose skipped (pinned) records are the tab's pinned
// records in their places; otherwise the report names it and the tab is left
// as it was, byte for byte. The takeover of the window lock finds it, from an
// operation or from the verifier.
TEST_F(DamagedPinnedTab, DamagedRedoImageIsRefusedAndTheTabKept)
{
    struct Case {
        const char *name;
        const char *what;
        std::function<void(const std::string &redo, const PinnedTab &p, const TabImage &t)> damage;
        bool by_verify;
        std::string report;
    };
    auto below_data_area = [](const std::string &redo, const PinnedTab &p, const TabImage &t) {
        // No record left pinned in the image: nothing to skip in its copy.
        uint32_t pinned_at = t.ref(uid_row(p.uids[0]), uid_ref(p.uids[0])).pos;
        int fd = open(redo.c_str(), O_WRONLY);
        uint8_t live = ZEL_DATA_TYPE_LIVE;
        ASSERT_EQ(pwrite(fd, &live, 1, pinned_at), 1);
        close(fd);
        write_u32_at(redo, 4, 4096);
    };
    const Case cases[] = {
        {"e", "tab_used below the data area", below_data_area, false, "tab_used 4096 outside [65560, "},
        {"f", "the same, found by the verifier", below_data_area, true, "tab_used 4096 outside [65560, "},
        {"g", "sized for another tab",
         [](const std::string &redo, const PinnedTab &, const TabImage &t) {
             ASSERT_EQ(truncate(redo.c_str(), t.tab_size() + 4096), 0);
             write_u32_at(redo, 0, t.tab_size() + 4096);
         },
         false, "claims 77824 bytes for a tab of 73728"},
        {"h", "a ref beyond tab_used",
         [](const std::string &redo, const PinnedTab &p, const TabImage &t) {
             write_u32_at(redo, ref_of(p, 5) + 4, t.tab_used() + 8);
         },
         false, "outside the data area"},
        {"i", "a record kept in place that the tab holds unpinned",
         [](const std::string &redo, const PinnedTab &p, const TabImage &t) {
             uint32_t at = t.ref(uid_row(p.uids[5]), uid_ref(p.uids[5])).pos;
             int fd = open(redo.c_str(), O_WRONLY);
             uint8_t pinned = ZEL_DATA_TYPE_PINNED;
             ASSERT_EQ(pwrite(fd, &pinned, 1, at), 1);
             close(fd);
         },
         false, "holds no such pinned record"},
        {"j", "the tab's pinned record copied over while in use",
         [&](const std::string &redo, const PinnedTab &p, const TabImage &t) {
             uint32_t at = t.ref(uid_row(p.uids[0]), uid_ref(p.uids[0])).pos;
             int fd = open(redo.c_str(), O_WRONLY);
             uint8_t live = ZEL_DATA_TYPE_LIVE;
             ASSERT_EQ(pwrite(fd, &live, 1, at), 1);
             close(fd);
             fd = open(tab_path(WIN, 0, "j").c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "in use", 6, at + 9 + t.record(at).key.size()), 6);
             close(fd);
         },
         false, "would overwrite the pinned record at"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PinnedTab p = make(c.name);
        std::string path = tab_path(WIN, 0, c.name);
        TabImage before(path);
        ChildResult r = redo_after_takeover(
            c.name, p,
            [&](const std::string &redo) {
                c.damage(redo, p, before);
                before = TabImage(path);
            },
            c.by_verify);
        expect_death_with(r, c.report);
        EXPECT_NE(r.out.find(path + ".redo"), std::string::npos) << r.out;
        EXPECT_TRUE(TabImage(path).bytes == before.bytes) << "the tab changed";
        EXPECT_TRUE(file_exists(path + ".redo"));
    }
}

} // namespace
