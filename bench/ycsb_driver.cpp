// zel_bench_ycsb: the YCSB core workloads on ZelStore and its peers, side by
// side. Per value size, every system gets a store loaded with the same
// records (and 10,000 counters); then, for each process count and workload
// in turn, each system runs the same operations (the systems interleaved,
// so that a change in the machine's load falls on all of them). Keys follow
// a scrambled zipfian (constant 0.99), or for D the latest records.
//
//   A  50 % reads, 50 % updates          B  95 % reads, 5 % updates
//   C  reads only                        D  95 % reads of the latest, 5 % inserts
//   F  50 % reads, 50 % read-modify-writes
//   counters  increments of zipfian counters (8-byte values, run once)
//
// Each process first reads every 64th key (every counter), untimed, and so maps the whole
// store. Every read checks the value it got (its key, and content that follows from
// the key and the version written); every update and insert must succeed;
// the counters must add up after each run. A system that fails a check is
// reported on standard error and left out from there on.
//
// Prints CSV rows (see harness.h), the median of --reps runs: workload
// "ycsb_<W>_<bytes>" ("ycsb_counters_8"), metric "ops" (operations per
// second) and "<op>_p50", "<op>_p99", "<op>_p999" (microseconds) per
// operation type.
//
//   zel_bench_ycsb --dir D [--records 1000000] [--ops 1000000] [--sizes 100,1000]
//                  [--procs 1,4,8] [--workloads A,B,C,D,F,counters] [--counter-keys 10000]
//                  [--reps 1] [--systems zelstore,lmdb/txn1,...] [--verbose]

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "ycsb.h"

namespace zb {
namespace {

// ---- operations and workloads ------------------------------------------------------

enum Op : uint8_t { kRead, kUpdate, kInsert, kRmw, kIncr, kOps };
const char *const kOpNames[kOps] = {"read", "update", "insert", "rmw", "increment"};

struct Workload {
    const char *name;
    double mix[kOps]; // share of each operation
    bool latest;      // reads pick the latest records (D)
    bool counters;    // works on the counters, not the records
};
const Workload kWorkloads[] = {
    {"A", {0.5, 0.5, 0, 0, 0}, false, false},  {"B", {0.95, 0.05, 0, 0, 0}, false, false},
    {"C", {1, 0, 0, 0, 0}, false, false},      {"F", {0.5, 0, 0, 0.5, 0}, false, false},
    {"D", {0.95, 0, 0.05, 0, 0}, true, false}, {"counters", {0, 0, 0, 0, 1}, false, true},
};

// ---- latency ----------------------------------------------------------------------

// Time stamps in ticks of the time stamp counter where there is one (cheap
// enough to read around every operation), else in nanoseconds.
inline uint64_t ticks()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return uint64_t(now_s() * 1e9);
#endif
}

// Nanoseconds per tick, measured once against the monotonic clock.
double ns_per_tick()
{
    double t0 = now_s();
    uint64_t k0 = ticks();
    while (now_s() - t0 < 0.05)
        cpu_relax();
    return (now_s() - t0) * 1e9 / double(ticks() - k0);
}

// Durations in buckets of 1/32 of a power of two: 3 % resolution at any size.
constexpr unsigned kSub = 32, kBuckets = 64 * kSub;
inline unsigned bucket(uint64_t t)
{
    if (t < kSub)
        return unsigned(t);
    unsigned k = 63 - unsigned(__builtin_clzll(t));
    return (k - 4) * kSub + unsigned((t >> (k - 5)) & (kSub - 1));
}
inline double bucket_mid(unsigned b)
{
    if (b < kSub)
        return b;
    unsigned k = b / kSub + 4;
    double lo = double(uint64_t(kSub + b % kSub) << (k - 5));
    return lo + double(uint64_t(1) << (k - 5)) / 2;
}

struct Histogram {
    uint64_t n[kBuckets] = {};
    uint64_t total = 0;
    void add(uint64_t t)
    {
        n[bucket(t)]++;
        total++;
    }
    // The q-quantile in ticks.
    double quantile(double q) const
    {
        uint64_t want = uint64_t(q * double(total)), seen = 0;
        for (unsigned b = 0; b < kBuckets; b++)
            if ((seen += n[b]) > want)
                return bucket_mid(b);
        return 0;
    }
};

// ---- what the processes of one run share ------------------------------------------

struct Shared {
    std::atomic<uint64_t> claimed; // D: next record id to insert
    std::atomic<uint64_t> acked;   // D: every record below is stored
    std::atomic<long> added;       // counters: sum of the increments done
    Histogram hist[kOps];          // merged by the processes at their end
    std::atomic<uint32_t> merging;
    uint8_t *stored; // D: stored[id - first insert] set once record id is stored
};

class SharedRun {
  public:
    explicit SharedRun(uint64_t inserts) : bytes_(sizeof(Shared) + inserts)
    {
        void *m = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            die("ycsb: mmap of %zu bytes failed: %s", bytes_, strerror(errno));
        sh_ = new (m) Shared();
        sh_->stored = reinterpret_cast<uint8_t *>(sh_ + 1);
    }
    ~SharedRun() { munmap(sh_, bytes_); }
    SharedRun(const SharedRun &) = delete;
    SharedRun &operator=(const SharedRun &) = delete;
    Shared *operator->() const { return sh_; }

