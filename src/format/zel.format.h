// The store's file format and the per-process handle that maps it. Every
// record that lives in a shared file is declared here once, packed, with its
// size and offsets checked at compile time; so are the constants, the file
// names, where a key lives and the bounds-checked parser of one record. The
// tab-file records (ZEL_TAB_MMAP and its rows and refs) are in zel.h because
// iteration hands callers a copy of a tab.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/zel.base.h"

// Offsets in a tab are 32-bit: a tab file stays below 4 GiB, in whole pages.
constexpr uint32_t ZEL_TAB_SIZE_MAX = 0xFFFFF000u;

// The reserved keys, in the order they are put and deleted.
enum ZEL_Q_KEY : uint32_t {
    ZEL_Q_KEY_QS,
    ZEL_Q_KEY_ITEMS,
    ZEL_Q_KEY_ITEM_SIZE,
    ZEL_Q_KEY_NOLOCK_MAX,
    ZEL_Q_KEY_QIDS, // first of the four arrays, which are pinned
    ZEL_Q_KEY_QIIDS,
    ZEL_Q_KEY_LOCK,
    ZEL_Q_KEY_ITEMS_ADDR,
    ZEL_Q_KEY_SLOTS,
    ZEL_Q_KEYS,
};

inline constexpr const char *zel_q_key_texts[ZEL_Q_KEYS] = {
    "__qs",    "__q_items", "__q_item_size",  "__qids_nolock_max", "__qids",
    "__qiids", "__q_lock",  "__q_items_addr", "__q_slots",
};
// Present only while a queue set-up is under way: the value names its maker
// (ZEL_Q_MAKER_MMAP).
#define ZEL_Q_MAKER_KEY "__q_maker"
// The shared log's value.
#define ZEL_LOG_KEY "__log"

#pragma pack(push, 1)

// The inter-process spin lock: owner thread id (0 = free) and owner pid.
struct ZEL_SPIN_LOCK {
    volatile uint32_t lock;
    volatile int32_t pid;
};

// One entry of a window's indirection array: tab2 -> tab file number.
struct ZEL_OFF_MMAP {
    uint16_t tab;
};

// One window of the header file.
struct ZEL_WIN_MMAP {
    ZEL_SPIN_LOCK lock;
    ZEL_OFF_MMAP tabs[ZEL_TABS_PER_WIN];
    uint32_t tabs_used;
    // Statistics only; plain read-modify-writes under the window lock.
    uint64_t tabs_mmaps;
    uint64_t tabs_mremaps;
    uint64_t tabs_shrunk;
    uint64_t tabs_parted;
    uint64_t tabs_parted_old;
    uint64_t tabs_parted_new;
    uint64_t keylen_misses;
    uint64_t memcmp_misses;
};

// The header file: 256 windows, then zeros up to ZEL_ZEL_MMAP_SIZE.
struct ZEL_ZEL_MMAP {
    ZEL_WIN_MMAP wins[ZEL_WINS];
};

// Queues: one list (shared or private), the links of one item, the lock.
struct ZEL_QID_MMAP {
    uint32_t head; // newest item
    uint32_t tail; // oldest item, the next to pull
    uint32_t size;
};

struct ZEL_QIID_MMAP {
    uint32_t last; // neighbour toward the tail when linked in (written, never read)
    uint32_t next; // neighbour toward the head
};

struct ZEL_Q_LOCK_MMAP {
    ZEL_SPIN_LOCK lock;
};

// One step of a flush or a give-back under the queue lock, written before the
// step so that whoever takes the lock over from an owner killed inside it can
// do the step again. Every field is a value from before the step and the step
// only assigns, so doing it again from any point of it ends the same.
enum ZEL_Q_STEP_KIND : uint32_t {
    ZEL_Q_STEP_NONE = 0,
    ZEL_Q_STEP_TO_HEAD = 1, // a private list onto the head of shared list qid (a flush's push)
    ZEL_Q_STEP_TO_TAIL = 2, // a private list, or one item, back to the tail end of shared list qid
    ZEL_Q_STEP_TAKE = 3,    // the n oldest items of shared list qid onto the head of a private pull list
};
struct ZEL_Q_INTENT_MMAP {
    uint32_t kind;                   // ZEL_Q_STEP_KIND; written last before the step, cleared after it
    uint32_t qid;                    // the shared list
    uint32_t first;                  // the oldest item that moves
    uint32_t last;                   // the newest item that moves
    uint32_t n;                      // items that move
    uint32_t s_head, s_tail, s_size; // the shared list before the step
    uint32_t p_head, p_size;         // the private list before the step (take)
    uint32_t rest;                   // the item after `last` in the shared list (take)
    uint32_t slot, list;             // the private list: slot index and list index, or ZEL_QIID_NONE
    uint32_t spare_;                 // zero
};

