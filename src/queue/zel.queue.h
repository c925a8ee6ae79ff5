// The queues' entry points that detach uses.
#pragma once

#include "ops/zel.ops.h"

// queue.cpp: gives back what the handle holds privately (its batches, and the
// items pulled to its caller and not pushed again) and releases its private
// lists; for detach. Takes the queue lock.
void zel_q_give_back(ZEL *zel);
// queue.cpp: for a caller that has itself taken the queue lock over from a
// dead owner (as a waiter's takeover would): finishes the owner's step and
// gives back the slots of ended processes.
void zel_q_repair_locked(ZEL *zel);