  private:
    size_t bytes_;
    Shared *sh_;
};

// ---- one run ----------------------------------------------------------------------

struct Config {
    uint64_t records, ops;
    uint32_t counters;
    unsigned reps;
    bool verbose;
    double ns_per_tick;
};

// A store's state between runs: records stored (D adds to them) and the sum
// of its counters.
struct StoreState {
    uint64_t records = 0;
    long counter_sum = 0;
    bool broken = false;
};

// One process's operations, drawn before the clock starts: for D the key is
// the distance back from the latest record.
struct Plan {
    std::vector<uint8_t> op;
    std::vector<uint32_t> key;
};

Plan make_plan(const Workload &w, uint64_t n_ops, const Zipfian &z, uint64_t seed)
{
    Plan plan;
    plan.op.resize(n_ops);
    plan.key.resize(n_ops);
    Rng rng(seed);
    for (uint64_t i = 0; i < n_ops; i++) {
        double u = rng.uniform(), acc = 0;
        unsigned op = 0;
        while (op + 1 < kOps && u >= (acc += w.mix[op]))
            op++;
        plan.op[i] = uint8_t(op);
        plan.key[i] = uint32_t(w.latest ? z.next(rng) : scrambled(z, rng));
    }
    return plan;
}

// The work of one process: runs its plan, checking every answer; a wrong one
// ends the process (and so the run).
class Worker {
  public:
    Worker(YcsbStore &store, Shared &sh, const Workload &w, uint32_t val_len, uint64_t first_insert, unsigned child)
        : store_(store), sh_(sh), w_(w), len_(val_len), first_insert_(first_insert), child_(child), buf_(val_len)
    {
    }

    void run(const Plan &plan)
    {
        for (size_t i = 0; i < plan.op.size(); i++) {
            uint64_t t0 = ticks();
            one(Op(plan.op[i]), plan.key[i]);
            hist_[plan.op[i]].add(ticks() - t0);
        }
        store_.flush();
    }

    // Untimed, before the run: reads every 64th key the workload uses, so that
    // the process has mapped the whole store (as a process that has been at
    // work for a while has) and the run times the operations, not the
    // process's first touch of each file. The counters are too few for that
    // (a 64th of them falls into a fraction of the files): every one is read.
    void warm_up(uint64_t keys)
    {
        for (uint64_t k = 0; k < keys; k += w_.counters ? 1 : 64)
            if (w_.counters) {
                format_key(key_, "ctr-", uint32_t(k));
                uint32_t len = 0;
                if (!store_.read(key_, &len) || len != sizeof(long))
                    die("ycsb: %s/%s: counter %llu is missing or not a long", store_.system().c_str(),
                        store_.variant().c_str(), (unsigned long long)k);
            } else
                read(uint32_t(k));
    }

