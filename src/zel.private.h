// The store's file format and the per-process handle. Every record that lives
// in a shared file is declared here once, packed, with its size and offsets
// checked at compile time. The tab-file records (ZEL_TAB_MMAP and its rows and
// refs) are in zel.h because iteration hands callers a copy of a tab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zel.h"

// Built for the thread checker (gcc says so with a macro, clang by a feature).
#if defined(__SANITIZE_THREAD__)
#define ZEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_TSAN 1
#endif
#endif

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
    uint32_t kind;  // ZEL_Q_STEP_KIND; written last before the step, cleared after it
    uint32_t qid;   // the shared list
    uint32_t first; // the oldest item that moves
    uint32_t last;  // the newest item that moves
    uint32_t n;     // items that move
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
    int32_t pid;    // owner process, 0 when free
    uint32_t spare_; // zero
    uint64_t start; // the owner's start time (clock ticks after boot), against reused pids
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

// The shared log: the value of the key "__log".
#define ZEL_LOG_TIDS 131072u
#define ZEL_LOG_SIZE_DEFAULT 655360u
struct ZEL_LOG_MMAP {
    int32_t fd;
    ZEL_SPIN_LOCK lock; // guards used, bytes and the thread table
    double time_init;
    uint32_t second;
    uint32_t write_fail;
    uint32_t writing;
    uint32_t used_hi;
    uint32_t used_hi_new;
    uint32_t used;
    uint32_t size;
    uint32_t running;
    uint32_t stopped;
    uint8_t tids[ZEL_LOG_TIDS];
    uint8_t tid_id;
    char bytes[];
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
static_assert(sizeof(ZEL_ZEL_MMAP) <= ZEL_ZEL_MMAP_SIZE && ZEL_ZEL_MMAP_SIZE == 261 * 4096);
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
static_assert(ZEL_TAB_SIZE_NEW == 17 * 4096);
static_assert(sizeof(ZEL_UID) == 4);
static_assert(sizeof(ZEL_HASH) == 16);
static_assert(sizeof(ZEL_DATA_TYPE) == 1);
static_assert(sizeof(ZEL_QID_MMAP) == 12);
static_assert(sizeof(ZEL_QIID_MMAP) == 8);
static_assert(sizeof(ZEL_Q_LOCK_MMAP) == 8);
static_assert(sizeof(ZEL_Q_INTENT_MMAP) == 56);
static_assert(sizeof(ZEL_Q_SLOT_MMAP) == 72);
static_assert(sizeof(ZEL_Q_SLOTS_MMAP) == 72);
static_assert(offsetof(ZEL_LOG_MMAP, lock) == 4);
static_assert(offsetof(ZEL_LOG_MMAP, time_init) == 12);
static_assert(offsetof(ZEL_LOG_MMAP, tids) == 56);
static_assert(offsetof(ZEL_LOG_MMAP, tid_id) == 131128);
static_assert(sizeof(ZEL_LOG_MMAP) == 131129);

// ---- the per-process handle ------------------------------------------------

// This process's mapping of one tab file.
struct ZEL_OFF {
    ZEL_TAB_MMAP *tab_mmap; // null when not mapped
    uint32_t tab_size;      // size of this process's mapping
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
    ZEL_Q_SLOTS_MMAP *q_slots;  // the slots value
    uint32_t slot;              // this handle's slot, or q_slots->slots when it has none
    uint32_t hand_mark;         // link mark of an item pulled to this handle's caller, less its qid
    ZEL_Q_INTENT_MMAP *intent;  // where this handle writes its steps
    int32_t owner_pid;          // the process that set the queues up in this handle
};

// A value used in place: the whole pages of its tab file that hold it, mapped
// apart from the tab's own mapping so that the address stays put however the
// tab is grown or remapped. Pinned records are never moved (see compact.cpp).
struct ZEL_PIN {
    void *map;        // start of the mapped pages, null when unused
    uint32_t map_len; // bytes mapped
    char *val;        // the value inside the mapping
};

struct ZEL {
    uint32_t version;
    ZEL_OFF tabs[ZEL_WINS][ZEL_TABS_PER_WIN];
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

// ---- atomic access to fields of the packed records ----------------------------

// The shared records are packed, but the fields accessed atomically lie at
// naturally aligned offsets (see the static_asserts above). Going through a
// plain pointer says so to the compiler, which then makes each access one
// instruction rather than a call into a library of atomics.
template <typename T> inline std::remove_volatile_t<T> *zel_aligned(T &field)
{
    return reinterpret_cast<std::remove_volatile_t<T> *>(reinterpret_cast<uintptr_t>(&field));
}
// A relaxed access costs what a plain one does (one move on x86) and tells
// the compiler, and the thread checker, that other threads or processes read
// or write the field meanwhile.
template <typename T> inline std::remove_cv_t<T> zel_load_relaxed(T &field)
{
    return __atomic_load_n(zel_aligned(field), __ATOMIC_RELAXED);
}
template <typename T> inline std::remove_cv_t<T> zel_load_acquire(T &field)
{
    return __atomic_load_n(zel_aligned(field), __ATOMIC_ACQUIRE);
}
template <typename T, typename V> inline void zel_store_relaxed(T &field, V v)
{
    __atomic_store_n(zel_aligned(field), static_cast<std::remove_cv_t<T>>(v), __ATOMIC_RELAXED);
}
template <typename T, typename V> inline void zel_store_release(T &field, V v)
{
    __atomic_store_n(zel_aligned(field), static_cast<std::remove_cv_t<T>>(v), __ATOMIC_RELEASE);
}

// This process's mapping of a tab: threads sharing the handle read the
// address without the window lock (zel_prefetch_row), so it is set with an
// atomic store; the size is only used under the lock.
inline void zel_off_set(ZEL_OFF *entry, void *map, uint32_t size)
{
    zel_store_relaxed(entry->tab_mmap, static_cast<ZEL_TAB_MMAP *>(map));
    entry->tab_size = size;
}

// ---- private per-thread registers ---------------------------------------------

extern __thread ZEL_HASH zel_hash;
extern __thread const char *zel_hash_key;
extern __thread uint32_t zel_hash_key_len;
extern __thread uint32_t zel_key_size;
extern __thread uint32_t zel_val_size;
extern __thread uint32_t zel_tab_size;
extern __thread uint32_t zel_data_needed_factor;
extern __thread char *zel_backticks_buffer; // output of zel_backticks, whole pages
extern __thread uint32_t zel_backticks_buffer_size;
extern __thread uint32_t zel_backticks_buffer_used;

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

// Threads of one process may share a handle and map tabs of different windows
// at once, each under its own window lock: the count must not lose updates.
inline void zel_count_mmap_add(ZEL *zel, int32_t delta)
{
    __atomic_add_fetch(&zel->count_mmap, static_cast<uint32_t>(delta), __ATOMIC_RELAXED);
}

// The tab file that holds tab2 of a window, by the indirection array. An
// entry beyond the tab numbers a window can have is damage; one naming a tab
// file that does not exist fails in tab access.
uint32_t zel_tab_of_bad(uint32_t win, uint32_t tab2, uint32_t tab); // reports, never returns
inline uint32_t zel_tab_of(ZEL *zel, uint32_t win, uint32_t tab2)
{
    uint32_t tab = zel->zel_mmap->wins[win].tabs[tab2].tab;
    return __builtin_expect(tab < ZEL_TABS_PER_WIN, 1) ? tab : zel_tab_of_bad(win, tab2, tab);
}

// Starts loading what a key operation is about to read while it waits for the
// window lock: the row is a cache miss on almost every operation, and so is the
// tab2 entry that names its tab. A row (128 bytes after a 24-byte header) spans
// three cache lines. While a window has few tabs the row is fetched in every one
// of them, so that neither miss waits for the other; with more tabs the entry
// is read first. Reads without the lock, so it only ever prefetches: a stale
// address is harmless.
constexpr uint32_t ZEL_PREFETCH_TABS_MAX = 4;

inline void zel_prefetch_row_of(const ZEL_TAB_MMAP *t, uint32_t row)
{
    if (t == nullptr)
        return;
    const char *p = reinterpret_cast<const char *>(&t->row[row]);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + sizeof(ZEL_ROW_MMAP) - 1);
}

inline void zel_prefetch_row(ZEL *zel, const ZEL_POS &at)
{
    const ZEL_WIN_MMAP *w = &zel->zel_mmap->wins[at.win];
    uint32_t used = zel_load_relaxed(w->tabs_used);
    if (used <= ZEL_PREFETCH_TABS_MAX) {
        __builtin_prefetch(&w->tabs[at.tab2]);
        for (uint32_t tab = 0; tab < used; tab++)
            zel_prefetch_row_of(zel_load_relaxed(zel->tabs[at.win][tab].tab_mmap), at.row);
        return;
    }
    uint32_t tab = zel_load_relaxed(w->tabs[at.tab2].tab);
    if (tab < ZEL_TABS_PER_WIN)
        zel_prefetch_row_of(zel_load_relaxed(zel->tabs[at.win][tab].tab_mmap), at.row);
}

// The first word of a ref: tab2 in the low 11 bits, the check value above.
inline uint32_t zel_ref_word(uint32_t tab2, uint32_t rnd) { return tab2 | (rnd << 11); }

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

inline char *zel_tab_bytes(ZEL_TAB_MMAP *tab) { return reinterpret_cast<char *>(tab); }

// ---- internal operations, by the file that owns them ---------------------------

// file.cpp: opening and making store files. zel_file_open opens a store file
// (flags O_RDONLY or O_RDWR), never through a symbolic link and without
// blocking on a FIFO, and gives its status in *st: the descriptor, or -1 (errno
// set) or ZEL_FILE_NOT_REGULAR when the name is not a regular file.
// zel_file_create_at makes a new, empty file of mode 0600 exclusively (a
// regular file left at the name is removed first; anything else there is
// refused): the descriptor, or -1 or ZEL_FILE_NOT_REGULAR; zel_file_clear_at
// is that removal alone (0 when nothing is left at the name). zel_file_allocate
// allocates len bytes from `from` (growing the file): 0, or -1 with errno set.
// zel_file_error gives the text of a failed open or create for tools that go
// on; zel_file_check reports it (returns when rc is a descriptor).
constexpr int ZEL_FILE_NOT_REGULAR = -2;
struct stat;
int zel_file_open(const char *name, int flags, struct stat *st);
int zel_file_create_at(int dirfd, const char *name);
int zel_file_clear_at(int dirfd, const char *name);
int zel_file_allocate(int fd, uint64_t from, uint64_t len);
const char *zel_file_error(int rc);
void zel_file_check(int rc, const char *name);
// attach.cpp: the mode of the directories of stores this process creates
// (zel_set_dir_mode).
uint32_t zel_dir_mode_get(void);

// tab.cpp: creates a new file of `size` zero bytes by its full name, its pages
// allocated, and returns its descriptor. The caller has checked the room
// (zel_tab_check_room); a file system that fills meanwhile is reported.
int zel_tab_create_file(const ZEL *zel, const char *file_name, uint32_t size);

// tab.cpp: bring this process's mapping of (win, tab) up to date and return it.
// Expects the window lock (when the handle locks).
ZEL_TAB_MMAP *zel_tab_access(ZEL *zel, uint32_t win, uint32_t tab);
// tab.cpp: grow (win, tab) so that `need` more bytes fit behind tab_used. The
// file is found by its name plus `suffix` ("" normally; compaction grows the
// replacement it is building under a temporary name).
ZEL_TAB_MMAP *zel_tab_grow(ZEL *zel, uint32_t win, uint32_t tab, uint64_t need, const char *suffix = "");

// tab.cpp: the files a split or a compaction writes, made ready before the
// window lock is taken for it (see put.cpp, zel_tab_shrink_after): allocating
// and mapping their pages is most of the kernel's work in a split, and
// processes waiting for the lock need not wait for it. A spare is an unnamed
// file in the window's directory, its pages allocated and mapped; placing it
// gives it its name, and it is cut to its exact size once filled
// (zel_tab_fill_new). A file system without unnamed files, or one too full to
// allocate the pages, makes no spares, and the files are created by name.
struct ZEL_SPARE {
    int fd = -1;
    char *addr = nullptr;
    uint32_t size = 0;
};
struct ZEL_SPARES {
    ZEL_SPARE tab;       // the tab the split creates
    ZEL_SPARE compacted; // the compacted old tab
    ZEL_SPARES() = default;
    ZEL_SPARES(const ZEL_SPARES &) = delete;
    ZEL_SPARES &operator=(const ZEL_SPARES &) = delete;
    ~ZEL_SPARES();
};
// The size of a spare that takes 1/parts of the tab's live records: with room
// for stepwise growth (an eighth more), after the rows, in whole pages. The
// live count is taken as no larger than the tab (whose size was checked
// against the mapping): a damaged count must not have files of gigabytes
// made before the split or compaction finds the damage.
uint32_t zel_spare_size_for(const ZEL_TAB_MMAP *t, uint32_t parts);
// Makes the spares, each of about `size` bytes: both for a split, only
// `compacted` for a compaction. Any one that fails is left unmade.
void zel_spares_make(const ZEL *zel, uint32_t win, uint32_t size, ZEL_SPARES &spares, bool for_split = true);
// Sets tab file (win, tab, suffix) and this process's mapping of it to size
// bytes (larger or smaller).
ZEL_TAB_MMAP *zel_tab_resize(ZEL *zel, uint32_t win, uint32_t tab, uint64_t size, const char *suffix);
// Creates tab file (win, tab, suffix) of `size` zero bytes and maps it as entry
// (win, tab) of the handle (counted, its fresh header set); from the spare when
// there is one (consuming it; size must then be the spare's).
ZEL_TAB_MMAP *zel_tab_create_mapped(ZEL *zel, uint32_t win, uint32_t tab, const char *suffix, uint32_t size,
                                    ZEL_SPARE *spare);
// tab.cpp: the size tab growth takes a tab of `size` bytes to for a record of
// `w` bytes (the thread's growth factor applied).
uint64_t zel_tab_grown_size(uint64_t size, uint64_t w);
// tab.cpp: reports when the store's file system lacks `growth` free bytes;
// zel_tab_room_short makes that report with the free bytes already known.
void zel_tab_check_room(const ZEL *zel, uint64_t growth);
[[noreturn, gnu::cold]] void zel_tab_room_short(const ZEL *zel, uint64_t growth, uint64_t available);

// The size a fresh tab reaches when records are appended to it one by one,
// each growing it when it does not fit. Compaction and splitting size the
// file they fill once, instead of growing and remapping it page by page.
struct ZEL_TAB_FILL {
    uint64_t size = ZEL_TAB_SIZE_NEW;
    uint64_t used = ZEL_TAB_DATA_OFFSET;
    void add(uint64_t w)
    {
        if (size - used < w)
            size = zel_tab_grown_size(size, w);
        used += w;
    }
};

// tab.cpp: a mapping of a tab file that nothing reaches any more (its file was
// replaced) is unmapped once the window lock is released: tearing it down,
// and freeing the file's pages when it was the last mapping, must not hold up
// the processes waiting for the lock. At most ZEL_UNMAPS_MAX wait; beyond
// that a mapping is unmapped at once. zel_win_unlock runs zel_unmap_pending.
constexpr uint32_t ZEL_UNMAPS_MAX = 8;
extern __thread uint32_t zel_unmaps_pending;
void zel_unmap_later(void *addr, size_t size);
void zel_unmap_pending();
// tab.cpp: resizes a mapping (mremap, allowed to move); MAP_FAILED on failure.
void *zel_remap(void *addr, size_t old_size, size_t new_size);
// tab.cpp: maps a whole store file (by name, opened as zel_file_open does, or
// by descriptor), shared, its pages populated at once.
char *zel_file_map(const char *name, uint32_t size, int prot);
char *zel_file_map_fd(int fd, uint32_t size, int prot);
// tab.cpp: format the name of a tab file (guarded; 256-byte buffer).
void zel_tab_name(char (&buf)[256], const ZEL *zel, uint32_t win, uint32_t tab, const char *suffix);

// record.cpp: the layout of one record and the moves compaction and splitting share.
struct ZEL_RECORD {
    uint32_t pos;     // offset in the tab
    uint32_t key_len;
    uint32_t val_len;
    uint64_t size;    // 1 + 2 * len_len + key_len + val_len
};
// What of a record lies outside its tab: its start, its key (or the key length
// field), its value (or the value length field).
enum class ZEL_RECORD_FAULT { pos, key, val };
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

// Reads and validates the record a used ref points at (reports when it does
// not lie inside the tab). Every length and offset comes from a file another
// process may have written: each is checked against the tab before the next
// one is read. Inline: lookups and every walk of compaction and splitting
// read records, and the checks are a few compares.
inline ZEL_RECORD zel_record_get(const ZEL *zel, const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr, uint32_t pos)
{
    const char *base = reinterpret_cast<const char *>(tab);
    uint64_t size = tab->tab_size;
    uint32_t len_len = zel_len_len(zel);
    zel_record_check_pos(tab, win, tab_nr, pos);
    ZEL_RECORD rec{pos, zel->fixed_key_len, zel->fixed_val_len, 0};
    if (len_len) {
        if (__builtin_expect(uint64_t(pos) + 5 > size, 0))
            zel_record_bad(tab, win, tab_nr, ZEL_RECORD{pos, 0, 0, 0}, len_len, uint64_t(pos) + 5,
                           ZEL_RECORD_FAULT::key);
        __builtin_memcpy(&rec.key_len, base + pos + 1, 4);
    }
    uint64_t key_end = uint64_t(pos) + 1 + len_len + rec.key_len;
    if (__builtin_expect(key_end + len_len > size, 0))
        zel_record_bad(tab, win, tab_nr, rec, len_len, key_end, ZEL_RECORD_FAULT::key);
    if (len_len)
        __builtin_memcpy(&rec.val_len, base + key_end, 4);
    uint64_t val_end = key_end + len_len + rec.val_len;
    if (__builtin_expect(val_end > size, 0))
        zel_record_bad(tab, win, tab_nr, rec, len_len, val_end, ZEL_RECORD_FAULT::val);
    rec.size = val_end - pos;
    return rec;
}
inline bool zel_record_is_pinned(const ZEL_TAB_MMAP *tab, uint32_t pos)
{
    return reinterpret_cast<const uint8_t *>(tab)[pos] == ZEL_DATA_TYPE_PINNED;
}
// Appends a copy of record rec of src's ref (row, ref) to tab dst_nr and points
// dst's ref (row, ref) at it. The source is left unchanged.
void zel_record_copy(ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src, uint32_t row, uint32_t ref,
                     const ZEL_RECORD &rec, uint32_t dst_nr, const char *dst_suffix);

// What a walk that fills a new tab does with a used ref of the old one.
enum class ZEL_REF_FATE { skip, move, stay };

// Fills the new file (win, dst_nr, suffix) with the records of src whose refs
// `fate` gives ZEL_REF_FATE::move, in ref order; the file ends up exactly the
// size stepwise growth gives those records (`known`: that size, when the caller
// has it). Without a spare the size comes first, so that room is checked
// before anything is written; a spare has its pages already, so the records
// go straight into it and it is cut to the size after. Returns the refs moved
// and those that stay (counted in the walk that copies).
struct ZEL_REFS_MOVED {
    uint32_t moved = 0;
    uint32_t stayed = 0;
};
// Reports the room for a fill that does not fit the free bytes: the figures
// are those of the first step (the new file, then each growth as the records
// arrive) that finds less room than it takes, counting what the steps before
// it took.
template <typename Fate>
[[noreturn, gnu::cold]] void zel_tab_fill_room_short(const ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src,
                                                     uint32_t src_nr, uint64_t available, Fate fate)
{
    ZEL_TAB_FILL replay;
    auto take = [&](uint64_t growth) {
        if (growth > available)
            zel_tab_room_short(zel, growth, available);
        available -= growth;
    };
    take(replay.size);
    zel_for_each_used_ref(src, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
        if (fate(ref) != ZEL_REF_FATE::move)
            return;
        uint64_t before = replay.size;
        replay.add(zel_record_get(zel, src, win, src_nr, ref.pos).size);
        take(replay.size - before);
    });
    zel_tab_room_short(zel, replay.size, available); // not reached: the whole fill did not fit
}
template <typename Fate>
ZEL_REFS_MOVED zel_tab_fill_new(ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src, uint32_t src_nr, uint32_t dst_nr,
                                const char *suffix, ZEL_SPARE *spare, const ZEL_TAB_FILL *known, Fate fate)
{
    bool spared = spare != nullptr && spare->fd >= 0;
    ZEL_TAB_FILL fill;
    if (!spared && known == nullptr)
        zel_for_each_used_ref(src, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
            if (fate(ref) == ZEL_REF_FATE::move)
                fill.add(zel_record_get(zel, src, win, src_nr, ref.pos).size);
        });
    if (!spared) {
        if (known != nullptr)
            fill = *known;
        uint64_t available = zel_get_vfs_available(zel->path);
        if (__builtin_expect(available < fill.size, 0))
            zel_tab_fill_room_short(zel, win, src, src_nr, available, fate);
    }
    zel_tab_create_mapped(zel, win, dst_nr, suffix, spared ? spare->size : static_cast<uint32_t>(fill.size), spare);
    ZEL_TAB_FILL filled;
    ZEL_REFS_MOVED n;
    zel_for_each_used_ref(src, [&](uint32_t row, uint32_t i, const ZEL_REF_MMAP &ref) {
        ZEL_REF_FATE f = fate(ref);
        n.stayed += f == ZEL_REF_FATE::stay;
        if (f != ZEL_REF_FATE::move)
            return;
        ZEL_RECORD rec = zel_record_get(zel, src, win, src_nr, ref.pos);
        filled.add(rec.size);
        zel_record_copy(zel, win, src, row, i, rec, dst_nr, suffix);
        n.moved++;
    });
    if (spared)
        zel_tab_resize(zel, win, dst_nr, filled.size, suffix);
    return n;
}
// Turns the record of ref (row, ref) into garbage and frees the ref.
void zel_record_delete(ZEL *zel, ZEL_TAB_MMAP *tab, uint32_t row, uint32_t ref, const ZEL_RECORD &rec);
// Turns a record that no ref points at any more into garbage.
void zel_record_retire(ZEL *zel, ZEL_TAB_MMAP *tab, const ZEL_RECORD &rec);
// A ref whose tab2 the indirection array gives to another tab: the old copy
// left by a split that was interrupted. Nothing finds it; compaction and
// splitting drop it.
inline bool zel_ref_is_stale(const ZEL *zel, uint32_t win, const ZEL_REF_MMAP &ref, uint32_t tab_nr)
{
    return zel->zel_mmap->wins[win].tabs[ref.tab].tab != tab_nr;
}
// Counts the live pinned records of a tab, marking their tab2 values in
// tab2_set (2048 entries) when it is not null. Walks all 8192 refs, reading
// only each record's type byte.
uint32_t zel_tab_pinned(const ZEL *zel, const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr, bool *tab2_set);
// Derives the header counters of every tab of the window from its refs; run
// by the thread that took the window lock over from a dead owner.
void zel_win_repair(ZEL *zel, uint32_t win);
// Turns every stale ref of the tab into garbage.
void zel_tab_drop_stale(ZEL *zel, uint32_t win, uint32_t tab_nr, ZEL_TAB_MMAP *tab);

