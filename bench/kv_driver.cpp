// zel_bench_kv: the same key/value work for every system, with 1, 2, 4, ...
// processes. Per run: a fresh store; puts of distinct keys (each process its
// own keys, in random order); gets of stored keys; gets of missing keys;
// deletes. Prints CSV rows (see harness.h) with the median of --reps runs:
// operations per second or, with --counters, cycles and instructions per
// operation from each process's hardware counters around its loop (when the
// kernel gives them).
//
//   zel_bench_kv --dir D [--keys N] [--procs 1,2,4] [--reps 3] [--sample 100000] [--counters]
//                [--slow-sample 5000]
//                [--systems zelstore,lmdb/txn1000,...]

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>

#include "hw_counters.h"
#include "kv.h"

namespace zb {
namespace {

// A run of one system with p processes: the store is filled up to
// keys - sample keys, then each repetition times `sample` puts of the missing
// keys, gets of stored keys, gets of keys never stored and deletes of the keys
// just put (in another order), which leaves the store as the fill left it.
struct Plan {
    uint32_t keys;   // keys stored after each put phase
    uint32_t sample; // operations timed per phase
    unsigned reps;
    // Hardware counters switched on slow some loops down on some machines (on
    // a VM here, the put loop by about 45 %): a run either times its loops or
    // counts their cycles and instructions, never both.
    bool counters;
    KeySeq put_order; // [0, keys - sample) filled, the rest put
    KeySeq get_order; // stored keys to get
    KeySeq miss_order;
    KeySeq del_order; // the put keys, in another order

    uint32_t fill() const { return keys - sample; }
};

Plan make_plan(uint32_t keys, uint32_t sample, unsigned reps, bool counters)
{
    std::vector<uint32_t> put = permutation(keys, 1), get = permutation(keys, 2), del;
    get.resize(sample);
    for (uint32_t i : permutation(sample, 3))
        del.push_back(put[keys - sample + i]);
    return Plan{keys, sample, reps, counters, KeySeq(put), KeySeq(get), KeySeq(get, keys), KeySeq(del)};
}

// The steps of one fleet of processes, in order. The first fleet of a system
// fills its store; its first puts are followed by the memory and growth
// figures.
enum Step : unsigned { kFill, kPut, kMem, kSplits, kCompactions, kGet, kMiss, kDel };
const char *const kStepNames[] = {"fill", "put", "memory", "splits", "compactions", "get", "miss", "del"};

std::vector<Step> steps(unsigned reps, bool first)
{
    std::vector<Step> v;
    if (first)
        v.push_back(kFill);
    for (unsigned r = 0; r < reps; r++) {
        v.push_back(kPut);
        if (first && r == 0)
            v.insert(v.end(), {kMem, kSplits, kCompactions});
        v.insert(v.end(), {kGet, kMiss, kDel});
    }
    return v;
}

// The part of order[first, first + n) that child c of p works on.
KeyView slice(const KeySeq &order, size_t first, size_t n, unsigned c, unsigned p)
{
    size_t b = first + n * c / p, e = first + n * (c + 1) / p;
    return order.view(b, e - b);
}

// What child c of p does in one step; returns the step's figure.
double child_step(KvSystem &sys, const Plan &plan, Step step, unsigned c, unsigned p)
{
    auto run = [&](KvOp op, const KeySeq &order, size_t first, size_t n) {
        return double(sys.run(op, slice(order, first, n, c, p)));
    };
    uint64_t splits = 0, compactions = 0;
    switch (step) {
    case kFill: return run(KvOp::Fill, plan.put_order, 0, plan.fill());
    case kPut: return run(KvOp::Put, plan.put_order, plan.fill(), plan.sample);
    case kMem: return c == 0 ? double(sys.memory_bytes()) : 0;
    case kSplits:
    case kCompactions:
        if (c != 0)
            return 0;
        if (!sys.growth_counts(&splits, &compactions))
            return -1;
        return double(step == kSplits ? splits : compactions);
    case kGet: return run(KvOp::Get, plan.get_order, 0, plan.sample);
    case kMiss: return run(KvOp::Get, plan.miss_order, 0, plan.sample);
    case kDel: return run(KvOp::Del, plan.del_order, 0, plan.sample);
    }
    return 0;
}

bool timed(Step st) { return st == kPut || st == kGet || st == kMiss || st == kDel; }

struct Outcome {
    std::vector<Step> steps;
    std::vector<double> wall, figure;       // per step
    std::vector<HwCounters::Counts> counts; // per step, summed over the processes; -1 when not counted