    // Adds this process's figures to the shared ones.
    void merge()
    {
        while (sh_.merging.exchange(1, std::memory_order_acquire))
            cpu_relax();
        for (unsigned o = 0; o < kOps; o++) {
            for (unsigned b = 0; b < kBuckets; b++)
                sh_.hist[o].n[b] += hist_[o].n[b];
            sh_.hist[o].total += hist_[o].total;
        }
        sh_.added += added_;
        sh_.merging.store(0, std::memory_order_release);
    }

  private:
    void one(Op op, uint32_t k)
    {
        switch (op) {
        case kRead: read(w_.latest ? latest(k) : k); break;
        case kUpdate: write(k); break;
        case kInsert: insert(); break;
        case kRmw:
            read(k);
            write(k);
            break;
        case kIncr: increment(k); break;
        case kOps: break;
        }
    }

    // Record k of those stored, counted back from the latest.
    uint32_t latest(uint32_t back) const
    {
        uint64_t n = sh_.acked.load(std::memory_order_acquire);
        return uint32_t(n - 1 - back % n);
    }

    void read(uint32_t k)
    {
        format_key(key_, "key-", k);
        uint32_t len = 0;
        const char *v = store_.read(key_, &len);
        if (!v)
            die("ycsb: %s/%s: record %u is missing", store_.system().c_str(), store_.variant().c_str(), k);
        if (!val_check(v, len, len_, k))
            die("ycsb: %s/%s: record %u read back wrong (%u bytes)", store_.system().c_str(), store_.variant().c_str(),
                k, len);
    }

    // A new version of record k, one no other process writes.
    void write(uint32_t k)
    {
        format_key(key_, "key-", k);
        val_fill(buf_.data(), len_, k, ((child_ + 1) << 24) | (++version_ & 0xFFFFFF));
        if (!store_.update(key_, buf_.data(), len_))
            die("ycsb: %s/%s: update of record %u failed", store_.system().c_str(), store_.variant().c_str(), k);
    }

    // The next record, then the count of those known stored moved past every
    // record stored without a gap.
    void insert()
    {
        uint64_t id = sh_.claimed.fetch_add(1);
        format_key(key_, "key-", uint32_t(id));
        val_fill(buf_.data(), len_, uint32_t(id), 0);
        if (!store_.insert(key_, buf_.data(), len_))
            die("ycsb: %s/%s: insert of record %llu failed", store_.system().c_str(), store_.variant().c_str(),
                (unsigned long long)id);
        store_.flush(); // a record read as latest must be visible to every process
        std::atomic_ref<uint8_t>(sh_.stored[id - first_insert_]).store(1, std::memory_order_release);
        uint64_t n = sh_.acked.load();
        while (n < sh_.claimed.load() &&
               std::atomic_ref<uint8_t>(sh_.stored[n - first_insert_]).load(std::memory_order_acquire))
            if (sh_.acked.compare_exchange_weak(n, n + 1))
                n++;
    }

    void increment(uint32_t k)
    {
        format_key(key_, "ctr-", k);
        long sum = store_.increment(key_, 1);
        if (sum < 2)
            die("ycsb: %s/%s: increment of counter %u gave %ld", store_.system().c_str(), store_.variant().c_str(), k,
                sum);
        added_++;
    }

