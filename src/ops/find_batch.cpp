// Lookups of many keys in one call: every key's first cache misses are
// started before the first lookup waits on any of them.
#include "ops/zel.ops.h"

// The copies of a batched copy, back to back, in the one of two buffers that
// the call before did not fill: the keys of a call may point into the copies
// of the call before, and are compared after this call's first copies.
static __thread char *zel_vals[2];
static __thread uint32_t zel_vals_size[2];
static __thread uint32_t zel_vals_last; // the buffer the last call filled

namespace {

// Keys looked at together: enough to keep every miss of a core in flight at
// once; a larger batch is worked through in pieces of this many.
constexpr uint32_t ZEL_BATCH_PIECE = 32;

// What the look ahead read of one key, without the lock: hints only.
struct Ahead {
    ZEL_HASH hash;
    ZEL_POS at;
    const ZEL_OFF *off;
};

// Brings in the record of the first ref of the row whose tab2 and check value
// are the key's, under the window lock: the tab's mapping is brought up to
// date first (as the lookup would do it), since another thread of this
// process may have moved or dropped the mapping the hints were read from.
void fetch_record(ZEL *zel, const ZEL_POS &at)
{
    zel_win_lock(zel, at.win);
    uint32_t tab_nr = zel_tab_of(zel, at.win, at.tab2);
    const ZEL_TAB_MMAP *t = zel_tab_access(zel, at.win, tab_nr);
    if (uint32_t m = zel_row_matches(t->row[at.row], zel_ref_word(at.tab2, at.rnd))) {
        const char *rec = reinterpret_cast<const char *>(t) + t->row[at.row].ref[zel_row_match_ref(m)].pos;
        __builtin_prefetch(rec); // both lines of a record of up to 33 bytes
        __builtin_prefetch(rec + 32);
    }
    zel_win_unlock(zel, at.win);
}

// The first passes read the store without the window lock and only ever
// prefetch from what they read: a stale tab number or mapping costs a useless
// prefetch, never a wrong result or a fault. Each pass starts the misses of
// every key before the next pass needs their lines; the last one, under the
// lock, starts the records' misses, and the lookups that follow read it all
// again under the lock.
void look_ahead(ZEL *zel, const ZEL_GET_KEY *keys, uint32_t n, Ahead *a)
{
    for (uint32_t i = 0; i < n; i++) {
        // As N single calls hash: a null key keeps the hash before it.
        zel_make_hash(keys[i].key, keys[i].key_len);
        a[i].hash = zel_hash;
        a[i].at = zel_pos_from_hash(a[i].hash);
        ZEL_WIN_MMAP *w = zel_win(zel, a[i].at.win);
        __builtin_prefetch(&w->lock, 1);
        __builtin_prefetch(&w->tabs[a[i].at.tab2]);
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t tab = zel_load_relaxed(zel_win(zel, a[i].at.win)->tabs[a[i].at.tab2].tab);
        a[i].off = tab < ZEL_TABS_PER_WIN ? &zel->tabs[a[i].at.win][tab] : nullptr;
        __builtin_prefetch(a[i].off);
    }
    for (uint32_t i = 0; i < n; i++) {
        const ZEL_TAB_MMAP *t = a[i].off != nullptr ? zel_load_relaxed(a[i].off->tab_mmap) : nullptr;
        zel_prefetch_row_of(t, a[i].at.row);
    }
    for (uint32_t i = 0; i < n; i++)
        fetch_record(zel, a[i].at);
}

// One lookup, exactly as the single call makes it; `used` counts the bytes of
// zel_vals the copies take so far (a copy's val holds its offset until the
// end, since the buffer may move as it grows).
void get_one(ZEL *zel, ZEL_GET_KEY &k, const ZEL_HASH &h, uint32_t buf, uint64_t &used)
{
    zel_hash = h;
    zel_hash_key = k.key;
    zel_hash_key_len = k.key_len;
    k.result = zel_get_key_val_copy(zel);
    k.uid = zel_uid;
    k.val = nullptr;
    k.val_len = 0;
    if (k.result != ZEL_RET_FOUND)
        return;
    zel_buffer_grow(&zel_vals[buf], &zel_vals_size[buf], used + zel_val_len);
    if (zel_val_len)
        __builtin_memcpy(zel_vals[buf] + used, zel_val, zel_val_len);
    k.val = reinterpret_cast<char *>(static_cast<uintptr_t>(used));
    k.val_len = zel_val_len;
    used += zel_val_len;
}

} // namespace

extern "C" uint32_t zel_get_keys_val_copy(ZEL *zel, ZEL_GET_KEY *keys, uint32_t n)
{
    zel_assert_attached(zel);
    if (n == 0)
        return 0; // and the copies of the call before stay where the next call's keys may point
    uint32_t buf = zel_vals_last ^ 1u;
    zel_vals_last = buf;
    uint64_t used = 0;
    uint32_t found = 0;
    for (uint32_t first = 0; first < n; first += ZEL_BATCH_PIECE) {
        uint32_t m = n - first < ZEL_BATCH_PIECE ? n - first : ZEL_BATCH_PIECE;
        Ahead a[ZEL_BATCH_PIECE];
        look_ahead(zel, keys + first, m, a);
        for (uint32_t i = 0; i < m; i++) {
            get_one(zel, keys[first + i], a[i].hash, buf, used);
            found += keys[first + i].result == ZEL_RET_FOUND;
        }
    }
    for (uint32_t i = 0; i < n; i++)
        if (keys[i].result == ZEL_RET_FOUND)
            keys[i].val = zel_vals[buf] + reinterpret_cast<uintptr_t>(keys[i].val);
    return found;
}
