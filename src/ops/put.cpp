// Insertion.
#include <cstring>

#include "ops/zel.ops.h"

namespace {

// The largest record a tab below 4 GiB can take.
constexpr uint64_t ZEL_RECORD_MAX = uint64_t(ZEL_TAB_SIZE_MAX) - ZEL_TAB_DATA_OFFSET;

// Pinned values start on a cache line so that locks and counters inside them
// never straddle two lines.
constexpr uint32_t ZEL_PIN_ALIGN = 64;
constexpr uint32_t ZEL_FILLER_MIN = 5; // type byte + length field

inline void store_u32(char *p, uint32_t v) { memcpy(p, &v, 4); }

// First free ref of the row, or -1 when the row is full.
int free_ref(const ZEL_TAB_MMAP *t, const ZEL_POS &at)
{
    const ZEL_ROW_MMAP &row = t->row[at.row];
    for (uint32_t i = 0; i < ZEL_REFS; i++)
        if (row.ref[i].pos == 0 && !zel_uid_is_reserved_slot(at.win, at.tab2, at.row, i))
            return static_cast<int>(i);
    return -1;
}

// Bytes of garbage to put in front of a pinned record so that its value is
// aligned: 0, or a deleted filler record of at least 5 bytes.
uint32_t filler_for(uint32_t pos, uint32_t len_len, uint32_t key_len, bool pinned)
{
    if (!pinned || len_len == 0)
        return 0;
    uint32_t val_off = pos + 1 + 2 * len_len + key_len;
    uint32_t f = (ZEL_PIN_ALIGN - val_off % ZEL_PIN_ALIGN) % ZEL_PIN_ALIGN;
    return (f != 0 && f < ZEL_FILLER_MIN) ? f + ZEL_PIN_ALIGN : f;
}

// Writes a deleted record of f bytes at pos, counted as garbage, so that a walk
// over the data area steps over it like any other deleted record.
void write_filler(ZEL_TAB_MMAP *t, uint32_t pos, uint32_t f)
{
    char *p = zel_tab_bytes(t) + pos;
    p[0] = static_cast<char>(ZEL_DATA_TYPE_DELETED);
    store_u32(p + 1, f - ZEL_FILLER_MIN);
    t->tab_data_free += f;
    t->tab_used += f;
}

[[gnu::always_inline]] inline void write_record(ZEL *zel, ZEL_TAB_MMAP *t, uint32_t pos, const char *val,
                                                uint32_t val_len, bool pinned)
{
    uint32_t len_len = zel_len_len(zel);
    uint32_t key_len = zel_hash_key_len;
    char *p = zel_tab_bytes(t) + pos;
    p[0] = static_cast<char>(pinned ? ZEL_DATA_TYPE_PINNED : ZEL_DATA_TYPE_LIVE);
    if (len_len) {
        store_u32(p + 1, key_len);
        store_u32(p + 1 + len_len + key_len, val_len);
    }
    if (key_len)
        memcpy(p + 1 + len_len, zel_hash_key, key_len);
    char *v = p + 1 + 2 * len_len + key_len;
    if (val != nullptr)
        memcpy(v, val, val_len);
    else if (pinned) // used in place: starts zeroed even where garbage lay
        memset(v, 0, val_len);
}

// Takes the head of the free-record list (fixed-length mode), or 0.
[[gnu::always_inline]] inline uint32_t take_free_record(ZEL *zel, ZEL_TAB_MMAP *t, uint32_t win, uint32_t tab,
                                                        uint64_t w)
{
    uint32_t pos = t->tab_data_free_pos;
    if (!zel->is_fixed_key_val_len || pos == 0)
        return 0;
    // Records shorter than 9 bytes never go on the list: its link at offset 5
    // must lie inside the record, and the record inside the data area.
    ZEL_ASSERT_NOERRNO(pos >= ZEL_TAB_DATA_OFFSET && w >= 9 && pos + w <= t->tab_used && t->tab_used <= t->tab_size &&
                           t->tab_data_free >= w,
                       "ERROR: INTERNAL: free record at %u of win %u, tab %u lies outside the data area", pos, win,
                       tab);
    uint32_t next;
    memcpy(&next, zel_tab_bytes(t) + pos + 5, 4);
    t->tab_data_free_pos = next;
    t->tab_data_free -= static_cast<uint32_t>(w);
    return pos;
}

// The record goes to the tab's end, a line untouched since the tab's last
// insertion: fetching it for writing overlaps with the wait for the row. Only
// under the window lock is the mapping sure to stay.
void prefetch_append_point(const ZEL_TAB_MMAP *t)
{
    const char *end = reinterpret_cast<const char *>(t) + t->tab_used;
    __builtin_prefetch(end, 1);
    __builtin_prefetch(end + 32, 1);
}

// Appends at tab_used (growing the tab first when needed); returns the offset.
[[gnu::always_inline]] inline uint32_t append_record(ZEL *zel, ZEL_TAB_MMAP **tp, const ZEL_POS &at, uint32_t tab,
                                                     uint64_t w, bool pinned)
{
    uint32_t len_len = zel_len_len(zel);
    ZEL_TAB_MMAP *t = *tp;
    ZEL_ASSERT_NOERRNO(t->tab_used >= ZEL_TAB_DATA_OFFSET && t->tab_used <= t->tab_size,
                       "ERROR: INTERNAL: tab_used %u of win %u, tab %u is outside the tab of %u bytes", t->tab_used,
                       at.win, tab, t->tab_size);
    uint32_t f = filler_for(t->tab_used, len_len, zel_hash_key_len, pinned);
    if (uint64_t(t->tab_size) - t->tab_used < w + f) {
        t = *tp = zel_tab_grow(zel, at.win, tab, w + f);
        f = filler_for(t->tab_used, len_len, zel_hash_key_len, pinned);
    }
    uint64_t key_end = uint64_t(t->tab_used) + f + 1 + len_len + zel_hash_key_len;
    ZEL_ASSERT(key_end <= t->tab_size, "INTERNAL: expected key < %u but pos is %u at win %u, tab %u; key_len %u\n",
               t->tab_size, static_cast<uint32_t>(key_end), at.win, tab, zel_hash_key_len);
    uint64_t end = uint64_t(t->tab_used) + f + w;
    ZEL_ASSERT(end <= t->tab_size, "INTERNAL: expected val < %u but pos is %u at win %u, tab %u; xxx_len %u\n",
               t->tab_size, static_cast<uint32_t>(end), at.win, tab, static_cast<uint32_t>(w - 1 - 2 * len_len));
    if (f)
        write_filler(t, t->tab_used, f);
    return t->tab_used;
}

// Writes the record into the tab (into a free record of fixed-length mode,
// else at its end, growing it first when needed) and counts its bytes as
// live; no ref points at it yet. Returns its offset. It and its parts are
// inlined, as they were when insertion was their only caller: they are the
// put's hot path.
[[gnu::always_inline]] inline uint32_t place_record(ZEL *zel, ZEL_TAB_MMAP **tp, const ZEL_POS &at, uint32_t tab,
                                                    const char *val, uint32_t val_len, uint64_t w, bool pinned)
{
    uint32_t pos = take_free_record(zel, *tp, at.win, tab, w);
    bool appended = pos == 0;
    if (appended)
        pos = append_record(zel, tp, at, tab, w, pinned);
    ZEL_TAB_MMAP *t = *tp;
    write_record(zel, t, pos, val, val_len, pinned);
    if (appended)
        t->tab_used += static_cast<uint32_t>(w);
    t->tab_data_used += static_cast<uint32_t>(w);
    return pos;
}

// A key that puts stored more than once has all its entries in one row: a
// replace leaves only the one it kept (f), in the same hold of the lock.
// Whether it deleted any. The search that found f has passed over the refs
// before it: only those it had still to look at may hold the key again, and
// most rows have none.
bool delete_other_entries(ZEL *zel, const ZEL_POS &at, const ZEL_FOUND &f, uint32_t later)
{
    if (later == 0)
        return false;
    uint32_t skip = ~later;
    uint32_t kept = zel_uid;
    bool deleted = false;
    for (ZEL_FOUND d = f; zel_search_key_locked(zel, at, d, skip); deleted = true) {
        skip |= zel_row_match_bit(d.ref);
        zel_record_delete(zel, d.tab, d.row, d.ref, d.rec);
    }
    zel_uid = kept;
    return deleted;
}

// A replace by a value of the stored length writes it over the old one, under
// the window lock: no new record, no garbage, and the bytes of the file stay
// where they are, so that lookups copying under the lock see the old value or
// the new one whole. A pinned record is never written this way: its users
// work on its bytes without the lock, by their own protocol, so a replace
// gives the key a record of its own and leaves theirs alone (the old path). A
// null val (room only) takes the old path too, whose bytes are those the file
// holds there.
//
// A process killed in the middle of the copy leaves a value that is partly
// old and partly new, under a lock the next owner takes over. That is what an
// update with zel_upd_callback_copy, the same copy under the same lock, has
// always left, and nothing else is at stake: the type byte, the lengths, the
// key, the ref and the tab's counters are not written, so the tab stays sound
// and walkable, and the key is found (with a value its owner may have to
// write again).
inline bool replaces_in_place(const ZEL_FOUND &f, const char *val, uint32_t val_len)
{
    return val != nullptr && f.rec.val_len == val_len && !zel_record_is_pinned(f.tab, f.rec.pos);
}

// A replace by a new record keeps the key's slot and id: the ref is pointed at
// the new record in one store, and only then is the old one turned into
// garbage, so that the key is always there once, with its old value or its new
// one.
void replace_by_new_record(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, const char *val, uint32_t val_len, uint64_t w)
{
    ZEL_RECORD old = f.rec;
    uint32_t pos = place_record(zel, &f.tab, at, f.tab_nr, val, val_len, w, false);
    zel_store_release(f.tab->row[f.row].ref[f.ref].pos, pos);
    zel_record_retire(zel, f.tab, old);
}

// The key is stored already (f): what the mode does with it.
// later: the refs that may hold the key again (zel_search_key_locked).
[[gnu::noinline]] uint32_t on_found(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t later, const char *val,
                                    uint32_t val_len, ZEL_PUT_MODE mode)
{
    switch (mode) {
    case ZEL_PUT_MODE::replace: return zel_put_replace_found(zel, at, f, later, val, val_len);
    case ZEL_PUT_MODE::count: return zel_act_found(zel, f, ZEL_FIND_KEY_OR_UID_AND_COUNT);
    case ZEL_PUT_MODE::if_absent:
    case ZEL_PUT_MODE::append: break;
    }
    return ZEL_RET_FOUND;
}

// A missing key whose row can never take it: nothing is stored.
uint32_t refused(ZEL_PUT_MODE mode)
{
    zel_uid = ZEL_UID_NONE;
    return mode == ZEL_PUT_MODE::count ? ZEL_RET_NOT_FOUND : ZEL_RET_PUT;
}

enum class FULL_ROW { retry, refused };

// The row of `at` has no free ref in tab t (the window lock held; it is let
// go here): the put is to be tried again, or the key can never be stored.
// Other processes may be waiting for the lock: at the first full row of a put
// (!spares_tried) the split's files are made with it released, and then the
// row is looked at again (someone else may have split the tab in between).
// Inline: a call would cost the put's other paths registers.
[[gnu::always_inline]] inline FULL_ROW on_full_row(ZEL *zel, const ZEL_POS &at, const ZEL_TAB_MMAP *t, uint32_t tab,
                                                   ZEL_SPARES &spares, bool &spares_tried)
{
    if (zel->is_lockable && !spares_tried) {
        spares_tried = true;
        uint32_t size = zel_spare_size_for(t, 2); // each file takes about half
        zel_win_unlock(zel, at.win);
        zel_spares_make(zel, at.win, size, spares);
        return FULL_ROW::retry;
    }
    bool parted = zel_tab_part_for(zel, at, static_cast<uint16_t>(tab), &spares);
    zel_win_unlock(zel, at.win);
    return parted ? FULL_ROW::retry : FULL_ROW::refused;
}

// The bytes of the current key's record with a value of val_len; a record no
// tab can take is reported.
[[gnu::always_inline]] inline uint64_t record_width(const ZEL *zel, uint32_t val_len)
{
    zel_hash_key_check();
    uint64_t w = 1 + 2 * uint64_t(zel_len_len(zel)) + zel_hash_key_len + val_len;
    ZEL_ASSERT_NOERRNO(w <= ZEL_RECORD_MAX,
                       "ERROR: a record of %lu bytes (key %u, value %u bytes) cannot fit in a tab below 4 GiB",
                       static_cast<unsigned long>(w), zel_hash_key_len, val_len);
    return w;
}

} // namespace

