// Process set-up, store creation and attachment, and the two process helpers.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zel.defines.h"
#include "zel.private.h"

// Set by the first zel_init() call; zel_attach() and zel_attach_existing() assert on it before
// they touch any file.
uint32_t zel_init_called;

// One buffer per thread, so zel_backticks() calls in different threads don't overwrite each
// other's output. It is mapped on first use and kept for later calls; size is the mapped length,
// used the bytes of output held.
__thread char *zel_backticks_buffer;
__thread uint32_t zel_backticks_buffer_size;
__thread uint32_t zel_backticks_buffer_used;

extern "C" void zel_init(void)
{
    if (zel_init_called)
        return;
    // Set before the page size check and buffer set-up, so a later call returns at once and only
    // the first caller runs zel_thread_buffers_ensure() from here.
    zel_init_called = 1;
    long page = sysconf(_SC_PAGESIZE);
    ZEL_ASSERT(page == 4096, "Expected page size %u but kernel has page size %u", 4096u,
               static_cast<uint32_t>(page));
    zel_thread_buffers_ensure();
}

namespace {

void close_or_fail(int fd) { ZEL_ASSERT(close(fd) == 0, "close(): %u: ", errno); }

// Creates (or empties) one file of `size` zero bytes. Emptying first matters:
// a file left behind by a process killed while building it must not keep
// bytes of its own.
void create_zero_file(const char *file_name, off_t size)
{
    // O_TRUNC drops old content, and ftruncate() then extends the file from length 0, which makes
    // every byte read as zero.
    int fd = open(file_name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ZEL_ASSERT(fd >= 0, "open(): %u: ", errno);
    ZEL_ASSERT(ftruncate(fd, size) == 0, "ftruncate(): %u: ", errno);
    close_or_fail(fd);
}

void *map_shared(int fd, size_t size)
{
    // MAP_SHARED carries writes through to the file and to other processes that map it. Failure
    // comes back as MAP_FAILED, not null, so callers must compare with that.
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE | MAP_POPULATE, fd, 0);
}

// A new store is complete before anyone can see it: every window starts with
// all tab2 values in tab file 0 and one tab in use.
void write_window_records(const char *header_name)
{
    int fd = open(header_name, O_RDWR);
    ZEL_ASSERT(fd >= 0, "open(): %u: ", errno);
    void *p = map_shared(fd, ZEL_ZEL_MMAP_SIZE);
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    // The mapping stays valid after its descriptor is closed.
    close_or_fail(fd);
    auto *hdr = static_cast<ZEL_ZEL_MMAP *>(p);
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        for (auto &entry : hdr->wins[win].tabs)
            entry.tab = 0;
        hdr->wins[win].tabs_used = 1;
    }
    ZEL_ASSERT(munmap(p, ZEL_ZEL_MMAP_SIZE) == 0, "munmap(): %u: ", errno);
}

// Builds the whole tree under "path/name.zel.<pid>" and moves it into place
// with one rename. When another process won the race, our tree is removed and
// theirs is used.
void create_store(const char *path, const char *name, const char *store_dir)
{
    // Both names sit beside the final directory under the same path, so the rename stays within
    // one parent directory. With pid 1234 the tree is built in "path/name.zel.01234".
    char tmp_dir[256], tmp_header[256];
    unsigned pid = static_cast<unsigned>(getpid());
    ZEL_SNPRINTF(tmp_header, "%s/%s.zel.%05u/%s.zel", path, name, pid, name);
    ZEL_SNPRINTF(tmp_dir, "%s/%s.zel.%05u", path, name, pid);
    std::error_code ec;
    std::filesystem::remove_all(tmp_dir, ec); // left by an earlier process with our pid
    (void)mkdir(tmp_dir, 0777);
    // The header must exist at full size before write_window_records(), which opens it without
    // O_CREAT and maps the full length.
    create_zero_file(tmp_header, ZEL_ZEL_MMAP_SIZE);
    write_window_records(tmp_header);
    // Passing true makes zel_tab_create() build the same pid suffix as tmp_dir, so tab file 0 of
    // each window lands in the temporary tree and moves with it.
    for (uint32_t win = 0; win < ZEL_WINS; win++)
        zel_tab_create(path, name, win, 0, true);
    // rename() won't replace a directory that has entries, so a store already put in place by
    // another process survives and the call fails with EEXIST or ENOTEMPTY.
    if (rename(tmp_dir, store_dir) == 0)
        return;
    // Saved because remove_all() makes system calls that can change errno.
    int rename_errno = errno;
    bool lost_race = rename_errno == EEXIST || rename_errno == ENOTEMPTY;
    // The temporary tree is removed whatever the error was; only afterwards does any error other
    // than a lost race stop the process.
    std::filesystem::remove_all(tmp_dir, ec);
    errno = rename_errno;
    ZEL_ASSERT(lost_race, "rename(): %u: ", rename_errno);
}

