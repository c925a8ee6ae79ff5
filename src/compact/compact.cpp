// Compaction (zel_tab_shrink): a tab is rewritten without its garbage.
// Every key keeps its row and ref slot, so ids stay valid.
//
// A tab without pinned records gets a new file that takes the old one's name;
// other processes switch to it at their next access. Crash safety: the
// replacement is built complete under a temporary name while the old file is
// only read; the old file is then marked replaced and the new one renamed over
// it. A process killed at any moment leaves either the old file (intact; a
// leftover temporary file is emptied by the next compaction) or the new one. A
// kill between the mark and the rename is undone by tab access, which revives
// a marked file still found at the tab's name.
//
// A tab holding pinned records keeps its file, because other processes work on
// those records in place through mappings of it: the compacted image, with
// every pinned record at its old offset and the other records packed around
// them, is built under a temporary name, renamed to "<tab>.redo" once
// complete, and then copied into the tab, skipping the pinned bytes. A process
// killed while copying leaves the redo file, which the next owner of the
// window lock applies again (zel_win_repair).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compact/zel.compact.h"

namespace {

struct Span {
    uint32_t pos;
    uint32_t size;
};

// Compaction in place lays records around the pinned ones in an image sized
// for the tab, and copies the data between them: that needs the records of a
// sound tab, which lie apart inside its data area. Damaged refs that share
// records or point beyond tab_used are reported instead.
void check_in_place_layout(const ZEL_TAB_MMAP *t, uint32_t win, uint32_t tab, const Span *spans, uint32_t n,
                           uint64_t live)
{
    uint64_t area = uint64_t(t->tab_used) - ZEL_TAB_DATA_OFFSET;
    ZEL_ASSERT_NOERRNO(t->tab_used >= ZEL_TAB_DATA_OFFSET && live <= area,
                       "ERROR: INTERNAL: tab %u of win %u: records of %lu bytes in a data area of %lu", tab, win,
                       static_cast<unsigned long>(live), static_cast<unsigned long>(area));
    uint64_t end = ZEL_TAB_DATA_OFFSET;
    for (uint32_t k = 0; k < n; k++) {
        ZEL_ASSERT_NOERRNO(spans[k].pos >= end && uint64_t(spans[k].pos) + spans[k].size <= t->tab_used,
                           "ERROR: INTERNAL: pinned record at %u of win %u, tab %u overlaps another or ends beyond "
                           "tab_used %u",
                           spans[k].pos, win, tab, t->tab_used);
        end = uint64_t(spans[k].pos) + spans[k].size;
    }
}

// The live records of a tab, seen in one walk: the pinned ones by offset, the
// largest, and the size a file filled with all of them in ref order grows
// to. The pinned ones are kept on the heap (a tab holds up to 8192 refs, too
// many for the stack of a caller's thread); only a tab that has some
// allocates.
struct LiveRecords {
    std::vector<Span> pinned;
    uint64_t max_size = 0;
    ZEL_TAB_FILL fill;
};

void find_live(const ZEL *zel, const ZEL_TAB_MMAP *t, uint32_t win, uint32_t tab, LiveRecords &l)
{
    uint64_t live = 0;
    zel_for_each_used_ref_ahead(t, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
        if (zel_ref_is_stale(zel, win, ref, tab))
            return;
        ZEL_RECORD rec = zel_record_get(zel, t, win, tab, ref.pos);
        l.max_size = std::max(l.max_size, rec.size);
        l.fill.add(rec.size);
        live += rec.size;
        if (zel_record_is_pinned(t, rec.pos))
            l.pinned.push_back({rec.pos, static_cast<uint32_t>(rec.size)});
    });
    std::sort(l.pinned.begin(), l.pinned.end(), [](const Span &a, const Span &b) { return a.pos < b.pos; });
    if (!l.pinned.empty())
        check_in_place_layout(t, win, tab, l.pinned.data(), static_cast<uint32_t>(l.pinned.size()), live);
}

