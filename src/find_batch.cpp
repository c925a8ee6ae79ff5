// Lookups of many keys in one call: every key's first cache misses are
// started before the first lookup waits on any of them.
#include "zel.defines.h"
#include "zel.private.h"

static __thread char *zel_vals;          // the copies of a batched copy, back to back
static __thread uint32_t zel_vals_size;

namespace {

// Keys looked at together: enough to keep every miss of a core in flight at
// once; a larger batch is worked through in pieces of this many.
constexpr uint32_t ZEL_BATCH_PIECE = 32;

// What the look ahead read of one key, without the lock: hints only.
struct Ahead {
    ZEL_HASH hash;
    ZEL_POS at;
    const ZEL_OFF *off;
    const ZEL_TAB_MMAP *tab;
};

// The first word and the position of the matching refs of a row, read
// without the lock: each ref with one relaxed load of its 8 bytes.
uint32_t pos_guess(const ZEL_TAB_MMAP *t, const ZEL_POS &at)
{
    const uint64_t want = zel_ref_word(at.tab2, at.rnd);
    const auto *refs = reinterpret_cast<const uint64_t *>(&t->row[at.row]);
    for (uint32_t i = 0; i < ZEL_REFS; i++) {
        uint64_t r = __atomic_load_n(refs + i, __ATOMIC_RELAXED);
        if ((r & 0xFFFFFFFFu) == want && (r >> 32) != 0)
            return static_cast<uint32_t>(r >> 32);
    }
    return 0;
}

// Everything below reads the store without the window lock and only ever
// prefetches from what it read: a stale tab number, mapping or position costs
// a useless prefetch, never a wrong result (the lookups that follow read all
// of it again under the lock). Each pass starts the misses of every key
// before the next pass needs their lines.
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
        a[i].tab = a[i].off != nullptr ? zel_load_relaxed(a[i].off->tab_mmap) : nullptr;
        if (a[i].tab != nullptr) {
            __builtin_prefetch(a[i].tab);
            zel_prefetch_row_of(a[i].tab, a[i].at.row);
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        if (a[i].tab == nullptr)
            continue;
        if (uint32_t pos = pos_guess(a[i].tab, a[i].at)) {
            const char *rec = reinterpret_cast<const char *>(a[i].tab) + pos;
            __builtin_prefetch(rec);
            __builtin_prefetch(rec + 63);
        }
    }
}

// The value of a key found by an address lookup: its length stands just
// before it, and is read through the address as the value itself is.
uint32_t addr_val_len(const ZEL *zel)
{
    if (zel->is_fixed_key_val_len)
        return zel->fixed_val_len;
    uint32_t len;
    __builtin_memcpy(&len, static_cast<const char *>(zel_val_addr) - 4, 4);
    return len;
}

// One lookup, exactly as the single call makes it; `used` counts the bytes of
// zel_vals the copies take so far (a copy's val holds its offset until the
// end, since the buffer may move as it grows).
void get_one(ZEL *zel, ZEL_GET_KEY &k, const ZEL_HASH &h, ZEL_FIND_KEY_AND what, uint64_t &used)
{
    zel_hash = h;
    zel_hash_key = k.key;
    zel_hash_key_len = k.key_len;
    k.result = zel_find_key_internal(zel, ZEL_UID_NONE, what);
    k.uid = zel_uid;
    k.val = nullptr;
    k.val_len = 0;
    if (k.result != ZEL_RET_FOUND)
        return;
    if (what == ZEL_FIND_KEY_OR_UID_ADDR) {
        k.val = static_cast<char *>(zel_val_addr);
        k.val_len = addr_val_len(zel);
        return;
    }
    zel_buffer_grow(&zel_vals, &zel_vals_size, used + zel_val_len);
    if (zel_val_len)
        __builtin_memcpy(zel_vals + used, zel_val, zel_val_len);
    k.val = reinterpret_cast<char *>(static_cast<uintptr_t>(used));
    k.val_len = zel_val_len;
    used += zel_val_len;
}

uint32_t get_keys(ZEL *zel, ZEL_GET_KEY *keys, uint32_t n, ZEL_FIND_KEY_AND what)
{
    ZEL_ASSERT_HANDLE(zel);
    uint64_t used = 0;
    uint32_t found = 0;
    for (uint32_t first = 0; first < n; first += ZEL_BATCH_PIECE) {
        uint32_t m = n - first < ZEL_BATCH_PIECE ? n - first : ZEL_BATCH_PIECE;
        Ahead a[ZEL_BATCH_PIECE];
        look_ahead(zel, keys + first, m, a);
        for (uint32_t i = 0; i < m; i++) {
            get_one(zel, keys[first + i], a[i].hash, what, used);
            found += keys[first + i].result == ZEL_RET_FOUND;
        }
    }
    if (what != ZEL_FIND_KEY_OR_UID_ADDR)
        for (uint32_t i = 0; i < n; i++)
            if (keys[i].result == ZEL_RET_FOUND)
                keys[i].val = zel_vals + reinterpret_cast<uintptr_t>(keys[i].val);
    return found;
}

} // namespace

extern "C" {

uint32_t zel_get_keys_val_copy(ZEL *zel, ZEL_GET_KEY *keys, uint32_t n)
{
    return get_keys(zel, keys, n, ZEL_FIND_KEY_OR_UID_AND_COPY_VAL);
}

uint32_t zel_get_keys_val_addr(ZEL *zel, ZEL_GET_KEY *keys, uint32_t n)
{
    return get_keys(zel, keys, n, ZEL_FIND_KEY_OR_UID_ADDR);
}

} // extern "C"
