// Iteration over tab copies.
#include <cstring>

#include "ops/zel.ops.h"

// Copies one whole tab into zel_tab under its window's lock, so that it can be read after the
// release, then advances the caller's cursor.
extern "C" void zel_tab_copy_iterate(ZEL *zel, uint32_t *win_addr, uint32_t *tab_addr)
{
    ZEL_ASSERT_ATTACHED(zel);
    uint32_t win = *win_addr, tab = *tab_addr;
    ZEL_ASSERT_NOERRNO(win < ZEL_WINS && tab < ZEL_TABS_PER_WIN, "ERROR: no tab %u in window %u", tab, win);
    zel_win_lock(zel, win);
    uint32_t tabs_used = zel_win(zel, win)->tabs_used;
    ZEL_TAB_MMAP *t = zel_tab_access(zel, win, tab);
    zel_buffer_grow(reinterpret_cast<char **>(&zel_tab), &zel_tab_size, t->tab_size);
    zel_tab_len = t->tab_size;
    memcpy(zel_tab, t, t->tab_size);
    zel_win_unlock(zel, win);
    // With 3 tabs in use, tab 2 leads to tab 0 of the next window; the last window wraps to window
    // 0.
    if (tab + 1 < tabs_used) {
        *tab_addr = tab + 1;
    } else {
        *win_addr = (win + 1) % ZEL_WINS;
        *tab_addr = 0;
    }
}