// Lays out a compacted image of `t` in `img` (zeroed, img_size bytes): pinned
// records stay at their offsets, the others follow each other in ref order in
// the room around them, and gaps become deleted records, which a walk over the
// data area steps over (fixed-length mode: one per record slot, on the
// free-record list).
class ImageBuilder {
  public:
    ImageBuilder(const ZEL *zel, const ZEL_TAB_MMAP *t, char *img, const Span *pinned, uint32_t np)
        : zel_(zel), t_(t), img_(img), n_(reinterpret_cast<ZEL_TAB_MMAP *>(img)), pinned_(pinned), np_(np)
    {
        n_->tab_size = t->tab_size;
    }

    void place(uint32_t row, uint32_t i, const ZEL_RECORD &rec)
    {
        uint64_t min_gap = zel_len_len(zel_) ? 5 : rec.size;
        while (k_ < np_) {
            uint64_t p = pinned_[k_].pos;
            if (cursor_ + rec.size == p || cursor_ + rec.size + min_gap <= p)
                break;
            step_over_pinned();
        }
        copy(row, i, rec, static_cast<uint32_t>(cursor_), ZEL_DATA_TYPE_LIVE);
        cursor_ += rec.size;
    }

    void keep_pinned(uint32_t row, uint32_t i, const ZEL_RECORD &rec)
    {
        copy(row, i, rec, rec.pos, ZEL_DATA_TYPE_PINNED);
    }

    // Closes the image; returns its tab_used.
    uint64_t finish()
    {
        while (k_ < np_)
            step_over_pinned();
        n_->tab_used = static_cast<uint32_t>(cursor_);
        return cursor_;
    }

  private:
    void step_over_pinned()
    {
        fill(cursor_, pinned_[k_].pos);
        cursor_ = uint64_t(pinned_[k_].pos) + pinned_[k_].size;
        k_++;
    }

    void copy(uint32_t row, uint32_t i, const ZEL_RECORD &rec, uint32_t at, uint8_t type)
    {
        const ZEL_REF_MMAP &from = t_->row[row].ref[i];
        img_[at] = static_cast<char>(type);
        memcpy(img_ + at + 1, reinterpret_cast<const char *>(t_) + rec.pos + 1, rec.size - 1);
        n_->tab_data_used += static_cast<uint32_t>(rec.size);
        n_->tab_refs_used++;
        ZEL_REF_MMAP &to = n_->row[row].ref[i];
        zel_ref_copy_word(to, from);
        to.pos = at;
    }

    void fill(uint64_t from, uint64_t to)
    {
        if (from >= to)
            return;
        uint32_t g = static_cast<uint32_t>(to - from);
        n_->tab_data_free += g;
        if (zel_len_len(zel_)) {
            img_[from] = static_cast<char>(ZEL_DATA_TYPE_DELETED);
            uint32_t rest = g - 5;
            memcpy(img_ + from + 1, &rest, 4);
            return;
        }
        uint32_t slot = 1 + zel_->fixed_key_len + zel_->fixed_val_len;
        for (uint64_t at = from; at + slot <= to; at += slot) {
            img_[at] = static_cast<char>(ZEL_DATA_TYPE_DELETED);
            if (slot >= 9) {
                memcpy(img_ + at + 5, &n_->tab_data_free_pos, 4);
                n_->tab_data_free_pos = static_cast<uint32_t>(at);
            }
        }
    }

    const ZEL *zel_;
    const ZEL_TAB_MMAP *t_;
    char *img_;
    ZEL_TAB_MMAP *n_;
    const Span *pinned_;
    uint32_t np_;
    uint32_t k_ = 0;
    uint64_t cursor_ = ZEL_TAB_DATA_OFFSET;
};