// A handle's share of the queues' shared values: while a live handle owns the
// slot, its private push lists (list index = qid) and pull lists (qs + qid)
// live here, so that what a killed process held privately can be found and
// given back.
struct ZEL_Q_SLOT_MMAP {
    int32_t pid;     // owner process, 0 when free
    uint32_t spare_; // zero
    uint64_t start;  // the owner's start time (clock ticks after boot), against reused pids
    ZEL_Q_INTENT_MMAP intent;
    ZEL_QID_MMAP lists[]; // 2 * qs
};

// The value of "__q_slots": a header, then `slots` slots of `slot_size` bytes.
struct ZEL_Q_SLOTS_MMAP {
    uint32_t slots;
    uint32_t slot_size;
    ZEL_Q_INTENT_MMAP intent; // the steps of handles that found no free slot
    uint32_t spare_[2];
};

// The value of ZEL_Q_MAKER_KEY: the process that sets the queues up and its
// start time (clock ticks after boot) against reused pids, after a token of
// that set-up (never 0), by which the marker of an ended maker is deleted
// only if it is still the one that was looked at.
struct ZEL_Q_MAKER_MMAP {
    uint32_t token;
    int32_t pid;
    uint64_t start;
};

// The shared log: the value of the key "__log".
constexpr uint32_t ZEL_LOG_TIDS = 131072u;
constexpr uint32_t ZEL_LOG_SIZE_DEFAULT = 655360u;
struct ZEL_LOG_MMAP {
    int32_t fd;
    ZEL_SPIN_LOCK lock; // guards the thread table (appends take no lock)
    double time_init;
    uint32_t second;
    uint32_t write_fail;
    uint32_t writing;
    uint32_t used_hi;
    uint32_t used_hi_new;
    uint32_t used; // length of the chain of reservations in bytes (see log_shared.cpp)
    uint32_t size;
    uint32_t running;
    uint32_t stopped;
    uint8_t tids[ZEL_LOG_TIDS];
    uint8_t tid_id;
    char bytes[]; // a count of emptyings, then the chain, from the first 8-aligned address
};

#pragma pack(pop)

