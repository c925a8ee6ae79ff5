// Torture workers that share keys: counters several workers add to and keys
// several workers replace, beside replaces of keys of their own. What they
// did is in their journals too; an operation cut short by a kill is recorded
// as one that may or may not have happened.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "torture/torture.h"

// Every fourth slot runs a counter worker (the second of each four, so that a
// run of four workers has one beside its start-line and queue workers).
inline bool is_counter_slot(const TortureConfig &cfg, uint32_t slot)
{
    return slot % 4 == 1 && !is_line_slot(cfg, slot) && !is_queue_slot(cfg, slot);
}

[[noreturn]] void counter_worker_main(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot,
                                      uint64_t incarnation);

// After the run (workers stopped): every shared counter holds the sum of the
// journalled adds, give or take only the adds in flight at a kill; every
// shared key holds a value one of the workers wrote; the store holds exactly
// as many keys as the journals say are present, beside the library's own
// keys (no key stored twice); and no window has more tabs than distinct keys
// fall into it. Returns the number of failures, each passed to `fail`.
uint32_t check_counter_slots(const TortureConfig &cfg, const KeySets &keys, ZEL *zel, uint64_t library_keys,
                             const std::function<void(const std::string &)> &fail);
// Keys stored in the whole store (refs in use that name a key).
uint64_t keys_stored(ZEL *zel);
