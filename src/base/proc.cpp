// Whether a process maps a store. Every process that uses a store maps its
// files for as long as it does (the header for as long as a handle is
// attached, a value used in place for as long as it is pinned), so a process
// whose memory maps none of them does not use the store, whatever ids it
// carries: its pid may be a dead user's given again, or it may have run
// another program since. Files are compared as the memory maps under /proc
// name them (device and inode), on both sides: what stat reports may differ
// from that on file systems that stack others (overlays, subvolumes).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/zel.base.h"

namespace {

// All of a /proc maps file, NUL-terminated; false (errno set) when it cannot
// be opened or read. The text of a process that has ended is empty.
bool read_maps(const char *name, std::vector<char> *text)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->assign(65536, '\0');
    size_t used = 0;
    for (;;) {
        if (text->size() - used < 4096)
            text->resize(text->size() * 2);
        ssize_t n = read(fd, text->data() + used, text->size() - used - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int read_errno = errno;
            close(fd);
            errno = read_errno;
            (*text)[used] = '\0';
            return n == 0;
        }
        used += static_cast<size_t>(n);
    }
}

struct MapsLine {
    uintptr_t start = 0;
    uintptr_t end = 0;
    ZEL_MAPPED_FILE file;
};

// Calls fn(line) for each line of maps text until fn returns true; returns
// whether it did. A line is "start-end perms offset major:minor inode path".
template <typename Fn> bool find_line(const char *text, Fn fn)
{
    for (const char *p = text; *p != '\0';) {
        MapsLine l;
        unsigned long long start = 0, end = 0, inode = 0;
        if (sscanf(p, "%llx-%llx %*s %*s %x:%x %llu", &start, &end, &l.file.dev_major, &l.file.dev_minor, &inode) ==
            5) {
            l.start = static_cast<uintptr_t>(start);
            l.end = static_cast<uintptr_t>(end);
            l.file.inode = inode;
            if (fn(l))
                return true;
        }
        const char *eol = strchr(p, '\n');
        if (eol == nullptr)
            break;
        p = eol + 1;
    }
    return false;
}

bool same_file(const ZEL_MAPPED_FILE &a, const ZEL_MAPPED_FILE &b)
{
    return a.inode == b.inode && a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}

} // namespace

bool zel_mapped_file_at(const void *addr, ZEL_MAPPED_FILE *file)
{
    std::vector<char> text;
    if (!read_maps("/proc/self/maps", &text))
        return false;
    auto at = reinterpret_cast<uintptr_t>(addr);
    // Inode 0: anonymous memory, a stack, the heap; no file to compare.
    return find_line(text.data(),
                     [&](const MapsLine &l) {
                         if (at < l.start || at >= l.end)
                             return false;
                         *file = l.file;
                         return true;
                     }) &&
           file->inode != 0;
}

ZEL_MAPS zel_proc_maps(uint32_t id, const ZEL_MAPPED_FILE &file)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/%u/maps", id);
    std::vector<char> text;
    if (!read_maps(name, &text))
        return errno == ENOENT || errno == ESRCH ? ZEL_MAPS::no : ZEL_MAPS::unknown;
    return find_line(text.data(), [&](const MapsLine &l) { return same_file(l.file, file); }) ? ZEL_MAPS::yes
                                                                                              : ZEL_MAPS::no;
}