// Copies a redo image into the tab: header, rows and data up to the image's
// tab_used, except the bytes of its pinned records, which belong to their
// users. Copying again gives the same result, so a redo can be repeated.
void apply_redo(ZEL_TAB_MMAP *t, const char *img, const Span *spans, uint32_t np, uint32_t win, uint32_t tab)
{
    const auto *r = reinterpret_cast<const ZEL_TAB_MMAP *>(img);
    ZEL_ASSERT_NOERRNO(r->tab_used <= t->tab_size, "ERROR: INTERNAL: redo image of win %u, tab %u ends at %u beyond %u",
                       win, tab, r->tab_used, t->tab_size);
    char *dst = zel_tab_bytes(t);
    uint64_t at = ZEL_TAB_DATA_OFFSET;
    for (uint32_t k = 0; k <= np; k++) {
        uint64_t end = k < np ? spans[k].pos : r->tab_used;
        memcpy(dst + at, img + at, end - at);
        if (k < np)
            at = uint64_t(spans[k].pos) + spans[k].size;
    }
    uint32_t size = t->tab_size;
    memcpy(dst + sizeof(uint32_t), img + sizeof(uint32_t), ZEL_TAB_DATA_OFFSET - sizeof(uint32_t));
    t->tab_size = size;
}

// The first invariant a redo image breaks, for its report.
void note_first_problem(void *ctx, uint32_t, uint32_t, int row, int ref, const char *what)
{
    char *first = static_cast<char *>(ctx);
    if (first[0] != 0)
        return;
    if (row < 0)
        snprintf(first, 256, "%s", what);
    else
        snprintf(first, 256, "row %d ref %d: %s", row, ref, what);
}

// A record the image leaves to the tab (a pinned one) must be the tab's own
// pinned record at that place: the same type, lengths and key (its value is
// the one in use). The image's record lies inside the image (checked before).
bool tab_holds_pinned(const ZEL *zel, const ZEL_TAB_MMAP *t, const char *img, const Span &s)
{
    uint32_t len_len = zel_len_len(zel), key_len = zel->fixed_key_len;
    if (len_len)
        memcpy(&key_len, img + s.pos + 1, 4);
    uint64_t head = 1ull + 2 * len_len + key_len; // all but the value
    const char *at = reinterpret_cast<const char *>(t) + s.pos;
    return uint64_t(s.pos) + s.size <= t->tab_size && static_cast<uint8_t>(at[0]) == ZEL_DATA_TYPE_PINNED &&
           memcmp(at, img + s.pos, head) == 0;
}

// The other way round: a pinned record of the tab whose ref the image keeps
// as it is must stay pinned in the image, or its copy would overwrite the
// value in use. Refs of a tab whose copy was cut short are old or new ones,
// and a pinned record has the same ref in both, so this holds for them too.
void check_pinned_kept(const ZEL_TAB_MMAP *t, const char *img, const char *name)
{
    const auto *r = reinterpret_cast<const ZEL_TAB_MMAP *>(img);
    zel_for_each_used_ref(t, [&](uint32_t row, uint32_t i, const ZEL_REF_MMAP &ref) {
        const ZEL_REF_MMAP &mine = r->row[row].ref[i];
        if (mine.pos != ref.pos || mine.tab != ref.tab || mine.rnd != ref.rnd || ref.pos >= t->tab_size)
            return;
        ZEL_ASSERT_NOERRNO(!zel_record_is_pinned(t, ref.pos) || zel_record_is_pinned(r, ref.pos),
                           "ERROR: damaged redo image '%s' would overwrite the pinned record at %u (row %u ref %u); "
                           "the tab is left as it was",
                           name, ref.pos, row, i);
    });
}

