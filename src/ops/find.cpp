// Lookup by key or by id, and the actions done on a found key: addresses,
// copies, atomic add, delete, update; counters on top of the atomic add.
#include <cstring>

#include "ops/zel.ops.h"

static __thread ZEL_UPD_CALLBACK zel_upd_callback = zel_upd_callback_copy;
static __thread uint32_t zel_upd_callback_failsafe;
static __thread const char *zel_upd_callback_copy_val;
static __thread uint32_t zel_upd_callback_copy_val_len;

namespace {

// A record's first line brings its lengths and key; the lines after it,
// which hold the rest of the key and the value, are fetched at the same time
// instead of after the key compare (under the lock, where the mapping stays).
inline void zel_prefetch_record_tail(const ZEL_TAB_MMAP *t, uint32_t pos)
{
    const char *p = reinterpret_cast<const char *>(t) + pos;
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
    __builtin_prefetch(p + 192);
}

// Sets zel_key_addr and zel_val_addr to the record's bytes; the key's.
inline char *set_addrs(const ZEL_FOUND &f, uint32_t len_len)
{
    char *key = zel_tab_bytes(f.tab) + f.rec.pos + 1 + len_len;
    zel_key_addr = key;
    zel_val_addr = key + len_len + f.rec.key_len;
    return key;
}

// Scans the row for the current key: cheap filters first (slot used, check
// value, tab2), then length, then the key bytes. Inlined into the lookup, as
// the action is: both are its hot path, and the insertions that look for the
// key first call copies of their own.
// Refs whose bits are set in `skip` (zel_row_match_bit) are passed over;
// `later` as zel_search_key_locked gives it. kMissesIfFound: the candidates
// that were not the key are counted only when the key is found, for a caller
// that hands a missing key on to the insertion, whose own search counts them.
template <bool kMissesIfFound = false>
[[gnu::always_inline]] inline bool search_by_key(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t skip = 0,
                                                 uint32_t *later = nullptr)
{
    uint32_t len_len = zel_len_len(zel);
    uint32_t key_len = zel_hash_key_len;
    const ZEL_ROW_MMAP &row = f.tab->row[at.row];
    uint32_t keylen_misses = 0, memcmp_misses = 0;
    for (uint32_t m = zel_row_matches(row, zel_ref_word(at.tab2, at.rnd)) & ~skip; m != 0; m &= m - 1) {
        uint32_t i = zel_row_match_ref(m);
        uint32_t pos = row.ref[i].pos;
        zel_prefetch_record_tail(f.tab, pos);
        f.rec = zel_record_get(zel, f.tab, at.win, f.tab_nr, pos);
        f.ref = i;
        const char *key = set_addrs(f, len_len);
        if (f.rec.key_len != key_len) {
            if (kMissesIfFound)
                keylen_misses++;
            else
                zel_win(zel, at.win)->keylen_misses++;
            continue;
        }
        if (key_len && (zel_hash_key_check(), !zel_bytes_equal(key, zel_hash_key, key_len))) {
            if (kMissesIfFound)
                memcmp_misses++;
            else
                zel_win(zel, at.win)->memcmp_misses++;
            continue;
        }
        if (later)
            *later = m & (m - 1);
        if (kMissesIfFound && __builtin_expect(keylen_misses + memcmp_misses != 0, 0)) {
            zel_win(zel, at.win)->keylen_misses += keylen_misses;
            zel_win(zel, at.win)->memcmp_misses += memcmp_misses;
        }
        return true;
    }
    return false;
}

// The search of the current key in its own tab, with the window lock held:
// f names the key when found, zel_uid its id (ZEL_UID_NONE until then).
template <bool kMissesIfFound = false>
[[gnu::always_inline]] inline bool find_by_key(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t *later = nullptr)
{
    f.tab_nr = zel_tab_of(zel, at.win, at.tab2);
    f.tab = zel_tab_access(zel, at.win, f.tab_nr);
    f.row = at.row;
    zel_uid = ZEL_UID_NONE;
    if (!search_by_key<kMissesIfFound>(zel, at, f, 0, later)) {
        zel_val_addr = nullptr;
        return false;
    }
    zel_uid = zel_uid_make(at.win, at.tab2, f.row, f.ref);
    return true;
}

bool search_by_uid(ZEL *zel, uint32_t win, uint32_t tab2, ZEL_FOUND &f)
{
    const ZEL_REF_MMAP &ref = f.tab->row[f.row].ref[f.ref];
    if (ref.pos == 0 || zel_ref_tab2(ref) != tab2)
        return false;
    f.rec = zel_record_get(zel, f.tab, win, f.tab_nr, ref.pos);
    (void)set_addrs(f, zel_len_len(zel));
    return true;
}

inline uint32_t load_u32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Always the hardware atomic, whatever the value's alignment: callers may add
// to the same long through zel_val_addr without the window lock. A long that
// straddles two cache lines makes it a split lock, slower but still atomic
// (x86-64 locks both lines); the compiler takes the pointer as aligned and
// emits the locked instruction itself, with no call into a library.
[[gnu::always_inline]] inline uint32_t atom_add(const ZEL_FOUND &f)
{
    if (f.rec.val_len < sizeof(long))
        return ZEL_RET_VAL_TOO_SHORT;
    zel_val_long = __atomic_add_fetch(static_cast<long *>(zel_val_addr), zel_val_long, __ATOMIC_SEQ_CST);
    return ZEL_RET_FOUND;
}

constexpr uintptr_t ZEL_CACHE_LINE = 64;

// Whether the long at p lies across two cache lines: a locked add to it is a
// bus lock, which here costs about a microsecond and stalls every core.
inline bool straddles_lines(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & (ZEL_CACHE_LINE - 1)) > ZEL_CACHE_LINE - sizeof(long);
}

