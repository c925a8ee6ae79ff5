// What every kind of torture worker does around its store operations: the
// journal of its slot, replayed when an incarnation starts and appended to
// after each operation that returned, and the operation it is inside of,
// published before the call so that the next incarnation can settle it
// after a kill.
#pragma once

#include <cstdint>
#include <vector>

#include "torture/journal.h"
#include "torture/torture.h"

class WorkerJournal {
  public:
    // Replays the slot's journal into `state` and opens it for appending;
    // `ok` is false (errno set) when it cannot be opened.
    WorkerJournal(const TortureConfig &cfg, Shared *shared, uint32_t slot, uint32_t key_count);
    ~WorkerJournal();
    WorkerJournal(const WorkerJournal &) = delete;
    WorkerJournal &operator=(const WorkerJournal &) = delete;

    bool ok() const { return fd_ >= 0; }
    Slot &slot() { return slot_; }
    std::vector<KeyState> state; // the worker's own keys, as its journal gives them

    // Times an operation (the killer watches for hangs and sorts kills by it).
    void mark_start();
    // Publishes the operation about to be called: fields first, seq last, so
    // that a kill while publishing leaves nothing in flight.
    void begin(uint32_t key, uint32_t op, uint32_t a);
    // Journals an operation that returned and folds it into `state`; false
    // when the write failed.
    bool end(uint32_t key, uint32_t op, uint32_t result, uint32_t a, uint32_t b);
    // The operation an earlier incarnation was killed in, if any, copied to
    // `op`; the record that settles it (the next end()) takes its seq. The
    // published operation itself stays: a kill while settling leaves the same
    // question to the next incarnation.
    bool unsettled(InFlight &op);

  private:
    Slot &slot_;
    int fd_ = -1;
    uint32_t seq_ = 0;
};
