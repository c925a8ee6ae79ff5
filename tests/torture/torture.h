// The kill -9 torture: worker processes that hammer one store and journal
// what returned, and the killer that shoots them at random moments.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zel.h"

// The operation a worker is inside of, published before the call. The fields
// are written first and seq last, so a worker killed while publishing leaves
// the previous (already journalled) seq and nothing is taken to be in flight.
struct InFlight {
    std::atomic<uint32_t> seq;
    uint32_t key;
    uint32_t op;
    uint32_t a;
};

// One worker slot, in memory shared between the killer and every incarnation
// of the slot's worker.
struct Slot {
    std::atomic<pid_t> pid;
    InFlight in_flight;
    std::atomic<uint64_t> op_start_ns;      // CLOCK_MONOTONIC; 0 between operations
    std::atomic<uint64_t> op_start_real_ns; // CLOCK_REALTIME, to compare with file times
    std::atomic<uint64_t> ops;              // operations returned, all incarnations
    std::atomic<uint64_t> max_op_ns;
    std::atomic<uint64_t> resolved; // operations found in flight after a kill
    std::atomic<uint32_t> ready;    // set once the worker runs its loop
};

struct Shared {
    std::atomic<uint32_t> stop;
    uint64_t start_ns; // CLOCK_MONOTONIC when the run started
    uint64_t ramp_ns;  // the part of each key set in use grows over this time
    Slot slots[];
};

struct TortureConfig {
    std::string dir;         // holds the store and the journals
    std::string store = "t"; // store name
    uint32_t workers = 4;
    uint32_t kills = 200;
    double seconds = 30; // the run lasts at least this long
    uint32_t keys_per_worker = 8000;
    uint32_t rows = 1;               // keys fall into this many rows of each tab
    uint32_t natural_recoveries = 6; // dead owners' locks left to the waiters' takeover
    uint32_t line_workers = 1;       // slots before the queue worker's run start lines (worker_pins.cpp)
    uint64_t seed = 1;
    bool verbose = false;
};

// All keys of every slot, found once by the killer and inherited by workers.
using KeySets = std::vector<std::vector<std::string>>;
KeySets torture_make_keys(const TortureConfig &cfg);

std::string journal_path(const TortureConfig &cfg, uint32_t slot);

// Runs one incarnation of a worker: replays its journal, settles the
// operation it was killed in, then works until told to stop. Never returns.
[[noreturn]] void worker_main(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot,
                              uint64_t incarnation);

// worker_queue.cpp: the last slot runs a queue worker.
inline bool is_queue_slot(const TortureConfig &cfg, uint32_t slot) { return slot + 1 == cfg.workers; }
// The worker of a slot among the cfg.line_workers before the queue worker's: it
// owns start lines (values used in place) and runs races of one horse on them.
inline bool is_line_slot(const TortureConfig &cfg, uint32_t slot)
{
    return !is_queue_slot(cfg, slot) && slot + 1 + cfg.line_workers >= cfg.workers;
}
[[noreturn]] void line_worker_main(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot,
                                   uint64_t incarnation);

uint64_t now_ns(int clock);

// worker_queue.cpp: the queue worker also writes into the shared log the
// killer runs.
void torture_queue_setup(const TortureConfig &cfg, ZEL *zel);
[[noreturn]] void queue_worker_main(const TortureConfig &cfg, Shared *shared, uint32_t slot, uint64_t incarnation);
void torture_queue_hand_over(ZEL *zel, uint32_t tid);
std::string torture_queue_check(const TortureConfig &cfg, ZEL *zel); // "" when sound
// Rounds of processes racing to make and attach to the queues of a store of
// their own, some killed during the set-up; "" when after each round the
// queues attach or can be made, with every item on one list, and no process
// waited for ever.
std::string torture_queue_setup_kills(const TortureConfig &cfg, std::mt19937_64 &rng, uint32_t rounds, uint32_t *kills);

// worker_log.cpp: the shared log, its writer's place passed between log
// workers that end through exit() and SIGKILL. The setup joins the killer to
// the log; tick reaps, kills and restarts log workers (a failure's text, or
// ""); stop lets them end; the check leaves the log and reads its file.
void torture_log_setup(const TortureConfig &cfg, ZEL *zel);
void torture_log_start(const TortureConfig &cfg);
std::string torture_log_tick(const TortureConfig &cfg, std::mt19937_64 &rng, bool stopping);
std::string torture_log_stop(const TortureConfig &cfg, std::mt19937_64 &rng);
std::string torture_log_check(const TortureConfig &cfg, ZEL *zel, std::string *figures);