ZEL_TAB_MMAP *zel_tab_access_unlocked_map(ZEL *zel, const ZEL_POS &at, uint32_t *tab)
{
    ZEL_TAB_PREPARED prep;
    for (uint32_t tries = 0; tries < ZEL_TAB_MAP_TRIES && zel_tab_map_wanted(zel, at.win, *tab); tries++) {
        uint32_t wanted = *tab;
        zel_win_unlock(zel, at.win);
        bool mapped = zel_tab_map_prepare(zel, at.win, wanted, prep);
        zel_win_lock(zel, at.win);
        *tab = zel_tab_of(zel, at.win, at.tab2);
        zel_tab_map_adopt(zel, at.win, wanted, prep);
        if (!mapped)
            break;
    }
    return zel_tab_access(zel, at.win, *tab);
}

void zel_put_check(const ZEL *zel, uint32_t val_len) { (void)record_width(zel, val_len); }

uint32_t zel_put_replace_found(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t later, const char *val,
                               uint32_t val_len)
{
    // Only garbage made here may make a compaction due.
    bool garbage = !replaces_in_place(f, val, val_len);
    if (garbage)
        replace_by_new_record(zel, at, f, val, val_len, record_width(zel, val_len));
    else
        zel_record_overwrite_val(zel, f.tab, f.rec, val);
    garbage |= delete_other_entries(zel, at, f, later);
    zel_key_addr = zel_val_addr = nullptr; // the old record's, in a mapping the growth may have replaced
    if (garbage)
        f.shrink = zel_tab_shrink_due(f.tab, f.tab_nr, ZEL_SHRINK_PERCENT_PUT);
    return ZEL_RET_PUT | ZEL_RET_FOUND;
}