// A counter's add. Under the window lock no other call of the store reaches
// the value, and one that is not pinned moves with every compaction, so
// nobody can add to it through an address outside the lock: a long across
// two lines is then added with plain loads and stores. Everywhere else
// (no lock, a pinned value, which its users work on without the lock, or a
// long within one line, where the atomic costs next to nothing) it is the
// atomic add.
[[gnu::noinline]] uint32_t count_add_across_lines(const ZEL *zel, const ZEL_FOUND &f)
{
    if (!zel->is_lockable || zel_record_is_pinned(f.tab, f.rec.pos))
        return atom_add(f);
    long sum;
    memcpy(&sum, zel_val_addr, sizeof sum);
    sum += zel_val_long;
    memcpy(zel_val_addr, &sum, sizeof sum);
    zel_val_long = sum;
    return ZEL_RET_FOUND;
}

[[gnu::always_inline]] inline uint32_t count_add(const ZEL *zel, const ZEL_FOUND &f)
{
    if (__builtin_expect(f.rec.val_len >= sizeof(long) && straddles_lines(zel_val_addr), 0))
        return count_add_across_lines(zel, f);
    return atom_add(f);
}

// A counter that reaches 0 is deleted before the lock is let go: an add by
// another caller in between would otherwise be deleted with it.
[[gnu::always_inline]] inline uint32_t count_found(ZEL *zel, ZEL_FOUND &f)
{
    uint32_t result = count_add(zel, f);
    if (result == ZEL_RET_FOUND && zel_val_long == 0) {
        zel_record_delete(zel, f.tab, f.row, f.ref, f.rec);
        zel_uid = ZEL_UID_NONE;
    }
    return result;
}

