// Tab access (map a tab file on demand, follow growth and replacement made by
// other processes) and tab growth.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "tab/zel.tab.h"


char *zel_file_map_fd(int fd, uint32_t size, int prot)
{
    void *p = mmap(nullptr, size, prot, MAP_SHARED | MAP_NORESERVE | MAP_POPULATE, fd, 0);
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    return static_cast<char *>(p);
}

namespace {

int open_or_fail(const char *name, int flags, struct stat *st)
{
    int fd = zel_file_open(name, flags, st);
    zel_file_check(fd, name);
    return fd;
}

void close_or_fail(int fd) { ZEL_ASSERT(close(fd) == 0, "close(): %u: ", errno); }

} // namespace

char *zel_file_map(const char *name, uint32_t size, int prot)
{
    struct stat st;
    int fd = open_or_fail(name, prot & PROT_WRITE ? O_RDWR : O_RDONLY, &st);
    char *p = zel_file_map_fd(fd, size, prot);
    close_or_fail(fd);
    return p;
}

__thread uint32_t zel_unmaps_pending;

namespace {

// The one mapping of a tab file (its span); MAP_FAILED on failure.
void *map_span(int fd, uint32_t size)
{
    return mmap(nullptr, zel_tab_span(size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE | MAP_POPULATE, fd, 0);
}

} // namespace

ZEL_TAB_MMAP *zel_tab_map_fd(int fd, uint32_t size)
{
    void *p = map_span(fd, size);
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    return static_cast<ZEL_TAB_MMAP *>(p);
}

void zel_tab_unmap(void *tab, uint32_t tab_size)
{
    ZEL_ASSERT(munmap(tab, zel_tab_span(tab_size)) == 0, "munmap(): %u: ", errno);
}

namespace {

struct ZEL_UNMAP {
    ZEL_TAB_MMAP *tab;
    uint32_t tab_size;
};
__thread ZEL_UNMAP zel_unmaps[ZEL_UNMAPS_MAX];

} // namespace

void zel_unmap_later(ZEL_TAB_MMAP *tab, uint32_t tab_size)
{
    if (zel_unmaps_pending == ZEL_UNMAPS_MAX) {
        zel_tab_unmap(tab, tab_size);
        return;
    }
    zel_unmaps[zel_unmaps_pending++] = {tab, tab_size};
}

void zel_unmap_pending()
{
    while (zel_unmaps_pending > 0) {
        const ZEL_UNMAP &u = zel_unmaps[--zel_unmaps_pending];
        zel_tab_unmap(u.tab, u.tab_size);
    }
}

namespace {

// The mapping of entry follows its tab to size bytes: within the span the
// pages are mapped already, beyond it the mapping grows (or shrinks) to the
// new span.
void entry_resize(ZEL_OFF *entry, uint32_t size)
{
    void *p = entry->tab_mmap;
    size_t span = zel_tab_span(entry->tab_size), new_span = zel_tab_span(size);
    if (new_span != span) {
        p = zel_remap(p, span, new_span);
        ZEL_ASSERT(p != MAP_FAILED, "mremap(): %u: ", errno);
    }
    zel_off_set(entry, p, size);
}

uint32_t tab_size_checked(const char *tab_name, const struct stat &st)
{
    bool sane = st.st_size > 0 && st.st_size % ZEL_PAGE_SIZE == 0 && st.st_size >= ZEL_TAB_SIZE_NEW &&
                st.st_size <= ZEL_TAB_SIZE_MAX;
    ZEL_ASSERT_NOERRNO(sane, "INTERNAL: '%s' has an unexpected size of %lu\n", tab_name,
                       static_cast<unsigned long>(st.st_size));
    return static_cast<uint32_t>(st.st_size);
}

// The size of the tab file at the name, which must still be a regular file.
uint32_t tab_file_size(const char *tab_name)
{
    struct stat st;
    ZEL_ASSERT(lstat(tab_name, &st) == 0, "stat(): %u: ", errno);
    zel_file_check(S_ISREG(st.st_mode) ? 0 : ZEL_FILE_NOT_REGULAR, tab_name);
    return tab_size_checked(tab_name, st);
}

// The pages of a growth could not be allocated: a file system short of room
// gets the room report with its free bytes; any other failure is the call's.
[[noreturn, gnu::cold]] void allocation_failed(const ZEL *zel, uint64_t growth)
{
    int err = errno;
    if (err == ENOSPC)
        zel_tab_check_room(zel, growth);
    errno = err;
    ZEL_ASSERT(false, "fallocate(): %u: ", err);
    __builtin_unreachable();
}

// A tab file that a new store made is a hole until its first use: its pages
// are allocated before anything maps it, because on a full memory file
// system even reading a hole through a shared mapping ends the process with
// a signal. The first use is under the window lock; a process killed before
// or during the allocation leaves the hole, or part of it, to the next one.
// A file whose blocks cover its size (the rule) costs no call.
void allocate_holes(const ZEL *zel, int fd, const struct stat &st)
{
    uint64_t held = uint64_t(st.st_blocks) * 512, size = uint64_t(st.st_size);
    if (__builtin_expect(held >= size, 1))
        return;
    if (zel_file_allocate(fd, 0, size) != 0) {
        int err = errno;
        (void)close(fd);
        errno = err;
        allocation_failed(zel, size - held);
    }
}

// Maps the whole tab file of that name, its pages allocated; *size: its size.
ZEL_TAB_MMAP *map_by_name(const ZEL *zel, const char *tab_name, uint32_t *size)
{
    // The open is the file's status query too: one call finds it missing, a
    // link or not a regular file.
    struct stat st;
    int fd = zel_file_open(tab_name, O_RDWR, &st);
    if (fd == -1)
        ZEL_ASSERT(false, "stat(): %u: ", errno);
    zel_file_check(fd, tab_name);
    *size = tab_size_checked(tab_name, st);
    allocate_holes(zel, fd, st);
    ZEL_TAB_MMAP *p = zel_tab_map_fd(fd, *size);
    close_or_fail(fd);
    return p;
}

// A file found at the tab's name that still reads "replaced" belongs to a
// compaction that died after marking it and before renaming its replacement
// over it: the file is intact, so it simply becomes current again.
void revive_if_marked(ZEL_TAB_MMAP *tab, uint32_t file_size)
{
    if (tab->tab_size == ZEL_TAB_SIZE_REPLACED)
        tab->tab_size = file_size;
}

void map_first(ZEL *zel, uint32_t win, uint32_t tab, ZEL_OFF *entry)
{
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    uint32_t size;
    ZEL_TAB_MMAP *first = map_by_name(zel, name, &size);
    zel_off_set(entry, first, size);
    zel_count_mmap_add(zel, 1);
    zel_win(zel, win)->tabs_mmaps++;
    revive_if_marked(entry->tab_mmap, size);
}

void map_replacement(ZEL *zel, uint32_t win, uint32_t tab, ZEL_OFF *entry)
{
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    uint32_t size;
    ZEL_TAB_MMAP *replacement = map_by_name(zel, name, &size);
    zel_unmap_later(entry->tab_mmap, entry->tab_size);
    zel_off_set(entry, replacement, size);
    zel_win(zel, win)->tabs_mmaps++;
    revive_if_marked(entry->tab_mmap, size);
}

void follow_growth(ZEL *zel, uint32_t win, uint32_t tab, ZEL_OFF *entry)
{
    uint32_t new_size = entry->tab_mmap->tab_size;
    // The header is shared with every other process: never map beyond the file,
    // and never less than the rows and the start of the data area.
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    uint32_t file_size = tab_file_size(name);
    ZEL_ASSERT_NOERRNO(new_size % ZEL_PAGE_SIZE == 0 && new_size >= ZEL_TAB_SIZE_NEW && new_size <= file_size,
                       "ERROR: INTERNAL: tab '%s' claims %u bytes but the file has %u", name, new_size, file_size);
    entry_resize(entry, new_size);
    zel_win(zel, win)->tabs_mremaps++;
}

} // namespace

ZEL_TAB_MMAP *zel_tab_access_update(ZEL *zel, uint32_t win, uint32_t tab)
{
    ZEL_OFF *entry = &zel->tabs[win][tab];
    if (__builtin_expect(entry->tab_mmap == nullptr, 0))
        map_first(zel, win, tab, entry);
    ZEL_TAB_MMAP *t = entry->tab_mmap;
    if (__builtin_expect(t->tab_size == 0, 0)) {
        t->tab_size = entry->tab_size;
        t->tab_used = ZEL_TAB_DATA_OFFSET;
    }
    if (__builtin_expect(t->tab_size != entry->tab_size, 0)) {
        if (t->tab_size == ZEL_TAB_SIZE_REPLACED)
            map_replacement(zel, win, tab, entry);
        else
            follow_growth(zel, win, tab, entry);
    }
    return entry->tab_mmap;
}

void (*zel_tab_map_prepared_hook)(uint32_t win, uint32_t tab) = nullptr;

namespace {

// This process has no mapping of the tab's current file.
bool unmapped(const ZEL *zel, uint32_t win, uint32_t tab)
{
    const ZEL_TAB_MMAP *t = zel->tabs[win][tab].tab_mmap;
    return t == nullptr || t->tab_size == ZEL_TAB_SIZE_REPLACED;
}

} // namespace

bool zel_tab_map_wanted(const ZEL *zel, uint32_t win, uint32_t tab)
{
    return zel->is_lockable && unmapped(zel, win, tab);
}

bool zel_tab_map_prepare(const ZEL *zel, uint32_t win, uint32_t tab, ZEL_TAB_PREPARED &prep)
{
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    struct stat st;
    int fd = zel_file_open(name, O_RDWR, &st);
    if (fd < 0)
        return false;
    bool mappable = st.st_size >= ZEL_TAB_SIZE_NEW && st.st_size <= ZEL_TAB_SIZE_MAX &&
                    st.st_size % ZEL_PAGE_SIZE == 0 && uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size);
    void *p = mappable ? map_span(fd, static_cast<uint32_t>(st.st_size)) : MAP_FAILED;
    close_or_fail(fd);
    if (p == MAP_FAILED)
        return false;
    prep.map = static_cast<ZEL_TAB_MMAP *>(p);
    prep.size = static_cast<uint32_t>(st.st_size);
    if (zel_tab_map_prepared_hook != nullptr)
        zel_tab_map_prepared_hook(win, tab);
    return true;
}

