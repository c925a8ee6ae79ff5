// Splitting: a tab whose row is full hands every other one of its tab2 values
// to a new tab file. Keys keep their row and ref slot, so ids stay valid.
//
// Crash safety: the records of the handed-over tab2 values are copied to the
// new tab first; only then is the tab counted and are the indirection entries
// switched, and only after that are the old copies dropped. A process killed
// before the switch leaves every key where it was; one killed after it leaves
// old copies whose tab2 now maps elsewhere (stale refs), which nothing finds
// and the next compaction or split of that tab drops.
#include <sys/mman.h>

#include <algorithm>

#include "zel.defines.h"
#include "zel.private.h"

namespace {

// Refs of the row that no number of splits can separate from the new key:
// those of its own tab2, and, when its tab2 holds a pinned record (which keeps
// its tab2 in place), those of every other pinned tab2. The one slot whose id
// would read as ZEL_UID_NONE counts as taken.
uint32_t inseparable_refs(const ZEL *zel, const ZEL_POS &at, uint32_t tab, const ZEL_TAB_MMAP *t,
                          const bool *pinned)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < ZEL_REFS; i++) {
        const ZEL_REF_MMAP &ref = t->row[at.row].ref[i];
        if (zel_uid_is_reserved_slot(at.win, at.tab2, at.row, i))
            n++;
        else if (ref.pos != 0 && !zel_ref_is_stale(zel, at.win, ref, tab) &&
                 (ref.tab == at.tab2 || (pinned[at.tab2] && pinned[ref.tab])))
            n++;
    }
    return n;
}

void drop_unmapped_entry(ZEL *zel, uint32_t win, uint32_t tab)
{
    ZEL_OFF *entry = &zel->tabs[win][tab];
    if (entry->tab_mmap == nullptr)
        return;
    ZEL_ASSERT(munmap(entry->tab_mmap, entry->tab_size) == 0, "munmap(): %u: ", errno);
    zel_off_set(entry, nullptr, 0);
    zel_count_mmap_add(zel, -1);
}

} // namespace

bool zel_tab_part_for(ZEL *zel, const ZEL_POS &at, uint16_t tab, ZEL_SPARES *spares)
{
    const ZEL_TAB_MMAP *t = zel->tabs[at.win][tab].tab_mmap;
    bool pinned[ZEL_TABS_PER_WIN] = {};
    zel_tab_pinned(zel, t, at.win, tab, pinned);
    if (inseparable_refs(zel, at, tab, t, pinned) < ZEL_REFS) {
        zel_tab_part(zel, at.win, tab, pinned, spares);
        return true;
    }
    ZEL_WARN("WARNING: key refused: row %u of tab2 %u in win %u is full of keys that no split can separate from it",
             at.row, at.tab2, at.win);
    return false;
}

void zel_tab_part(ZEL *zel, uint32_t win, uint16_t tab_old, const bool *pinned, ZEL_SPARES *spares)
{
    ZEL_WIN_MMAP *w = zel_win(zel, win);
    uint32_t tab_new = w->tabs_used;
    ZEL_ASSERT_NOERRNO(tab_new < ZEL_TABS_PER_WIN, "ERROR: tab overflow; too many keys? consider sharding between multiple zelstores?");
    ZEL_TAB_MMAP *old = zel->tabs[win][tab_old].tab_mmap;

    // Which tab2 values move: every other one of tab_old's, in ascending
    // order, leaving those of pinned records where they are.
    bool moving[ZEL_TABS_PER_WIN] = {};
    uint32_t tab_switch = 0;
    for (uint32_t tab2 = 0; tab2 < ZEL_TABS_PER_WIN; tab2++) {
        uint32_t entry = w->tabs[tab2].tab;
        ZEL_ASSERT_NOERRNO(entry < tab_new, "INTERNAL: expected tab < %u but got %u @ win %u, tab2 %u\n", tab_new, entry, win, tab2);
        if (entry == tab_old && !pinned[tab2]) {
            moving[tab2] = tab_switch;
            tab_switch ^= 1;
        }
    }

    zel_debug_disabled++;
    drop_unmapped_entry(zel, win, tab_new); // a mapping of an earlier, abandoned file of that number
    auto fate = [&](const ZEL_REF_MMAP &ref) {
        if (w->tabs[ref.tab].tab != tab_old)
            return ZEL_REF_FATE::skip; // stale; dropped below
        return moving[ref.tab] ? ZEL_REF_FATE::move : ZEL_REF_FATE::stay;
    };
    ZEL_REFS_MOVED n =
        zel_tab_fill_new(zel, win, old, tab_old, tab_new, "", spares ? &spares->tab : nullptr, nullptr, fate);
    w->tabs_parted_new += n.moved;
    w->tabs_parted_old += n.stayed;
    w->tabs_parted++;
    zel_store_relaxed(w->tabs_used, tab_new + 1);
    for (uint32_t tab2 = 0; tab2 < ZEL_TABS_PER_WIN; tab2++)
        if (moving[tab2])
            zel_store_relaxed(w->tabs[tab2].tab, tab_new);
    // The old copies are stale now. A compaction that writes a new file
    // leaves them behind with the old file; one in place (pinned records)
    // keeps the bytes past its end, so there they are marked deleted first.
    bool has_pinned = std::any_of(pinned, pinned + ZEL_TABS_PER_WIN, [](bool p) { return p; });
    if (has_pinned)
        zel_tab_drop_stale(zel, win, tab_old, old);
    zel_debug_disabled--;
    zel_tab_shrink(zel, win, tab_old, spares ? &spares->compacted : nullptr, !has_pinned);
}