[[gnu::always_inline]] inline uint32_t delete_found(ZEL *zel, ZEL_FOUND &f)
{
    uint32_t result = ZEL_RET_FOUND;
    if (zel_ttl != 0) {
        // A value shorter than the condition cannot start with it.
        if (f.rec.val_len < 4 || load_u32(zel_val_addr) != zel_ttl)
            result = ZEL_RET_TTL_MISMATCH;
        else
            zel_copy_val(f.rec.val_len);
    }
    if (result == ZEL_RET_FOUND) {
        zel_record_delete(zel, f.tab, f.row, f.ref, f.rec);
        zel_uid = ZEL_UID_NONE;
    }
    zel_ttl = 0;
    return result;
}

[[gnu::always_inline]] inline uint32_t update_found(const ZEL_FOUND &f)
{
    zel_upd_callback_failsafe++;
    if (zel_upd_callback_failsafe != 1)
        zel_report_assert(__LINE__, __FILE__, nullptr, LOG_CRIT,
                          "ERROR: %s() recursive call detected! zel_upd*() functions should never use themselves "
                          "recursively!",
                          "zel_find_key_internal");
    uint32_t result = zel_upd_callback(static_cast<const char *>(zel_val_addr), f.rec.val_len) | 1;
    zel_upd_callback_failsafe--;
    return result;
}

inline void consider_tab_shrink(ZEL_FOUND &f)
{
    if (__builtin_expect(zel_tab_garbage_above(f.tab, ZEL_SHRINK_PERCENT_FIND), 0))
        f.shrink = zel_tab_shrink_due_now(f.tab, f.tab_nr, ZEL_SHRINK_PERCENT_FIND);
}

[[gnu::always_inline]] inline uint32_t copy_val(ZEL_FOUND &f)
{
    zel_val_copy_from(zel_val_addr, f.rec.val_len);
    consider_tab_shrink(f);
    return ZEL_RET_FOUND;
}

[[gnu::always_inline]] inline uint32_t act(ZEL *zel, ZEL_FOUND &f, ZEL_FIND_KEY_AND what)
{
    switch (what) {
    case ZEL_FIND_KEY_OR_UID_ADDR: return ZEL_RET_FOUND;
    case ZEL_FIND_KEY_OR_UID_AND_COPY_KEY:
        zel_copy_key(f.rec.key_len);
        consider_tab_shrink(f);
        return ZEL_RET_FOUND;
    case ZEL_FIND_KEY_OR_UID_AND_COPY_VAL: return copy_val(f);
    case ZEL_FIND_KEY_OR_UID_AND_ATOM_ADD: return atom_add(f);
    case ZEL_FIND_KEY_OR_UID_AND_COUNT: return count_found(zel, f);
    case ZEL_FIND_KEY_OR_UID_AND_DELETE: return delete_found(zel, f);
    case ZEL_FIND_KEY_OR_UID_AND_UPDATE: return update_found(f);
    }
    return ZEL_RET_NOT_FOUND;
}

// The lookup and its action; the caller holds the window lock (when locking).
uint32_t find_and_act(ZEL *zel, uint32_t uid, ZEL_FIND_KEY_AND what, uint32_t win, ZEL_FOUND &f)
{
    bool found;
    if (uid == ZEL_UID_NONE) {
        found = find_by_key(zel, zel_pos_from_hash(zel_hash), f);
    } else {
        ZEL_UID u{uid};
        f.row = u.as_part.row;
        f.ref = u.as_part.ref;
        f.tab_nr = zel_tab_of(zel, win, u.as_part.tab);
        f.tab = zel_tab_access(zel, win, f.tab_nr);
        found = search_by_uid(zel, win, u.as_part.tab, f);
        if (!found)
            zel_val_addr = nullptr;
    }
    return found ? act(zel, f, what) : uint32_t(ZEL_RET_NOT_FOUND);
}

uint32_t win_of(uint32_t uid) { return uid == ZEL_UID_NONE ? zel_hash.u08[0] : (uid & 0xFFu); }

