// The settings of a handle and of the calling thread, and the statistics of a
// store: its counters and the garbage of its tabs.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#include "ops/zel.ops.h"

namespace {

// The garbage of one tab, read from the header of its file: through no
// mapping of this process, which another thread may be moving or replacing
// meanwhile, and without mapping (let alone populating) a tab this process
// has not touched. A figure of a moment, as the statistic is.
uint64_t tab_garbage(const ZEL *zel, uint32_t win, uint32_t tab)
{
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ZEL_ASSERT(fd >= 0, "open(): %u: ", errno);
    uint32_t free_bytes = 0;
    ssize_t n = pread(fd, &free_bytes, sizeof free_bytes, offsetof(ZEL_TAB_MMAP, tab_data_free));
    ZEL_ASSERT(n >= 0, "pread(): %u: ", errno);
    ZEL_ASSERT(close(fd) == 0, "close(): %u: ", errno);
    return n == static_cast<ssize_t>(sizeof free_bytes) ? free_bytes : 0;
}

} // namespace

// Takes no lock, so that it may be called anywhere, an update callback
// included: one open and one read per tab of the store.
extern "C" uint64_t zel_debug_get_garbage(ZEL *zel)
{
    ZEL_ASSERT_ATTACHED(zel);
    uint64_t sum = 0;
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        uint32_t tabs_used = zel_load_relaxed(zel_win(zel, win)->tabs_used);
        for (uint32_t tab = 0; tab < tabs_used && tab < ZEL_TABS_PER_WIN; tab++)
            sum += tab_garbage(zel, win, tab);
    }
    return sum;
}

extern "C" void zel_set_data_need_factor(uint32_t data_needed_factor)
{
    ZEL_ASSERT(data_needed_factor > 0, "ERROR: data_needed_factor must be > 0");
    zel_data_needed_factor = data_needed_factor;
}

extern "C" void zel_set_is_lockable(ZEL *zel, uint32_t is_lockable)
{
    ZEL_ASSERT_ATTACHED(zel);
    ZEL_ASSERT_NOERRNO(is_lockable <= 1, "ERROR: is_lockable must be 0 or 1");
    zel->is_lockable = is_lockable;
}

extern "C" void zel_set_is_fixed_len(ZEL *zel, uint32_t fixed_key_len, uint32_t fixed_val_len)
{
    ZEL_ASSERT_ATTACHED(zel);
    zel->fixed_key_len = fixed_key_len;
    zel->fixed_val_len = fixed_val_len;
    zel->is_fixed_key_val_len = 1;
}

namespace {

void add_window(ZEL *zel, uint32_t win, ZEL_STATS *s)
{
    zel_win_lock(zel, win);
    const ZEL_WIN_MMAP *w = zel_win(zel, win);
    s->tabs += w->tabs_used;
    s->tabs_mmaps += w->tabs_mmaps;
    s->tabs_mremaps += w->tabs_mremaps;
    s->tabs_shrunk += w->tabs_shrunk;
    s->tabs_parted += w->tabs_parted;
    s->tabs_parted_old += w->tabs_parted_old;
    s->tabs_parted_new += w->tabs_parted_new;
    s->keylen_misses += w->keylen_misses;
    s->memcmp_misses += w->memcmp_misses;
    for (uint32_t tab = 0; tab < w->tabs_used && tab < ZEL_TABS_PER_WIN; tab++) {
        // A tab nobody has used holds nothing: mapping it would allocate it,
        // and counting a store's keys must not make it take its full size.
        uint32_t file_size;
        if (zel_tab_never_used(zel, win, tab, &file_size)) {
            s->bytes_files += file_size;
            continue;
        }
        const ZEL_TAB_MMAP *t = zel_tab_access(zel, win, tab);
        s->keys += t->tab_refs_used;
        s->bytes_live += t->tab_data_used;
        s->bytes_garbage += t->tab_data_free;
        s->bytes_files += t->tab_size;
    }
    zel_win_unlock(zel, win);
}

} // namespace

extern "C" void zel_get_stats(ZEL *zel, uint32_t win, ZEL_STATS *stats)
{
    ZEL_ASSERT_ATTACHED(zel);
    ZEL_ASSERT_NOERRNO(win <= ZEL_WINS, "ERROR: no window %u", win);
    *stats = ZEL_STATS{};
    for (uint32_t w = (win == ZEL_WINS ? 0 : win); w < (win == ZEL_WINS ? ZEL_WINS : win + 1); w++)
        add_window(zel, w, stats);
}