static_assert(sizeof(ZEL_SPIN_LOCK) == 8);
static_assert(sizeof(ZEL_OFF_MMAP) == 2);
static_assert(sizeof(ZEL_WIN_MMAP) == 4172);
static_assert(offsetof(ZEL_WIN_MMAP, lock) == 0);
static_assert(offsetof(ZEL_WIN_MMAP, tabs) == 8);
static_assert(offsetof(ZEL_WIN_MMAP, tabs_used) == 4104);
static_assert(offsetof(ZEL_WIN_MMAP, tabs_mmaps) == 4108);
static_assert(offsetof(ZEL_WIN_MMAP, tabs_mremaps) == 4116);
static_assert(offsetof(ZEL_WIN_MMAP, tabs_shrunk) == 4124);
static_assert(offsetof(ZEL_WIN_MMAP, tabs_parted) == 4132);
static_assert(offsetof(ZEL_WIN_MMAP, tabs_parted_old) == 4140);
static_assert(offsetof(ZEL_WIN_MMAP, tabs_parted_new) == 4148);
static_assert(offsetof(ZEL_WIN_MMAP, keylen_misses) == 4156);
static_assert(offsetof(ZEL_WIN_MMAP, memcmp_misses) == 4164);
static_assert(sizeof(ZEL_ZEL_MMAP) == 1068032);
static_assert(sizeof(ZEL_ZEL_MMAP) <= ZEL_ZEL_MMAP_SIZE && ZEL_ZEL_MMAP_SIZE == 261 * ZEL_PAGE_SIZE);
static_assert(sizeof(ZEL_REF_MMAP) == 8);
static_assert(offsetof(ZEL_REF_MMAP, pos) == 4);
static_assert(sizeof(ZEL_ROW_MMAP) == 2 * ZEL_REFS * sizeof(uint32_t));
static_assert(sizeof(ZEL_ROW_MMAP) == 128);
static_assert(offsetof(ZEL_TAB_MMAP, tab_size) == 0);
static_assert(offsetof(ZEL_TAB_MMAP, tab_used) == 4);
static_assert(offsetof(ZEL_TAB_MMAP, tab_refs_used) == 8);
static_assert(offsetof(ZEL_TAB_MMAP, tab_data_free_pos) == 12);
static_assert(offsetof(ZEL_TAB_MMAP, tab_data_free) == 16);
static_assert(offsetof(ZEL_TAB_MMAP, tab_data_used) == 20);
static_assert(offsetof(ZEL_TAB_MMAP, row) == 24);
static_assert(offsetof(ZEL_TAB_MMAP, data) == ZEL_TAB_DATA_OFFSET);
static_assert(ZEL_TAB_SIZE_NEW == 17 * ZEL_PAGE_SIZE);
static_assert(ZEL_TAB_SIZE_MAX % ZEL_PAGE_SIZE == 0);
static_assert(sizeof(ZEL_UID) == 4);
static_assert(sizeof(ZEL_HASH) == 16);
static_assert(sizeof(ZEL_DATA_TYPE) == 1);
static_assert(sizeof(ZEL_QID_MMAP) == 12);
static_assert(sizeof(ZEL_QIID_MMAP) == 8);
static_assert(sizeof(ZEL_Q_LOCK_MMAP) == 8);
static_assert(sizeof(ZEL_Q_INTENT_MMAP) == 56);
static_assert(sizeof(ZEL_Q_SLOT_MMAP) == 72);
static_assert(sizeof(ZEL_Q_SLOTS_MMAP) == 72);
static_assert(sizeof(ZEL_Q_MAKER_MMAP) == 16);
static_assert(offsetof(ZEL_LOG_MMAP, lock) == 4);
static_assert(offsetof(ZEL_LOG_MMAP, time_init) == 12);
static_assert(offsetof(ZEL_LOG_MMAP, tids) == 56);
static_assert(offsetof(ZEL_LOG_MMAP, tid_id) == 131128);
static_assert(sizeof(ZEL_LOG_MMAP) == 131129);

// ---- the per-process handle ------------------------------------------------

// This process's mapping of one tab file.
struct ZEL_OFF {
    ZEL_TAB_MMAP *tab_mmap; // null when not mapped
    uint32_t tab_size;      // the tab's size as this process maps it (zel_tab_span)
    // Garbage the last compaction of the tab by this process could not
    // reclaim (room in front of pinned records that no live record fills);
    // 0 for a tab compacted into a new file. Takes the padding of the record.
    uint32_t garbage_kept;
};

// The queue descriptor.
struct ZEL_Q {
    uint32_t qs;
    uint32_t q_next;
    uint32_t q_items;
    uint32_t q_item_size;
    char *q_item_addr;
    uint32_t qids_nolock_max;
    ZEL_QID_MMAP *qids_nolock_push;
    ZEL_QID_MMAP *qids_nolock_pull;
    ZEL_QID_MMAP *qids;
    ZEL_QIID_MMAP *qiids;
    ZEL_Q_LOCK_MMAP *q_lock;
    uint32_t q_is_ready;
    ZEL_Q_SLOTS_MMAP *q_slots; // the slots value
    uint32_t slot;             // this handle's slot, or q_slots->slots when it has none
    uint32_t hand_mark;        // link mark of an item pulled to this handle's caller, less its qid
    ZEL_Q_INTENT_MMAP *intent; // where this handle writes its steps
    int32_t owner_pid;         // the process that set the queues up in this handle
};

// A value used in place: the whole pages of its tab file that hold it, mapped
// apart from the tab's own mapping so that the address stays put however the
// tab is grown or remapped. Pinned records are never moved (see compact.cpp).
struct ZEL_PIN {
    void *map;        // start of the mapped pages, null when unused
    uint32_t map_len; // bytes mapped
    char *val;        // the value inside the mapping
};

// This process's mappings of every tab, read as tabs[win][tab] but laid out
// tab by tab: the entries of tab 0 of all 256 windows share one page, those of
// tab 1 the next, and so on. Most windows have a few tabs, so the entries
// that lookups read sit in a few pages rather than one page per window
// (fewer TLB misses per operation). Handle memory only.
struct ZEL_OFFS {
    ZEL_OFF by_tab[ZEL_TABS_PER_WIN][ZEL_WINS];

