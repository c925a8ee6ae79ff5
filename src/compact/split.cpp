// Splitting (zel_tab_part): a tab whose row is full hands every other one of
// its tab2 values to a new tab file. Keys keep their row and ref slot, so ids
// stay valid.
//
// Crash safety: the records of the handed-over tab2 values are copied to the
// new tab first; only then is the tab counted and are the indirection entries
// switched, and only after that are the old copies dropped. A process killed
// before the switch leaves every key where it was; one killed after it leaves
// old copies whose tab2 now maps elsewhere (stale refs), which nothing finds
// and the next compaction or split of that tab drops.
#include <sys/mman.h>
#include <unistd.h>

#include "compact/zel.compact.h"

namespace {

// Refs of the row that no number of splits can separate from the new key:
// those of its own tab2, and, when its tab2 holds a pinned record (which keeps
// its tab2 in place), those of every other pinned tab2. The one slot whose id
// would read as ZEL_UID_NONE counts as taken.
uint32_t inseparable_refs(const ZEL *zel, const ZEL_POS &at, uint32_t tab, const ZEL_TAB_MMAP *t, const bool *pinned)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < ZEL_REFS; i++) {
        const ZEL_REF_MMAP &ref = t->row[at.row].ref[i];
        if (zel_uid_is_reserved_slot(at.win, at.tab2, at.row, i))
            n++;
        else if (ref.pos != 0 && !zel_ref_is_stale(zel, at.win, ref, tab) &&
                 (zel_ref_tab2(ref) == at.tab2 || (pinned[at.tab2] && pinned[zel_ref_tab2(ref)])))
            n++;
    }
    return n;
}

void drop_unmapped_entry(ZEL *zel, uint32_t win, uint32_t tab)
{
    ZEL_OFF *entry = &zel->tabs[win][tab];
    if (entry->tab_mmap == nullptr)
        return;
    zel_tab_unmap(entry->tab_mmap, entry->tab_size);
    zel_off_set(entry, nullptr, 0);
    zel_count_mmap_add(zel, -1);
}

// Whether a used ref of the row belongs to a tab2 the indirection array gives
// to another tab.
bool row_has_stale_refs(const ZEL *zel, const ZEL_POS &at, uint32_t tab, const ZEL_TAB_MMAP *t)
{
    for (const ZEL_REF_MMAP &ref : t->row[at.row].ref)
        if (ref.pos != 0 && zel_ref_is_stale(zel, at.win, ref, tab))
            return true;
    return false;
}

// Chooses the tab2 values of tab_old that move to tab_new (marks them in
// moving) and tells whether tab_old holds pinned records. The records of a
// pinned tab2 never move, so it stays. The others are halved by the next bit:
// the lowest on which they differ, those with it set moving. For the tab2
// values of a tab that has always had the next bit in turn (those of a store
// without pinned records), that is every other one of them in ascending
// order. One left beside pinned ones moves alone: a split never hands over
// nothing, and never keeps nothing.
bool hand_over(const ZEL_WIN_MMAP *w, uint32_t win, uint32_t tab_old, uint32_t tab_new, const bool *pinned,
               bool *moving)
{
    uint32_t first = ZEL_TABS_PER_WIN, differ = 0;
    bool has_pinned = false;
    for (uint32_t tab2 = 0; tab2 < ZEL_TABS_PER_WIN; tab2++) {
        uint32_t entry = w->tabs[tab2].tab;
        ZEL_ASSERT_NOERRNO(entry < tab_new, "INTERNAL: expected tab < %u but got %u @ win %u, tab2 %u\n", tab_new,
                           entry, win, tab2);
        if (entry != tab_old)
            continue;
        if (pinned[tab2])
            has_pinned = true;
        else if (first == ZEL_TABS_PER_WIN)
            first = tab2;
        else
            differ |= tab2 ^ first;
    }
    ZEL_ASSERT_NOERRNO(first < ZEL_TABS_PER_WIN && (differ != 0 || has_pinned),
                       "ERROR: INTERNAL: a split of tab %u of win %u would hand over no tab2 value", tab_old, win);
    if (differ == 0) {
        moving[first] = true;
        return has_pinned;
    }
    uint32_t bit = differ & (~differ + 1);
    for (uint32_t tab2 = 0; tab2 < ZEL_TABS_PER_WIN; tab2++)
        moving[tab2] = w->tabs[tab2].tab == tab_old && !pinned[tab2] && (tab2 & bit) != 0;
    return has_pinned;
}

} // namespace

