// Records inside a tab: copy, delete, the free list, and the fill of a new
// tab that compaction and splitting share.
#pragma once

#include "tab/zel.tab.h"

// Appends a copy of record rec of src's ref (row, ref) to tab dst_nr and points
// dst's ref (row, ref) at it. The source is left unchanged.
void zel_record_copy(ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src, uint32_t row, uint32_t ref, const ZEL_RECORD &rec,
                     uint32_t dst_nr, const char *dst_suffix);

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
    return zel->zel_mmap->wins[win].tabs[zel_ref_tab2(ref)].tab != tab_nr;
}
// Counts the live pinned records of a tab, marking their tab2 values in
// tab2_set (2048 entries) when it is not null. Walks all 8192 refs, reading
// only each record's type byte.
uint32_t zel_tab_pinned(const ZEL *zel, const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr, bool *tab2_set);
// Turns every stale ref of the tab into garbage.
void zel_tab_drop_stale(ZEL *zel, uint32_t win, uint32_t tab_nr, ZEL_TAB_MMAP *tab);
