// zel_bench_report: turns the long-form CSV of a benchmark run into the
// Markdown tables (with the targets and whether they hold) on standard
// output, and gnuplot data plus a plot script of throughput against process
// count into --plot-dir.
//
//   zel_bench_report --csv latest.csv --cores N [--plot-dir DIR]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One measurement. read_csv fills the fields by position, so their order here is the column order
// of the CSV. Workload, system, variant, procs, keys and metric together identify a value;
// workloads without a key count, such as queue and log, are looked up with keys 0.
struct Row {
    std::string workload, system, variant;
    unsigned procs;
    unsigned long long keys;
    std::string metric;
    double value;
    std::string unit;
};

// Exits with status 2 when the file cannot be opened, the same status main returns for a usage
// error, so the callers need no error path. A file with nothing but a header gives an empty
// vector, which the tables then show as missing sections or unmeasured targets.
std::vector<Row> read_csv(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "report: cannot read %s\n", path.c_str());
        exit(2);
    }
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string item;
        // A plain split at commas, without support for quoting: a comma inside a variant name
        // would give nine fields, and the row would be dropped by the check below.
        while (std::getline(s, item, ','))
            f.push_back(item);
        if (f.size() != 8)
            continue;
        // The procs, keys and value columns must begin with a number, because stoul, stoull and
        // stod throw otherwise.
        rows.push_back({f[0], f[1], f[2], unsigned(std::stoul(f[3])), std::stoull(f[4]), f[5], std::stod(f[6]), f[7]});
    }
    return rows;
}

// Queries over the rows.
class Data {
  public:
    // Takes the rows by value and moves them in, so that the caller can hand over a temporary. The
    // queries scan the rows linearly and leave them unchanged, and their file order decides which
    // duplicate wins and in which order series are listed.
    explicit Data(std::vector<Row> rows) : rows_(std::move(rows)) {}

    // Looks up one value; nullopt means the point was not measured, which callers show as a dash
    // or leave out. An empty variant matches whatever variant comes first, as the instruction
    // counts use it. If several rows match, the first in the file is returned.
    std::optional<double> get(const std::string &workload, const std::string &system, const std::string &variant,
                              unsigned procs, unsigned long long keys, const std::string &metric) const
    {
        for (const Row &r : rows_)
            if (r.workload == workload && r.system == system && (variant.empty() || r.variant == variant) &&
                r.procs == procs && r.keys == keys && r.metric == metric)
                return r.value;
        return std::nullopt;
    }

    // The best variant of a system: the highest (or lowest) value.
    std::optional<double> best(const std::string &workload, const std::string &system, unsigned procs,
                               unsigned long long keys, const std::string &metric, bool lowest = false) const
    {
        // Stays empty until the first matching row, which is taken whatever its value. After that
        // only a strictly better value replaces it, so for 3, 5, 4 the result is 5, or 3 with
        // lowest set.
        std::optional<double> b;
        for (const Row &r : rows_)
            if (r.workload == workload && r.system == system && r.procs == procs && r.keys == keys &&
                r.metric == metric && (!b || (lowest ? r.value < *b : r.value > *b)))
                b = r.value;
        return b;
    }

    // True when a (system, variant) has the metric at any process count.
    bool any(const std::string &workload, const std::string &system, const std::string &variant,
             unsigned long long keys, const std::string &metric) const
    {
        // The variant is compared exactly here: unlike in get, an empty string is no wildcard. The
        // tables use this to leave out a series that would otherwise be a row of dashes.
        for (const Row &r : rows_)
            if (r.workload == workload && r.system == system && r.variant == variant && r.keys == keys &&
                r.metric == metric)
                return true;
        return false;
    }

    // Distinct (system, variant) pairs, procs and keys of a workload, in order of appearance.
    std::vector<std::pair<std::string, std::string>> series(const std::string &workload) const
    {
        // Keeps the file order instead of sorting, since table rows and plot colours follow it:
        // the series that comes first in the CSV gets the first, thick line style.
        std::vector<std::pair<std::string, std::string>> v;
        for (const Row &r : rows_)
            if (r.workload == workload && std::find(v.begin(), v.end(), std::pair(r.system, r.variant)) == v.end())
                v.push_back({r.system, r.variant});
        return v;
    }
    // Distinct workloads whose name starts with prefix, in order of appearance.
    std::vector<std::string> workloads(const std::string &prefix) const
    {
        std::vector<std::string> v;
        // rfind with position 0 can match only at the start of the string, which makes it a prefix
        // test that does not search the rest of the name.
        for (const Row &r : rows_)
            if (r.workload.rfind(prefix, 0) == 0 && std::find(v.begin(), v.end(), r.workload) == v.end())
                v.push_back(r.workload);
        return v;
    }
    // Collected through a set, so the counts come back ascending and without duplicates, wherever
    // they stand in the file. Callers depend on that: they take front() as the smallest and back()
    // as the largest.
    std::vector<unsigned> procs(const std::string &workload) const
    {
        std::set<unsigned> s;
        for (const Row &r : rows_)
            if (r.workload == workload)
                s.insert(r.procs);
        return {s.begin(), s.end()};
    }
    // Ascending and distinct like procs, so tables and plot panels run from the smallest key count
    // to the largest.
    std::vector<unsigned long long> keys(const std::string &workload) const
    {
        std::set<unsigned long long> s;
        for (const Row &r : rows_)
            if (r.workload == workload)
                s.insert(r.keys);
        return {s.begin(), s.end()};
    }