// Counted as map_first and map_replacement count the mapping they make.
void zel_tab_map_adopt(ZEL *zel, uint32_t win, uint32_t tab, ZEL_TAB_PREPARED &prep)
{
    ZEL_TAB_MMAP *p = prep.map;
    if (p == nullptr)
        return;
    prep.map = nullptr;
    if (p->tab_size == ZEL_TAB_SIZE_REPLACED || !unmapped(zel, win, tab)) {
        zel_unmap_later(p, prep.size);
        return;
    }
    ZEL_OFF *entry = &zel->tabs[win][tab];
    if (entry->tab_mmap == nullptr)
        zel_count_mmap_add(zel, 1);
    else
        zel_unmap_later(entry->tab_mmap, entry->tab_size);
    zel_off_set(entry, p, prep.size);
    zel_win(zel, win)->tabs_mmaps++;
}

bool zel_tab_never_used(const ZEL *zel, uint32_t win, uint32_t tab, uint32_t *file_size)
{
    if (zel->tabs[win][tab].tab_mmap != nullptr)
        return false;
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    struct stat st;
    int fd = zel_file_open(name, O_RDONLY, &st);
    if (fd < 0)
        return false; // tab access reports it
    uint32_t tab_size = 1;
    bool read = pread(fd, &tab_size, sizeof tab_size, 0) == ssize_t(sizeof tab_size);
    close_or_fail(fd);
    if (file_size != nullptr)
        *file_size = static_cast<uint32_t>(st.st_size);
    return read && tab_size == 0;
}

