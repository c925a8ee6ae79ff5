// One record of a tab's data area: reading it safely, copying it to another
// tab (the move that compaction and splitting share) and turning it into
// garbage.
#include <cstring>

#include "record/zel.record.h"

namespace {

inline void store_u32(char *p, uint32_t v) { memcpy(p, &v, 4); }

// The record's bytes after its type byte. Most records of short keys and
// values take 17 to 32 bytes: two overlapping 16-byte copies, inline, do
// what the call into the C library does after dispatching on the length.
struct ZEL_B16 {
    char b[16];
};
inline void copy_record_rest(char *d, const char *s, uint64_t n)
{
    if (n >= 16 && n <= 32)
        zel_bytes_copy_ends<ZEL_B16>(d, s, static_cast<uint32_t>(n));
    else
        memcpy(d, s, n);
}

// The record's type byte and length field (or free-list link) say deleted,
// and its bytes count as garbage. A walk over the data area steps over a
// deleted record by its length field, which then covers the whole rest of
// the record: the type byte and that field change in one store (a record of
// variable length has at least 9 bytes), or a process killed between the two
// would leave a deleted record as long as its key, and the walk would step
// into the middle of the record.
[[gnu::always_inline]] inline void mark_deleted(ZEL *zel, ZEL_TAB_MMAP *tab, const ZEL_RECORD &rec)
{
    char *p = zel_tab_bytes(tab) + rec.pos;
    if (!zel->is_fixed_key_val_len) {
        uint64_t head;
        memcpy(&head, p, 8);
        uint64_t rest = rec.key_len + rec.val_len + 4;
        head = (head & ~uint64_t(0xFFFFFFFFFF)) | ZEL_DATA_TYPE_DELETED | rest << 8;
        zel_store_8_at_once(p, head);
    } else {
        p[0] = static_cast<char>(ZEL_DATA_TYPE_DELETED);
        if (rec.key_len + rec.val_len >= 8) {
            store_u32(p + 5, tab->tab_data_free_pos);
            tab->tab_data_free_pos = rec.pos;
        }
    }
    tab->tab_data_used -= static_cast<uint32_t>(rec.size);
    tab->tab_data_free += static_cast<uint32_t>(rec.size);
}

} // namespace

void zel_record_copy(ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src, uint32_t row, uint32_t ref, const ZEL_RECORD &rec,
                     uint32_t dst_nr, const char *dst_suffix)
{
    zel_win_assert_held(zel, win);
    const ZEL_REF_MMAP &from = src->row[row].ref[ref];
    ZEL_TAB_MMAP *dst = zel->tabs[win][dst_nr].tab_mmap;
    if (uint64_t(dst->tab_size) - dst->tab_used < rec.size)
        dst = zel_tab_grow(zel, win, dst_nr, rec.size, dst_suffix);
    uint32_t at = dst->tab_used;
    // The key lies inside the record, so the record's end bounds both.
    ZEL_ASSERT_NOERRNO(at + rec.size <= dst->tab_size,
                       "INTERNAL: expected val < %u but pos is %u at win %u, tab %u; xxx_len %u\n", dst->tab_size,
                       static_cast<uint32_t>(at + rec.size), win, dst_nr, rec.key_len + rec.val_len);
    char *d = zel_tab_bytes(dst);
    const char *s = reinterpret_cast<const char *>(src);
    // A moved record is plain live data whatever its old type byte said.
    d[at] = static_cast<char>(ZEL_DATA_TYPE_LIVE);
    copy_record_rest(d + at + 1, s + rec.pos + 1, rec.size - 1);
    dst->tab_used += static_cast<uint32_t>(rec.size);
    dst->tab_refs_used++;
    dst->tab_data_used += static_cast<uint32_t>(rec.size);
    ZEL_REF_MMAP &to = dst->row[row].ref[ref];
    zel_ref_copy_word(to, from);
    zel_store_release(to.pos, at);
}

// The ref is freed first: a process killed half-way then leaves an
// unreferenced record, never a ref to a record already marked deleted.
void zel_record_delete(ZEL *zel, ZEL_TAB_MMAP *tab, uint32_t row, uint32_t ref, const ZEL_RECORD &rec)
{
    zel_store_release(tab->row[row].ref[ref].pos, 0u);
    mark_deleted(zel, tab, rec);
    tab->tab_refs_used--;
}

void zel_record_retire(ZEL *zel, ZEL_TAB_MMAP *tab, const ZEL_RECORD &rec) { mark_deleted(zel, tab, rec); }

uint32_t zel_tab_pinned(const ZEL *zel, const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr, bool *tab2_set)
{
    uint32_t found = 0;
    zel_for_each_used_ref(tab, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
        if (zel_ref_is_stale(zel, win, ref, tab_nr))
            return;
        zel_record_check_pos(tab, win, tab_nr, ref.pos);
        if (!zel_record_is_pinned(tab, ref.pos))
            return;
        found++;
        if (tab2_set)
            tab2_set[zel_ref_tab2(ref)] = true;
    });
    return found;
}

void zel_tab_drop_stale(ZEL *zel, uint32_t win, uint32_t tab_nr, ZEL_TAB_MMAP *tab)
{
    zel_for_each_used_ref(tab, [&](uint32_t row, uint32_t i, const ZEL_REF_MMAP &ref) {
        if (zel_ref_is_stale(zel, win, ref, tab_nr))
            zel_record_delete(zel, tab, row, i, zel_record_get(zel, tab, win, tab_nr, ref.pos));
    });
}
