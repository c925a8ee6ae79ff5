// The handles of this process, and the memory they live in.
//
// A handle's memory is never given back to the system: detach zeroes it
// (the pages go back, the addresses stay mapped) and keeps it for a later
// attach. A call through a detached handle therefore reads zeros, never
// unmapped memory or another allocation's bytes: the key operations see its
// null header mapping and report it (zel_assert_attached, zel.ops.h).
//
// The table holds every handle memory of the process with its state. Detach
// and the set-up and settings calls look a handle up here, which also
// reports a pointer that was never a handle. The table grows in chunks that
// never move, each twice the size of the one before; it is read and changed
// without a lock and holds no mutex that a fork could leave taken.
#include <sys/mman.h>

#include "ops/zel.ops.h"

namespace {

enum : uint32_t {
    ZEL_HANDLE_UNSET = 0,    // the slot's handle is being made
    ZEL_HANDLE_MAKING = 1,   // taken by an attach that has not returned it yet
    ZEL_HANDLE_ATTACHED = 2, // returned by an attach, not detached
    ZEL_HANDLE_SPARE = 3,    // detached: zeroed, waiting for a later attach
};

struct Slot {
    ZEL *zel; // set once, before the state leaves ZEL_HANDLE_UNSET
    uint32_t state;
};

constexpr uint32_t ZEL_HANDLES_FIRST_CHUNK = 4096; // slots of chunk 0; chunk c has 4096 << c
constexpr uint32_t ZEL_HANDLES_CHUNKS = 19;        // some 2^31 handles in all

Slot *zel_handle_chunks[ZEL_HANDLES_CHUNKS];
uint32_t zel_handles_claimed; // slots below this have been handed out

// The handle's memory: whole pages, so that they can go back to the system
// while the addresses stay.
constexpr size_t ZEL_HANDLE_BYTES = (sizeof(ZEL) + ZEL_PAGE_SIZE - 1) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE;

uint32_t chunk_of(uint32_t i) { return 31 - __builtin_clz(i / ZEL_HANDLES_FIRST_CHUNK + 1); }
uint32_t chunk_first(uint32_t c) { return ZEL_HANDLES_FIRST_CHUNK * ((1u << c) - 1); }
size_t chunk_bytes(uint32_t c) { return sizeof(Slot) * (size_t(ZEL_HANDLES_FIRST_CHUNK) << c); }

Slot *chunk_load(uint32_t c) { return __atomic_load_n(&zel_handle_chunks[c], __ATOMIC_ACQUIRE); }

// Slot i, or null while its chunk is being made.
Slot *slot_at(uint32_t i)
{
    uint32_t c = chunk_of(i);
    Slot *chunk = chunk_load(c);
    return chunk != nullptr ? &chunk[i - chunk_first(c)] : nullptr;
}

uint32_t state_load(const Slot *s) { return __atomic_load_n(&s->state, __ATOMIC_ACQUIRE); }

bool state_change(Slot *s, uint32_t from, uint32_t to)
{
    return __atomic_compare_exchange_n(&s->state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Calls fn on each slot that holds a handle until it returns true; the slot
// it stopped at, or null.
template <typename Fn> Slot *find_slot(Fn fn)
{
    uint32_t claimed = __atomic_load_n(&zel_handles_claimed, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < claimed; i++) {
        Slot *s = slot_at(i);
        if (s != nullptr && state_load(s) != ZEL_HANDLE_UNSET && fn(s))
            return s;
    }
    return nullptr;
}

Slot *slot_of(const ZEL *zel, uint32_t state)
{
    return find_slot([&](Slot *s) { return s->zel == zel && state_load(s) == state; });
}

void *map_anonymous(size_t bytes)
{
    return mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

Slot *chunk_ensure(uint32_t c)
{
    if (Slot *chunk = chunk_load(c))
        return chunk;
    void *p = map_anonymous(chunk_bytes(c));
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    Slot *expected = nullptr;
    if (__atomic_compare_exchange_n(&zel_handle_chunks[c], &expected, static_cast<Slot *>(p), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return static_cast<Slot *>(p);
    munmap(p, chunk_bytes(c)); // another thread made it first
    return expected;
}

// Memory for a handle never had before, in a slot of its own.
ZEL *handle_make()
{
    void *p = map_anonymous(ZEL_HANDLE_BYTES);
    ZEL_ASSERT(p != MAP_FAILED, "calloc(1, %lu): %u: ", static_cast<unsigned long>(sizeof(ZEL)), errno);
    uint32_t i = __atomic_fetch_add(&zel_handles_claimed, 1u, __ATOMIC_ACQ_REL);
    ZEL_ASSERT_NOERRNO(i < chunk_first(ZEL_HANDLES_CHUNKS),
                       "ERROR: more than %u stores attached at once by one process", chunk_first(ZEL_HANDLES_CHUNKS));
    uint32_t c = chunk_of(i);
    Slot *s = &chunk_ensure(c)[i - chunk_first(c)];
    s->zel = static_cast<ZEL *>(p);
    __atomic_store_n(&s->state, ZEL_HANDLE_MAKING, __ATOMIC_RELEASE);
    return s->zel;
}

// A report in returning mode still ends the process when the thread holds a
// lock of the call's handle: what that lock guards may be half changed, and
// only the end of the process leaves it to the lock's next owner to repair.
// One look at each lock word: the report is the cold path.
bool holds_a_lock(const ZEL *zel)
{
    if (zel == nullptr || zel->zel_mmap == nullptr)
        return false;
    uint32_t tid = zel_lock_our_tid();
    for (uint32_t win = 0; win < ZEL_WINS; win++)
        if (zel_load_relaxed(zel->zel_mmap->wins[win].lock.lock) == tid)
            return true;
    return zel->q.q_lock != nullptr && zel_load_relaxed(zel->q.q_lock->lock.lock) == tid;
}

} // namespace

ZEL *zel_handle_new(void)
{
    Slot *spare = find_slot([](Slot *s) { return state_change(s, ZEL_HANDLE_SPARE, ZEL_HANDLE_MAKING); });
    return spare != nullptr ? spare->zel : handle_make();
}

void zel_handle_add(ZEL *zel)
{
    Slot *s = slot_of(zel, ZEL_HANDLE_MAKING);
    ZEL_ASSERT_NOERRNO(s != nullptr && state_change(s, ZEL_HANDLE_MAKING, ZEL_HANDLE_ATTACHED),
                       "ERROR: INTERNAL: handle %p was not made by zel_handle_new()", static_cast<const void *>(zel));
}

void zel_handle_remove(ZEL *zel)
{
    Slot *s = slot_of(zel, ZEL_HANDLE_ATTACHED);
    if (s == nullptr || !state_change(s, ZEL_HANDLE_ATTACHED, ZEL_HANDLE_MAKING))
        zel_handle_not_attached(zel);
    zel->zel_mmap = nullptr;
    // The pages go back to the system and read as zeros from now on.
    ZEL_ASSERT(madvise(zel, ZEL_HANDLE_BYTES, MADV_DONTNEED) == 0, "madvise(): %u: ", errno);
    __atomic_store_n(&s->state, ZEL_HANDLE_SPARE, __ATOMIC_RELEASE);
}

void zel_handle_check(const ZEL *zel)
{
    if (__builtin_expect(slot_of(zel, ZEL_HANDLE_ATTACHED) == nullptr, 0))
        zel_handle_not_attached(zel);
}

void zel_handle_not_attached(const ZEL *zel, int priority)
{
    if (zel == nullptr)
        zel_report_assert(__LINE__, __FILE__, nullptr, priority, ZEL_NULL_HANDLE_MESSAGE);
    zel_report_assert(__LINE__, __FILE__, nullptr, priority,
                      "ERROR: handle %p is not attached; was it detached already, or never returned by "
                      "zel_attach(_existing)()?",
                      static_cast<const void *>(zel));
}

void zel_error_check_handle(const ZEL *zel)
{
    int saved = zel_error_scope->default_code;
    zel_error_scope->default_code = ZEL_ERR_NOT_ATTACHED;
    ZEL_ASSERT_ATTACHED(zel);
    zel_error_scope->default_code = saved;
    zel_error_scope->zel = zel;
    zel_error_scope->holds_lock = holds_a_lock;
}