extern "C" uint64_t zel_get_vfs_available(const char *zel_path)
{
    struct statvfs vfs;
    ZEL_ASSERT(statvfs(zel_path, &vfs) == 0, "statvfs(): %u: ", errno);
    return static_cast<uint64_t>(vfs.f_bsize) * static_cast<uint64_t>(vfs.f_bfree);
}

uint64_t zel_tab_grown_size(uint64_t size, uint64_t w)
{
    uint64_t grown = (size + uint64_t(zel_data_needed_factor) * w - 1) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE + ZEL_PAGE_SIZE;
    if (grown > ZEL_TAB_SIZE_MAX) // a large factor may ask for more than the record needs
        grown = (size + w - 1) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE + ZEL_PAGE_SIZE;
    return grown;
}

void zel_tab_room_short(const ZEL *zel, uint64_t growth, uint64_t available)
{
    ZEL_ASSERT_NOERRNO(false,
                       "ERROR: requesting to expand tab by %lu but only %lu bytes available on '%s'; need an extra "
                       "%lu bytes; if /dev/shm consider increasing RAM via e.g. sudo mount -o remount,size=4g "
                       "/dev/shm",
                       static_cast<unsigned long>(growth), static_cast<unsigned long>(available), zel->path,
                       static_cast<unsigned long>(growth > available ? growth - available : 0));
    __builtin_unreachable();
}