// A lookup of the current key and its action, in one hold of the window
// lock. Every by-key call takes this way, each with its own action inlined:
// the lookup sets up only what the action reads, and fetches the row of the
// key's own tab while it waits for the lock.
// The replace of a stored key passes kMissesIfFound (see search_by_key) and
// its action gets `later`, the refs that may hold the key again.
template <bool kReplace = false, typename Act> [[gnu::always_inline]] inline uint32_t find_key_and(ZEL *zel, Act act_on)
{
    zel_assert_attached(zel);
    ZEL_POS at = zel_pos_from_hash(zel_hash);
    zel_prefetch_own_row(zel, at);
    zel_win_lock(zel, at.win);
    ZEL_FOUND f;
    uint32_t result;
    if constexpr (kReplace) {
        uint32_t later = 0;
        result = find_by_key<true>(zel, at, f, &later) ? act_on(at, f, later) : uint32_t(ZEL_RET_NOT_FOUND);
    } else
        result = find_by_key(zel, at, f) ? uint32_t(act_on(f)) : uint32_t(ZEL_RET_NOT_FOUND);
    zel_win_unlock(zel, at.win);
    if (__builtin_expect(f.shrink.due, 0)) {
        ZEL_SHRINK_DUE due = f.shrink; // f's address taken nowhere: it may live in registers
        zel_tab_shrink_later(zel, at.win, due);
    }
    return result;
}

} // namespace

uint32_t zel_find_key_internal(ZEL *zel, uint32_t uid, ZEL_FIND_KEY_AND what)
{
    if (uid == ZEL_UID_NONE)
        return find_key_and(zel, [zel, what](ZEL_FOUND &f) { return act(zel, f, what); });
    zel_assert_attached(zel);
    uint32_t win = win_of(uid);
    ZEL_FOUND f{};
    zel_win_lock(zel, win);
    uint32_t result = find_and_act(zel, uid, what, win, f);
    zel_win_unlock(zel, win);
    zel_tab_shrink_after(zel, win, f.shrink);
    return result;
}

bool zel_find_uid_locked(ZEL *zel, uint32_t uid, uint32_t *tab_nr, ZEL_RECORD *rec)
{
    ZEL_FOUND f{};
    if (find_and_act(zel, uid, ZEL_FIND_KEY_OR_UID_ADDR, win_of(uid), f) != ZEL_RET_FOUND)
        return false;
    *tab_nr = f.tab_nr;
    *rec = f.rec;
    return true;
}

bool zel_search_key_locked(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t skip, uint32_t *later)
{
    f.row = at.row;
    if (!search_by_key(zel, at, f, skip, later)) {
        zel_val_addr = nullptr;
        return false;
    }
    zel_uid = zel_uid_make(at.win, at.tab2, f.row, f.ref);
    return true;
}

uint32_t zel_act_found(ZEL *zel, ZEL_FOUND &f, ZEL_FIND_KEY_AND what) { return act(zel, f, what); }

