// The queues' entry points that detach uses.
#pragma once

#include "ops/zel.ops.h"

// queue.cpp: gives back what the handle holds privately (its batches, and the
// items pulled to its caller and not pushed again) and releases its private
// lists; for detach. Takes the queue lock.
void zel_q_give_back(ZEL *zel);
// queue.cpp: called between the steps of a queue set-up (zel_q_new) when set;
// null but in tests, which end or stop a set-up there.
extern void (*zel_q_new_step_hook)();
// queue.cpp: for a caller that has itself taken the queue lock over from a
// dead owner (as a waiter's takeover would): finishes the owner's step and
// gives back the slots of ended processes.
void zel_q_repair_locked(ZEL *zel);
// Slot `slot` of the slots value q.q_slots. Slots start at the first cache
// line after the header: each process's slot is written by it alone, all the
// time, and must share no line with another's. A value's offset in its page
// is the same in every process that maps it.
inline ZEL_Q_SLOT_MMAP *zel_q_slot_at(const ZEL_Q &q, uint32_t slot)
{
    uintptr_t after = reinterpret_cast<uintptr_t>(q.q_slots) + sizeof(ZEL_Q_SLOTS_MMAP);
    char *first = reinterpret_cast<char *>((after + 63) / 64 * 64);
    return reinterpret_cast<ZEL_Q_SLOT_MMAP *>(first + uint64_t(slot) * q.q_slots->slot_size);
}