void zel_tab_check_room(const ZEL *zel, uint64_t growth)
{
    uint64_t available = zel_get_vfs_available(zel->path);
    if (__builtin_expect(available < growth, 0))
        zel_tab_room_short(zel, growth, available);
}

int zel_tab_create_file(const ZEL *zel, const char *file_name, uint32_t size)
{
    int fd = zel_file_create_at(AT_FDCWD, file_name);
    zel_file_check(fd, file_name);
    if (zel_file_allocate(fd, 0, size) != 0) {
        int err = errno;
        (void)close(fd);
        (void)unlink(file_name);
        errno = err;
        allocation_failed(zel, size);
    }
    return fd;
}

ZEL_TAB_MMAP *zel_tab_grow(ZEL *zel, uint32_t win, uint32_t tab, uint64_t need, const char *suffix)
{
    ZEL_OFF *entry = &zel->tabs[win][tab];
    uint64_t old_size = entry->tab_size;
    uint64_t new_size = zel_tab_grown_size(old_size, need);
    ZEL_ASSERT_NOERRNO(new_size <= ZEL_TAB_SIZE_MAX,
                       "ERROR: tab %u of window %u cannot grow to %lu bytes; a tab stays below 4 GiB", tab, win,
                       static_cast<unsigned long>(new_size));
    return zel_tab_resize(zel, win, tab, new_size, suffix);
}

ZEL_TAB_MMAP *zel_tab_resize(ZEL *zel, uint32_t win, uint32_t tab, uint64_t size, const char *suffix)
{
    ZEL_OFF *entry = &zel->tabs[win][tab];
    char name[256];
    zel_tab_name(name, zel, win, tab, suffix);
    // A growth has its pages allocated before the mapping reaches them: a
    // write into a page the file system could not give would end the process
    // with a signal. The allocation is the room check: it takes every page or
    // none, and a file system short of room is reported with its free bytes
    // (a statfs before every growth step cost as much as the allocation).
    uint64_t old_size = entry->tab_size;
    struct stat st;
    int fd = open_or_fail(name, O_RDWR, &st);
    if (size > old_size && zel_file_allocate(fd, old_size, size - old_size) != 0)
        allocation_failed(zel, size - old_size);
    if (size < old_size)
        ZEL_ASSERT(ftruncate(fd, static_cast<off_t>(size)) == 0, "ftruncate(): %u: ", errno);
    close_or_fail(fd);
    // Resizing the mapping keeps the pages already mapped: a tab that grows
    // page by page does not map its whole file again each time.
    entry_resize(entry, static_cast<uint32_t>(size));
    entry->tab_mmap->tab_size = static_cast<uint32_t>(size);
    return entry->tab_mmap;
}