    YcsbStore &store_;
    Shared &sh_;
    const Workload &w_;
    uint32_t len_;
    uint64_t first_insert_;
    unsigned child_;
    std::vector<char> buf_;
    char key_[kKeyLen];
    uint32_t version_ = 0;
    long added_ = 0;
    Histogram hist_[kOps];
};

// Loads records [0, records) at version 0 and the counters at 1, in one process.
bool load(YcsbStore &store, const Config &cfg, uint32_t val_len, StoreState &st)
{
    Fleet fleet(1, [&](unsigned, Fleet &f) {
        store.open();
        f.begin();
        std::vector<char> val(val_len);
        char key[kKeyLen];
        for (uint32_t i = 0; i < cfg.records; i++) {
            format_key(key, "key-", i);
            val_fill(val.data(), val_len, i, 0);
            if (!store.insert(key, val.data(), val_len))
                die("ycsb: %s/%s: load of record %u failed", store.system().c_str(), store.variant().c_str(), i);
        }
        long one = 1;
        for (uint32_t i = 0; i < cfg.counters; i++) {
            format_key(key, "ctr-", i);
            if (!store.insert(key, reinterpret_cast<const char *>(&one), sizeof one))
                die("ycsb: %s/%s: load of counter %u failed", store.system().c_str(), store.variant().c_str(), i);
        }
        store.flush();
        f.end(0);
        store.close();
    });
    double s = fleet.phase();
    bool ok = fleet.join() && s >= 0;
    if (cfg.verbose && ok)
        note("ycsb: %s/%s loaded in %.2f s", store.system().c_str(), store.variant().c_str(), s);
    st = StoreState{cfg.records, long(cfg.counters), !ok};
    return ok;
}

// The sum of every counter, read by one process.
long counter_sum(YcsbStore &store, uint32_t counters)
{
    long sum = 0;
    char key[kKeyLen];
    for (uint32_t i = 0; i < counters; i++) {
        format_key(key, "ctr-", i);
        uint32_t len = 0;
        const char *v = store.read(key, &len);
        long c = 0;
        if (!v || len != sizeof c)
            return LONG_MIN;
        memcpy(&c, v, sizeof c);
        sum += c;
    }
    return sum;
}

// The zipfian ranks over n keys; zeta(n) is summed once, or extended from the
// largest count below n (D's records only grow).
const Zipfian &zipfian(uint64_t n)
{
    static std::map<uint64_t, Zipfian> cache;
    auto it = cache.find(n);
    if (it != cache.end())
        return it->second;
    auto below = cache.lower_bound(n);
    Zipfian z = below == cache.begin() ? Zipfian(n) : std::prev(below)->second;
    z.grow(n);
    return cache.emplace(n, z).first->second;
}

std::string label(const Workload &w, uint32_t val_len)
{
    return std::string("ycsb_") + w.name + "_" + std::to_string(w.counters ? sizeof(long) : val_len);
}

// One run of a workload by p processes; adds its figures to res, or marks
// the store broken.
void run(YcsbStore &store, StoreState &st, const Workload &w, uint32_t val_len, unsigned p, uint64_t seed,
         const Config &cfg, Results &res)
{
    uint64_t keys = w.counters ? cfg.counters : st.records;
    SharedRun sh(w.mix[kInsert] > 0 ? cfg.ops : 0);
    sh->claimed = sh->acked = st.records;
    std::vector<Plan> plans;
    for (unsigned c = 0; c < p; c++)
        plans.push_back(make_plan(w, cfg.ops * (c + 1) / p - cfg.ops * c / p, zipfian(keys), seed * 1000 + c));
    Fleet fleet(p, [&](unsigned c, Fleet &f) {
        store.open();
        Worker worker(store, *sh.operator->(), w, val_len, st.records, c);
        worker.warm_up(keys);
        f.begin();
        worker.run(plans[c]);
        f.end(0);
        worker.merge();
        f.begin(); // the check of the counters, by one process
        f.end(w.counters && c == 0 ? double(counter_sum(store, cfg.counters)) : 0);
        store.close();
    });
    double wall = fleet.phase();
    double check = fleet.phase();
    bool ok = fleet.join() && wall > 0 && check >= 0;
    const std::string sys_name = store.system(), var_name = store.variant();
    const char *name = sys_name.c_str(), *var = var_name.c_str();
    long want = st.counter_sum + sh->added.load();
    if (ok && w.counters && fleet.figure(1, 0) != double(want)) {
        note("ycsb: %s/%s: the counters add up to %.0f, expected %ld", name, var, fleet.figure(1, 0), want);
        ok = false;
    }
    if (ok && sh->acked.load() != sh->claimed.load()) {
        note("ycsb: %s/%s: %llu records claimed, %llu stored", name, var, (unsigned long long)sh->claimed.load(),
             (unsigned long long)sh->acked.load());
        ok = false;
    }
    if (!ok) {
        note("ycsb: %s/%s: workload %s with %u processes failed; the system is left out from here on", name, var,
             w.name, p);
        st.broken = true;
        return;
    }
    st.records = sh->claimed.load();
    st.counter_sum = want;
    if (cfg.verbose)
        note("ycsb: %s %s/%s %u processes: %.3f s", label(w, val_len).c_str(), name, var, p, wall);
    auto fig = [&](const std::string &metric, const char *unit) {
        return Figure{label(w, val_len),
                      store.system(),
                      store.variant(),
                      p,
                      w.counters ? cfg.counters : cfg.records,
                      metric,
                      unit};
    };
    res.add(fig("ops", "ops/s"), double(cfg.ops) / wall);
    for (unsigned o = 0; o < kOps; o++) {
        const Histogram &h = sh->hist[o];
        if (h.total == 0)
            continue;
        for (auto [q, suffix] : {std::pair{0.5, "_p50"}, {0.99, "_p99"}, {0.999, "_p999"}})
            res.add(fig(kOpNames[o] + std::string(suffix), "us"), h.quantile(q) * cfg.ns_per_tick / 1e3);
    }
}

YcsbList all_stores()
{
    YcsbList list;
    add_zel_ycsb(list);
#ifdef ZEL_BENCH_HAVE_LMDB
    add_lmdb_ycsb(list);
#endif
#ifdef ZEL_BENCH_HAVE_BOOST
    add_boost_ycsb(list);
#endif
    return list;
}

// 1, 4 and 8 processes by default, at most the cores.
std::vector<unsigned> default_procs(unsigned cores)
{
    std::set<unsigned> s;
    for (unsigned p : {1u, 4u, 8u})
        s.insert(std::min(p, cores));
    return {s.begin(), s.end()};
}

std::vector<const Workload *> wanted_workloads(const std::string &list)
{
    std::vector<const Workload *> v;
    for (const Workload &w : kWorkloads)
        if (list.empty() || ("," + list + ",").find("," + std::string(w.name) + ",") != std::string::npos)
            v.push_back(&w);
    return v;
}

} // namespace
} // namespace zb

