// The torture worker of start lines. Its keys are start lines: values used in
// place, in the same windows as every other worker's keys, so their tabs split
// and compact all the time around them. It creates them and runs races of one
// horse on them, each raising the line's count by one; the journal gives the
// count every line must hold. A race of several horses is left out: a horse
// killed on its way to the line would time the others out.
#include <algorithm>
#include <random>

#include "torture/worker_base.h"

namespace {

// Lines are few beside the other workers' keys: one pinned record keeps its
// tab2 in its tab for good.
constexpr uint32_t LINES_MAX = 1024;

class LineWorker : WorkerBase {
  public:
    LineWorker(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot, uint64_t incarnation)
        : WorkerBase(cfg, keys, shared, slot),
          lines_(std::min<uint32_t>(LINES_MAX, static_cast<uint32_t>(keys[slot].size()))),
          rng_(cfg.seed * 7777777u + slot * 104729u + incarnation)
    {
    }

    [[noreturn]] void run()
    {
        start();
        settle();
        run_until_stopped([this] {
            uint32_t key = static_cast<uint32_t>(rng_() % lines_);
            if (!state_[key].present)
                init(key);
            else if (rng_() % 5 != 0)
                race(key);
            else
                look(key);
        });
    }

  private:
    uint32_t lines_;
    std::mt19937_64 rng_;

    const char *name(uint32_t key) const { return keys_[key].data(); }
    uint32_t len(uint32_t key) const { return static_cast<uint32_t>(keys_[key].size()); }

    // The line's count as a lookup finds it; the lookup leaves its id in zel_uid.
    int count_of(uint32_t key, uint32_t op)
    {
        hash(key);
        uint32_t r = zel_get_key_val_copy(zel_);
        if (r == ZEL_RET_NOT_FOUND)
            return -1;
        if (r != ZEL_RET_FOUND || zel_val_len != 1)
            fail(key, op, "lookup returned %u with %u bytes", r, zel_val_len);
        return static_cast<uint8_t>(zel_val[0]);
    }

    // The operation an earlier incarnation was killed in: the line is there
    // or not, its count one more or not.
    void settle()
    {
        InFlight in_flight;
        if (!journal_.unsettled(in_flight))
            return;
        uint32_t key = in_flight.key, op = in_flight.op;
        const KeyState &before = state_.at(key);
        int count = count_of(key, OP_RESOLVE);
        bool present = count >= 0;
        if (before.present && (!present || zel_uid != before.uid))
            fail(key, op, "after a kill the line is %s (id %08x, was %08x)", present ? "moved" : "lost", zel_uid,
                 before.uid);
        uint32_t next = static_cast<uint32_t>(before.count + 1) & 0xFF;
        bool stepped = op == OP_LINE_RUN && static_cast<uint32_t>(count) == next;
        bool fits = !present || (before.present ? count == before.count || stepped : count == 0);
        if (!fits)
            fail(key, op, "after a kill the line counts %d, which no step from %ld gives", count,
                 static_cast<long>(before.count));
        uint8_t result = present ? RESOLVED_PRESENT | RESOLVED_LINE : RESOLVED_LINE;
        end(key, OP_RESOLVE, result, present ? static_cast<uint32_t>(count) : 0, present ? zel_uid : 0);
    }

    void init(uint32_t key)
    {
        begin(key, OP_LINE_INIT, 0);
        zel_race_init(zel_, name(key), len(key));
        end(key, OP_LINE_INIT, ZEL_RET_PUT, 0, zel_uid);
    }

    void race(uint32_t key)
    {
        const KeyState &k = state_[key];
        uint32_t horses = static_cast<uint32_t>(k.count + 1) & 0xFF;
        begin(key, OP_LINE_RUN, horses);
        zel_race_start(zel_, name(key), len(key), horses);
        if (zel_uid != k.uid)
            fail(key, OP_LINE_RUN, "the race found the line at id %08x, not %08x", zel_uid, k.uid);
        end(key, OP_LINE_RUN, ZEL_RET_FOUND, horses, 0);
    }

    void look(uint32_t key)
    {
        const KeyState &k = state_[key];
        begin(key, OP_GET_KEY, 0);
        int count = count_of(key, OP_GET_KEY);
        if (count != k.count || zel_uid != k.uid)
            fail(key, OP_GET_KEY, "the line counts %d at id %08x, expected %ld at %08x", count, zel_uid,
                 static_cast<long>(k.count), k.uid);
        end(key, OP_GET_KEY, ZEL_RET_FOUND, 0, 0);
    }
};

} // namespace

void line_worker_main(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot,
                      uint64_t incarnation)
{
    LineWorker(cfg, keys, shared, slot, incarnation).run();
}