namespace {

// Makes a new, empty tab file mapped at addr (size bytes) entry (win, tab).
ZEL_TAB_MMAP *adopt_new(ZEL *zel, uint32_t win, uint32_t tab, void *addr, uint32_t size)
{
    ZEL_OFF *entry = &zel->tabs[win][tab];
    zel_off_set(entry, addr, size);
    zel_count_mmap_add(zel, 1);
    zel_win(zel, win)->tabs_mmaps++;
    entry->tab_mmap->tab_size = size;
    entry->tab_mmap->tab_used = ZEL_TAB_DATA_OFFSET;
    return entry->tab_mmap;
}

void spare_make(ZEL_SPARE &s, const char *dir, uint32_t size)
{
    int fd = open(dir, O_TMPFILE | O_RDWR, 0600);
    if (fd < 0)
        return;
    // fallocate, not ftruncate: a file system too full for the pages says so
    // now instead of failing a write into the mapping later.
    void *p = MAP_FAILED;
    if (fallocate(fd, 0, 0, size) == 0)
        p = map_span(fd, size);
    if (p == MAP_FAILED) {
        close(fd);
        return;
    }
    s = {fd, static_cast<char *>(p), size};
}

void spare_drop(ZEL_SPARE &s)
{
    if (s.fd < 0)
        return;
    zel_tab_unmap(s.addr, s.size);
    ZEL_ASSERT(close(s.fd) == 0, "close(): %u: ", errno);
    s = {};
}

// Gives the spare its name (replacing a file a killed process left there) and
// returns its mapping.
void *spare_place(ZEL_SPARE &s, const char *name)
{
    void *p = s.addr;
    char fd_path[64];
    ZEL_SNPRINTF(fd_path, "/proc/self/fd/%d", s.fd);
    if (linkat(AT_FDCWD, fd_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) {
        ZEL_ASSERT(errno == EEXIST, "linkat(): %u: ", errno);
        // Something at the name: a file a killed process left is removed (as
        // for a new file made by name), anything else refused.
        int cleared = zel_file_clear_at(AT_FDCWD, name);
        if (cleared != ZEL_FILE_NOT_REGULAR)
            ZEL_ASSERT(cleared == 0, "unlink(): %u: ", errno);
        zel_file_check(cleared, name);
        ZEL_ASSERT(linkat(AT_FDCWD, fd_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0, "linkat(): %u: ", errno);
    }
    ZEL_ASSERT(close(s.fd) == 0, "close(): %u: ", errno);
    s = {};
    return p;
}

} // namespace

ZEL_SPARES::~ZEL_SPARES()
{
    spare_drop(tab);
    spare_drop(compacted);
}

uint32_t zel_spare_size_for(const ZEL_TAB_MMAP *t, uint32_t parts)
{
    uint64_t room = std::max<uint64_t>(t->tab_size, ZEL_TAB_DATA_OFFSET) - ZEL_TAB_DATA_OFFSET;
    uint64_t live = std::min<uint64_t>(t->tab_data_used, room) / parts;
    uint64_t size = (ZEL_TAB_DATA_OFFSET + live * 9 / 8 + ZEL_PAGE_SIZE - 1) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE;
    return static_cast<uint32_t>(std::clamp<uint64_t>(size, ZEL_TAB_SIZE_NEW, ZEL_TAB_SIZE_MAX));
}

void zel_spares_make(const ZEL *zel, uint32_t win, uint32_t size, ZEL_SPARES &spares, bool for_split)
{
    char dir[256];
    ZEL_SNPRINTF(dir, "%s/%s.zel/%03u", zel->path, zel->name, win);
    if (for_split)
        spare_make(spares.tab, dir, size);
    spare_make(spares.compacted, dir, size);
}

ZEL_TAB_MMAP *zel_tab_create_mapped(ZEL *zel, uint32_t win, uint32_t tab, const char *suffix, uint32_t size,
                                    ZEL_SPARE *spare)
{
    char name[256];
    zel_tab_name(name, zel, win, tab, suffix);
    if (spare != nullptr && spare->fd >= 0) {
        ZEL_ASSERT_NOERRNO(size == spare->size, "ERROR: INTERNAL: a spare of %u bytes placed as a file of %u",
                           spare->size, size);
        return adopt_new(zel, win, tab, spare_place(*spare, name), size);
    }
    int fd = zel_tab_create_file(zel, name, size);
    ZEL_TAB_MMAP *p = zel_tab_map_fd(fd, size);
    close_or_fail(fd);
    return adopt_new(zel, win, tab, p, size);
}

uint32_t zel_tab_of_bad(uint32_t win, uint32_t tab2, uint32_t tab)
{
    ZEL_ASSERT_NOERRNO(false, "ERROR: INTERNAL: tab2 %u of win %u names tab %u, beyond the %u tabs a window can have",
                       tab2, win, tab, ZEL_TABS_PER_WIN);
    return 0;
}

void zel_win_not_held(uint32_t win, uint32_t owner)
{
    ZEL_ASSERT_NOERRNO(false, "ERROR: INTERNAL: the lock of win %u is held by thread %u, not by the calling thread %u",
                       win, owner, zel_lock_tid_cached);
}
