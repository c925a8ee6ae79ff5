// Whether a process maps a store. Every process that uses a store maps its
// files for as long as it does (the header for as long as a handle is
// attached, a value used in place for as long as it is pinned), so a process
// whose memory maps none of them does not use the store, whatever ids it
// carries: its pid may be a dead user's given again, or it may have run
// another program since. Files are compared as the memory maps under /proc
// name them (device and inode), on both sides: what stat reports may differ
// from that on file systems that stack others (overlays, subvolumes).
//
// A lock waiter asks this on the path of a key operation, which allocates
// nothing from the heap and may run on a small stack: a map is read in small
// chunks, keeping of each line only its head, the fields before the path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/zel.base.h"

namespace {

struct MapsLine {
    uintptr_t start = 0;
    uintptr_t end = 0;
    ZEL_MAPPED_FILE file;
};

// "start-end perms offset major:minor inode path"
bool parse_line(const char *head, MapsLine *l)
{
    unsigned long long start = 0, end = 0, inode = 0;
    if (sscanf(head, "%llx-%llx %*s %*s %x:%x %llu", &start, &end, &l->file.dev_major, &l->file.dev_minor, &inode) != 5)
        return false;
    l->start = static_cast<uintptr_t>(start);
    l->end = static_cast<uintptr_t>(end);
    l->file.inode = inode;
    return true;
}

// Calls fn(line) for the lines of the maps file `name` until fn returns
// true: 1 when it did, 0 when no line made it, -1 (errno set) when the file
// cannot be opened or read. The map of a process that has ended is empty.
template <typename Fn> int find_line(const char *name, Fn fn)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char chunk[2048], head[128];
    size_t head_len = 0;
    int found = 0;
    while (found == 0) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            found = n < 0 ? -1 : 0;
            break;
        }
        for (ssize_t i = 0; i < n && found == 0; i++) {
            if (chunk[i] != '\n') {
                if (head_len < sizeof head - 1)
                    head[head_len++] = chunk[i];
                continue;
            }
            head[head_len] = '\0';
            head_len = 0;
            MapsLine l;
            if (parse_line(head, &l) && fn(l))
                found = 1;
        }
    }
    int read_errno = errno;
    close(fd);
    errno = read_errno;
    return found;
}

bool same_file(const ZEL_MAPPED_FILE &a, const ZEL_MAPPED_FILE &b)
{
    return a.inode == b.inode && a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}

} // namespace

bool zel_mapped_file_at(const void *addr, ZEL_MAPPED_FILE *file)
{
    auto at = reinterpret_cast<uintptr_t>(addr);
    // Inode 0: anonymous memory, a stack, the heap; no file to compare.
    return find_line("/proc/self/maps",
                     [&](const MapsLine &l) {
                         if (at < l.start || at >= l.end)
                             return false;
                         *file = l.file;
                         return true;
                     }) == 1 &&
           file->inode != 0;
}

ZEL_MAPS zel_proc_maps(uint32_t id, const ZEL_MAPPED_FILE &file)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/%u/maps", id);
    switch (find_line(name, [&](const MapsLine &l) { return same_file(l.file, file); })) {
    case 1: return ZEL_MAPS::yes;
    case 0: return ZEL_MAPS::no;
    default: return errno == ENOENT || errno == ESRCH ? ZEL_MAPS::no : ZEL_MAPS::unknown;
    }
}
