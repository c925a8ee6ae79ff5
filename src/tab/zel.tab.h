// Tab access: this process's mapping of each tab file, brought up to date
// with the file's growth or replacement on first use under the window lock;
// growth, spare files, deferred unmaps. The caller holds the window lock
// (when the handle locks).
#pragma once

#include <algorithm>
#include <bit>

#include "format/zel.format.h"

// The address space this process's mapping of a tab of `size` bytes takes: the
// mapping reaches past the end of the file to the next power of two, and to
// ZEL_TAB_SPAN_MIN at least, so that the tab's growth, this process's or
// another's, only has to reach pages that are mapped already (a page past the
// end of the file is never touched). The floor keeps a tab of short keys and
// values (8,192 refs of 41 bytes take some 400 KiB) in one mapping for its
// whole life: with spans of the next power of two alone, a tab that
// compaction took below 128 KiB and the next puts took above it again was
// remapped by every process that used it, each time (an mremap moves the
// mapping and flushes its translations: a seventh of an 8-process put phase's
// time). Address space costs nothing until a page is touched; the floor is
// kept no higher than that, because mappings this far apart share fewer page
// tables (a 2 MiB page table holds four). The span is a function of the size
// alone: whoever unmaps or remaps a tab finds it from the size its entry
// records.
constexpr size_t ZEL_TAB_SPAN_MIN = size_t(512) << 10;
inline size_t zel_tab_span(uint32_t size) { return std::max(std::bit_ceil(size_t(size)), ZEL_TAB_SPAN_MIN); }

// This process's mapping of a tab: threads sharing the handle read the
// address without the window lock (zel_prefetch_row), so it is set with an
// atomic store; the size is only used under the lock.
inline void zel_off_set(ZEL_OFF *entry, void *map, uint32_t size)
{
    zel_store_relaxed(entry->tab_mmap, static_cast<ZEL_TAB_MMAP *>(map));
    entry->tab_size = size;
}

// The window lock that tab access, compaction, splitting and record copy
// expect (see window/zel.window.h): one load of the lock word against the
// calling thread's cached id, when the handle locks. A thread that has never
// taken a lock has no cached id and holds none. A check of builds with
// assertions (NDEBUG not defined): on every lookup it would cost some 2% of
// the instructions.
[[gnu::cold, gnu::noinline]] void zel_win_not_held(uint32_t win, uint32_t owner);
inline void zel_win_assert_held([[maybe_unused]] const ZEL *zel, [[maybe_unused]] uint32_t win)
{
#ifndef NDEBUG
    if (zel->is_lockable) {
        uint32_t owner = zel_load_relaxed(zel->zel_mmap->wins[win].lock.lock);
        if (__builtin_expect(owner != zel_lock_tid_cached || owner == 0, 0))
            zel_win_not_held(win, owner);
    }
#endif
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
// is read first. The lookups by key read the entry first always
// (zel_prefetch_own_row): the entry is mostly in a cache, and fetching rows of
// other tabs measured slower for gets than the wait for it. The tab's header, which every operation reads (tab access
// and the compaction test) and a put writes, is a third miss of its own line.
// Reads without the lock, so it only ever prefetches: a stale address is
// harmless.
constexpr uint32_t ZEL_PREFETCH_TABS_MAX = 4;

inline void zel_prefetch_row_of(const ZEL_TAB_MMAP *t, uint32_t row)
{
    if (t == nullptr)
        return;
    __builtin_prefetch(t);
    const char *p = reinterpret_cast<const char *>(&t->row[row]);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + sizeof(ZEL_ROW_MMAP) - 1);
}

// The row in the tab that the indirection entry names: the entry first.
inline void zel_prefetch_own_row(ZEL *zel, const ZEL_POS &at)
{
    uint32_t tab = zel_load_relaxed(zel->zel_mmap->wins[at.win].tabs[at.tab2].tab);
    if (tab < ZEL_TABS_PER_WIN)
        zel_prefetch_row_of(zel_load_relaxed(zel->tabs[at.win][tab].tab_mmap), at.row);
}

inline void zel_prefetch_row(ZEL *zel, const ZEL_POS &at)
{
    const ZEL_WIN_MMAP *w = &zel->zel_mmap->wins[at.win];
    uint32_t used = zel_load_relaxed(w->tabs_used);
    if (used > ZEL_PREFETCH_TABS_MAX)
        return zel_prefetch_own_row(zel, at);
    __builtin_prefetch(&w->tabs[at.tab2]);
    for (uint32_t tab = 0; tab < used; tab++)
        zel_prefetch_row_of(zel_load_relaxed(zel->tabs[at.win][tab].tab_mmap), at.row);
}

// tab.cpp: creates a new file of `size` zero bytes by its full name, its pages
// allocated, and returns its descriptor. The caller has checked the room
// (zel_tab_check_room); a file system that fills meanwhile is reported.
int zel_tab_create_file(const ZEL *zel, const char *file_name, uint32_t size);