uint32_t zel_put_record(ZEL *zel, const char *val, uint32_t val_len, bool pinned, ZEL_PUT_MODE mode)
{
    zel_assert_attached(zel);
    uint64_t w = record_width(zel, val_len);
    ZEL_POS at = zel_pos_from_hash(zel_hash);
    ZEL_SPARES spares;
    bool spares_tried = false;
    for (;;) {
        zel_prefetch_row(zel, at);
        zel_win_lock(zel, at.win);
        uint32_t tab = zel_tab_of(zel, at.win, at.tab2);
        ZEL_TAB_MMAP *t = zel_tab_access_mapping_unlocked(zel, at, &tab);
        prefetch_append_point(t);
        if (mode != ZEL_PUT_MODE::append) {
            ZEL_FOUND f{t, tab, at.row, 0, {}, {}};
            uint32_t later = 0;
            if (zel_search_key_locked(zel, at, f, 0, &later)) {
                uint32_t result = on_found(zel, at, f, later, val, val_len, mode);
                zel_win_unlock(zel, at.win);
                zel_tab_shrink_after(zel, at.win, f.shrink);
                return result;
            }
            zel_key_addr = nullptr; // a candidate's bytes, which were not the key
        }
        if (pinned && zel_tab_part_for_pin(zel, at, static_cast<uint16_t>(tab), &spares)) {
            zel_win_unlock(zel, at.win);
            continue;
        }
        int ref = free_ref(t, at);
        if (ref < 0) {
            if (on_full_row(zel, at, t, tab, spares, spares_tried) == FULL_ROW::retry)
                continue;
            return refused(mode);
        }
        // Record bytes first, then the header, then the ref, whose position is
        // written last so that it becomes visible whole: a process killed in
        // between leaves at worst unreferenced bytes, which the next owner of
        // the lock counts as garbage (see zel_win_repair).
        uint32_t pos = place_record(zel, &t, at, tab, val, val_len, w, pinned);
        t->tab_refs_used++;
        ZEL_REF_MMAP &r = t->row[at.row].ref[ref];
        zel_ref_set_word(r, zel_ref_word(at.tab2, at.rnd));
        zel_store_release(r.pos, pos);
        ZEL_SHRINK_DUE shrink = zel_tab_shrink_due(t, tab, ZEL_SHRINK_PERCENT_PUT);
        zel_win_unlock(zel, at.win);
        zel_tab_shrink_after(zel, at.win, shrink);
        zel_uid = zel_uid_make(at.win, at.tab2, at.row, static_cast<uint32_t>(ref));
        return mode == ZEL_PUT_MODE::count ? ZEL_RET_FOUND : ZEL_RET_PUT;
    }
}

extern "C" uint32_t zel_put_key_val(ZEL *zel, const char *val, uint32_t val_len)
{
    return zel_put_record(zel, val, val_len, false);
}

extern "C" uint32_t zel_put_key_val_if_absent(ZEL *zel, const char *val, uint32_t val_len)
{
    return zel_put_record(zel, val, val_len, false, ZEL_PUT_MODE::if_absent);
}

uint32_t zel_put_key_val_pinned(ZEL *zel, const char *val, uint32_t val_len)
{
    return zel_put_record(zel, val, val_len, true);
}
