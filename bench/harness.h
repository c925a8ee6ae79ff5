// What every side-by-side benchmark shares: the key set, processes started
// together phase by phase, medians, and the CSV rows the report reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zb {

constexpr uint32_t kKeyLen = 14; // "key-%010u"
constexpr uint32_t kValLen = 8;  // kv_value() of the key's index

// The value stored for key i, the same for every system.
inline uint64_t kv_value(uint32_t i) { return 0x5A5A000000000000ull | i; }

// Seconds on the monotonic clock (comparable across processes).
double now_s();

// One step of a busy wait.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Part of a KeySeq: key k is key(k), of index index(k).
struct KeyView {
    const uint32_t *idx;
    const char *bytes;
    size_t n;

    uint32_t index(size_t k) const { return idx[k]; }
    const char *key(size_t k) const { return bytes + k * kKeyLen; }
    size_t size() const { return n; }
};

// The keys "key-%010u" of a sequence of indices, formatted once and laid out
// in the order they are used: a loop reads its keys front to back, as a
// caller with the key at hand would, and pays neither for the formatting nor
// for a cache miss to fetch each key's text from a table in random order.
class KeySeq {
  public:
    // Indices order[k] + base.
    explicit KeySeq(const std::vector<uint32_t> &order, uint32_t base = 0);
    size_t size() const { return idx_.size(); }
    KeyView view(size_t first, size_t n) const { return {idx_.data() + first, bytes_.data() + first * kKeyLen, n}; }
    KeyView all() const { return view(0, size()); }

  private:
    std::vector<uint32_t> idx_;
    std::vector<char> bytes_;
};

// The indices [0, n) in a fixed random order.
std::vector<uint32_t> permutation(uint32_t n, uint64_t seed);

// Process counts 1, 2, 4, ... up to max_procs, plus max_procs itself.
std::vector<unsigned> proc_counts(unsigned max_procs);
// "1,2,8" -> {1, 2, 8}; numbers only.
std::vector<unsigned> parse_list(const std::string &s);

// One figure of the CSV in long form.
struct Figure {
    std::string workload, system, variant;
    unsigned procs;
    uint64_t keys;
    std::string metric, unit;
};

// Collects the runs of each figure and prints their medians as CSV rows
// (workload,system,variant,procs,keys,metric,value,unit), in first-seen order.
class Results {
  public:
    void add(const Figure &f, double value);
    // Prints the figures added since the last call and forgets them.
    void flush();

  private:
    std::vector<std::pair<Figure, std::vector<double>>> figs_;
};

double median(std::vector<double> v);

// Forks `procs` children that run `body(index, fleet)` and then _exit(0).
// The children and the parent step through the same phases: a child calls
// begin() (waits until every child is there and the parent says go) and then
// end() with one figure of its own; the parent calls phase(), which returns
// the wall time from the go to the last child's end. A child that dies ends
// the fleet: phase() and join() then return negative / false.
class Fleet {
  public:
    static constexpr unsigned kMaxProcs = 256;
    static constexpr unsigned kMaxPhases = 64;

    Fleet(unsigned procs, const std::function<void(unsigned, Fleet &)> &body);
    ~Fleet();
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    // Child side.
    void begin();
    void end(double figure);

    // Parent side. Wall seconds of the next phase; < 0 when a child failed.
    double phase();
    // Child i's figure of phase k, and the sum over the children.
    double figure(unsigned k, unsigned i) const { return sh_->figure[k][i]; }
    double sum(unsigned k) const;
    // Waits for every child; true when all exited with status 0.
    bool join();
    unsigned procs() const { return procs_; }

  private:
    struct Shared {
        std::atomic<uint32_t> go; // number of phases released
        double t0[kMaxPhases];
        double end[kMaxPhases][kMaxProcs];
        double figure[kMaxPhases][kMaxProcs];
    };
    void signal(char what);
    bool wait_signals(uint64_t arrivals, uint64_t ends);
    void kill_all();

    unsigned procs_;
    Shared *sh_;
    std::vector<pid_t> pids_;
    int signals_[2] = {-1, -1};        // children -> parent: 'a' per arrival, 'e' per end
    uint64_t arrived_ = 0, ended_ = 0; // parent: signals read
    unsigned phase_ = 0;               // parent: phases done; child: phases entered
    unsigned index_ = 0;               // child: own index
    bool failed_ = false;
};

// Temporary places of one run, all inside the directory given by --dir.
struct Env {
    std::string dir; // a fresh directory (normally under /dev/shm)
    std::string tag; // basename of dir: prefix of system-wide names (shm, mqueue)
    unsigned cores;
};

// Command lines shared by the drivers: --dir D --reps N --procs a,b,c
// --systems s1,s2 and driver-specific options read with opt()/has().
class Args {
  public:
    Args(int argc, char **argv);
    std::string opt(const std::string &name, const std::string &def) const;
    uint64_t num(const std::string &name, uint64_t def) const;
    bool has(const std::string &name) const;
    // True when --systems is absent or lists `system` (or "system/variant").
    bool wants(const std::string &system, const std::string &variant) const;
    // The systems of a list of unique_ptrs that --systems asks for.
    template <class List> auto wanted(const List &list) const
    {
        std::vector<typename List::value_type::element_type *> v;
        for (auto &sys : list)
            if (wants(sys->system(), sys->variant()))
                v.push_back(sys.get());
        return v;
    }
    unsigned reps() const { return unsigned(num("reps", 3)); }
    Env env() const;

  private:
    std::vector<std::string> argv_;
};

// Bytes of file system blocks held by the files under path (recursive).
uint64_t disk_bytes(const std::string &path);
// Resident set size of a process, in bytes.
uint64_t rss_bytes(pid_t pid);

// A server started for a run and stopped (SIGTERM) with the object. Its
// output goes to DIR/<program>.log; the constructor waits until ready()
// returns true.
class Server {
  public:
    Server(const std::vector<std::string> &argv, const std::string &dir, const std::function<bool()> &ready);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Resident memory gained since the server was ready.
    uint64_t rss_growth() const;

  private:
    pid_t pid_ = -1;
    uint64_t rss_at_start_ = 0;
};

// True when program is found on PATH.
bool on_path(const std::string &program);
// Waits up to timeout_s until try_connect() returns true.
bool wait_until(const std::function<bool()> &try_connect, double timeout_s);

// Reports a benchmark's own failure (never the systems' results) and exits.
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace zb