// A redo image comes from a file that anything may have damaged since it was
// written, and its copy writes the whole tab: it is applied only when it is a
// sound tab on its own (the verifier's checks of every field, ref and
// record), claims the size of the tab it replaces, lies inside its file up to
// its tab_used, and leaves only the tab's own pinned records uncopied. Fills
// `live` with the records to skip. Reports and ends the process otherwise,
// before any byte of the tab has changed.
void check_redo_image(const ZEL *zel, const ZEL_TAB_MMAP *t, const char *img, uint32_t file_size, const char *name,
                      uint32_t win, uint16_t tab, LiveRecords &live)
{
    const auto *r = reinterpret_cast<const ZEL_TAB_MMAP *>(img);
    ZEL_ASSERT_NOERRNO(r->tab_used <= file_size && r->tab_used <= r->tab_size,
                       "ERROR: INTERNAL: redo image '%s' claims %u bytes, %u of them used, but the file has %u", name,
                       r->tab_size, r->tab_used, file_size);
    ZEL_ASSERT_NOERRNO(r->tab_size == t->tab_size,
                       "ERROR: damaged redo image '%s' claims %u bytes for a tab of %u; the tab is left as it was",
                       name, r->tab_size, t->tab_size);
    // Every byte the checks read lies below tab_used, inside the file.
    char first[256] = "";
    uint32_t problems = zel_verify_tab(zel, win, tab, r, t->tab_size, note_first_problem, first);
    ZEL_ASSERT_NOERRNO(problems == 0, "ERROR: damaged redo image '%s': %s; the tab is left as it was", name, first);
    find_live(zel, r, win, tab, live);
    for (const Span &s : live.pinned)
        ZEL_ASSERT_NOERRNO(tab_holds_pinned(zel, t, img, s),
                           "ERROR: damaged redo image '%s' keeps %u bytes at %u in place, but the tab holds no such "
                           "pinned record there; the tab is left as it was",
                           name, s.size, s.pos);
    check_pinned_kept(t, img, name);
}

void compact_in_place(ZEL *zel, uint32_t win, uint16_t tab, ZEL_TAB_MMAP *t, const LiveRecords &l)
{
    const Span *pinned = l.pinned.data();
    auto np = static_cast<uint32_t>(l.pinned.size());
    uint64_t max_size = l.max_size;
    // Room for the live records, plus a gap before every pinned record that is
    // shorter than two records and a filler.
    uint64_t img_size = (uint64_t(t->tab_size) + np * (2 * max_size + 8) + ZEL_PAGE_SIZE - 1) / ZEL_PAGE_SIZE *
                        ZEL_PAGE_SIZE;
    ZEL_ASSERT_NOERRNO(img_size <= ZEL_TAB_SIZE_MAX, "ERROR: tab %u of window %u cannot be compacted below 4 GiB", tab,
                       win);
    char building[256], redo[256];
    zel_tab_name(building, zel, win, tab, ZEL_TAB_BUILD_SUFFIX);
    zel_tab_name(redo, zel, win, tab, ZEL_TAB_REDO_SUFFIX);
    zel_tab_check_room(zel, img_size);
    int fd = zel_tab_create_file(zel, building, static_cast<uint32_t>(img_size));
    char *img = zel_file_map_fd(fd, static_cast<uint32_t>(img_size), PROT_READ | PROT_WRITE);
    ZEL_ASSERT(close(fd) == 0, "close(): %u: ", errno);
    ImageBuilder b(zel, t, img, pinned, np);
    zel_for_each_used_ref(t, [&](uint32_t row, uint32_t i, const ZEL_REF_MMAP &ref) {
        if (zel_ref_is_stale(zel, win, ref, tab))
            return;
        ZEL_RECORD rec = zel_record_get(zel, t, win, tab, ref.pos);
        if (zel_record_is_pinned(t, rec.pos))
            b.keep_pinned(row, i, rec);
        else
            b.place(row, i, rec);
    });
    uint64_t end = b.finish();
    if (end > t->tab_size)
        t = zel_tab_grow(zel, win, tab, end - t->tab_size);
    reinterpret_cast<ZEL_TAB_MMAP *>(img)->tab_size = t->tab_size;
    ZEL_ASSERT(rename(building, redo) == 0, "rename(): %u: ", errno);
    apply_redo(t, img, pinned, np, win, tab);
    ZEL_ASSERT(unlink(redo) == 0, "unlink(): %u: ", errno);
    ZEL_ASSERT(munmap(img, img_size) == 0, "munmap(): %u: ", errno);
}

