// The invariants of one tab image, shared by the store check, the check of
// a compaction's redo image and the zel tool. Trusts none of the bytes: a
// damaged tab yields reports, never a crash.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "format/zel.format.h"

using Checker = ZEL_VERIFY_CHECKER;

void ZEL_VERIFY_CHECKER::fail(int row, int ref, const char *fmt, ...)
{
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    problems++;
    if (report)
        report(ctx, win, tab, row, ref, what);
}

namespace {

inline uint32_t load_u32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Size of the record at pos, or 0 when it does not lie inside [pos, end).
uint64_t record_size(const ZEL *zel, const char *base, uint64_t pos, uint64_t end, uint32_t *key_len)
{
    ZEL_RECORD rec{static_cast<uint32_t>(pos), zel->fixed_key_len, zel->fixed_val_len, 0};
    uint64_t at;
    if (zel_record_parse(base, end, zel_len_len(zel), rec, &at) != ZEL_RECORD_FAULT::none)
        return 0;
    *key_len = rec.key_len;
    return rec.size;
}

// Walks the data area record by record; it must end exactly at tab_used.
void check_walk(Checker &c, const char *base, uint32_t tab_used)
{
    uint64_t pos = ZEL_TAB_DATA_OFFSET;
    while (pos < tab_used) {
        uint8_t type = static_cast<uint8_t>(base[pos]);
        uint64_t step;
        uint32_t key_len;
        if (type == ZEL_DATA_TYPE_DELETED && !c.zel->is_fixed_key_val_len)
            step = pos + 5 <= tab_used ? 5ull + load_u32(base + pos + 1) : 0;
        else if (type == ZEL_DATA_TYPE_DELETED || type == ZEL_DATA_TYPE_LIVE || type == ZEL_DATA_TYPE_PINNED)
            step = record_size(c.zel, base, pos, tab_used, &key_len);
        else
            step = 0;
        if (step == 0 || pos + step > tab_used) {
            c.fail(-1, -1, "record at %lu (type 0x%02X) does not end inside the data area",
                   static_cast<unsigned long>(pos), type);
            return;
        }
        pos += step;
    }
}

// A stale ref (an old copy left by an interrupted split) is sound too: its
// record is intact, nothing finds it, and compaction drops it.
void check_ref(Checker &c, const char *base, const ZEL_TAB_MMAP *t, uint32_t row, uint32_t i, uint64_t *live_bytes)
{
    const ZEL_REF_MMAP &ref = t->row[row].ref[i];
    uint32_t pos = ref.pos;
    if (pos < ZEL_TAB_DATA_OFFSET || pos >= t->tab_used) {
        c.fail(row, i, "pos %u outside the data area [%u, %u)", pos, ZEL_TAB_DATA_OFFSET, t->tab_used);
        return;
    }
    uint32_t key_len = 0;
    uint64_t size = record_size(c.zel, base, pos, t->tab_used, &key_len);
    if (size == 0) {
        c.fail(row, i, "record at %u does not end before tab_used %u", pos, t->tab_used);
        return;
    }
    *live_bytes += size;
    uint8_t type = static_cast<uint8_t>(base[pos]);
    if (type != ZEL_DATA_TYPE_LIVE && type != ZEL_DATA_TYPE_PINNED)
        c.fail(row, i, "record at %u has type 0x%02X, not a live record", pos, type);
    if (zel_uid_make(c.win, zel_ref_tab2(ref), row, i) == ZEL_UID_NONE)
        c.fail(row, i, "key has the id 0xFFFFFFFF");
    ZEL_HASH h;
    MurmurHash3_x64_128(base + pos + 1 + zel_len_len(c.zel), static_cast<int>(key_len), ZEL_HASH_SEED, &h);
    ZEL_POS at = zel_pos_from_hash(h);
    if (at.win != c.win || at.tab2 != zel_ref_tab2(ref) || at.row != row || at.rnd != ref.rnd)
        c.fail(row, i, "key does not hash to this place (win %u tab2 %u row %u rnd %u)", at.win, at.tab2, at.row,
               at.rnd);
}

void check_free_list(Checker &c, const char *base, const ZEL_TAB_MMAP *t)
{
    uint32_t pos = t->tab_data_free_pos;
    for (uint32_t steps = 0; pos != 0; steps++) {
        if (pos < ZEL_TAB_DATA_OFFSET || uint64_t(pos) + 9 > t->tab_used || steps > t->tab_used) {
            c.fail(-1, -1, "free-record list reaches %u, outside the data area", pos);
            return;
        }
        pos = load_u32(base + pos + 5);
    }
}

} // namespace

uint32_t zel_verify_tab(const ZEL *zel, uint32_t win, uint32_t tab_nr, const ZEL_TAB_MMAP *t, uint32_t file_size,
                        ZEL_VERIFY_REPORT report, void *ctx)
{
    Checker c{zel, win, tab_nr, report, ctx};
    const char *base = reinterpret_cast<const char *>(t);
    if (t->tab_size == 0) { // never used: all zeros
        if (t->tab_used || t->tab_refs_used || t->tab_data_used || t->tab_data_free)
            c.fail(-1, -1, "unused tab (tab_size 0) has non-zero counters");
        return c.problems;
    }
    // tab_size 1 at the tab's name: a compaction died after marking; the file
    // is intact and is revived at its next access.
    uint32_t size = t->tab_size == ZEL_TAB_SIZE_REPLACED ? file_size : t->tab_size;
    if (size % ZEL_PAGE_SIZE || size > file_size || size < ZEL_TAB_SIZE_NEW) {
        c.fail(-1, -1, "tab_size %u does not fit the file of %u bytes", t->tab_size, file_size);
        return c.problems;
    }
    if (t->tab_used < ZEL_TAB_DATA_OFFSET || t->tab_used > size) {
        c.fail(-1, -1, "tab_used %u outside [%u, %u]", t->tab_used, ZEL_TAB_DATA_OFFSET, size);
        return c.problems;
    }
    if (uint64_t(t->tab_used) - ZEL_TAB_DATA_OFFSET != uint64_t(t->tab_data_used) + t->tab_data_free)
        c.fail(-1, -1, "tab_used - %u = %u but tab_data_used %u + tab_data_free %u", ZEL_TAB_DATA_OFFSET,
               t->tab_used - ZEL_TAB_DATA_OFFSET, t->tab_data_used, t->tab_data_free);
    uint32_t refs = 0;
    uint64_t live_bytes = 0;
    zel_for_each_used_ref(t, [&](uint32_t row, uint32_t i, const ZEL_REF_MMAP &) {
        refs++;
        check_ref(c, base, t, row, i, &live_bytes);
    });
    if (refs != t->tab_refs_used)
        c.fail(-1, -1, "tab_refs_used %u but %u refs are used", t->tab_refs_used, refs);
    if (live_bytes != t->tab_data_used)
        c.fail(-1, -1, "tab_data_used %u but the used refs hold %lu bytes", t->tab_data_used,
               static_cast<unsigned long>(live_bytes));
    check_walk(c, base, t->tab_used);
    if (zel->is_fixed_key_val_len)
        check_free_list(c, base, t);
    return c.problems;
}
