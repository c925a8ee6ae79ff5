// Records inside a tab: copy, delete, the free list, and the fill of a new
// tab that compaction and splitting share.
#pragma once

#include <cstring>

#include "tab/zel.tab.h"

// Appends a copy of record rec of src's ref (row, ref) to tab dst_nr and points
// dst's ref (row, ref) at it. The source is left unchanged. Runs once per
// record of a tab that splits or compacts: the caller has turned debug output
// down for the whole walk (zel_debug_disabled).
void zel_record_copy(ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src, uint32_t row, uint32_t ref, const ZEL_RECORD &rec,
                     uint32_t dst_nr, const char *dst_suffix);

// What a walk that fills new tabs does with a used ref of the old one: leave
// it out, copy it to the first file, or keep it for the second (copied there
// when the walk fills a second file, only counted otherwise).
enum class ZEL_REF_FATE { skip, move, stay };

// One file a fill writes: tab file (win, tab, suffix), mapped as entry (win,
// tab) of the handle; from the spare when there is one; `known`: the size its
// records fill it to, when the caller has it.
struct ZEL_FILL_DEST {
    uint32_t tab;
    const char *suffix;
    ZEL_SPARE *spare;
    const ZEL_TAB_FILL *known = nullptr;
    bool spared() const { return spare != nullptr && spare->fd >= 0; }
};

// What a fill did: the refs moved to the first file, those that stay (copied
// to the second, if any), and whether it gave way to a pinned record.
struct ZEL_REFS_MOVED {
    uint32_t moved = 0;
    uint32_t stayed = 0;
    bool pinned_met = false;
};

// The file of dests that a ref's fate sends it to, or ndests for none.
inline uint32_t zel_fill_dest_of(ZEL_REF_FATE f, uint32_t ndests)
{
    uint32_t d = f == ZEL_REF_FATE::move ? 0 : f == ZEL_REF_FATE::stay ? 1 : ndests;
    return d < ndests ? d : ndests;
}

// Reports the room for a fill that does not fit the free bytes: the figures
// are those of the first step (each new file in turn, then each growth as
// its records arrive) that finds less room than it takes, counting what the
// steps before it took.
template <typename Fate>
[[noreturn, gnu::cold]] void zel_tab_fill_room_short(const ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src,
                                                     uint32_t src_nr, const ZEL_FILL_DEST *dests, uint32_t ndests,
                                                     uint64_t available, Fate fate)
{
    auto take = [&](uint64_t growth) {
        if (growth > available)
            zel_tab_room_short(zel, growth, available);
        available -= growth;
    };
    for (uint32_t d = 0; d < ndests; d++) {
        if (dests[d].spared())
            continue;
        ZEL_TAB_FILL replay;
        take(replay.size);
        zel_for_each_used_ref(src, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
            if (zel_fill_dest_of(fate(ref), ndests) != d)
                return;
            uint64_t before = replay.size;
            replay.add(zel_record_get(zel, src, win, src_nr, ref.pos).size);
            take(replay.size - before);
        });
    }
    zel_tab_room_short(zel, 0, available); // not reached: the whole fill did not fit
}

// The sizing walk of zel_tab_fill, before any file is made: fill[d] becomes
// the size file d takes, the caller's figure when it has one, or (for a file
// without a spare) the size stepwise growth gives the records fate sends
// there. True when it met a pinned record with unpinned_only.
template <typename Fate>
bool zel_tab_fill_size(ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src, uint32_t src_nr, const ZEL_FILL_DEST *dests,
                       uint32_t ndests, const Fate &fate, bool unpinned_only, ZEL_TAB_FILL (&fill)[2])
{
    bool sized = true;
    for (uint32_t d = 0; d < ndests; d++) {
        if (dests[d].known != nullptr)
            fill[d] = *dests[d].known;
        else if (!dests[d].spared())
            sized = false;
    }
    if (sized)
        return false;
    bool pinned_met = false;
    zel_for_each_used_ref(src, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
        uint32_t d = zel_fill_dest_of(fate(ref), ndests);
        if (d == ndests || pinned_met)
            return;
        ZEL_RECORD rec = zel_record_get(zel, src, win, src_nr, ref.pos);
        pinned_met = unpinned_only && zel_record_is_pinned(src, rec.pos);
        if (!dests[d].spared() && dests[d].known == nullptr)
            fill[d].add(rec.size);
    });
    return pinned_met;
}

