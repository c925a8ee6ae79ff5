// The invariant check of a store, shared by the tests and the zel tool. It
// maps every file itself, read-only, and trusts none of their bytes: a damaged
// store yields reports, never a crash.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ops/zel.ops.h"

using Checker = ZEL_VERIFY_CHECKER;

namespace {

// The file's `size` bytes in an anonymous mapping; MAP_FAILED (errno set) on
// failure.
void *read_whole(int fd, size_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return p;
    for (size_t done = 0; done < size;) {
        ssize_t got = pread(fd, static_cast<char *>(p) + done, size - done, static_cast<off_t>(done));
        if (got <= 0) {
            int err = got == 0 ? EIO : errno;
            munmap(p, size);
            errno = err;
            return MAP_FAILED;
        }
        done += size_t(got);
    }
    return p;
}

uint32_t verify_file(const ZEL *zel, uint32_t win, uint32_t tab, ZEL_VERIFY_REPORT report, void *ctx)
{
    Checker c{zel, win, tab, report, ctx};
    char name[256];
    if (zel_tab_path(name, sizeof name, zel->path, zel->name, win, tab, "") >= int(sizeof name)) {
        c.fail(-1, -1, "file name too long");
        return c.problems;
    }
    // A FIFO or link planted at the name must neither hang the check (which
    // holds the window's lock) nor be followed.
    struct stat st;
    int fd = zel_file_open(name, O_RDONLY, &st);
    if (fd < 0) {
        c.fail(-1, -1, "cannot open '%s': %s", name, zel_file_error(fd));
        return c.problems;
    }
    if (st.st_size < ZEL_TAB_SIZE_NEW || st.st_size % ZEL_PAGE_SIZE || st.st_size > ZEL_TAB_SIZE_MAX) {
        c.fail(-1, -1, "'%s' has an unexpected size of %ld", name, static_cast<long>(st.st_size));
        close(fd);
        return c.problems;
    }
    // A tab file still a hole (no operation has used it since the store was
    // made) is read into memory, not mapped: on a full memory file system,
    // reading a hole through a mapping ends with a signal, while a read
    // gives its zeros and allocates nothing.
    bool holes = uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size);
    void *p = holes ? read_whole(fd, st.st_size) : mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    int map_errno = errno;
    close(fd);
    if (p == MAP_FAILED) {
        c.fail(-1, -1, "cannot %s '%s': %s", holes ? "read" : "map", name, strerror(map_errno));
        return c.problems;
    }
    uint32_t n = zel_verify_tab(zel, win, tab, static_cast<const ZEL_TAB_MMAP *>(p), static_cast<uint32_t>(st.st_size),
                                report, ctx);
    munmap(p, st.st_size);
    return n;
}

uint32_t verify_window(ZEL *zel, uint32_t win, ZEL_VERIFY_REPORT report, void *ctx)
{
    const ZEL_ZEL_MMAP *hdr = zel->zel_mmap;
    const ZEL_WIN_MMAP &w = hdr->wins[win];
    Checker c{zel, win, ZEL_VERIFY_WIN_HEADER, report, ctx};
    uint32_t tabs_used = w.tabs_used;
    if (tabs_used < 1 || tabs_used > ZEL_TABS_PER_WIN) {
        c.fail(-1, -1, "tabs_used %u outside [1, %u]", tabs_used, ZEL_TABS_PER_WIN);
        return c.problems;
    }
    for (uint32_t tab2 = 0; tab2 < ZEL_TABS_PER_WIN; tab2++)
        if (w.tabs[tab2].tab >= tabs_used)
            c.fail(-1, -1, "tab2 %u names tab %u but only %u tabs exist", tab2, w.tabs[tab2].tab, tabs_used);
    uint32_t n = c.problems;
    for (uint32_t tab = 0; tab < tabs_used; tab++)
        n += verify_file(zel, win, tab, report, ctx);
    return n;
}

} // namespace

uint32_t zel_verify_store(ZEL *zel, ZEL_VERIFY_REPORT report, void *ctx)
{
    zel_assert_attached(zel);
    uint32_t n = 0;
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        zel_win_lock(zel, win);
        n += verify_window(zel, win, report, ctx);
        zel_win_unlock(zel, win);
    }
    return n;
}