int main(int argc, char **argv)
{
    using namespace zb;
    Args args(argc, argv);
    Env env = args.env();
    Config cfg{args.num("records", 1000000),
               args.num("ops", 1000000),
               uint32_t(args.num("counter-keys", 10000)),
               args.reps(),
               args.has("verbose"),
               ns_per_tick()};
    if (cfg.records == 0 || cfg.records + cfg.ops * cfg.reps * 8 > UINT32_MAX || cfg.counters == 0)
        die("ycsb: --records and --counter-keys must be above 0 and the records fit in 32 bits");
    std::vector<unsigned> procs = args.has("procs") ? parse_list(args.opt("procs", "")) : default_procs(env.cores);
    std::vector<unsigned> sizes = args.has("sizes") ? parse_list(args.opt("sizes", ""))
                                                    : std::vector<unsigned>{100, 1000};
    auto workloads = wanted_workloads(args.opt("workloads", ""));
    for (unsigned s : sizes)
        if (s <= kValHead)
            die("ycsb: values must have more than %u bytes", kValHead);

    Results res;
    YcsbList list = all_stores();
    auto stores = args.wanted(list);
    bool counters_done = false;
    // The records and at most every insert of D's runs (5 % of their operations).
    uint64_t room = cfg.records + cfg.ops * cfg.reps * procs.size() / 16;
    for (unsigned val_len : sizes) {
        std::vector<StoreState> state(stores.size());
        for (size_t s = 0; s < stores.size(); s++) {
            stores[s]->create(env, room, val_len);
            load(*stores[s], cfg, val_len, state[s]);
        }
        for (unsigned r = 0; r < cfg.reps; r++)
            for (unsigned p : procs)
                for (const Workload *w : workloads) {
                    if (w->counters && counters_done)
                        continue;
                    note("ycsb: %s, %u processes, run %u", label(*w, val_len).c_str(), p, r + 1);
                    uint64_t seed = (uint64_t(r) << 40) ^ (uint64_t(p) << 32) ^ (uint64_t(w - kWorkloads) << 16) ^
                                    val_len;
                    for (size_t s = 0; s < stores.size(); s++)
                        if (!state[s].broken)
                            run(*stores[s], state[s], *w, val_len, p, seed, cfg, res);
                }
        counters_done = true;
        for (YcsbStore *s : stores)
            s->destroy();
        res.flush();
    }
    return 0;
}