// compact.cpp: finish a compaction in place that a killed process left as a
// redo file (run when taking over a dead owner's window lock).
void zel_tab_redo_if_left(ZEL *zel, uint32_t win, uint16_t tab);
// compact.cpp: a compaction that an operation finds due (garbage above
// `percent` of the live bytes). zel_tab_shrink_due, under the window lock,
// tells whether it is due and how large the compacted file about is;
// zel_tab_shrink_after, called once the operation has let the lock go, makes
// that file without the lock, takes the lock again and compacts the tab if it
// still needs it, so that waiting processes need not wait for the file's pages.
// Only garbage a compaction can reclaim counts there: not what the last
// compaction of the tab by this process had to keep (ZEL_OFF::garbage_kept).
struct ZEL_SHRINK_DUE {
    bool due = false;
    uint16_t tab = 0;
    uint32_t percent = 0;
    uint32_t size = 0;
    uint32_t free = 0; // the tab's garbage and live bytes when it was found due
    uint32_t used = 0;
};
bool zel_tab_garbage_above(const ZEL_TAB_MMAP *t, uint32_t percent);
ZEL_SHRINK_DUE zel_tab_shrink_due(const ZEL_TAB_MMAP *t, uint32_t tab, uint32_t percent);
void zel_tab_shrink_later(ZEL *zel, uint32_t win, const ZEL_SHRINK_DUE &due);
inline void zel_tab_shrink_after(ZEL *zel, uint32_t win, const ZEL_SHRINK_DUE &due)
{
    if (__builtin_expect(due.due, 0))
        zel_tab_shrink_later(zel, win, due);
}
// compact.cpp / split.cpp (window lock held by the caller, when the handle locks)
// spare: a file made ready for the compacted tab, or null; unpinned: the
// caller knows the tab holds no pinned record.
void zel_tab_shrink(ZEL *zel, uint32_t win, uint16_t tab, ZEL_SPARE *spare = nullptr, bool unpinned = false);
// pinned: the tab2 values of tab_old's live pinned records (zel_tab_pinned).
// Every split hands over at least one tab2 value and keeps at least one.
void zel_tab_part(ZEL *zel, uint32_t win, uint16_t tab_old, const bool *pinned, ZEL_SPARES *spares = nullptr);
// split.cpp: the row of `at` is full in tab: split the tab (or drop the stale
// refs that fill it) when that can ever make room for the key (true),
// otherwise warn and change nothing (false).
bool zel_tab_part_for(ZEL *zel, const ZEL_POS &at, uint16_t tab, ZEL_SPARES *spares);
// split.cpp: a pinned record of `at` is about to be stored in tab: when the tab
// holds pinned records of other tab2 values, splits it once (true) so that
// in the end no two tab2 values with pinned records share a tab. Such
// records never move, so keys of their tab2 values could never be parted.
bool zel_tab_part_for_pin(ZEL *zel, const ZEL_POS &at, uint16_t tab, ZEL_SPARES *spares);

