// Compaction: a tab is rewritten without its garbage into a new file that
// takes the old one's name. Every key keeps its row and ref slot, so ids stay
// valid; other processes switch to the new file at their next access.
//
// Crash safety: the replacement is built complete under a temporary name while
// the old file is only read; the old file is then marked replaced and the new
// one renamed over it. A process killed at any moment leaves either the old
// file (intact; a leftover temporary file is emptied by the next compaction)
// or the new one. A kill between the mark and the rename is undone by tab
// access, which revives a marked file still found at the tab's name.
#include <sys/mman.h>
#include <unistd.h>

#include "zel.defines.h"
#include "zel.private.h"

#define ZEL_TAB_BUILD_SUFFIX ".new"

namespace {

// Pinned records are used in place by other processes and must never move, so
// a tab holding one is not compacted. Remember the garbage level at which we
// found that, to check again only once the garbage has doubled.
bool skip_pinned(ZEL *zel, uint32_t win, uint16_t tab, ZEL_TAB_MMAP *t)
{
    ZEL_OFF *entry = &zel->tabs[win][tab];
    if (entry->pinned_free && t->tab_data_free < 2ull * entry->pinned_free)
        return true;
    if (zel_tab_pinned(zel, t, win, tab, nullptr) == 0)
        return false;
    zel_tab_drop_stale(zel, win, tab, t);
    entry->pinned_free = t->tab_data_free ? t->tab_data_free : 1;
    return true;
}

} // namespace

void zel_tab_shrink(ZEL *zel, uint32_t win, uint16_t tab)
{
    ZEL_TAB_MMAP *old = zel_tab_access(zel, win, tab);
    if (skip_pinned(zel, win, tab, old))
        return;
    zel_win(zel, win)->tabs_shrunk++;
    uint32_t old_size = zel->tabs[win][tab].tab_size;
    char name[256], building[256];
    zel_tab_name(name, zel, win, tab, "");
    zel_tab_name(building, zel, win, tab, ZEL_TAB_BUILD_SUFFIX);
    zel_tab_create_file(building);
    zel_tab_map_new(zel, win, tab, ZEL_TAB_BUILD_SUFFIX);
    zel_for_each_used_ref(old, [&](uint32_t row, uint32_t i, const ZEL_REF_MMAP &ref) {
        if (!zel_ref_is_stale(zel, win, ref, tab))
            zel_record_copy(zel, win, old, tab, row, i, tab, ZEL_TAB_BUILD_SUFFIX);
    });
    old->tab_size = ZEL_TAB_SIZE_REPLACED;
    ZEL_ASSERT(rename(building, name) == 0, "rename(): %u: ", errno);
    ZEL_ASSERT(munmap(old, old_size) == 0, "munmap(): %u", errno);
    zel_count_mmap_add(zel, -1);
}
