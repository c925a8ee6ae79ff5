// Values used in place. Queues, the shared log and the start line work on
// their shared records through addresses, without the window lock, for as long
// as they live. Two things keep such an address good: the record is marked
// pinned, so compaction and splitting never move it, and the pages holding the
// value are mapped apart from the tab's own mapping, which moves whenever the
// tab grows or is remapped.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "ops/zel.ops.h"


namespace {

// The pin tables belong to the handles, which threads of a process may share
// (up to 255 horses of one race, for one). The mutex guards only the table
// itself, never a wait for a window lock or another thread: so a fork, which
// takes it first (see below), never waits for long, and the child's copy is
// never left locked by a thread the child does not have.
std::mutex pin_table_mutex;
constexpr uint32_t ZEL_PINS_FIRST = 16;

void pin_table_lock() { pin_table_mutex.lock(); }
void pin_table_unlock() { pin_table_mutex.unlock(); }

[[gnu::constructor]] void register_fork_handlers()
{
    pthread_atfork(pin_table_lock, pin_table_unlock, pin_table_unlock);
}

// A free entry of the table, which grows when it has none. Mutex held.
ZEL_PIN *free_pin(ZEL *zel)
{
    for (uint32_t i = 0; i < zel->pins_max; i++)
        if (zel->pins[i].map == nullptr)
            return &zel->pins[i];
    uint32_t old_max = zel->pins_max;
    uint32_t new_max = old_max ? 2 * old_max : ZEL_PINS_FIRST;
    auto *grown = static_cast<ZEL_PIN *>(realloc(zel->pins, size_t(new_max) * sizeof(ZEL_PIN)));
    ZEL_ASSERT(grown != nullptr, "ERROR: realloc(%lu): %u", static_cast<unsigned long>(new_max * sizeof(ZEL_PIN)),
               errno);
    for (uint32_t i = old_max; i < new_max; i++)
        grown[i] = ZEL_PIN{};
    zel->pins = grown;
    zel->pins_max = new_max;
    return &grown[old_max];
}

// Maps the whole pages holding the value. The caller enters the mapping in
// the table and in the handle's count of mappings together, under the mutex,
// so that a child forked in between finds the two agreeing.
ZEL_PIN map_pin(const ZEL *zel, uint32_t win, uint32_t tab, uint64_t val_off, uint32_t val_len)
{
    char name[256];
    zel_tab_name(name, zel, win, tab, "");
    uint64_t first = val_off / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE;
    uint64_t end = val_off + (val_len ? val_len : 1);
    uint64_t len = (end - first + ZEL_PAGE_SIZE - 1) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE;
    struct stat st;
    int fd = zel_file_open(name, O_RDWR, &st);
    zel_file_check(fd, name);
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, static_cast<off_t>(first));
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    ZEL_ASSERT(close(fd) == 0, "close(): %u: ", errno);
    return ZEL_PIN{p, static_cast<uint32_t>(len), static_cast<char *>(p) + (val_off - first)};
}

void unmap_pin(const ZEL_PIN &pin) { ZEL_ASSERT(munmap(pin.map, pin.map_len) == 0, "munmap(): %u: ", errno); }

} // namespace

// Only a record stored pinned may be pinned: any other one moves whenever
// its tab is compacted or split, and the pin would go on pointing at the old
// bytes while everybody else uses the new ones.
char *zel_pin_uid_val(ZEL *zel, uint32_t uid, uint32_t *val_len)
{
    zel_assert_attached(zel);
    ZEL_UID u{uid};
    uint32_t win = u.as_part.win;
    zel_win_lock(zel, win);
    uint32_t tab;
    ZEL_RECORD rec;
    bool found = zel_find_uid_locked(zel, uid, &tab, &rec);
    bool in_place = found && zel_record_is_pinned(zel->tabs[win][tab].tab_mmap, rec.pos);
    ZEL_PIN pin{};
    if (in_place)
        pin = map_pin(zel, win, tab, uint64_t(rec.pos) + 1 + 2 * zel_len_len(zel) + rec.key_len, rec.val_len);
    zel_win_unlock(zel, win);
    if (!found)
        return nullptr;
    ZEL_ASSERT_NOERRNO(in_place, "ERROR: %s(): the value of id %08x was not stored to be used in place",
                       "zel_pin_uid_val", uid);
    {
        std::lock_guard<std::mutex> guard(pin_table_mutex);
        *free_pin(zel) = pin;
        zel_count_mmap_add(zel, 1);
    }
    *val_len = rec.val_len;
    return pin.val;
}

void zel_unpin(ZEL *zel, const void *val)
{
    ZEL_PIN pin{};
    {
        std::lock_guard<std::mutex> guard(pin_table_mutex);
        for (uint32_t i = 0; i < zel->pins_max && pin.map == nullptr; i++)
            if (zel->pins[i].map != nullptr && zel->pins[i].val == val) {
                pin = zel->pins[i];
                zel->pins[i] = ZEL_PIN{};
                zel_count_mmap_add(zel, -1);
            }
    }
    ZEL_ASSERT_NOERRNO(pin.map != nullptr, "ERROR: INTERNAL: %p is not a value used in place", val);
    unmap_pin(pin);
}

void zel_unpin_all(ZEL *zel)
{
    std::lock_guard<std::mutex> guard(pin_table_mutex);
    for (uint32_t i = 0; i < zel->pins_max; i++)
        if (zel->pins[i].map != nullptr) {
            unmap_pin(zel->pins[i]);
            zel_count_mmap_add(zel, -1);
        }
    free(zel->pins);
    zel->pins = nullptr;
    zel->pins_max = 0;
}
