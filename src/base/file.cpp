// Store files: the one way the library, the verifier and the zel tool open a
// file of a store, and the one way a new one is made. A store's directory may
// be reached by other users (or hold what a killed process left), so a name
// is never followed as a symbolic link, a FIFO or device found there is never
// opened for use (and a FIFO does not block the open), and a new file is
// created exclusively, its pages allocated before anything is written into a
// mapping of it: a full file system then fails a call, never a write.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/zel.base.h"

namespace {

constexpr int ZEL_FILE_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// An open refused because the name is a link (O_NOFOLLOW gives ELOOP).
bool is_link(int dirfd, const char *name)
{
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

int zel_file_open(const char *name, int flags, struct stat *st)
{
    int fd = open(name, flags | ZEL_FILE_FLAGS);
    if (fd < 0)
        return errno == ELOOP && is_link(AT_FDCWD, name) ? ZEL_FILE_NOT_REGULAR : -1;
    if (fstat(fd, st) != 0) {
        int fstat_errno = errno;
        close(fd);
        errno = fstat_errno;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        return ZEL_FILE_NOT_REGULAR;
    }
    return fd;
}

int zel_file_clear_at(int dirfd, const char *name)
{
    // A regular file at the name is our own kind, left by a process killed
    // while making it; anything else was put there by someone else.
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode))
        return ZEL_FILE_NOT_REGULAR;
    return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
}

int zel_file_create_at(int dirfd, const char *name)
{
    int fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | ZEL_FILE_FLAGS, 0600);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    int cleared = zel_file_clear_at(dirfd, name);
    if (cleared != 0)
        return cleared;
    return openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | ZEL_FILE_FLAGS, 0600);
}

int zel_file_allocate(int fd, uint64_t from, uint64_t len)
{
    int rc = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(len));
    errno = rc;
    return rc == 0 ? 0 : -1;
}

const char *zel_file_error(int rc)
{
    return rc == ZEL_FILE_NOT_REGULAR ? "not a regular file (a link, FIFO, device or directory is never used)"
                                      : strerror(errno);
}

void zel_file_check(int rc, const char *name)
{
    if (__builtin_expect(rc >= 0, 1))
        return;
    ZEL_ASSERT_NOERRNO(rc != ZEL_FILE_NOT_REGULAR,
                       "ERROR: '%s' is not a regular file; a store file is never a link, FIFO, device or directory",
                       name);
    ZEL_ASSERT(false, "open(): %u: ", errno);
}

// The thread checker follows mmap and munmap but not mremap: a mapping moved
// or grown onto addresses that another mapping left would inherit the
// accesses the checker recorded there, as if they had been made to it. In a
// build for the checker a growing mapping therefore moves onto a range just
// reserved with mmap, which the checker records as new; the pages already
// mapped stay mapped all the same.
void *zel_remap(void *addr, size_t old_size, size_t new_size)
{
#ifdef ZEL_TSAN
    if (new_size > old_size) {
        void *fresh = mmap(nullptr, new_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (fresh == MAP_FAILED)
            return fresh;
        return mremap(addr, old_size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, fresh);
    }
#endif
    return mremap(addr, old_size, new_size, MREMAP_MAYMOVE);
}
