// Process set-up, store creation and attachment.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ops/zel.ops.h"

uint32_t zel_init_called;

extern "C" void zel_init(void)
{
    if (zel_init_called)
        return;
    zel_init_called = 1;
    long page = sysconf(_SC_PAGESIZE);
    ZEL_ASSERT_NOERRNO(page == ZEL_PAGE_SIZE, "Expected page size %u but kernel has page size %u", ZEL_PAGE_SIZE,
                       static_cast<uint32_t>(page));
    zel_thread_buffers_ensure();
}

namespace {

void close_or_fail(int fd) { ZEL_ASSERT(close(fd) == 0, "close(): %u: ", errno); }

void *map_shared(int fd, size_t size)
{
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE | MAP_POPULATE, fd, 0);
}

std::atomic<uint32_t> zel_dir_mode{0700};

// The tree of a new store, built under a directory with a name no other user
// can guess or make first (mkdtemp), every entry made relative to it and
// exclusively, so that nothing planted in the store's parent is followed. Any
// failure removes the tree before it is reported. Every name is formatted
// (and so checked for length) before anything is made.
class NewTree {
  public:
    NewTree(const char *path, const char *name) : name_(name)
    {
        ZEL_SNPRINTF(dir_, "%s/%s.zel.XXXXXX", path, name);
        char must_fit[256]; // the header's name and the longest tab name
        ZEL_SNPRINTF(must_fit, "%s/%s.zel", dir_, name);
        ZEL_SNPRINTF(must_fit, "%s/" ZEL_TAB_FILE_FORMAT, dir_, ZEL_WINS - 1, 0u);
    }

    void build()
    {
        if (mkdtemp(dir_) == nullptr)
            ZEL_ASSERT(false, "mkdtemp(): %u: ", errno);
        made_ = true;
        fd_ = open(dir_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        check(fd_ >= 0, "open");
        mode_t mode = zel_dir_mode.load(std::memory_order_relaxed);
        check(fchmod(fd_, mode) == 0, "fchmod");
        make_header();
        for (uint32_t win = 0; win < ZEL_WINS; win++) {
            char win_dir[16], tab[32];
            snprintf(win_dir, sizeof win_dir, ZEL_WIN_DIR_FORMAT, win);
            snprintf(tab, sizeof tab, ZEL_TAB_FILE_FORMAT, win, 0u);
            check(mkdirat(fd_, win_dir, mode) == 0, "mkdir");
            check(fchmodat(fd_, win_dir, mode, 0) == 0, "fchmod"); // exact, whatever the umask
            make_file(tab, ZEL_TAB_SIZE_NEW, false);
        }
        check(close(fd_) == 0, "close");
        fd_ = -1;
    }

    // Moves the tree to the store's name; false when another process made
    // the store first (our tree is then removed).
    bool place(const char *store_dir)
    {
        if (rename(dir_, store_dir) == 0)
            return true;
        int rename_errno = errno;
        remove();
        errno = rename_errno;
        ZEL_ASSERT(rename_errno == EEXIST || rename_errno == ENOTEMPTY, "rename(): %u: ", rename_errno);
        return false;
    }

  private:
    void check(bool ok, const char *call)
    {
        if (__builtin_expect(ok, 1))
            return;
        int err = errno;
        remove();
        errno = err;
        ZEL_ASSERT(false, "%s(): %u: ", call, err);
    }

    void remove()
    {
        if (fd_ >= 0)
            (void)close(fd_);
        fd_ = -1;
        std::error_code ec;
        if (made_)
            std::filesystem::remove_all(dir_, ec);
    }

    // A new file of `size` zero bytes. The header, written right away, gets
    // its pages allocated now, so that nothing written into a mapping of it
    // can find the file system full; a tab file stays a hole until the first
    // operation that maps it allocates its pages (tab access), so an empty
    // store takes little more than its header. Returns it open when asked.
    int make_file(const char *rel, uint32_t size, bool allocate, bool keep_open = false)
    {
        int fd = zel_file_create_at(fd_, rel);
        if (fd == ZEL_FILE_NOT_REGULAR)
            errno = EEXIST;
        check(fd >= 0, "open");
        bool sized = allocate ? zel_file_allocate(fd, 0, size) == 0 : ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (!sized) {
            int err = errno;
            (void)close(fd);
            errno = err;
            check(false, allocate ? "fallocate" : "ftruncate");
        }
        if (keep_open)
            return fd;
        check(close(fd) == 0, "close");
        return -1;
    }

    // A new store is complete before anyone can see it: every window starts
    // with all tab2 values in tab file 0 and one tab in use.
    void make_header()
    {
        char header[256];
        snprintf(header, sizeof header, "%s.zel", name_);
        int fd = make_file(header, ZEL_ZEL_MMAP_SIZE, true, true);
        void *p = map_shared(fd, ZEL_ZEL_MMAP_SIZE);
        int map_errno = errno;
        (void)close(fd);
        errno = map_errno;
        check(p != MAP_FAILED, "mmap");
        auto *hdr = static_cast<ZEL_ZEL_MMAP *>(p);
        for (uint32_t win = 0; win < ZEL_WINS; win++) {
            for (auto &entry : hdr->wins[win].tabs)
                entry.tab = 0;
            hdr->wins[win].tabs_used = 1;
        }
        check(munmap(p, ZEL_ZEL_MMAP_SIZE) == 0, "munmap");
    }

    const char *name_;
    char dir_[256];
    int fd_ = -1;
    bool made_ = false;
};

void create_store(const char *path, const char *name, const char *store_dir)
{
    NewTree tree(path, name);
    tree.build();
    tree.place(store_dir);
}

void start_monitor(const char *store_dir)
{
    char pid_text[256];
    ZEL_SNPRINTF(pid_text, "%u", static_cast<unsigned>(getpid()));
    // Copy: zel_backticks reuses its buffer for the next command.
    char monitor[4096];
    snprintf(monitor, sizeof monitor, "%s", zel_backticks("which zel.monitor"));
    ZEL_ASSERT_NOERRNO(monitor[0] != '\0',
                       "ERROR: 'which zel.monitor' found nothing; ensure zel.monitor can be found in the PATH if "
                       "calling %s() with delete_upon_process_exit=1; PATH=%s",
                       "zel_attach", zel_backticks("echo $PATH"));
    pid_t child = zel_exec_child(monitor, "zel.monitor", pid_text, const_cast<char *>(store_dir));
    ZEL_ASSERT(kill(child, 0) == 0,
               "ERROR: INTERNAL: pid %u does not exist as expected: %u: ", static_cast<unsigned>(child), errno);
}

} // namespace