// known: the size the live records fill a file to, when the caller has it.
void replace_file(ZEL *zel, uint32_t win, uint16_t tab, ZEL_TAB_MMAP *old, const ZEL_TAB_FILL *known, ZEL_SPARE *spare)
{
    uint32_t old_size = zel->tabs[win][tab].tab_size;
    ZEL_FILL_DEST dest{tab, ZEL_TAB_BUILD_SUFFIX, spare, known};
    zel_tab_fill(zel, win, old, tab, &dest, 1, [&](const ZEL_REF_MMAP &ref) {
        return zel_ref_is_stale(zel, win, ref, tab) ? ZEL_REF_FATE::skip : ZEL_REF_FATE::move;
    });
    zel_tab_replace_by_built(zel, win, tab, old, old_size);
}

} // namespace

void zel_tab_replace_by_built(ZEL *zel, uint32_t win, uint16_t tab, ZEL_TAB_MMAP *old, uint32_t old_size)
{
    char name[256], building[256];
    zel_tab_name(name, zel, win, tab, "");
    zel_tab_name(building, zel, win, tab, ZEL_TAB_BUILD_SUFFIX);
    old->tab_size = ZEL_TAB_SIZE_REPLACED;
    ZEL_ASSERT(rename(building, name) == 0, "rename(): %u: ", errno);
    zel_unmap_later(old, old_size);
    zel_count_mmap_add(zel, -1);
    zel_win(zel, win)->tabs_shrunk++;
    zel_tab_garbage_kept_set(zel, win, tab, zel->tabs[win][tab].tab_mmap->tab_data_free);
}

void zel_tab_shrink(ZEL *zel, uint32_t win, uint16_t tab, ZEL_SPARE *spare, bool unpinned)
{
    zel_win_assert_held(zel, win);
    ZEL_TAB_MMAP *t = zel_tab_access(zel, win, tab);
    zel_debug_disabled++;
    if (unpinned) {
        replace_file(zel, win, tab, t, nullptr, spare);
    } else {
        LiveRecords live;
        find_live(zel, t, win, tab, live);
        if (live.pinned.empty()) {
            replace_file(zel, win, tab, t, &live.fill, spare);
        } else {
            compact_in_place(zel, win, tab, t, live);
            zel_win(zel, win)->tabs_shrunk++;
            zel_tab_garbage_kept_set(zel, win, tab, zel->tabs[win][tab].tab_mmap->tab_data_free); // it may have grown
        }
    }
    zel_debug_disabled--;
}

void zel_tab_redo_if_left(ZEL *zel, uint32_t win, uint16_t tab)
{
    char redo[256];
    zel_tab_name(redo, zel, win, tab, ZEL_TAB_REDO_SUFFIX);
    struct stat st;
    if (stat(redo, &st) != 0)
        return;
    ZEL_TAB_MMAP *t = zel_tab_access(zel, win, tab);
    ZEL_ASSERT_NOERRNO(st.st_size >= ZEL_TAB_SIZE_NEW && st.st_size % ZEL_PAGE_SIZE == 0 &&
                           st.st_size <= ZEL_TAB_SIZE_MAX,
                       "INTERNAL: '%s' has an unexpected size of %lu\n", redo, static_cast<unsigned long>(st.st_size));
    char *img = zel_file_map(redo, static_cast<uint32_t>(st.st_size), PROT_READ);
    LiveRecords live;
    check_redo_image(zel, t, img, static_cast<uint32_t>(st.st_size), redo, win, tab, live);
    apply_redo(t, img, live.pinned.data(), static_cast<uint32_t>(live.pinned.size()), win, tab);
    ZEL_ASSERT(munmap(img, st.st_size) == 0, "munmap(): %u: ", errno);
    ZEL_ASSERT(unlink(redo) == 0, "unlink(): %u: ", errno);
}
