// Repair of a window whose lock was taken over from a dead owner. The owner
// may have died anywhere inside a store operation, a compaction or a split;
// the refs and records are written in an order that keeps them sound, so
// what is left to do is finishing an in-place compaction it left as a redo
// file and deriving the tab counters from the refs.
#include "compact/zel.compact.h"
#include "window/zel.window.h"

void zel_tab_recount(const ZEL *zel, uint32_t win, uint32_t tab_nr, ZEL_TAB_MMAP *t)
{
    uint32_t refs = 0;
    uint64_t used = 0;
    zel_for_each_used_ref(t, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
        refs++;
        used += zel_record_get(zel, t, win, tab_nr, ref.pos).size;
    });
    uint64_t area = uint64_t(t->tab_used) - ZEL_TAB_DATA_OFFSET;
    ZEL_ASSERT_NOERRNO(t->tab_used >= ZEL_TAB_DATA_OFFSET && used <= area,
                       "ERROR: INTERNAL: tab %u of win %u: records of %lu bytes in a data area of %lu", tab_nr, win,
                       static_cast<unsigned long>(used), static_cast<unsigned long>(area));
    t->tab_refs_used = refs;
    t->tab_data_used = static_cast<uint32_t>(used);
    t->tab_data_free = static_cast<uint32_t>(area - used);
}

// After a process died holding the window lock, the tab headers of the window
// may lag behind the refs and records (each store operation changes several
// fields one after the other). The refs and records are written in an order
// that keeps them sound, so the counters are derived from them anew.
void zel_win_repair(ZEL *zel, uint32_t win)
{
    ZEL_WIN_MMAP *w = zel_win(zel, win);
    for (uint32_t tab_nr = 0; tab_nr < w->tabs_used && tab_nr < ZEL_TABS_PER_WIN; tab_nr++) {
        zel_tab_redo_if_left(zel, win, static_cast<uint16_t>(tab_nr));
        // Nothing to recount in a tab nobody has used, and mapping it would
        // allocate it: on a full file system the repair would end the process.
        if (zel_tab_never_used(zel, win, tab_nr))
            continue;
        zel_tab_recount(zel, win, tab_nr, zel_tab_access(zel, win, tab_nr));
    }
}