    // Index of the first step st (the steps include it).
    size_t at(Step st) const { return size_t(std::find(steps.begin(), steps.end(), st) - steps.begin()); }
};

// The hardware counts of every child in every step, in memory the children share with the parent.
class SharedCounts {
  public:
    SharedCounts(size_t steps, unsigned procs) : n_(steps * procs), procs_(procs)
    {
        void *p = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            die("kv: mmap of %zu bytes failed: %s", bytes(), strerror(errno));
        c_ = static_cast<HwCounters::Counts *>(p);
        for (size_t i = 0; i < n_; i++)
            c_[i] = HwCounters::Counts{};
    }
    ~SharedCounts() { munmap(c_, bytes()); }
    SharedCounts(const SharedCounts &) = delete;
    SharedCounts &operator=(const SharedCounts &) = delete;

    HwCounters::Counts &at(size_t step, unsigned child) { return c_[step * procs_ + child]; }
    // The sum over the children; -1 unless every child counted.
    HwCounters::Counts sum(size_t step)
    {
        HwCounters::Counts s{0, 0};
        for (unsigned c = 0; c < procs_; c++) {
            const HwCounters::Counts &x = at(step, c);
            if (x.cycles < 0 || x.insns < 0)
                return HwCounters::Counts{};
            s.cycles += x.cycles;
            s.insns += x.insns;
        }
        return s;
    }