// Fills new files with the records of src in ref order, in one walk: those
// whose refs `fate` gives ZEL_REF_FATE::move to dests[0], those it keeps to
// dests[1] when ndests is 2. Each file ends up exactly the size stepwise
// growth gives its records. Files without a spare are sized first, so that
// room is checked before anything is written; a spare has its pages
// already, so the records go straight into it and it is cut to the size
// after. With unpinned_only, a pinned record among them stops the fill
// (pinned_met) before it has copied that record, the files it made still
// mapped as they are (see zel_tab_part_unpinned).
template <typename Fate>
ZEL_REFS_MOVED zel_tab_fill(ZEL *zel, uint32_t win, const ZEL_TAB_MMAP *src, uint32_t src_nr, ZEL_FILL_DEST *dests,
                            uint32_t ndests, Fate fate, bool unpinned_only = false)
{
    ZEL_TAB_FILL fill[2];
    ZEL_REFS_MOVED n;
    if (zel_tab_fill_size(zel, win, src, src_nr, dests, ndests, fate, unpinned_only, fill)) {
        n.pinned_met = true;
        return n;
    }
    uint64_t unspared = 0;
    for (uint32_t d = 0; d < ndests; d++)
        unspared += dests[d].spared() ? 0 : fill[d].size;
    if (unspared > 0) {
        uint64_t available = zel_get_vfs_available(zel->path);
        if (__builtin_expect(available < unspared, 0))
            zel_tab_fill_room_short(zel, win, src, src_nr, dests, ndests, available, fate);
    }
    bool spared[2] = {};
    for (uint32_t d = 0; d < ndests; d++) {
        spared[d] = dests[d].spared();
        uint32_t size = spared[d] ? dests[d].spare->size : static_cast<uint32_t>(fill[d].size);
        zel_tab_create_mapped(zel, win, dests[d].tab, dests[d].suffix, size, dests[d].spare);
    }
    // The copying walk: filled[d] is the size the records copied to file d take.
    ZEL_TAB_FILL filled[2];
    zel_for_each_used_ref_ahead(src, [&](uint32_t row, uint32_t i, const ZEL_REF_MMAP &ref) {
        if (n.pinned_met)
            return;
        ZEL_REF_FATE f = fate(ref);
        uint32_t d = zel_fill_dest_of(f, ndests);
        if (d == ndests) {
            n.stayed += f == ZEL_REF_FATE::stay;
            return;
        }
        ZEL_RECORD rec = zel_record_get(zel, src, win, src_nr, ref.pos);
        if (unpinned_only && zel_record_is_pinned(src, rec.pos)) {
            n.pinned_met = true;
            return;
        }
        filled[d].add(rec.size);
        zel_record_copy(zel, win, src, row, i, rec, dests[d].tab, dests[d].suffix);
        (d == 0 ? n.moved : n.stayed)++;
    });
    if (n.pinned_met)
        return n;
    for (uint32_t d = 0; d < ndests; d++)
        if (spared[d])
            zel_tab_resize(zel, win, dests[d].tab, filled[d].size, dests[d].suffix);
    return n;
}
// Writes val over the value of rec where it lies; val has the stored length.
// The record's type byte, lengths and key, its ref and the tab's counters are
// left as they are. Inline: it is the whole work of a replace in place.
inline void zel_record_overwrite_val(const ZEL *zel, ZEL_TAB_MMAP *tab, const ZEL_RECORD &rec, const char *val)
{
    char *v = zel_tab_bytes(tab) + rec.pos + 1 + 2 * zel_len_len(zel) + rec.key_len;
    if (rec.val_len)
        memcpy(v, val, rec.val_len);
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