extern "C" {

uint32_t zel_get_key_val_addr(ZEL *zel) { return zel_find_key_internal(zel, ZEL_UID_NONE, ZEL_FIND_KEY_OR_UID_ADDR); }
uint32_t zel_get_uid_val_addr(ZEL *zel, uint32_t uid)
{
    return zel_find_key_internal(zel, uid, ZEL_FIND_KEY_OR_UID_ADDR);
}
uint32_t zel_get_key_key_copy(ZEL *zel)
{
    return zel_find_key_internal(zel, ZEL_UID_NONE, ZEL_FIND_KEY_OR_UID_AND_COPY_KEY);
}
uint32_t zel_get_uid_key_copy(ZEL *zel, uint32_t uid)
{
    return zel_find_key_internal(zel, uid, ZEL_FIND_KEY_OR_UID_AND_COPY_KEY);
}
uint32_t zel_get_key_val_copy(ZEL *zel) { return find_key_and(zel, copy_val); }
uint32_t zel_get_uid_val_copy(ZEL *zel, uint32_t uid)
{
    return zel_find_key_internal(zel, uid, ZEL_FIND_KEY_OR_UID_AND_COPY_VAL);
}
uint32_t zel_del_key_val(ZEL *zel) { return zel_find_key_internal(zel, ZEL_UID_NONE, ZEL_FIND_KEY_OR_UID_AND_DELETE); }
uint32_t zel_del_uid_val(ZEL *zel, uint32_t uid)
{
    return zel_find_key_internal(zel, uid, ZEL_FIND_KEY_OR_UID_AND_DELETE);
}
uint32_t zel_upd_key_val(ZEL *zel) { return zel_find_key_internal(zel, ZEL_UID_NONE, ZEL_FIND_KEY_OR_UID_AND_UPDATE); }
uint32_t zel_upd_uid_val(ZEL *zel, uint32_t uid)
{
    return zel_find_key_internal(zel, uid, ZEL_FIND_KEY_OR_UID_AND_UPDATE);
}

uint32_t zel_add_key_val_atom(ZEL *zel, long add)
{
    zel_val_long = add;
    return find_key_and(zel, atom_add);
}

// Most adds find the counter: they take the lookup's way, and only a missing
// key goes on to the insertion, which looks for it again in the hold of the
// lock that stores it (another caller may have created it in between).
uint32_t zel_add_key_val(ZEL *zel, long add)
{
    zel_val_long = add;
    zel_assert_attached(zel);
    zel_hash_key_check();
    uint32_t result = find_key_and(zel, [zel](ZEL_FOUND &f) { return count_found(zel, f); });
    if (result != ZEL_RET_NOT_FOUND)
        return result;
    return zel_put_record(zel, reinterpret_cast<const char *>(&add), sizeof add, false, ZEL_PUT_MODE::count);
}

// Most replaces find the key: they take the lookup's way, and only a missing
// key goes on to the insertion, which looks for it again in the hold of the
// lock that stores it. The checks of the value come first, as the insertion
// makes them.
uint32_t zel_set_key_val(ZEL *zel, const char *val, uint32_t val_len)
{
    zel_assert_attached(zel);
    zel_put_check(zel, val_len);
    uint32_t result = find_key_and<true>(zel, [zel, val, val_len](const ZEL_POS &at, ZEL_FOUND &f, uint32_t later) {
        return zel_put_replace_found(zel, at, f, later, val, val_len);
    });
    if (result != ZEL_RET_NOT_FOUND)
        return result;
    return zel_put_record(zel, val, val_len, false, ZEL_PUT_MODE::replace);
}

uint32_t zel_add_uid_val_atom(ZEL *zel, uint32_t uid, long add)
{
    zel_val_long = add;
    return zel_find_key_internal(zel, uid, ZEL_FIND_KEY_OR_UID_AND_ATOM_ADD);
}

uint32_t zel_add_uid_val(ZEL *zel, uint32_t uid, long add)
{
    zel_val_long = add;
    return zel_find_key_internal(zel, uid, ZEL_FIND_KEY_OR_UID_AND_COUNT);
}

// A null callback stands for the default one.
void zel_upd_callback_set(ZEL_UPD_CALLBACK zel_upd_callback_new)
{
    zel_upd_callback = zel_upd_callback_new != nullptr ? zel_upd_callback_new : zel_upd_callback_copy;
    zel_upd_callback_failsafe = 0;
}

uint32_t zel_upd_callback_copy(const char *val, uint32_t val_len)
{
    if (zel_upd_callback_failsafe == 0) {
        zel_upd_callback_copy_val = val;
        zel_upd_callback_copy_val_len = val_len;
        return 0;
    }
    if (val_len != zel_upd_callback_copy_val_len)
        return 4;
    if (val_len)
        memcpy(const_cast<char *>(val), zel_upd_callback_copy_val, val_len);
    return 0;
}

} // extern "C"
