// Compaction (zel_tab_shrink, compact.cpp) and splitting (zel_tab_part,
// split.cpp) of a tab, the window lock held by the caller.
#pragma once

#include "record/zel.record.h"

// compact.cpp: finish a compaction in place that a killed process left as a
// redo file (run when taking over a dead owner's window lock).
void zel_tab_redo_if_left(ZEL *zel, uint32_t win, uint16_t tab);
// compact.cpp / split.cpp (window lock held by the caller, when the handle locks)
// spare: a file made ready for the compacted tab, or null; unpinned: the
// caller knows the tab holds no pinned record.
void zel_tab_shrink(ZEL *zel, uint32_t win, uint16_t tab, ZEL_SPARE *spare = nullptr, bool unpinned = false);
// compact.cpp: the compacted copy of tab (win, tab), complete under its
// temporary name, takes the tab's name: `old`, this process's mapping of the
// tab until then (old_size bytes), reads "replaced" for every other process
// and is unmapped once the window lock is released.
void zel_tab_replace_by_built(ZEL *zel, uint32_t win, uint16_t tab, ZEL_TAB_MMAP *old, uint32_t old_size);
// split.cpp: splits tab_old in two. pinned: the tab2 values of tab_old's live pinned records (zel_tab_pinned).
// Every split hands over at least one tab2 value and keeps at least one.
void zel_tab_part(ZEL *zel, uint32_t win, uint16_t tab_old, const bool *pinned, ZEL_SPARES *spares = nullptr);
// split.cpp: splits tab_old as a tab without pinned records (true); gives way
// (false, nothing changed) when its walk meets a pinned record.
bool zel_tab_part_unpinned(ZEL *zel, uint32_t win, uint16_t tab_old, ZEL_SPARES *spares);
// split.cpp: the row of `at` is full in tab: split the tab (or drop the stale
// refs that fill it) when that can ever make room for the key (true),
// otherwise warn and change nothing (false).
bool zel_tab_part_for(ZEL *zel, const ZEL_POS &at, uint16_t tab, ZEL_SPARES *spares);
// split.cpp: a pinned record of `at` is about to be stored in tab: when the tab
// holds pinned records of other tab2 values, splits it once (true) so that
// in the end no two tab2 values with pinned records share a tab. Such
// records never move, so keys of their tab2 values could never be parted.
bool zel_tab_part_for_pin(ZEL *zel, const ZEL_POS &at, uint16_t tab, ZEL_SPARES *spares);

// The garbage the last compaction of a tab by this process had to keep
// (ZEL_OFF::garbage_kept). Only this process's threads share the figure;
// they may read it without the window lock (see zel_tab_shrink_later).
inline uint32_t zel_tab_garbage_kept(const ZEL *zel, uint32_t win, uint32_t tab)
{
    return __atomic_load_n(&zel->tabs[win][tab].garbage_kept, __ATOMIC_RELAXED);
}
inline void zel_tab_garbage_kept_set(ZEL *zel, uint32_t win, uint32_t tab, uint32_t bytes)
{
    __atomic_store_n(&zel->tabs[win][tab].garbage_kept, bytes, __ATOMIC_RELAXED);
}
// Whether a compaction would reclaim more than `percent` of the live bytes:
// the garbage the last one had to keep does not count. Garbage can only have
// shrunk below it by a compaction elsewhere or by records reusing it, and then
// at most what is left of it stays kept.
inline bool zel_tab_reclaimable_above(uint32_t free, uint32_t used, uint32_t kept, uint32_t percent)
{
    return free - (free < kept ? free : kept) > uint64_t(used) * percent / 100;
}