    template <typename Off> struct Window {
        Off (*by_tab)[ZEL_WINS];
        uint32_t win;
        Off &operator[](uint32_t tab) const { return by_tab[tab][win]; }
    };
    Window<ZEL_OFF> operator[](uint32_t win) { return {by_tab, win}; }
    Window<const ZEL_OFF> operator[](uint32_t win) const { return {by_tab, win}; }
};
static_assert(sizeof(ZEL_OFF) * ZEL_WINS == ZEL_PAGE_SIZE, "one page holds one tab of every window");

struct ZEL {
    uint32_t version;
    ZEL_OFFS tabs;
    ZEL_ZEL_MMAP *zel_mmap;
    char *path;
    char *name;
    uint32_t is_lockable;
    uint32_t is_fixed_key_val_len;
    uint32_t fixed_key_len;
    uint32_t fixed_val_len;
    uint32_t count_mmap;   // header + mapped tabs + pins
    uint32_t count_xalloc; // heap blocks detach must free
    ZEL_Q q;
    ZEL_LOG_MMAP *log;
    uint32_t log_thread_active;
    ZEL_PIN *pins;     // the handle's pins, a heap block that zel_unpin_all frees; or null
    uint32_t pins_max; // entries of pins
};

// ---- where a key lives ---------------------------------------------------------

struct ZEL_POS {
    uint32_t win;
    uint32_t tab2;
    uint32_t row;
    uint32_t rnd;
};

inline ZEL_POS zel_pos_from_hash(const ZEL_HASH &h)
{
    return {h.u08[0], h.u16[1] & 0x7FFu, h.u16[2] & 0x1FFu, h.u32[2] & 0x1FFFFFu};
}

inline uint32_t zel_uid_make(uint32_t win, uint32_t tab2, uint32_t row, uint32_t ref)
{
    return win + (tab2 << 8) + (row << 19) + (ref << 28);
}

// The one slot whose id would read as ZEL_UID_NONE; insertion never uses it.
inline bool zel_uid_is_reserved_slot(uint32_t win, uint32_t tab2, uint32_t row, uint32_t ref)
{
    return zel_uid_make(win, tab2, row, ref) == ZEL_UID_NONE;
}

// The tab2 of a ref. The public record names the field `tab`; inside the
// library `tab` is a tab file number and tab2 the 2048-way part of the hash
// that the indirection array maps to one.
inline uint32_t zel_ref_tab2(const ZEL_REF_MMAP &ref) { return ref.tab; }

// The first word of a ref: tab2 in the low 11 bits, the check value above.
inline uint32_t zel_ref_word(uint32_t tab2, uint32_t rnd) { return tab2 | (rnd << 11); }
// Writes tab2 and the check value of a ref at once, as one word: the record
// is packed, and its two bit-fields written one by one cost some thirty
// instructions (a put writes a ref, a split or compaction every ref it moves).
inline void zel_ref_set_word(ZEL_REF_MMAP &ref, uint32_t word) { __builtin_memcpy(&ref, &word, 4); }
inline void zel_ref_copy_word(ZEL_REF_MMAP &to, const ZEL_REF_MMAP &from) { __builtin_memcpy(&to, &from, 4); }

// Bit 2 * i set for every used ref i of the row whose tab2 and check value
// are those of `word` (zel_row_match_ref turns a bit into i): the 16 refs are
// compared at once, without a branch per ref.
inline uint32_t zel_row_matches(const ZEL_ROW_MMAP &row, uint32_t word)
{
#if defined(__SSE2__)
    // Lane by lane: a ref's word equals `word`, its position equals 0. Packed
    // to one byte per lane, ref i gives bits 2i (match) and 2i + 1 (unused).
    const __m128i want = _mm_set_epi32(0, static_cast<int>(word), 0, static_cast<int>(word));
    const auto *v = reinterpret_cast<const __m128i *>(&row);
    __m128i eq[8];
    for (int k = 0; k < 8; k++)
        eq[k] = _mm_cmpeq_epi32(_mm_loadu_si128(v + k), want);
    __m128i lo = _mm_packs_epi16(_mm_packs_epi32(eq[0], eq[1]), _mm_packs_epi32(eq[2], eq[3]));
    __m128i hi = _mm_packs_epi16(_mm_packs_epi32(eq[4], eq[5]), _mm_packs_epi32(eq[6], eq[7]));
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(lo)) | static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16;
    return bits & ~(bits >> 1) & 0x55555555u;
