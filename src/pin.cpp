// Values used in place. Queues, the shared log and the start line work on
// their shared records through addresses, without the window lock, for as long
// as they live. Two things keep such an address good: the record is marked
// pinned, so compaction and splitting never move it, and the pages holding the
// value are mapped apart from the tab's own mapping, which moves whenever the
// tab grows or is remapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "zel.defines.h"
#include "zel.lock.h"
#include "zel.private.h"

#define ZEL_PAGE 4096u

namespace {

// The pin table belongs to the handle, which threads of a process may share
// (horses of one race, for one); pins are set-up work, so one lock will do.
std::mutex pin_table_mutex;

ZEL_PIN *free_pin(ZEL *zel)
{
    for (auto &pin : zel->pins)
        if (pin.map == nullptr)
            return &pin;
    ZEL_ASSERT_NOERRNO(false, "ERROR: more than %u values of this handle are used in place", ZEL_PINS_MAX);
    return nullptr;
}

void map_pin(ZEL *zel, ZEL_PIN *pin, uint32_t win, uint32_t tab, uint64_t val_off, uint32_t val_len)
{
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    uint64_t first = val_off / ZEL_PAGE * ZEL_PAGE;
    uint64_t end = val_off + (val_len ? val_len : 1);
    uint64_t len = (end - first + ZEL_PAGE - 1) / ZEL_PAGE * ZEL_PAGE;
    struct stat st;
    int fd = zel_file_open(name, O_RDWR, &st);
    zel_file_check(fd, name);
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, static_cast<off_t>(first));
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    ZEL_ASSERT(close(fd) == 0, "close(): %u: ", errno);
    pin->map = p;
    pin->map_len = static_cast<uint32_t>(len);
    pin->val = static_cast<char *>(p) + (val_off - first);
    zel_count_mmap_add(zel, 1);
}

void release(ZEL *zel, ZEL_PIN *pin)
{
    ZEL_ASSERT(munmap(pin->map, pin->map_len) == 0, "munmap(): %u: ", errno);
    *pin = ZEL_PIN{};
    zel_count_mmap_add(zel, -1);
}

} // namespace

char *zel_pin_uid_val(ZEL *zel, uint32_t uid, uint32_t *val_len)
{
    ZEL_ASSERT_HANDLE(zel);
    ZEL_UID u{uid};
    uint32_t win = u.as_part.win;
    std::lock_guard<std::mutex> guard(pin_table_mutex);
    ZEL_PIN *pin = free_pin(zel);
    zel_win_lock(zel, win);
    char *val = nullptr;
    uint32_t tab;
    ZEL_RECORD rec;
    if (zel_find_uid_locked(zel, uid, &tab, &rec)) {
        uint64_t val_off = uint64_t(rec.pos) + 1 + 2 * zel_len_len(zel) + rec.key_len;
        map_pin(zel, pin, win, tab, val_off, rec.val_len);
        *val_len = rec.val_len;
        val = pin->val;
    }
    zel_win_unlock(zel, win);
    return val;
}

void zel_unpin(ZEL *zel, const void *val)
{
    std::lock_guard<std::mutex> guard(pin_table_mutex);
    for (auto &pin : zel->pins)
        if (pin.map != nullptr && pin.val == val) {
            release(zel, &pin);
            return;
        }
    ZEL_ASSERT_NOERRNO(false, "ERROR: INTERNAL: %p is not a value used in place", val);
}

void zel_unpin_all(ZEL *zel)
{
    std::lock_guard<std::mutex> guard(pin_table_mutex);
    for (auto &pin : zel->pins)
        if (pin.map != nullptr)
            release(zel, &pin);
}