bool zel_tab_part_for(ZEL *zel, const ZEL_POS &at, uint16_t tab, ZEL_SPARES *spares)
{
    const ZEL_TAB_MMAP *t = zel->tabs[at.win][tab].tab_mmap;
    if (row_has_stale_refs(zel, at, tab, t)) {
        // Old copies left by a split that was cut short: compaction drops
        // them, and their refs take keys again.
        zel_tab_shrink(zel, at.win, tab, spares ? &spares->compacted : nullptr);
        return true;
    }
    // Most tabs hold no pinned record, and for them finding out would be a
    // walk over every record of its own: the split is made as for such a
    // tab, and gives way to the one below when its walk meets a pinned record.
    bool pinned[ZEL_TABS_PER_WIN] = {};
    if (inseparable_refs(zel, at, tab, t, pinned) < ZEL_REFS && zel_tab_part_unpinned(zel, at.win, tab, spares))
        return true;
    zel_tab_pinned(zel, t, at.win, tab, pinned);
    if (inseparable_refs(zel, at, tab, t, pinned) < ZEL_REFS) {
        zel_tab_part(zel, at.win, tab, pinned, spares);
        return true;
    }
    ZEL_WARN("WARNING: key refused: row %u of tab2 %u in win %u is full of keys that no split can separate from it",
             at.row, at.tab2, at.win);
    return false;
}

bool zel_tab_part_for_pin(ZEL *zel, const ZEL_POS &at, uint16_t tab, ZEL_SPARES *spares)
{
    const ZEL_TAB_MMAP *t = zel->tabs[at.win][tab].tab_mmap;
    if (t->tab_refs_used == 0 || zel_win(zel, at.win)->tabs_used >= ZEL_TABS_PER_WIN)
        return false;
    bool pinned[ZEL_TABS_PER_WIN] = {};
    if (zel_tab_pinned(zel, t, at.win, tab, pinned) == 0 || pinned[at.tab2])
        return false;
    zel_tab_part(zel, at.win, tab, pinned, spares);
    return true;
}

namespace {

// The tab number a split creates, checked, and the tab2 values that move to
// it (marked in moving); whether tab_old holds pinned records.
uint32_t split_plan(ZEL *zel, uint32_t win, uint16_t tab_old, const bool *pinned, bool *moving, bool *has_pinned)
{
    ZEL_WIN_MMAP *w = zel_win(zel, win);
    uint32_t tab_new = w->tabs_used;
    ZEL_ASSERT_NOERRNO(tab_new < ZEL_TABS_PER_WIN,
                       "ERROR: tab overflow; too many keys? consider sharding between multiple zelstores?");
    *has_pinned = hand_over(w, win, tab_old, tab_new, pinned, moving);
    drop_unmapped_entry(zel, win, tab_new); // a mapping of an earlier, abandoned file of that number
    return tab_new;
}

// What the split's walk does with a ref of tab_old.
struct SplitFate {
    const ZEL_WIN_MMAP *w;
    uint16_t tab_old;
    const bool *moving;
    ZEL_REF_FATE operator()(const ZEL_REF_MMAP &ref) const
    {
        if (w->tabs[zel_ref_tab2(ref)].tab != tab_old)
            return ZEL_REF_FATE::skip; // stale; dropped by the compaction of the old tab
        return moving[zel_ref_tab2(ref)] ? ZEL_REF_FATE::move : ZEL_REF_FATE::stay;
    }
};

// The new tab is complete: it is counted and takes its tab2 values, whose
// copies in the old tab become stale.
void split_switch(ZEL_WIN_MMAP *w, uint32_t tab_new, const bool *moving, const ZEL_REFS_MOVED &n)
{
    w->tabs_parted_new += n.moved;
    w->tabs_parted_old += n.stayed;
    w->tabs_parted++;
    zel_store_relaxed(w->tabs_used, tab_new + 1);
    for (uint32_t tab2 = 0; tab2 < ZEL_TABS_PER_WIN; tab2++)
        if (moving[tab2])
            zel_store_relaxed(w->tabs[tab2].tab, tab_new);
}

// A fill that met a pinned record is undone: its new tab was never counted,
// and the old tab's entry is this process's mapping of the old file again.
// Nothing of it stays, the window's count of mappings made included.
void split_undo(ZEL *zel, uint32_t win, uint16_t tab_old, uint32_t tab_new, ZEL_TAB_MMAP *old, uint32_t old_size)
{
    char name[256];
    ZEL_WIN_MMAP *w = zel_win(zel, win);
    if (zel->tabs[win][tab_new].tab_mmap != nullptr) {
        drop_unmapped_entry(zel, win, tab_new);
        w->tabs_mmaps--;
        zel_tab_name(name, zel, win, tab_new, "");
        ZEL_ASSERT(unlink(name) == 0, "unlink(): %u: ", errno);
    }
    ZEL_OFF *entry = &zel->tabs[win][tab_old];
    if (entry->tab_mmap != old) {
        zel_tab_unmap(entry->tab_mmap, entry->tab_size);
        zel_off_set(entry, old, old_size);
        zel_count_mmap_add(zel, -1);
        w->tabs_mmaps--;
        zel_tab_name(name, zel, win, tab_old, ZEL_TAB_BUILD_SUFFIX);
        ZEL_ASSERT(unlink(name) == 0, "unlink(): %u: ", errno);
    }
}

} // namespace