#else
    uint32_t mask = 0;
    for (uint32_t i = 0; i < ZEL_REFS; i++) {
        uint32_t w;
        __builtin_memcpy(&w, &row.ref[i], 4);
        mask |= static_cast<uint32_t>(w == word && row.ref[i].pos != 0) << (2 * i);
    }
    return mask;
#endif
}

// The ref of the lowest bit of a non-zero zel_row_matches mask.
inline uint32_t zel_row_match_ref(uint32_t mask) { return static_cast<uint32_t>(__builtin_ctz(mask)) / 2; }
// The bit of ref i in a zel_row_matches mask.
inline uint32_t zel_row_match_bit(uint32_t ref) { return 1u << (2 * ref); }

inline uint32_t zel_len_len(const ZEL *zel) { return zel->is_fixed_key_val_len ? 0 : 4; }

inline ZEL_WIN_MMAP *zel_win(ZEL *zel, uint32_t win) { return &zel->zel_mmap->wins[win]; }

// Calls fn(row, ref index, ref) for every used ref of a tab, in ref order
// (row 0 ref 0 first): the order compaction and splitting lay records out in.
template <typename Tab, typename Fn> inline void zel_for_each_used_ref(Tab *tab, Fn fn)
{
    for (uint32_t row = 0; row < ZEL_ROWS; row++)
        for (uint32_t i = 0; i < ZEL_REFS; i++)
            if (tab->row[row].ref[i].pos != 0)
                fn(row, i, tab->row[row].ref[i]);
}

// The same walk for the walks that read every record (splitting, compaction):
// while the refs of a row are handed on, the records of the next row's refs
// are fetched. The records lie in the order they were written, not in the
// refs' order, so without this each one is a cache miss waited for in turn
// (most of a split's own time). A prefetch reads nothing and cannot fault,
// whatever a ref's pos holds; a free ref's (0) fetches the header's line.
template <typename Tab, typename Fn> inline void zel_for_each_used_ref_ahead(Tab *tab, Fn fn)
{
    const char *base = reinterpret_cast<const char *>(tab);
    for (uint32_t row = 0; row < ZEL_ROWS; row++) {
        uint32_t next = row + 1 < ZEL_ROWS ? row + 1 : row;
        for (uint32_t i = 0; i < ZEL_REFS; i++) {
            __builtin_prefetch(base + tab->row[next].ref[i].pos);
            if (tab->row[row].ref[i].pos != 0)
                fn(row, i, tab->row[row].ref[i]);
        }
    }
}

inline char *zel_tab_bytes(ZEL_TAB_MMAP *tab) { return reinterpret_cast<char *>(tab); }

// The files of a store: its directory "<path>/<name>.zel" holds the header
// file and a directory per window, that one a file per tab.
#define ZEL_STORE_DIR_FORMAT "%s/%s.zel"
#define ZEL_WIN_DIR_FORMAT "%03u"
#define ZEL_TAB_FILE_EXT ".tab"
#define ZEL_TAB_FILE_FORMAT ZEL_WIN_DIR_FORMAT "/%04u" ZEL_TAB_FILE_EXT
#define ZEL_TAB_PATH_FORMAT ZEL_STORE_DIR_FORMAT "/" ZEL_TAB_FILE_FORMAT "%s"
// The temporary names of a tab file that compaction writes: the replacement
// it builds, and the image of an in-place compaction to apply again.
#define ZEL_TAB_BUILD_SUFFIX ".new"
#define ZEL_TAB_REDO_SUFFIX ".redo"
// format.cpp: the name of tab file (win, tab) of a store, with suffix: the
// result of snprintf (>= size when it does not fit); zel_tab_name reports a
// name that does not fit.
int zel_tab_path(char *buf, size_t size, const char *path, const char *name, uint32_t win, uint32_t tab,
                 const char *suffix);
void zel_tab_name(char (&buf)[256], const ZEL *zel, uint32_t win, uint32_t tab, const char *suffix);

// format.cpp: the layout of one record, its one parser, and the report of a
// record that does not lie inside its tab.
struct ZEL_RECORD {
    uint32_t pos; // offset in the tab
    uint32_t key_len;
    uint32_t val_len;
    uint64_t size; // 1 + 2 * len_len + key_len + val_len
};
// What of a record lies outside its tab (none: all of it lies inside): its start, its key (or the key length
// field), its value (or the value length field).
enum class ZEL_RECORD_FAULT { none, pos, key, val };
// Reports a record that does not lie inside its tab; `end` is where the part
// named by `what` ends.
[[gnu::cold, gnu::noinline]] void zel_record_bad(const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr,
                                                 const ZEL_RECORD &rec, uint32_t len_len, uint64_t end,
                                                 ZEL_RECORD_FAULT what);