  private:
    size_t bytes() const { return n_ * sizeof(HwCounters::Counts); }
    size_t n_;
    unsigned procs_;
    HwCounters::Counts *c_;
};

// Runs the steps with p processes on the system's store; false when a
// process failed.
bool run_fleet(KvSystem &sys, const Plan &plan, unsigned p, Outcome &out, bool verbose)
{
    bool ok = true;
    SharedCounts counts(out.steps.size(), p);
    Fleet fleet(p, [&](unsigned c, Fleet &f) {
        sys.open();
        HwCounters hw;
        for (size_t k = 0; k < out.steps.size(); k++) {
            Step st = out.steps[k];
            f.begin();
            bool count = plan.counters && timed(st);
            if (count)
                hw.start();
            double figure = child_step(sys, plan, st, c, p);
            if (count)
                counts.at(k, c) = hw.stop();
            f.end(figure);
        }
        sys.close();
    });
    for (unsigned k = 0; k < out.steps.size() && ok; k++) {
        out.wall.push_back(fleet.phase());
        out.figure.push_back(fleet.sum(k));
        ok = out.wall.back() >= 0;
        if (verbose)
            note("kv:   %s %.3f s", kStepNames[out.steps[k]], out.wall.back());
    }
    bool joined = fleet.join();
    for (unsigned k = 0; k < out.steps.size(); k++)
        out.counts.push_back(counts.sum(k));
    return joined && ok;
}

// The counts each step must reach; a system that misses them has a bug in its
// adapter or lost keys, and none of its figures of the fleet are reported.
bool check(const KvSystem &sys, const Plan &plan, const Outcome &o, unsigned p)
{
    bool ok = true;
    for (unsigned k = 0; k < o.steps.size(); k++) {
        Step st = o.steps[k];
        double want = st == kMiss ? 0 : plan.sample;
        if ((st == kPut || st == kGet || st == kMiss || st == kDel) && o.figure[k] != want) {
            note("kv %s/%s with %u processes: %s step counted %.0f operations that succeeded, expected %.0f",
                 sys.system().c_str(), sys.variant().c_str(), p, kStepNames[st], o.figure[k], want);
            ok = false;
        }
    }
    return ok;
}

void record(const KvSystem &sys, const Plan &plan, const Outcome &o, unsigned p, Results &res)
{
    auto fig = [&](const char *workload, const std::string &metric, const char *unit) {
        return Figure{workload, sys.system(), sys.variant(), p, plan.keys, metric, unit};
    };
    const char *ops[] = {nullptr, "put", nullptr, nullptr, nullptr, "get", "miss", "del"};
    for (unsigned k = 0; k < o.steps.size(); k++) {
        const char *op = ops[o.steps[k]];
        if (op == nullptr || (sys.gets_only() && o.steps[k] != kGet && o.steps[k] != kMiss))
            continue;
        std::string m = op;
        if (!plan.counters)
            res.add(fig("kv", m + "_ops", "ops/s"), plan.sample / o.wall[k]);
        else if (o.counts[k].cycles >= 0) {
            res.add(fig("kv", m + "_cycles_per_op", "cycles/op"), o.counts[k].cycles / plan.sample);
            res.add(fig("kv", m + "_insns_per_op", "instructions/op"), o.counts[k].insns / plan.sample);
        }
    }
    if (o.steps[0] != kFill || p != 1 || sys.gets_only() || plan.counters)
        return;
    res.add(fig("mem", "bytes_per_key", "B"), o.figure[o.at(kMem)] / plan.keys);
    if (sys.fill_is_put())
        res.add(fig("growth", "put_seconds", "s"), o.wall[o.at(kFill)] + o.wall[o.at(kPut)]);
    if (o.figure[o.at(kSplits)] >= 0) {
        res.add(fig("growth", "splits", "count"), o.figure[o.at(kSplits)]);
        res.add(fig("growth", "compactions", "count"), o.figure[o.at(kCompactions)]);
    }
}

// A fleet of p processes grows an empty store to every key (the fill and the
// timed puts together), for the growth figure of p processes.
void run_growth(KvSystem &sys, const Env &env, const Plan &plan, unsigned p, bool verbose, Results &res)
{
    note("kv: %s/%s, growth with %u processes", sys.system().c_str(), sys.variant().c_str(), p);
    sys.create(env, plan.keys);
    Outcome o{{kFill, kPut}, {}, {}, {}};
    if (run_fleet(sys, plan, p, o, verbose) && check(sys, plan, o, p))
        res.add(Figure{"growth", sys.system(), sys.variant(), p, plan.keys, "put_seconds", "s"}, o.wall[0] + o.wall[1]);
    sys.destroy();
    res.flush();
}

// The process count of the many-process growth figure: the largest of the
// run up to 8, when there is one above 1.
unsigned growth_procs(const std::vector<unsigned> &procs)
{
    unsigned top = 1;
    for (unsigned p : procs)
        if (p <= 8)
            top = std::max(top, p);
    return top;
}

// One store per system: filled once by the first fleet, then worked on by a
// fleet of each process count in turn (each leaves the keys as it found them).
// Then, on a store of its own, the growth with many processes.
void run_system(KvSystem &sys, const Env &env, const Plan &plan, const std::vector<unsigned> &procs, bool verbose,
                Results &res)
{
    sys.create(env, plan.keys);
    bool first = true;
    for (unsigned p : procs) {
        if (p > 1 && !sys.multi_process())
            continue;
        note("kv: %s/%s, %u processes", sys.system().c_str(), sys.variant().c_str(), p);
        Outcome o{steps(plan.reps, first), {}, {}, {}};
        if (!run_fleet(sys, plan, p, o, verbose) || !check(sys, plan, o, p))
            break; // the store is in no known state
        record(sys, plan, o, p, res);
        first = false;
    }
    sys.destroy();
    res.flush();
    unsigned many = growth_procs(procs);
    if (many > 1 && sys.multi_process() && sys.fill_is_put() && !sys.gets_only() && !plan.counters)
        run_growth(sys, env, plan, many, verbose, res);
}

KvList all_systems()
{
    KvList list;
    add_zel_kv(list);
#ifdef ZEL_BENCH_HAVE_LMDB
    add_lmdb_kv(list);
#endif
#ifdef ZEL_BENCH_HAVE_BOOST
    add_boost_kv(list);
#endif
#ifdef ZEL_BENCH_HAVE_HIREDIS
    add_redis_kv(list);
#endif
#ifdef ZEL_BENCH_HAVE_MEMCACHED
    add_memcached_kv(list);
#endif
    add_umap_kv(list);
    return list;
}

} // namespace
} // namespace zb

int main(int argc, char **argv)
{
    using namespace zb;
    Args args(argc, argv);
    Env env = args.env();
    uint32_t nkeys = uint32_t(args.num("keys", 1000000));
    uint32_t fast_sample = uint32_t(args.num("sample", 100000));
    uint32_t slow_sample = uint32_t(args.num("slow-sample", 5000));
    std::vector<unsigned> procs = args.has("procs") ? parse_list(args.opt("procs", "")) : proc_counts(env.cores);

    bool counters = args.has("counters");
    HwCounters probe;
    if (counters && !probe.available())
        note("kv: the kernel gives no hardware counters (perf_event_open: %s): no cycles or instructions per "
             "operation",
             strerror(probe.error()));
    else if (counters && probe.user_only())
        note("kv: the hardware counters count user space only (perf_event_paranoid): kernel work is left out of "
             "the cycles and instructions per operation");

    Results res;
    KvList list = all_systems();
    for (KvSystem *sys : args.wanted(list)) {
        uint32_t sample = std::min(nkeys, sys->sample(fast_sample, slow_sample));
        run_system(*sys, env, make_plan(nkeys, sample, args.reps(), counters), procs, args.has("verbose"), res);
    }
    return 0;
}