// put.cpp: insertion; `pinned` marks a value that will be used in place.
// Every mode but `append` first looks for the key, in the same hold of the
// window lock as the insertion that follows when it is missing, so that two
// callers never both find it missing and store it twice. When it is there,
// `replace` points its ref at a new record with the value, `if_absent` leaves
// it, and `count` adds zel_val_long to it (deleting it at 0); when it is
// missing, each stores the value (`count`: the addend, one long).
enum class ZEL_PUT_MODE : uint8_t { append, replace, if_absent, count };
uint32_t zel_put_record(ZEL *zel, const char *val, uint32_t val_len, bool pinned,
                        ZEL_PUT_MODE mode = ZEL_PUT_MODE::append);

// pin.cpp: values used in place (queues, shared log, start line).
uint32_t zel_put_key_val_pinned(ZEL *zel, const char *val, uint32_t val_len);
// Maps the value of uid apart from its tab and returns its address; the pin is
// released by zel_unpin or at detach.
char *zel_pin_uid_val(ZEL *zel, uint32_t uid, uint32_t *val_len);
void zel_unpin(ZEL *zel, const void *val);
void zel_unpin_all(ZEL *zel);

// queue.cpp: gives back what the handle holds privately (its batches, and the
// items pulled to its caller and not pushed again) and releases its private
// lists; for detach. Takes the queue lock.
void zel_q_give_back(ZEL *zel);
// queue.cpp: for a caller that has itself taken the queue lock over from a
// dead owner (as a waiter's takeover would): finishes the owner's step and
// gives back the slots of ended processes.
void zel_q_repair_locked(ZEL *zel);