uint32_t zel_dir_mode_get(void) { return zel_dir_mode.load(std::memory_order_relaxed); }

extern "C" void zel_set_dir_mode(uint32_t mode)
{
    ZEL_ASSERT_NOERRNO((mode & ~07777u) == 0 && (mode & 0700u) == 0700u,
                       "ERROR: a store directory mode must be within 07777 and give its owner 0700, not %o", mode);
    zel_dir_mode.store(mode, std::memory_order_relaxed);
}

namespace {

// A handle for the store whose header is open as fd, which is closed. Every
// failure releases what was taken before it is reported.
ZEL *handle_new(int fd, const char *path, const char *name)
{
    void *p = map_shared(fd, ZEL_ZEL_MMAP_SIZE);
    int err = errno;
    bool closed = close(fd) == 0;
    if (!closed)
        err = errno;
    char *path_copy = p != MAP_FAILED ? strdup(path) : nullptr;
    char *name_copy = path_copy ? strdup(name) : nullptr;
    auto release = [&] {
        free(name_copy);
        free(path_copy);
        if (p != MAP_FAILED)
            munmap(p, ZEL_ZEL_MMAP_SIZE);
    };
    if (name_copy == nullptr || !closed) {
        if (name_copy == nullptr && closed)
            err = errno;
        release();
        errno = err;
        ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
        ZEL_ASSERT(closed, "close(): %u: ", errno);
        ZEL_ASSERT(false, "strdup(): %u: ", errno);
    }
    ZEL *zel;
    try {
        zel = zel_handle_new(); // zeroed; reports a handle it cannot make
    } catch (const ZEL_ERROR_UNWIND &) {
        release();
        throw;
    }
    zel->zel_mmap = static_cast<ZEL_ZEL_MMAP *>(p);
    zel_count_mmap_add(zel, 1);
    zel->path = path_copy;
    zel->name = name_copy;
    zel->count_xalloc = 2;
    zel->is_lockable = 1;
    zel->is_fixed_key_val_len = 0;
    zel->log = nullptr;
    zel_handle_add(zel);
    return zel;
}

} // namespace

