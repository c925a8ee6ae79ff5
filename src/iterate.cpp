// Iteration over tab copies, the garbage statistic and the settings.
#include <sys/mman.h>

#include <cstring>

#include "zel.defines.h"
#include "zel.lock.h"
#include "zel.private.h"

// Copies tabs out one per call, adds up the free tab data, and stores settings. The walk keeps its
// position only in the caller's window and tab numbers, which each call advances after copying
// that tab into zel_tab. Both readers hold a window's lock while they touch its tabs.
extern "C" void zel_tab_copy_iterate(ZEL *zel, uint32_t *win_addr, uint32_t *tab_addr)
{
    ZEL_ASSERT_HANDLE(zel);
    uint32_t win = *win_addr, tab = *tab_addr;
    ZEL_ASSERT_NOERRNO(win < ZEL_WINS && tab < ZEL_TABS_PER_WIN, "ERROR: no tab %u in window %u", tab, win);
    zel_win_lock(zel, win);
    uint32_t tabs_used = zel_win(zel, win)->tabs_used;
    ZEL_TAB_MMAP *t = zel_tab_access(zel, win, tab);
    zel_buffer_grow(reinterpret_cast<char **>(&zel_tab), &zel_tab_size, t->tab_size);
    zel_tab_len = t->tab_size;
    memcpy(zel_tab, t, t->tab_size);
    zel_win_unlock(zel, win);
    // With 3 tabs used, tab 2 leads to tab 0 of the next window; the last window wraps to 0, so a
    // walk begun at 0, 0 is complete when both numbers are 0 again.
    if (tab + 1 < tabs_used) {
        *tab_addr = tab + 1;
    } else {
        *win_addr = (win + 1) % ZEL_WINS;
        *tab_addr = 0;
    }
}

// Tabs this process has not mapped yet are mapped first, so that the sum
// covers the whole store.
extern "C" uint64_t zel_debug_get_garbage(ZEL *zel)
{
    ZEL_ASSERT_HANDLE(zel);
    uint64_t sum = 0;
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        // Only one window is locked at a time, so the sum can mix different moments if tabs change
        // meanwhile.
        zel_win_lock(zel, win);
        uint32_t tabs_used = zel_win(zel, win)->tabs_used;
        for (uint32_t tab = 0; tab < tabs_used && tab < ZEL_TABS_PER_WIN; tab++)
            sum += zel_tab_access(zel, win, tab)->tab_data_free;
        zel_win_unlock(zel, win);
    }
    return sum;
}

extern "C" void zel_set_data_need_factor(uint32_t data_needed_factor)
{
    ZEL_ASSERT(data_needed_factor > 0, "ERROR: data_needed_factor must be > 0");
    // Kept outside the handle, unlike the settings below.
    zel_data_needed_factor = data_needed_factor;
}

extern "C" void zel_set_is_lockable(ZEL *zel, uint32_t is_lockable)
{
    ZEL_ASSERT_HANDLE(zel);
    ZEL_ASSERT_NOERRNO(is_lockable <= 1, "ERROR: is_lockable must be 0 or 1");
    zel->is_lockable = is_lockable;
}

extern "C" void zel_set_is_fixed_len(ZEL *zel, uint32_t fixed_key_len, uint32_t fixed_val_len)
{
    ZEL_ASSERT_HANDLE(zel);
    zel->fixed_key_len = fixed_key_len;
    zel->fixed_val_len = fixed_val_len;
    zel->is_fixed_key_val_len = 1;
}