// find.cpp
enum ZEL_FIND_KEY_AND : uint32_t {
    ZEL_FIND_KEY_OR_UID_ADDR = 0,
    ZEL_FIND_KEY_OR_UID_AND_COPY_KEY = 1,
    ZEL_FIND_KEY_OR_UID_AND_COPY_VAL = 2,
    ZEL_FIND_KEY_OR_UID_AND_ATOM_ADD = 3,
    ZEL_FIND_KEY_OR_UID_AND_DELETE = 4,
    ZEL_FIND_KEY_OR_UID_AND_UPDATE = 5,
    // The counters: the atomic add, and the key deleted when the sum is 0,
    // in one hold of the window lock.
    ZEL_FIND_KEY_OR_UID_AND_COUNT = 6,
};
uint32_t zel_find_key_internal(ZEL *zel, uint32_t uid, ZEL_FIND_KEY_AND what);
// A key found under the window lock: its tab, slot and record.
struct ZEL_FOUND {
    ZEL_TAB_MMAP *tab;
    uint32_t tab_nr;
    uint32_t row;
    uint32_t ref;
    ZEL_RECORD rec;
    ZEL_SHRINK_DUE shrink; // done once the window lock is let go
};
// Searches row at.row of tab f.tab (number f.tab_nr) for the current key, with
// the window lock held; when found, f names it, zel_uid is its id and
// zel_key_addr / zel_val_addr point at its bytes. Refs whose bits are set in
// skip (zel_row_match_bit) are passed over.
bool zel_search_key_locked(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t skip = 0);
// Does `what` to the key f names, the window lock still held; the result code.
uint32_t zel_act_found(ZEL *zel, ZEL_FOUND &f, ZEL_FIND_KEY_AND what);
// The current key must have its bytes before they are stored or compared: a
// null key is reported unless its length is 0 (the empty key). A lookup
// checks only when it is about to compare, a put before it writes anything.
[[gnu::cold, gnu::noinline]] void zel_hash_key_null_bad();
inline void zel_hash_key_check()
{
    if (__builtin_expect(zel_hash_key == nullptr, 0))
        zel_hash_key_null_bad();
}
// Finds uid for a caller that already holds its window's lock; on success
// gives the tab file number and the record.
bool zel_find_uid_locked(ZEL *zel, uint32_t uid, uint32_t *tab_nr, ZEL_RECORD *rec);

// hash.cpp: make sure the calling thread's copy buffers exist.
void zel_thread_buffers_ensure(void);
void zel_buffer_grow(char **buf, uint32_t *size, uint64_t need);

// verify.cpp: the invariants of one tab / of a whole store; each violation is
// passed to `report` (window, tab, row, ref, text). Returns the number found.
typedef void (*ZEL_VERIFY_REPORT)(void *ctx, uint32_t win, uint32_t tab, int row, int ref, const char *what);
uint32_t zel_verify_tab(const ZEL *zel, uint32_t win, uint32_t tab_nr,
                        const ZEL_TAB_MMAP *tab, uint32_t file_size, ZEL_VERIFY_REPORT report, void *ctx);
// Checks every tab of the store (header fields against the file, refs, records,
// counters, indirection) under each window's lock; a helper for tests and tools.
uint32_t zel_verify_store(ZEL *zel, ZEL_VERIFY_REPORT report, void *ctx);