// Launches zel.monitor with this process's pid and the store directory as its two arguments. The
// full program path is looked up first because zel_exec_child() does no PATH search.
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
    // Signal 0 delivers nothing; it only checks that the pid exists.
    ZEL_ASSERT(kill(child, 0) == 0, "ERROR: INTERNAL: pid %u does not exist as expected: %u: ",
               static_cast<unsigned>(child), errno);
}

} // namespace

// Creates one zero-filled tab file and, if needed, its window directory. For window 3, tab 0, pid
// 1234 and is_temp set, the file is "path/name.zel.01234/003/0000.tab"; without is_temp it is
// "path/name.zel/003/0000.tab". The store directory must already exist, since mkdir() adds just
// the last level. Its result is ignored because the window directory may be there already; if it
// is really missing, the open() in create_zero_file() fails.
void zel_tab_create(const char *path, const char *name, uint32_t win, uint32_t tab, bool is_temp, uint32_t size)
{
    char suffix[256], tab_name[256], win_dir[256];
    if (is_temp)
        ZEL_SNPRINTF(suffix, ".%05u", static_cast<unsigned>(getpid()));
    else
        suffix[0] = '\0';
    ZEL_SNPRINTF(tab_name, "%s/%s.zel%s/%03d/%04u.tab", path, name, suffix, static_cast<int>(win), tab);
    ZEL_SNPRINTF(win_dir, "%s/%s.zel%s/%03d", path, name, suffix, static_cast<int>(win));
    (void)mkdir(win_dir, 0777);
    create_zero_file(tab_name, size);
}

void zel_tab_create_file(const char *file_name, uint32_t size) { create_zero_file(file_name, size); }

// Maps an existing store and returns a new handle, or nullptr when the header can't be opened or
// has the wrong size. Later failures assert instead. It never creates files.
extern "C" ZEL *zel_attach_existing(const char *path, const char *name)
{
    ZEL_ASSERT_NOERRNO(zel_init_called, "zel_init() not previously called");
    char header_name[256];
    ZEL_SNPRINTF(header_name, "%s/%s.zel/%s.zel", path, name, name);
    // Only a complete header is a store; a short one must never be mapped.
    int fd = open(header_name, O_RDWR);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != ZEL_ZEL_MMAP_SIZE) {
        close_or_fail(fd);
        return nullptr;
    }
    auto *zel = static_cast<ZEL *>(calloc(1, sizeof(ZEL)));
    ZEL_ASSERT(zel != nullptr, "calloc(1, %lu): %u: ", static_cast<unsigned long>(sizeof(ZEL)), errno);
    void *p = map_shared(fd, ZEL_ZEL_MMAP_SIZE);
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    zel->zel_mmap = static_cast<ZEL_ZEL_MMAP *>(p);
    zel_count_mmap_add(zel, 1);
    close_or_fail(fd);
    // The handle keeps its own copies of both strings, so the caller may free or reuse its
    // arguments. Each copy is counted in count_xalloc.
    zel->path = strdup(path);
    zel->count_xalloc++;
    zel->name = strdup(name);
    zel->count_xalloc++;
    ZEL_ASSERT(zel->path && zel->name, "strdup(): %u: ", errno);
    zel->is_lockable = 1;
    zel->is_fixed_key_val_len = 0;
    zel->log = nullptr;
    // Comes last, once the mapping, the names and the flags are filled in.
    zel_handle_add(zel);
    return zel;
}