// Brings this process's mapping of (win, tab) up to date and returns it.
// Expects the window lock (when the handle locks). Nearly every call finds
// the mapping current: that test is inline, and only a tab to map, or one
// that has grown or been replaced, calls out (tab.cpp).
[[gnu::noinline]] ZEL_TAB_MMAP *zel_tab_access_update(ZEL *zel, uint32_t win, uint32_t tab);
inline ZEL_TAB_MMAP *zel_tab_access(ZEL *zel, uint32_t win, uint32_t tab)
{
    zel_win_assert_held(zel, win);
    const ZEL_OFF &entry = zel->tabs[win][tab];
    ZEL_TAB_MMAP *t = entry.tab_mmap;
    if (__builtin_expect(t != nullptr && t->tab_size == entry.tab_size, 1))
        return t;
    return zel_tab_access_update(zel, win, tab);
}

// A mapping of a tab file made with the window lock released, so that the
// processes waiting for the lock do not wait for this one's mmap (with its
// pages populated, the bulk of the kernel's work when many processes follow
// the tabs that splits make and compactions replace). The operation that
// finds under the lock that its mapping has to be made (zel_tab_map_wanted)
// releases the lock, maps the file (zel_tab_map_prepare), takes the lock
// again and hands the mapping to zel_tab_map_adopt, which makes it the
// process's mapping only while it is still wanted and its file is still the
// tab's (a replaced file's header reads ZEL_TAB_SIZE_REPLACED, marked under
// the lock before the rename). Tab access then follows whatever else changed
// meanwhile (growth), as for any mapping. Growth alone is followed under the
// lock: within the span it maps nothing, and beyond it the mremap keeps the
// pages mapped already, which a fresh mapping would populate again.
struct ZEL_TAB_PREPARED {
    ZEL_TAB_MMAP *map = nullptr;
    uint32_t size = 0; // of the file when it was mapped
};
// Rounds of unlocked mapping an operation makes at most before it leaves the
// mapping to tab access under the lock: the tab may be replaced again each time.
constexpr uint32_t ZEL_TAB_MAP_TRIES = 2;
// tab.cpp: under the window lock: whether (win, tab) is to be mapped with the
// lock released: the handle locks, and this process has no mapping of the
// tab's file (none yet, or its file was replaced).
bool zel_tab_map_wanted(const ZEL *zel, uint32_t win, uint32_t tab);
// tab.cpp: with the window lock released, maps the file of (win, tab). A file
// that cannot be mapped so (missing, of a strange size, or with pages still
// to allocate, which only the lock's holder may do) is left to tab access
// under the lock, which reports or allocates: false.
bool zel_tab_map_prepare(const ZEL *zel, uint32_t win, uint32_t tab, ZEL_TAB_PREPARED &prep);
// tab.cpp: under the window lock again: adopts the prepared mapping as the
// mapping of (win, tab) or drops it (unmapped once the lock is released);
// prep is empty afterwards.
void zel_tab_map_adopt(ZEL *zel, uint32_t win, uint32_t tab, ZEL_TAB_PREPARED &prep);
// Called (when set) by zel_tab_map_prepare after mapping, before the lock is
// taken again: tests change the tab there.
extern void (*zel_tab_map_prepared_hook)(uint32_t win, uint32_t tab);

// tab.cpp: true when no operation has initialised tab (win, tab) yet (its
// header reads tab_size 0): it holds nothing, and finding that out reads the
// file without mapping or allocating it. *file_size (when asked): the size
// of the file, the tab_size its header gets at its first use.
bool zel_tab_never_used(const ZEL *zel, uint32_t win, uint32_t tab, uint32_t *file_size = nullptr);
// tab.cpp: grow (win, tab) so that `need` more bytes fit behind tab_used. The
// file is found by its name plus `suffix` ("" normally; compaction grows the
// replacement it is building under a temporary name).
ZEL_TAB_MMAP *zel_tab_grow(ZEL *zel, uint32_t win, uint32_t tab, uint64_t need, const char *suffix = "");

// tab.cpp: the files a split or a compaction writes, made ready before the
// window lock is taken for it (a full row in zel_put_record, put.cpp; a
// compaction in zel_tab_shrink_after, zel.ops.h): allocating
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
void zel_unmap_later(ZEL_TAB_MMAP *tab, uint32_t tab_size);
void zel_unmap_pending();
// tab.cpp: maps a tab file of size bytes (its span, zel_tab_span), shared, its
// pages populated at once; unmaps such a mapping now.
ZEL_TAB_MMAP *zel_tab_map_fd(int fd, uint32_t size);
void zel_tab_unmap(void *tab, uint32_t tab_size);
// tab.cpp: maps a whole store file (by name, opened as zel_file_open does, or
// by descriptor), shared, its pages populated at once.
char *zel_file_map(const char *name, uint32_t size, int prot);
char *zel_file_map_fd(int fd, uint32_t size, int prot);
