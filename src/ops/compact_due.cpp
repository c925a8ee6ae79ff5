// The compaction an operation finds due: the test under the window lock, and
// the compaction itself once the operation has let the lock go.
#include <algorithm>

#include "ops/zel.ops.h"

ZEL_SHRINK_DUE zel_tab_shrink_due_now(const ZEL_TAB_MMAP *t, uint32_t tab, uint32_t percent)
{
    return {true, static_cast<uint16_t>(tab), percent, zel_spare_size_for(t, 1), t->tab_data_free, t->tab_data_used};
}

// A tab whose garbage lies in front of pinned records is found due by the
// plain test at every operation; the garbage its last compaction kept sends
// those back at once, without a lock or a spare file.
void zel_tab_shrink_later(ZEL *zel, uint32_t win, const ZEL_SHRINK_DUE &due)
{
    if (!zel_tab_reclaimable_above(due.free, due.used, zel_tab_garbage_kept(zel, win, due.tab), due.percent))
        return;
    ZEL_SPARES spares;
    if (zel->is_lockable)
        zel_spares_make(zel, win, due.size, spares, false);
    zel_win_lock(zel, win);
    ZEL_TAB_MMAP *t = zel_tab_access(zel, win, due.tab);
    uint32_t kept = std::min(zel_tab_garbage_kept(zel, win, due.tab), t->tab_data_free);
    zel_tab_garbage_kept_set(zel, win, due.tab, kept);
    if (zel_tab_reclaimable_above(t->tab_data_free, t->tab_data_used, kept, due.percent))
        zel_tab_shrink(zel, win, due.tab, &spares.compacted);
    zel_win_unlock(zel, win);
}