  private:
    std::vector<Row> rows_;
};

// The format must consume exactly one double. It may carry text around the number, but the result
// is cut at 63 bytes by the buffer, so longer text has to be joined outside.
std::string fmt(const char *f, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Divides by scale before formatting, which turns raw units into those of the column heading:
// 2500000 with scale 1e6 and "%.3g" prints 2.5, and a hit ratio of 0.953 with scale 0.01 prints
// 95.3. A missing value becomes a dash, so a row keeps its number of columns.
std::string cell(std::optional<double> v, double scale, const char *f) { return v ? fmt(f, *v / scale) : "—"; }

// ---- tables ----------------------------------------------------------------------

const char *kKvMetrics[][2] = {
    {"put_ops", "puts"}, {"get_ops", "gets (hits)"}, {"miss_ops", "gets (missing keys)"}, {"del_ops", "deletes"}};

// The head of a table whose first `named` columns are `names`, then one column per process count.
void procs_header(const char *names, unsigned named, const std::vector<unsigned> &procs)
{
    // names has to start and end with a bar, and named must equal the columns in it, or the
    // separator row will not fit the heading. With "| system | variant |", 2 and the counts 1 and
    // 4, this prints "| system | variant | 1 | 4 |" and then "|---|---|---:|---:|".
    printf("%s", names);
    for (unsigned p : procs)
        printf(" %u |", p);
    printf("\n|");
    for (unsigned i = 0; i < named; i++)
        printf("---|");
    for (size_t i = 0; i < procs.size(); i++)
        printf("---:|");
    printf("\n");
}

void kv_tables(const Data &d)
{
    // The process counts are taken over the whole workload, so each kv table has the same columns;
    // a series that lacks one of the counts shows a dash there.
    auto procs = d.procs("kv");
    for (auto keys : d.keys("kv")) {
        for (auto &[metric, title] : kKvMetrics) {
            printf("\n### %s, %llu keys: million operations per second, by process count\n\n", title, keys);
            procs_header("| system | variant |", 2, procs);
            for (auto &[sys, var] : d.series("kv")) {
                if (!d.any("kv", sys, var, keys, metric))
                    continue; // a variant of lookups only, in the tables of gets
                printf("| %s | %s |", sys.c_str(), var.c_str());
                for (unsigned p : procs)
                    printf(" %s |", cell(d.get("kv", sys, var, p, keys, metric), 1e6, "%.3g").c_str());
                printf("\n");
            }
        }
    }
}

// Cycles and instructions per operation, counted by each process's hardware
// counters around its timed loop: steadier than the rates on a busy machine.
void kv_counter_tables(const Data &d)
{
    auto procs = d.procs("kv");
    for (auto keys : d.keys("kv")) {
        // The heading is held back until the first series with counters turns up, so that a key
        // count measured without hardware counters leaves no empty table behind.
        bool header = false;
        for (auto &[metric, title] : kKvMetrics) {
            // Cuts the metric at its first underscore to get the stem of the counter names:
            // "put_ops" gives "put", and from that "put_cycles_per_op" and "put_insns_per_op".
            std::string op = std::string(metric).substr(0, std::string(metric).find('_'));
            for (auto &[sys, var] : d.series("kv")) {
                if (!d.any("kv", sys, var, keys, op + "_cycles_per_op"))
                    continue;
                if (!header) {
                    printf("\n### Cycles / instructions per operation (hardware counters, user and kernel), %llu keys, "
                           "by process count\n\n",
                           keys);
                    procs_header("| operation | system | variant |", 3, procs);
                    header = true;
                }
                printf("| %s | %s | %s |", title, sys.c_str(), var.c_str());
                for (unsigned p : procs) {
                    auto c = d.get("kv", sys, var, p, keys, op + "_cycles_per_op");
                    auto i = d.get("kv", sys, var, p, keys, op + "_insns_per_op");
                    // The pair is printed only if both counters are there. The joined string is a
                    // temporary that lives until the printf call is complete, so passing its
                    // c_str() is valid here; keeping the pointer for a later statement would not
                    // be.
                    printf(" %s |", c && i ? (fmt("%.0f", *c) + " / " + fmt("%.0f", *i)).c_str() : "—");
                }
                printf("\n");
            }
        }
    }
}

// Python callers: bench/python/kv.py, the zelstore module beside python3-lmdb.
void py_tables(const Data &d)
{
    // The put rate decides whether a row exists: a series without put_ops at this point is left
    // out even if it has get_ops, while a missing get rate just shows as a dash.
    for (auto keys : d.keys("py")) {
        printf("\n### Python: the zelstore module beside python3-lmdb, %llu keys: million operations per second\n\n"
               "| system | variant | processes | puts | gets |\n|---|---|---:|---:|---:|\n",
               keys);
        for (unsigned p : d.procs("py"))
            for (auto &[sys, var] : d.series("py"))
                if (auto put = d.get("py", sys, var, p, keys, "put_ops"))
                    printf("| %s | %s | %u | %s | %s |\n", sys.c_str(), var.c_str(), p, cell(put, 1e6, "%.3g").c_str(),
                           cell(d.get("py", sys, var, p, keys, "get_ops"), 1e6, "%.3g").c_str());
    }
}

// The smaller workloads, each in a section that is skipped when the CSV has no rows for it, so
// partial runs give a shorter report. The process and key counts that a lookup fixes must match
// what the benchmark wrote, or its values are not found.
void simple_tables(const Data &d)
{
    if (!d.series("mem").empty()) {
        printf("\n### Memory per stored key (bytes of /dev/shm; resident memory for servers and the heap for "
               "unordered_map)\n\n| system | variant | keys | bytes/key |\n|---|---|---:|---:|\n");
        for (auto keys : d.keys("mem"))
            for (auto &[sys, var] : d.series("mem"))
                if (auto v = d.get("mem", sys, var, 1, keys, "bytes_per_key"))
                    printf("| %s | %s | %llu | %.1f |\n", sys.c_str(), var.c_str(), keys, *v);
    }
    // put_seconds decides whether a row is printed. Splits and compactions may be absent, for
    // systems that do not report them, and then show as dashes.
    if (!d.series("growth").empty()) {
        printf("\n### Growth: putting every key into an empty store\n\n"
               "| system | variant | processes | keys | seconds | splits | compactions |\n"
               "|---|---|---:|---:|---:|---:|---:|\n");
        for (unsigned p : d.procs("growth"))
            for (auto keys : d.keys("growth"))
                for (auto &[sys, var] : d.series("growth"))
                    if (auto s = d.get("growth", sys, var, p, keys, "put_seconds"))
                        printf("| %s | %s | %u | %llu | %.2f | %s | %s |\n", sys.c_str(), var.c_str(), p, keys, *s,
                               cell(d.get("growth", sys, var, p, keys, "splits"), 1, "%.0f").c_str(),
                               cell(d.get("growth", sys, var, p, keys, "compactions"), 1, "%.0f").c_str());
    }
    // Looked up at 2 processes and 0 keys. The two rates have different divisors, 1e6 for items
    // and 1e3 for round trips, to fit the units in the column headings.
    if (!d.series("queue").empty()) {
        printf("\n### Queues: 64-byte items between two processes\n\n"
               "| system | variant | one way (million items/s) | ping-pong (thousand round trips/s) |\n"
               "|---|---|---:|---:|\n");
        for (auto &[sys, var] : d.series("queue"))
            printf("| %s | %s | %s | %s |\n", sys.c_str(), var.c_str(),
                   cell(d.get("queue", sys, var, 2, 0, "oneway_items"), 1e6, "%.3g").c_str(),
                   cell(d.get("queue", sys, var, 2, 0, "pingpong"), 1e3, "%.3g").c_str());
    }
    // caller_ns decides whether a row is printed and needs no scaling; the rate of lines is
    // divided by 1e6 and may be missing.
    if (!d.series("log").empty()) {
        printf("\n### Logging: 60-byte lines from several processes at once\n\n"
               "| system | variant | processes | caller time (ns/line) | million lines/s (until written) |\n"
               "|---|---|---:|---:|---:|\n");
        for (unsigned p : d.procs("log"))
            for (auto &[sys, var] : d.series("log"))
                if (auto c = d.get("log", sys, var, p, 0, "caller_ns"))
                    printf("| %s | %s | %u | %.0f | %s |\n", sys.c_str(), var.c_str(), p, *c,
                           cell(d.get("log", sys, var, p, 0, "lines_per_s"), 1e6, "%.3g").c_str());
    }
    if (!d.series("front").empty()) {
        printf("\n### A host's store in front of Redis (contrib/redis_front): one process, Redis on a Unix socket\n\n"
               "| system | variant | keys | ns per read | hit ratio |\n|---|---|---:|---:|---:|\n");
        for (auto keys : d.keys("front"))
            for (auto &[sys, var] : d.series("front")) {
                auto ns = d.get("front", sys, var, 1, keys, "ns_per_op");
                auto hits = d.get("front", sys, var, 1, keys, "hit_ratio");
                // Either value is enough for a row; the other one then shows as a dash. Only a
                // series with neither at this key count is left out.
                if (ns || hits)
                    printf("| %s | %s | %llu | %s | %s |\n", sys.c_str(), var.c_str(), keys,
                           cell(ns, 1, "%.0f").c_str(), cell(hits, 0.01, "%.1f%%").c_str());
            }
    }
    // Rows must have exactly 1 process and 1,000,000 keys to appear. The variant holds the name of
    // the operation, so it fills the first column.
    if (!d.series("micro").empty()) {
        printf("\n### Micro-benchmarks (Google Benchmark): ZelStore, one thread, 1,000,000 keys\n\n"
               "| operation | ns per operation |\n|---|---:|\n");
        for (auto &[sys, var] : d.series("micro"))
            if (auto v = d.get("micro", sys, var, 1, 1000000, "time_per_op"))
                printf("| %s | %.1f |\n", var.c_str(), *v);
    }
    if (!d.series("insn").empty()) {
        printf("\n### Instructions per operation (callgrind), ZelStore, one process\n\n"
               "| operation | keys | instructions |\n|---|---:|---:|\n");
        // Maps metric names to row titles and sets the order of the rows. A metric that is not
        // listed here does not reach the table.
        const char *ops[][2] = {{"put_insn", "put"},
                                {"get_insn", "get (hit)"},
                                {"miss_insn", "get (missing key)"},
                                {"del_insn", "delete"},
                                {"add_insn", "atomic add"},
                                {"count_insn", "counter add"},
                                {"queue_insn", "queue item moved one way (both sides, batches of 64)"}};
        // The empty variant accepts whichever variant the instruction counts were recorded under.
        for (auto keys : d.keys("insn"))
            for (auto &[metric, title] : ops)
                if (auto v = d.get("insn", "zelstore", "", 1, keys, metric))
                    printf("| %s | %llu | %.0f |\n", title, keys, *v);
    }
}

// ---- YCSB-style workloads (zel_bench_ycsb) --------------------------------------------

// Workloads are named "ycsb_<W>_<value bytes>".
struct YcsbWorkload {
    // label is the full workload name and the key for lookups in Data; name and bytes are the
    // parts cut out of it for display.
    std::string label, name, bytes;
};
std::vector<YcsbWorkload> ycsb_workloads(const Data &d)
{
    std::vector<YcsbWorkload> v;
    for (const std::string &w : d.workloads("ycsb_")) {
        // Splits at the last underscore, so the middle part may contain underscores itself. For
        // "ycsb_A_100" b is 6, which gives the name "A" and the bytes "100"; the 5 is the length
        // of the prefix.
        size_t b = w.rfind('_');
        v.push_back({w, w.substr(5, b - 5), w.substr(b + 1)});
    }
    return v;
}

// Variants whose writes wait for a commit of many: shown, but no peer in the ratios.
bool ycsb_grouped(const std::string &sys, const std::string &var) { return sys == "lmdb" && var == "txn100"; }

// The union over the YCSB-style workloads, ascending: they share one table, so a count measured
// for just one of them still needs its column, and the others show a dash there.
std::vector<unsigned> ycsb_procs(const Data &d)
{
    std::set<unsigned> s;
    for (const YcsbWorkload &w : ycsb_workloads(d))
        for (unsigned p : d.procs(w.label))
            s.insert(p);
    return {s.begin(), s.end()};
}

// The stems of the latency metrics, as in "read_p50", and also the text of the operation column.
// Their order is the order of the rows within a workload.
const char *const kYcsbOps[] = {"read", "update", "insert", "rmw", "increment"};

void ycsb_tables(const Data &d)
{
    auto workloads = ycsb_workloads(d);
    if (workloads.empty())
        return;
    auto procs = ycsb_procs(d);
    // The text goes through printf as a format, so a literal percent sign has to be doubled, also
    // in later edits.
    printf(
        "\n### YCSB-style workloads (zipfian 0.99; D: latest): million operations per second, by process count\n\n"
        "A 50 %% reads / 50 %% updates, B 95 / 5, C reads, D 95 %% reads of the latest / 5 %% inserts, F 50 %% reads / "
        "50 %% read-modify-writes, counters: increments of zipfian counters. lmdb/txn100 commits every 100 writes of "
        "a process (others see them only then): shown, but not a peer in the ratios.\n\n");
    procs_header("| workload | value bytes | records | system | variant |", 5, procs);
    for (const YcsbWorkload &w : workloads)
        for (auto keys : d.keys(w.label))
            for (auto &[sys, var] : d.series(w.label)) {
                printf("| %s | %s | %llu | %s | %s |", w.name.c_str(), w.bytes.c_str(), keys, sys.c_str(), var.c_str());
                for (unsigned p : procs)
                    printf(" %s |", cell(d.get(w.label, sys, var, p, keys, "ops"), 1e6, "%.3g").c_str());
                printf("\n");
            }
    printf("\n### YCSB-style workloads: latency per operation, p50 / p99 / p99.9 in µs, by process count\n\n");
    procs_header("| workload | value bytes | operation | system | variant |", 5, procs);
    for (const YcsbWorkload &w : workloads)
        for (auto keys : d.keys(w.label))
            for (const char *op : kYcsbOps)
                for (auto &[sys, var] : d.series(w.label)) {
                    std::string m = op;
                    // The p50 stands for the whole operation: a workload that does not perform op
                    // has no such metric, and its row is skipped.
                    if (!d.any(w.label, sys, var, keys, m + "_p50"))
                        continue;
                    printf("| %s | %s | %s | %s | %s |", w.name.c_str(), w.bytes.c_str(), op, sys.c_str(), var.c_str());
                    for (unsigned p : procs) {
                        // The three percentiles are shown together or not at all, so that a lone
                        // number cannot be taken for the wrong one. They are printed unscaled, so
                        // the CSV must hold them in the unit of the heading.
                        auto a = d.get(w.label, sys, var, p, keys, m + "_p50");
                        auto b = d.get(w.label, sys, var, p, keys, m + "_p99");
                        auto c = d.get(w.label, sys, var, p, keys, m + "_p999");
                        printf(" %s |",
                               a && b && c
                                   ? (fmt("%.3g", *a) + " / " + fmt("%.3g", *b) + " / " + fmt("%.3g", *c)).c_str()
                                   : "—");
                    }
                    printf("\n");
                }
}

// ---- targets -----------------------------------------------------------------------

struct Target {
    std::string what, measured;
    int holds; // 1 holds, 0 missed, -1 not measured
};

// From 100 on the ratio is printed as a whole number, because "%.3g" would turn 1234 into
// 1.23e+03. Smaller ones get three significant digits: 12.34 becomes 12.3×.
std::string ratio_text(double r) { return fmt(r >= 100 ? "%.0f×" : "%.3g×", r); }

// ours / theirs (or theirs / ours when lower is better) against `need` at one point.
struct Ratio {
    bool have;
    double r;
};
Ratio ratio(std::optional<double> ours, std::optional<double> theirs, bool lower_better = false)
{
    // Values of zero or less count as not measured, which also keeps the division below from
    // dividing by zero.
    if (!ours || !theirs || *ours <= 0 || *theirs <= 0)
        return {false, 0};
    // Arranged so that more than 1 means ours is better in both directions: with lower_better, 2
    // seconds against 30 gives 15. Callers can therefore use "at least need" for times and sizes
    // as well as for rates.
    return {true, lower_better ? *theirs / *ours : *ours / *theirs};
}

// One target over several process counts: holds when every measured point holds.
Target over_procs(const std::string &what, const std::vector<unsigned> &procs, double need,
                  const std::function<Ratio(unsigned)> &at)
{
    // Starts as not measured and keeps that verdict if no process count has both values, or if
    // procs is empty.
    Target t{what, "", -1};
    for (unsigned p : procs) {
        Ratio r = at(p);
        if (!r.have)
            continue;
        t.measured += (t.measured.empty() ? "" : ", ") + std::to_string(p) + "p " + ratio_text(r.r);
        // A miss sticks: once holds is 0 it stays 0, while the initial -1 counts as no miss so
        // far. With need 1.6 and the ratios 1.8, 1.5 and 2 it goes from -1 to 1, 0 and 0. The
        // unrounded ratio is compared, so 1.996 against 2 misses although it is printed as 2×.
        t.holds = (t.holds != 0) && r.r >= need ? 1 : 0;
    }
    if (t.measured.empty())
        t.measured = "not measured";
    return t;
}

std::vector<Target> targets(const Data &d, unsigned cores)
{
    // The key count at which the store targets are judged. A run without this count leaves them
    // unmeasured, whatever other sizes it has; the queue and log lookups pass 0 instead.
    const unsigned long long K = 1000000;
    std::vector<unsigned> upto8;
    for (unsigned p : d.procs("kv"))
        if (p <= 8)
            upto8.push_back(p);
    // The largest measured kv process count up to 8, since procs come in ascending order; 1 if
    // there is none. The targets on many processes are judged at this count and name it in their
    // text.
    unsigned top = upto8.empty() ? 1 : upto8.back();
    std::vector<unsigned> one{1}, top_only{top};
    auto zel = [&](const char *m, unsigned p) { return d.get("kv", "zelstore", "default", p, K, m); };
    // Builds the comparison for one metric and one peer. m and peer are captured by value because
    // they end with the call to vs, while d and zel outlive the returned function. The peer's best
    // variant is chosen anew at each process count, so different variants may set the bar at
    // different points.
    auto vs = [&](const char *m, const char *peer) {
        return [&d, &zel, m, peer, K](unsigned p) { return ratio(zel(m, p), d.best("kv", peer, p, K, m)); };
    };
    auto batched_vs_lmdb = [&](unsigned p) {
        return ratio(d.get("kv", "zelstore", "batch16", p, K, "get_ops"), d.best("kv", "lmdb", p, K, "get_ops"));
    };
    // upto8 without a leading 1: {1, 2, 4} gives {2, 4}, and {2, 4} stays as it is. The empty
    // check comes first because front() must not be called on an empty vector.
    std::vector<unsigned> from2(upto8.empty() ? upto8.begin() : upto8.begin() + (upto8.front() == 1), upto8.end());

    std::vector<Target> t;
    t.push_back(over_procs("gets ≥ 2× LMDB (best read variant), 1 process", one, 2, vs("get_ops", "lmdb")));
    t.push_back(over_procs("gets ≥ 1.6× LMDB (best read variant), 2 to " + std::to_string(top) + " processes", from2,
                           1.6, vs("get_ops", "lmdb")));
    t.push_back(over_procs("batched gets (16 keys) ≥ 3× LMDB (best read variant), 1 process", one, 3, batched_vs_lmdb));
    t.push_back(over_procs("batched gets (16 keys) ≥ 2.5× LMDB (best read variant), " + std::to_string(top) +
                               " processes",
                           top_only, 2.5, batched_vs_lmdb));
    t.push_back(over_procs("gets ≥ 1.2× Boost.Interprocess (better variant)", upto8, 1.2, vs("get_ops", "boost_ipc")));
    // Names one variant instead of using best(), so other Redis variants do not enter this ratio.
    // The put target against txn1000 below works the same way.
    t.push_back(over_procs("gets ≥ 50× Redis without pipelining", upto8, 50, [&](unsigned p) {
        return ratio(zel("get_ops", p), d.get("kv", "redis", "nopipe", p, K, "get_ops"));
    }));
    t.push_back(over_procs("puts ≥ 3× LMDB (1000 puts per transaction), 1 process", one, 3, [&](unsigned p) {
        return ratio(zel("put_ops", p), d.get("kv", "lmdb", "txn1000", p, K, "put_ops"));
    }));
    t.push_back(over_procs("puts ≥ 10× LMDB, " + std::to_string(top) + " processes", top_only, 10,
                           vs("put_ops", "lmdb")));
    t.push_back(over_procs("puts ≥ 10× Boost.Interprocess, " + std::to_string(top) + " processes", top_only, 10,
                           vs("put_ops", "boost_ipc")));
    // Scaling to 8 processes is judged only with 8 cores and an 8-process run; otherwise the row
    // states the core count and gets no verdict. top is at most 8, so the test on it means exactly
    // 8. The divisor is the figure for 1 process whatever p is.
    if (cores >= 8 && top >= 8)
        t.push_back(over_procs("puts with 8 processes ≥ 5× ZelStore's 1-process figure", top_only, 5,
                               [&](unsigned p) { return ratio(zel("put_ops", p), zel("put_ops", 1)); }));
    else
        t.push_back({"puts with 8 processes ≥ 5× ZelStore's 1-process figure",
                     "n/a: " + std::to_string(cores) + " cores", -1});

    // Ends up with at most one element, the largest count from 2 to 8, because each match replaces
    // the one before: {1, 4, 8} gives {8}. Without such a count the growth target is left out of
    // the table altogether.
    std::vector<unsigned> grown;
    for (unsigned p : d.procs("growth"))
        if (p > 1 && p <= 8)
            grown = {p};
    if (!grown.empty())
        t.push_back(over_procs("growing every key into an empty store with " + std::to_string(grown[0]) +
                                   " processes ≥ 10× LMDB (shown: LMDB's time ÷ ours)",
                               grown, 10, [&](unsigned p) {
                                   // Seconds are better when lower, so the peer's lowest time is
                                   // taken and the ratio is inverted: 3 s here against LMDB's 36 s
                                   // gives 12, which holds against 10.
                                   return ratio(d.get("growth", "zelstore", "default", p, K, "put_seconds"),
                                                d.best("growth", "lmdb", p, K, "put_seconds", true), true);
                               }));

    auto mem = [&](const char *sys) { return d.best("mem", sys, 1, K, "bytes_per_key", true); };
    // One measurement against two limits: 66 bytes per key holds for 70 and misses 64. The
    // comparison yields 1 or 0, which fits the meaning of holds.
    for (double cap : {70.0, 64.0}) {
        std::string what = fmt("memory ≤ %.0f bytes per key", cap);
        if (auto m = mem("zelstore"))
            t.push_back({what, fmt("%.1f B", *m), *m <= cap});
        else
            t.push_back({what, "not measured", -1});
    }
    for (const char *peer : {"redis", "memcached"}) {
        // Inverted, so more than 1 means less memory than the peer; equal figures do not hold. The
        // text shows the peer's figure, and mem(peer) may be dereferenced there because have is
        // true only if both values exist.
        Ratio r = ratio(mem("zelstore"), mem(peer), true);
        t.push_back({std::string("memory below ") + peer,
                     r.have ? fmt("%.1f B", *mem(peer)) + " for " + peer : "not measured", r.have ? r.r > 1 : -1});
    }

    struct InsnCap {
        const char *metric, *what;
        double cap;
    };
    // These are upper limits compared directly, not ratios, so a count equal to the cap still
    // holds.
    for (const InsnCap &c : {InsnCap{"get_insn", "instructions per get ≤ 500 (callgrind)", 500},
                             InsnCap{"put_insn", "instructions per put ≤ 1,600, splits included (callgrind)", 1600}}) {
        if (auto v = d.get("insn", "zelstore", "", 1, K, c.metric))
            t.push_back({c.what, fmt("%.0f", *v), *v <= c.cap});
        else
            t.push_back({c.what, "not measured", -1});
    }

    // Both sides name a fixed variant, as the target is about batches of 64; a faster batch size
    // does not count here.
    Ratio q = ratio(d.get("queue", "zelstore", "batch64", 2, 0, "oneway_items"),
                    d.get("queue", "boost_ipc", "message_queue", 2, 0, "oneway_items"));
    t.push_back({"queues one way ≥ 10× Boost message_queue (batch 64)", q.have ? ratio_text(q.r) : "not measured",
                 q.have ? q.r >= 10 : -1});

    // Returns the comparison for one of our variants with spdlog's async variant. Times are better
    // when lower, so the ratio is theirs over ours, and a target of "≤ 0.5×" becomes a need of 2:
    // 50 ns against 100 ns gives exactly 2 and holds.
    auto log_vs_spdlog = [&](const char *variant) {
        return [&d, variant](unsigned p) {
            return ratio(d.get("log", "zelstore", variant, p, 0, "caller_ns"),
                         d.get("log", "spdlog", "async", p, 0, "caller_ns"), true);
        };
    };
    // The log targets are judged at 4 processes only; a run without that count shows them as not
    // measured.
    std::vector<unsigned> four{4};
    const std::string shown = " (shown: spdlog's time ÷ ours)";
    t.push_back(over_procs("log caller time with 4 processes: batched ≤ 0.5× spdlog async" + shown, four, 2,
                           log_vs_spdlog("batched")));
    t.push_back(over_procs("log caller time with 4 processes: unbatched ≤ 1× spdlog async" + shown, four, 1,
                           log_vs_spdlog("shared_log")));
    return t;
}

// ZelStore against the best peer (of those that write one operation at a
// time) on every YCSB-style workload: throughput ≥ 1.2×, and the p99 of the
// writes (updates, read-modify-writes, increments) no worse.
void ycsb_targets(const Data &d, std::vector<Target> &t)
{
    auto procs = ycsb_procs(d);
    // Each workload is judged at the record counts it was run with, not at a fixed one, so the
    // text of a target has to name the count to tell the rows apart.
    for (const YcsbWorkload &w : ycsb_workloads(d))
        for (auto keys : d.keys(w.label)) {
            // Used instead of Data::best because the search runs across systems: it leaves out
            // ZelStore itself and the variants that ycsb_grouped names. The winner may be a
            // different system at each process count or for each metric.
            auto peer_best = [&](unsigned p, const std::string &metric, bool lowest) {
                std::optional<double> b;
                for (auto &[sys, var] : d.series(w.label)) {
                    auto v = d.get(w.label, sys, var, p, keys, metric);
                    if (sys != "zelstore" && !ycsb_grouped(sys, var) && v && (!b || (lowest ? *v < *b : *v > *b)))
                        b = v;
                }
                return b;
            };
            std::string where = "workload " + w.name + ", " + w.bytes + "-byte values, " + std::to_string(keys) +
                                (w.name == "counters" ? " counters" : " records");
            // The function captures by reference, which is valid because over_procs calls it
            // before returning and does not keep it.
            t.push_back(over_procs("YCSB-style " + where + ": ≥ 1.2× the best peer", procs, 1.2, [&](unsigned p) {
                return ratio(d.get(w.label, "zelstore", "default", p, keys, "ops"), peer_best(p, "ops", false));
            }));
            for (const char *op : {"update", "rmw", "increment"}) {
                std::string m = std::string(op) + "_p99";
                // Adds a latency target only where ZelStore has the metric, so a workload without
                // this kind of write gets no row that says "not measured".
                if (!d.any(w.label, "zelstore", "default", keys, m))
                    continue;
                t.push_back(over_procs(
                    "YCSB-style " + where + ": " + op + " p99 no worse than the best peer's (shown: theirs ÷ ours)",
                    procs, 1, [&](unsigned p) {
                        // The lowest p99 among the peers over ours, so a need of 1 means no worse,
                        // and equal latencies hold.
                        return ratio(d.get(w.label, "zelstore", "default", p, keys, m), peer_best(p, m, true), true);
                    }));
            }
        }
}

void target_table(const Data &d, unsigned cores)
{
    printf("\n### Targets (ratios in this run; ZelStore against the best variant of each peer, 1,000,000 keys)\n\n"
           "| target | measured | holds |\n|---|---|:-:|\n");
    std::vector<Target> all = targets(d, cores);
    ycsb_targets(d, all);
    // Negative has to be tested first, since -1 would otherwise count as true and print "yes".
    for (const Target &t : all)
        printf("| %s | %s | %s |\n", t.what.c_str(), t.measured.c_str(),
               t.holds < 0 ? "—"
               : t.holds   ? "yes"
                           : "**no**");
}

// ---- plot --------------------------------------------------------------------------

void plot_files(const Data &d, const std::string &dir)
{
    auto procs = d.procs("kv");
    auto all_series = d.series("kv");
    auto keys = d.keys("kv");
    // Without kv rows nothing is written; the script below also needs a first and a last process
    // count for its x range. The directory must exist already, as opening a file does not create
    // it.
    if (procs.empty())
        return;
    std::ofstream gp(dir + "/plot.gp");
    std::string xtics;
    for (unsigned p : procs)
        xtics += (xtics.empty() ? "" : ", ") + std::to_string(p);
    // The height grows by 1000 pixels for each key count, whose four panels take two rows of the
    // layout. The factors 0.8 and 1.25 are reciprocal, which gives equal margins on both sides of
    // a logarithmic axis. noenhanced keeps underscores in names from being drawn as subscripts.
    gp << "set terminal pngcairo size 1800," << 1000 * keys.size() << " noenhanced font ',11'\n"
       << "set output '" << dir << "/latest.png'\n"
       << "set datafile missing '?'\nset logscale y\nset logscale x 2\nset grid\n"
       << "set xrange [" << procs.front() * 0.8 << ":" << procs.back() * 1.25 << "]\n"
       << "set xtics (" << xtics << ")\nset xlabel 'processes'\nset ylabel 'million operations/s'\n"
       << "set key outside right top font ',9'\n";
    // Distinct colours for up to 12 series; ZelStore (the first) drawn thick.
    const char *colours[] = {"#000000", "#1f77b4", "#aec7e8", "#ff7f0e", "#ffbb78", "#2ca02c",
                             "#98df8a", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};
    // gnuplot numbers line types from 1, hence i + 1. The styles go to the columns of a panel in
    // order, so a colour belongs to a position, and a series may change colour between panels that
    // list different series.
    for (unsigned i = 0; i < 12; i++)
        gp << "set linetype " << i + 1 << " lc rgb '" << colours[i] << "' lw " << (i == 0 ? 3 : 2) << " pt " << i + 1
           << "\n";
    // Two columns, and two rows for each key count: the four metrics of one key count fill them in
    // the order of kKvMetrics. A fifth metric would need another layout and height.
    gp << "set multiplot layout " << 2 * keys.size() << ",2\n";
    for (auto k : keys)
        for (auto &[metric, title] : kKvMetrics) {
            // Each panel has its own data file, such as kv_put_ops_1000000.dat, since the set of
            // series, and with it the columns, can differ between metrics.
            std::string file = dir + "/kv_" + metric + "_" + std::to_string(k) + ".dat";
            std::ofstream dat(file);
            std::vector<std::pair<std::string, std::string>> series;
            for (auto &sv : all_series)
                if (d.any("kv", sv.first, sv.second, k, metric))
                    series.push_back(sv);
            // The heading line supplies the legend through columnheader(i). Columns are separated
            // by blanks, so system and variant names must not contain any, or headings and values
            // would no longer line up.
            dat << "procs";
            for (auto &[sys, var] : series)
                dat << " " << sys << "/" << var;
            dat << "\n";
            for (unsigned p : procs) {
                dat << p;
                for (auto &[sys, var] : series) {
                    auto v = d.get("kv", sys, var, p, k, metric);
                    // The question mark is what the script declares as missing data. Leaving the
                    // field out instead would shift later values into the wrong columns.
                    dat << " " << (v ? fmt("%.6g", *v / 1e6) : "?");
                }
                dat << "\n";
            }
            // Column 1 holds the process counts, so the series start at column 2: three series
            // give i=2:4. The file is named with dir in front, so a relative dir must also be
            // valid from where gnuplot is started.
            gp << "set title '" << title << ", " << k << " keys'\n"
               << "plot for [i=2:" << series.size() + 1 << "] '" << file
               << "' using 1:i with linespoints title columnheader(i)\n";
        }
    gp << "unset multiplot\n";
}

} // namespace

int main(int argc, char **argv)
{
    std::string csv, plot_dir;
    // Without --cores the default of 1 leaves the 8-process scaling target without a verdict.
    unsigned cores = 1;
    // Options are read as name and value pairs. An unknown name is skipped together with its
    // value, and a last argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--csv"))
            csv = argv[i + 1];
        else if (!strcmp(argv[i], "--cores"))
            cores = unsigned(atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--plot-dir"))
            plot_dir = argv[i + 1];
    }
    if (csv.empty()) {
        fprintf(stderr, "usage: zel_bench_report --csv FILE --cores N [--plot-dir DIR]\n");
        return 2;
    }
    Data d(read_csv(csv));
    // The report goes to standard output in the order of these calls, with the targets first. The
    // tables only read d, so they can be reordered without changing their contents.
    target_table(d, cores);
    kv_tables(d);
    kv_counter_tables(d);
    ycsb_tables(d);
    py_tables(d);
    simple_tables(d);
    if (!plot_dir.empty())
        plot_files(d, plot_dir);
    return 0;
}
