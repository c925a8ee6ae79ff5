// zel_bench_log: several processes log --lines lines of 60 bytes each at
// once. Figures: the time a line costs the calling thread, and lines per
// second from the start until every line is in its file. Prints CSV rows with
// the median of --reps runs.
//
//   zel_bench_log --dir D [--procs 4] [--lines 200000] [--reps 3] [--systems ...]

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "log.h"

namespace zb {

// Calls fn for each regular file of dir whose name starts with prefix.
template <class Fn> static void each_log(const std::string &dir, const std::string &prefix, Fn fn)
{
    std::vector<std::filesystem::path> files;
    for (auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0)
            files.push_back(e.path());
    for (auto &f : files)
        fn(f);
}

uint64_t count_lines(const std::string &dir, const std::string &prefix)
{
    uint64_t n = 0;
    each_log(dir, prefix, [&](const std::filesystem::path &f) {
        std::ifstream in(f, std::ios::binary);
        std::vector<char> buf(1 << 16);
        while (in.read(buf.data(), std::streamsize(buf.size())), in.gcount() > 0)
            n += uint64_t(std::count(buf.begin(), buf.begin() + in.gcount(), '\n'));
    });
    return n;
}

void remove_logs(const std::string &dir, const std::string &prefix)
{
    each_log(dir, prefix, [](const std::filesystem::path &f) { std::filesystem::remove(f); });
}

namespace {

struct LogRun {
    double caller_ns;   // mean over the processes
    double lines_per_s; // all lines, until written
};

bool run_once(LogSystem &sys, const Env &env, unsigned procs, uint32_t lines, LogRun &out)
{
    sys.create(env);
    double wall;
    bool ok;
    {
        Fleet fleet(procs, [&](unsigned i, Fleet &f) {
            sys.open(i);
            f.begin();
            double t = now_s();
            for (uint32_t n = 0; n < lines; n++)
                sys.line(n);
            double caller = (now_s() - t) / lines * 1e9;
            sys.close();
            f.end(caller);
        });
        wall = fleet.phase();
        double t = now_s();
        sys.drain();
        wall += now_s() - t;
        ok = fleet.join() && wall > 0;
        out.caller_ns = fleet.sum(0) / procs;
    }
    uint64_t written = ok ? sys.lines_written() : 0;
    sys.destroy();
    if (ok && written < uint64_t(procs) * lines) {
        note("log: %s/%s: %llu lines written of %llu", sys.system().c_str(), sys.variant().c_str(),
             (unsigned long long)written, (unsigned long long)procs * lines);
        ok = false;
    }
    out.lines_per_s = double(procs) * lines / wall;
    return ok;
}

LogList all_systems()
{
    LogList list;
    add_zel_log(list);
#ifdef ZEL_BENCH_HAVE_SPDLOG
    add_spdlog_log(list);
#endif
    add_stdio_log(list);
    return list;
}

} // namespace
} // namespace zb

int main(int argc, char **argv)
{
    using namespace zb;
    Args args(argc, argv);
    Env env = args.env();
    unsigned reps = args.reps();
    uint32_t lines = uint32_t(args.num("lines", 200000));
    std::vector<unsigned> procs = parse_list(args.opt("procs", std::to_string(std::min(4u, env.cores))));
    Results res;
    LogList list = all_systems();
    for (LogSystem *sys : args.wanted(list)) {
        for (unsigned p : procs) {
            for (unsigned r = 0; r < reps; r++) {
                note("log: %s/%s, %u processes, run %u of %u", sys->system().c_str(), sys->variant().c_str(), p, r + 1,
                     reps);
                LogRun run{};
                if (!run_once(*sys, env, p, lines, run))
                    break;
                res.add({"log", sys->system(), sys->variant(), p, 0, "caller_ns", "ns/line"}, run.caller_ns);
                res.add({"log", sys->system(), sys->variant(), p, 0, "lines_per_s", "lines/s"}, run.lines_per_s);
            }
        }
        res.flush();
    }
    return 0;
}
