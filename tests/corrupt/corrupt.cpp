// Corrupted files: valid stores are damaged in their header and tab files,
// and then every kind of store operation runs on them, each case in a
// child process. A case passes when the child works or ends with the
// library's own report; any signal, sanitizer report or hang fails it.
//
//   zel_corrupt [--cases N] [--seed S] [--jobs J] [--timeout S] [--dir D] [--reports]
//   zel_corrupt --case I [--seed S]    one case, in the foreground, verbosely
//
// The last line of the output gives the figures.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "corrupt/damage.h"
#include "support/child.h"

namespace {

struct Options {
    bool reports = false; // list the kinds of reports seen
    uint64_t cases = 3000;
    uint64_t seed = 1;
    int64_t one_case = -1;
    uint32_t jobs = 0;
    int timeout_s = 30;
    std::string dir;
};

struct Tally {
    std::atomic<uint64_t> run, worked, reported, failed, hostile;
};

Options parse(int argc, char **argv)
{
    Options o;
    o.dir = "/dev/shm/zelcorrupt." + std::to_string(getpid());
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--cases")
            o.cases = strtoull(next(), nullptr, 0);
        else if (a == "--seed")
            o.seed = strtoull(next(), nullptr, 0);
        else if (a == "--case")
            o.one_case = strtoll(next(), nullptr, 0);
        else if (a == "--jobs")
            o.jobs = static_cast<uint32_t>(atoi(next()));
        else if (a == "--timeout")
            o.timeout_s = atoi(next());
        else if (a == "--dir")
            o.dir = next();
        else if (a == "--reports")
            o.reports = true;
        else {
            fprintf(stderr, "usage: zel_corrupt [--cases N] [--seed S] [--jobs J] [--timeout S] [--dir D] [--reports] "
                            "| --case I\n");
            exit(2);
        }
    }
    if (o.jobs == 0) {
        cpu_set_t set;
        o.jobs = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set)) : 2;
    }
    return o;
}

const char *verdict_name(DamageVerdict v)
{
    return v == DAMAGE_WORKED ? "worked" : v == DAMAGE_REPORTED ? "reported" : "FAILED";
}

std::string head(const std::string &s, size_t lines)
{
    size_t at = 0;
    for (size_t n = 0; n < lines && at != std::string::npos; n++)
        at = s.find('\n', at + 1);
    return at == std::string::npos ? s : s.substr(0, at) + "\n...";
}

// The report without its prefix and with its numbers blanked, one line per
// report in the lane's file.
void note_report(const std::string &dir, const std::string &line)
{
    size_t at = line.find(' ', line.find(' ') + 1);
    std::string kind;
    for (char ch : line.substr(at == std::string::npos ? 0 : at + 1))
        if (!(ch >= '0' && ch <= '9') || kind.empty() || kind.back() != '#')
            kind += (ch >= '0' && ch <= '9') ? '#' : ch;
    FILE *f = fopen((dir + ".reports").c_str(), "a");
    if (f) {
        fputs(kind.c_str(), f);
        fclose(f);
    }
}

void print_reports(const Options &o)
{
    std::map<std::string, uint64_t> kinds;
    for (uint32_t lane = 0; lane < o.jobs; lane++) {
        std::ifstream in(o.dir + "/lane" + std::to_string(lane) + ".reports");
        for (std::string line; std::getline(in, line);)
            kinds[line]++;
    }
    for (const auto &[kind, n] : kinds)
        printf("%8" PRIu64 "  %s\n", n, kind.c_str());
}

// Runs case `index` in a child on the lane's own copy of the store.
DamageVerdict run_case(const Options &o, const std::vector<StoreImage> &images, uint64_t index, const std::string &dir,
                       Tally *tally, bool verbose)
{
    DamageCase c = damage_random_case(o.seed + index, static_cast<uint32_t>(images.size()));
    const StoreImage &img = images[c.image];
    damage_restore(img, dir);
    damage_apply(img, dir, c.edits);
    ChildResult r = run_in_child([&] { damage_run_ops(img, dir, c.ops, &tally->hostile); }, o.timeout_s);
    DamageVerdict v = damage_judge(r.exit_status, r.signal, r.timed_out, r.out, r.err);
    if (o.reports && v == DAMAGE_REPORTED)
        note_report(dir, r.out);
    if (verbose || v == DAMAGE_FAILED) {
        std::string text = "case " + std::to_string(index) + " " + verdict_name(v) + " (exit " +
                           std::to_string(r.exit_status) + ", signal " + std::to_string(r.signal) +
                           (r.timed_out ? ", timed out" : "") + "): " + damage_describe(c) +
                           "\n  stdout: " + head(r.out, 3) + "\n  stderr: " + head(r.err, 40) +
                           "\n  again: zel_corrupt --seed " + std::to_string(o.seed) + " --case " +
                           std::to_string(index) + "\n";
        fputs(text.c_str(), stdout);
        fflush(stdout);
    }
    return v;
}

void count(Tally *t, DamageVerdict v)
{
    t->run++;
    (v == DAMAGE_WORKED ? t->worked : v == DAMAGE_REPORTED ? t->reported : t->failed)++;
}

void run_lane(const Options &o, const std::vector<StoreImage> &images, uint32_t lane, Tally *tally)
{
    std::string dir = o.dir + "/lane" + std::to_string(lane);
    std::filesystem::create_directories(dir);
    for (uint64_t i = lane; i < o.cases; i += o.jobs)
        count(tally, run_case(o, images, i, dir, tally, false));
}

} // namespace

int main(int argc, char **argv)
{
    // Each case's child allocates a handle of several MiB: taken fresh from
    // the system it needs no zeroing, which in a forked child would copy
    // every page of it.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    Options o = parse(argc, argv);
    std::filesystem::remove_all(o.dir);
    time_t t0 = time(nullptr);
    std::vector<StoreImage> images = damage_build_images(o.dir + "/build");
    void *shared = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    auto *tally = new (shared) Tally{};
    if (o.one_case >= 0) {
        count(tally, run_case(o, images, static_cast<uint64_t>(o.one_case), o.dir + "/one", tally, true));
    } else {
        std::vector<pid_t> lanes;
        for (uint32_t lane = 0; lane < o.jobs; lane++) {
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                run_lane(o, images, lane, tally);
                fflush(stdout);
                _exit(0);
            }
            lanes.push_back(pid);
        }
        for (pid_t pid : lanes)
            if (wait_exit(pid) != 0)
                tally->failed++;
    }
    if (o.reports)
        print_reports(o);
    std::error_code ec;
    std::filesystem::remove_all(o.dir, ec);
    bool ok = tally->failed == 0 && tally->run > 0;
    printf("corrupt: %s: %" PRIu64 " damaged-store cases (%" PRIu64 " worked, %" PRIu64
           " ended with the library's report), %" PRIu64 " failed; %" PRIu64 " calls with hostile arguments; %ld s\n",
           ok ? "passed" : "FAILED", tally->run.load(), tally->worked.load(), tally->reported.load(),
           tally->failed.load(), tally->hostile.load(), static_cast<long>(time(nullptr) - t0));
    return ok ? 0 : 1;
}
