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
        {"tab_used beyond tab_size, a record at the end of the mapping", 8, 8,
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

} // namespace
