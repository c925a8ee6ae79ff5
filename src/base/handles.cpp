// The handles this process has attached and not yet detached. A handle is a
// heap block that detach frees (and whose pages go back to the system), so a
// call through a detached handle would read unmapped memory: detach and the
// set-up and settings calls look the handle up here first, and one that is
// not attached is reported instead. The table is scanned without a lock, and
// holds no mutex that a fork could leave taken.
#include "base/zel.base.h"

namespace {

constexpr uint32_t ZEL_HANDLES_MAX = 4096;

ZEL *zel_handles[ZEL_HANDLES_MAX]; // null = free slot
uint32_t zel_handles_high;         // slots below this have been used

ZEL *slot_load(uint32_t i) { return __atomic_load_n(&zel_handles[i], __ATOMIC_ACQUIRE); }

bool is_live(const ZEL *zel)
{
    uint32_t high = __atomic_load_n(&zel_handles_high, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < high; i++)
        if (slot_load(i) == zel)
            return true;
    return false;
}

} // namespace

void zel_handle_add(ZEL *zel)
{
    for (;;) {
        uint32_t high = __atomic_load_n(&zel_handles_high, __ATOMIC_ACQUIRE);
        for (uint32_t i = 0; i < high; i++) {
            ZEL *expected = nullptr;
            if (slot_load(i) == nullptr &&
                __atomic_compare_exchange_n(&zel_handles[i], &expected, zel, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                return;
        }
        ZEL_ASSERT_NOERRNO(high < ZEL_HANDLES_MAX, "ERROR: more than %u stores attached at once by one process",
                           ZEL_HANDLES_MAX);
        __atomic_compare_exchange_n(&zel_handles_high, &high, high + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}

void zel_handle_remove(ZEL *zel)
{
    uint32_t high = __atomic_load_n(&zel_handles_high, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < high; i++) {
        ZEL *expected = zel;
        if (__atomic_compare_exchange_n(&zel_handles[i], &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            break;
    }
}

void zel_handle_check(const ZEL *zel)
{
    ZEL_ASSERT_NOERRNO(is_live(zel),
                       "ERROR: handle %p is not attached; was it detached already, or never returned by "
                       "zel_attach(_existing)()?",
                       static_cast<const void *>(zel));
}