ZEL *zel_attach_open(const char *path, const char *name, bool report)
{
    ZEL_ASSERT_NOERRNO_CODE(EINVAL, zel_init_called, "zel_init() not previously called");
    char header_name[256];
    ZEL_SNPRINTF(header_name, "%s/%s.zel/%s.zel", path, name, name);
    struct stat st;
    int fd = zel_file_open(header_name, O_RDWR, &st);
    if (fd == ZEL_FILE_NOT_REGULAR)
        zel_file_check(fd, header_name);
    if (fd < 0) {
        ZEL_ASSERT(!report, "open(): %u: ", errno);
        return nullptr;
    }
    if (st.st_size != ZEL_ZEL_MMAP_SIZE) {
        close_or_fail(fd);
        ZEL_ASSERT_NOERRNO(!report, "ERROR: '%s/%s.zel' is not a store: its header file has %lu bytes instead of %u",
                           path, name, static_cast<unsigned long>(st.st_size), ZEL_ZEL_MMAP_SIZE);
        return nullptr;
    }
    return handle_new(fd, path, name);
}

ZEL *zel_attach_store(const char *path, const char *name, bool report)
{
    ZEL_ASSERT_NOERRNO_CODE(EINVAL, zel_init_called, "zel_init() not previously called");
    char header_name[256], store_dir[256];
    ZEL_SNPRINTF(header_name, "%s/%s.zel/%s.zel", path, name, name);
    ZEL_SNPRINTF(store_dir, "%s/%s.zel", path, name);
    struct stat st;
    if (stat(header_name, &st) != 0) {
        ZEL_ASSERT(errno == ENOENT, "open(): %u: ", errno);
        // Missing directory: create it (or attach the one another process
        // created meanwhile). A directory without its header is no store.
        if (stat(store_dir, &st) != 0)
            create_store(path, name, store_dir);
        ZEL_ASSERT_NOERRNO(stat(header_name, &st) == 0, "ERROR: '%s' is not a store: it exists without its header file",
                           store_dir);
    }
    zel_file_check(S_ISREG(st.st_mode) ? 0 : ZEL_FILE_NOT_REGULAR, header_name);
    ZEL_ASSERT_NOERRNO(st.st_size == ZEL_ZEL_MMAP_SIZE,
                       "ERROR: '%s' is not a store: its header file has %lu bytes instead of %u", store_dir,
                       static_cast<unsigned long>(st.st_size), ZEL_ZEL_MMAP_SIZE);
    return zel_attach_open(path, name, report);
}

void zel_attach_monitor(const char *path, const char *name)
{
    char store_dir[256];
    ZEL_SNPRINTF(store_dir, "%s/%s.zel", path, name);
    start_monitor(store_dir);
}

// Read without the locks: a split that runs meanwhile only ever raises
// tabs_used, and only within the bound, so the bound alone is checked against
// a value that may be a moment old.
void zel_attach_header_check(const ZEL *zel)
{
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        const ZEL_WIN_MMAP &w = zel->zel_mmap->wins[win];
        uint32_t used = zel_load_relaxed(w.tabs_used);
        ZEL_ASSERT_NOERRNO_CODE(ZEL_ERR_DAMAGED, used >= 1 && used <= ZEL_TABS_PER_WIN,
                                "ERROR: '%s/%s.zel' is damaged or no store: window %u has %u tabs in use", zel->path,
                                zel->name, win, used);
        for (uint32_t tab2 = 0; tab2 < ZEL_TABS_PER_WIN; tab2++) {
            uint32_t tab = zel_load_relaxed(w.tabs[tab2].tab);
            ZEL_ASSERT_NOERRNO_CODE(ZEL_ERR_DAMAGED, tab < ZEL_TABS_PER_WIN,
                                    "ERROR: '%s/%s.zel' is damaged or no store: window %u sends tab2 %u to tab %u",
                                    zel->path, zel->name, win, tab2, tab);
        }
    }
}

extern "C" ZEL *zel_attach_existing(const char *path, const char *name) { return zel_attach_open(path, name, false); }

extern "C" ZEL *zel_attach(const char *path, const char *name, uint32_t delete_upon_process_exit)
{
    ZEL *zel = zel_attach_store(path, name, false);
    if (delete_upon_process_exit)
        zel_attach_monitor(path, name);
    return zel;
}