bool zel_tab_part_unpinned(ZEL *zel, uint32_t win, uint16_t tab_old, ZEL_SPARES *spares)
{
    zel_win_assert_held(zel, win);
    ZEL_WIN_MMAP *w = zel_win(zel, win);
    const bool unpinned[ZEL_TABS_PER_WIN] = {};
    bool moving[ZEL_TABS_PER_WIN] = {}, has_pinned;
    uint32_t tab_new = split_plan(zel, win, tab_old, unpinned, moving, &has_pinned);
    ZEL_TAB_MMAP *old = zel->tabs[win][tab_old].tab_mmap;
    uint32_t old_size = zel->tabs[win][tab_old].tab_size;
    // One walk copies the moving records to the new tab and the others to
    // the compacted old one; the compacted file takes the old one's name once
    // the new tab has taken its tab2 values, exactly as a compaction after
    // the split would leave it.
    ZEL_FILL_DEST dests[2] = {{tab_new, "", spares ? &spares->tab : nullptr},
                              {tab_old, ZEL_TAB_BUILD_SUFFIX, spares ? &spares->compacted : nullptr}};
    zel_debug_disabled++;
    ZEL_REFS_MOVED n = zel_tab_fill(zel, win, old, tab_old, dests, 2, SplitFate{w, tab_old, moving}, true);
    if (n.pinned_met) {
        split_undo(zel, win, tab_old, tab_new, old, old_size);
        zel_debug_disabled--;
        return false;
    }
    split_switch(w, tab_new, moving, n);
    zel_tab_replace_by_built(zel, win, tab_old, old, old_size);
    zel_debug_disabled--;
    return true;
}

void zel_tab_part(ZEL *zel, uint32_t win, uint16_t tab_old, const bool *pinned, ZEL_SPARES *spares)
{
    zel_win_assert_held(zel, win);
    ZEL_WIN_MMAP *w = zel_win(zel, win);
    bool moving[ZEL_TABS_PER_WIN] = {}, has_pinned;
    uint32_t tab_new = split_plan(zel, win, tab_old, pinned, moving, &has_pinned);
    ZEL_TAB_MMAP *old = zel->tabs[win][tab_old].tab_mmap;

    zel_debug_disabled++;
    ZEL_FILL_DEST dest{tab_new, "", spares ? &spares->tab : nullptr};
    ZEL_REFS_MOVED n = zel_tab_fill(zel, win, old, tab_old, &dest, 1, SplitFate{w, tab_old, moving});
    split_switch(w, tab_new, moving, n);
    // The old copies are stale now. A compaction that writes a new file
    // leaves them behind with the old file; one in place (pinned records)
    // keeps the bytes past its end, so there they are marked deleted first.
    if (has_pinned)
        zel_tab_drop_stale(zel, win, tab_old, old);
    zel_debug_disabled--;
    zel_tab_shrink(zel, win, tab_old, spares ? &spares->compacted : nullptr, !has_pinned);
}