// Attaches to a store, creating it first if its directory doesn't exist. With
// delete_upon_process_exit set, it also starts the monitor, after the attach.
extern "C" ZEL *zel_attach(const char *path, const char *name, uint32_t delete_upon_process_exit)
{
    ZEL_ASSERT_NOERRNO(zel_init_called, "zel_init() not previously called");
    char header_name[256], store_dir[256];
    ZEL_SNPRINTF(header_name, "%s/%s.zel/%s.zel", path, name, name);
    ZEL_SNPRINTF(store_dir, "%s/%s.zel", path, name);
    struct stat st;
    if (stat(header_name, &st) != 0) {
        // Only a missing header may lead to creation; another error, such as denied permission,
        // stops here.
        ZEL_ASSERT(errno == ENOENT, "open(): %u: ", errno);
        // Missing directory: create it (or attach the one another process
        // created meanwhile). A directory without its header is no store.
        if (stat(store_dir, &st) != 0)
            create_store(path, name, store_dir);
        // Checks again whether this process built the store, lost the race or found a directory
        // already there, and refills st for the size check below.
        ZEL_ASSERT_NOERRNO(stat(header_name, &st) == 0,
                           "ERROR: '%s' is not a store: it exists without its header file", store_dir);
    }
    // A wrong size is reported here with a message, where zel_attach_existing() would just return
    // nullptr.
    ZEL_ASSERT_NOERRNO(st.st_size == ZEL_ZEL_MMAP_SIZE,
                       "ERROR: '%s' is not a store: its header file has %lu bytes instead of %u", store_dir,
                       static_cast<unsigned long>(st.st_size), ZEL_ZEL_MMAP_SIZE);
    ZEL *zel = zel_attach_existing(path, name);
    if (delete_upon_process_exit)
        start_monitor(store_dir);
    return zel;
}

// Runs a shell command and returns its output without trailing blanks and line ends. The result
// lives in the thread's buffer: the next call in this thread overwrites it and may move it, so
// copy what must last. No output gives an empty string.
extern "C" char *zel_backticks(const char *command)
{
    if (zel_backticks_buffer == nullptr) {
        zel_backticks_buffer_size = 4096;
        void *p = mmap(nullptr, zel_backticks_buffer_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
        zel_backticks_buffer = static_cast<char *>(p);
    }
    FILE *fp = popen(command, "r");
    ZEL_ASSERT(fp != nullptr, "popen('%s'): %u: ", command, errno);
    zel_backticks_buffer_used = 0;
    for (;;) {
        // One byte is held back for the terminator. The growth step below keeps room above zero,
        // so a read of 0 bytes means end of output or a read error, not a full buffer.
        size_t room = zel_backticks_buffer_size - zel_backticks_buffer_used - 1;
        size_t got = fread(zel_backticks_buffer + zel_backticks_buffer_used, 1, room, fp);
        if (got == 0)
            break;
        zel_backticks_buffer_used += static_cast<uint32_t>(got);
        // Example: 4095 bytes read into the first 4096 leave 1, so the buffer grows to 8192 and
        // the next read has room for 4096.
        if (zel_backticks_buffer_size - zel_backticks_buffer_used <= 1) {
            void *p = mremap(zel_backticks_buffer, zel_backticks_buffer_size, zel_backticks_buffer_size + 4096,
                             MREMAP_MAYMOVE);
            ZEL_ASSERT(p != MAP_FAILED, "mremap(): %u: ", errno);
            zel_backticks_buffer = static_cast<char *>(p);
            zel_backticks_buffer_size += 4096;
        }
    }
    // Strips spaces, carriage returns and newlines from the end only, so "a b \n" becomes "a b".
    // Stops at zero when the output was nothing else.
    while (zel_backticks_buffer_used > 0) {
        char c = zel_backticks_buffer[zel_backticks_buffer_used - 1];
        if (c != ' ' && c != '\r' && c != '\n')
            break;
        zel_backticks_buffer_used--;
    }
    zel_backticks_buffer[zel_backticks_buffer_used] = '\0';
    (void)pclose(fp);
    return zel_backticks_buffer;
}

// Forks and runs child_path with child_file as its argv[0]. The parent gets the child's pid at
// once and doesn't wait for it.
extern "C" pid_t zel_exec_child(const char *child_path, const char *child_file, const char *child_argument_1,
                                char *child_argument_2)
{
    pid_t pid = fork();
    ZEL_ASSERT(pid >= 0, "fork(): %d: ", errno);
    if (pid == 0) {
        execl(child_path, child_file, child_argument_1, child_argument_2, static_cast<char *>(nullptr));
        // Reached only in the child and only when execl() fails, since a successful call doesn't
        // return.
        ZEL_ASSERT(false, "execl(child_path='%s', ...): %d: ", child_path, errno);
    }
    return pid;
}