inline void zel_record_check_pos(const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr, uint32_t pos)
{
    if (__builtin_expect(pos >= tab->tab_size || pos < ZEL_TAB_DATA_OFFSET, 0))
        zel_record_bad(tab, win, tab_nr, ZEL_RECORD{pos, 0, 0, 0}, 0, pos, ZEL_RECORD_FAULT::pos);
}

// The one parser of a record: reads the record at rec.pos of the `size`
// bytes at base, rec.key_len and rec.val_len holding the fixed lengths when
// len_len is 0. Every length comes from a file another process may have
// written: each is checked against size before the next one is read. On
// success sets rec.size and returns ZEL_RECORD_FAULT::none; otherwise the
// part that does not fit, *end where it would end, and rec as far as it was
// read. The library, the store check and the zel tool read records with it.
inline ZEL_RECORD_FAULT zel_record_parse(const char *base, uint64_t size, uint32_t len_len, ZEL_RECORD &rec,
                                         uint64_t *end)
{
    uint64_t pos = rec.pos;
    if (len_len) {
        if (__builtin_expect(pos + 5 > size, 0)) {
            rec.key_len = rec.val_len = 0;
            *end = pos + 5;
            return ZEL_RECORD_FAULT::key;
        }
        __builtin_memcpy(&rec.key_len, base + pos + 1, 4);
    }
    uint64_t key_end = pos + 1 + len_len + rec.key_len;
    if (__builtin_expect(key_end + len_len > size, 0)) {
        *end = key_end;
        return ZEL_RECORD_FAULT::key;
    }
    if (len_len)
        __builtin_memcpy(&rec.val_len, base + key_end, 4);
    uint64_t val_end = key_end + len_len + rec.val_len;
    if (__builtin_expect(val_end > size, 0)) {
        *end = val_end;
        return ZEL_RECORD_FAULT::val;
    }
    rec.size = val_end - pos;
    return ZEL_RECORD_FAULT::none;
}
// The record at pos of a handle's tab, the window lock held; reports one that
// does not lie inside the tab. Inline: lookups and every walk of compaction
// and splitting read records, and the checks are a few compares.
inline ZEL_RECORD zel_record_get(const ZEL *zel, const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr, uint32_t pos)
{
    uint32_t len_len = zel_len_len(zel);
    zel_record_check_pos(tab, win, tab_nr, pos);
    ZEL_RECORD rec{pos, zel->fixed_key_len, zel->fixed_val_len, 0};
    uint64_t end;
    ZEL_RECORD_FAULT fault = zel_record_parse(reinterpret_cast<const char *>(tab), tab->tab_size, len_len, rec, &end);
    if (__builtin_expect(fault != ZEL_RECORD_FAULT::none, 0)) {
        const ZEL_RECORD bad = rec; // the report's own copy: rec may stay in registers
        zel_record_bad(tab, win, tab_nr, bad, len_len, end, fault);
    }
    return rec;
}
inline bool zel_record_is_pinned(const ZEL_TAB_MMAP *tab, uint32_t pos)
{
    return reinterpret_cast<const uint8_t *>(tab)[pos] == ZEL_DATA_TYPE_PINNED;
}

// verify_tab.cpp: the invariants of one tab (zel_verify_store: of a whole
// store); each violation is passed to `report` (window, tab, row, ref, text). Returns the number found.
typedef void (*ZEL_VERIFY_REPORT)(void *ctx, uint32_t win, uint32_t tab, int row, int ref, const char *what);
// The tab of a problem in a window's record of the header file, which
// belongs to no tab.
constexpr uint32_t ZEL_VERIFY_WIN_HEADER = 0xFFFFFFFFu;
uint32_t zel_verify_tab(const ZEL *zel, uint32_t win, uint32_t tab_nr, const ZEL_TAB_MMAP *tab, uint32_t file_size,
                        ZEL_VERIFY_REPORT report, void *ctx);
// The collector of one check's violations: counts them and passes each to
// the caller's report.
struct ZEL_VERIFY_CHECKER {
    const ZEL *zel;
    uint32_t win, tab;
    ZEL_VERIFY_REPORT report;
    void *ctx;
    uint32_t problems = 0;

    void fail(int row, int ref, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
};
