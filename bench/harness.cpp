/*
 * Supplies the plumbing of the benchmark drivers: option parsing, key sequences, a fork-based
 * phase runner, child servers, memory probes and CSV output. A driver typically reads its options
 * through Args, steps a Fleet through phases and hands figures to Results, which prints one median
 * per figure when flushed. Fleet's parent and children share an anonymous mapping for the go
 * counter, times and figures, while a pipe carries one byte per arrival or end back to the parent.
 * Both sides number phases on their own, so they must step through the same count in the same
 * order. Setup failures end in die().
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zb {

// Goes to stderr, apart from the CSV rows that Results::flush() prints to stdout.
static void vnote(const char *fmt, va_list ap)
{
    fputs("bench: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vnote(fmt, ap);
    va_end(ap);
    // In a Fleet child this nonzero status is what makes the parent's wait_signals() or join()
    // report failure.
    exit(2);
}

void note(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vnote(fmt, ap);
    va_end(ap);
}

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Each snprintf writes 14 characters and a NUL, and the next key overwrites that NUL; the extra
// byte in bytes_ holds the last one. Keys are therefore not NUL-terminated in general: key 1
// starts at byte 14, directly after key 0. The widest uint32_t has 10 digits, so the length never
// varies.
KeySeq::KeySeq(const std::vector<uint32_t> &order, uint32_t base) : idx_(order), bytes_(order.size() * kKeyLen + 1)
{
    for (size_t k = 0; k < idx_.size(); k++) {
        idx_[k] += base;
        snprintf(bytes_.data() + k * kKeyLen, kKeyLen + 1, "key-%010u", idx_[k]);
    }
}

// The same n and seed repeat the order with a given standard library; std::shuffle's use of the
// generator may differ between libraries.
std::vector<uint32_t> permutation(uint32_t n, uint64_t seed)
{
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = i;
    std::mt19937_64 rng(seed);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// For 6 this gives 1, 2, 4, 6 and for 8 it gives 1, 2, 4, 8: the loop stops below the maximum, so
// that is added once. 0 yields just 1.
std::vector<unsigned> proc_counts(unsigned max_procs)
{
    std::vector<unsigned> v;
    for (unsigned p = 1; p < max_procs; p *= 2)
        v.push_back(p);
    v.push_back(std::max(1u, max_procs));
    return v;
}

// Empty items are skipped, so "1,,8" gives {1, 8}; std::stoul throws on an item that does not
// start with a number.
std::vector<unsigned> parse_list(const std::string &s)
{
    std::vector<unsigned> v;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            v.push_back(unsigned(std::stoul(item)));
    return v;
}

// Takes a copy because sorting reorders it. An even count averages the middle two: 1, 2, 3, 10
// gives 2.5.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

static bool same(const Figure &a, const Figure &b)
{
    return a.workload == b.workload && a.system == b.system && a.variant == b.variant && a.procs == b.procs &&
           a.keys == b.keys && a.metric == b.metric && a.unit == b.unit;
}

// A linear search keeps the rows in first-seen order; repeated runs must match in every field of
// Figure to share a median.
void Results::add(const Figure &f, double value)
{
    for (auto &[fig, values] : figs_)
        if (same(fig, f)) {
            values.push_back(value);
            return;
        }
    figs_.push_back({f, {value}});
}

void Results::flush()
{
    for (auto &[f, values] : figs_) {
        double m = median(values);
        printf("%s,%s,%s,%u,%llu,%s,", f.workload.c_str(), f.system.c_str(), f.variant.c_str(), f.procs,
               (unsigned long long)f.keys, f.metric.c_str());
        printf(m >= 100 || m == 0 ? "%.0f" : "%.3f", m);
        printf(",%s\n", f.unit.c_str());
    }
    fflush(stdout);
    figs_.clear();
}

// ---- Fleet ---------------------------------------------------------------------

Fleet::Fleet(unsigned procs, const std::function<void(unsigned, Fleet &)> &body) : procs_(procs)
{
    if (procs == 0 || procs > kMaxProcs)
        die("process count %u out of range 1..%u", procs, kMaxProcs);
    // Mapped before the forks, so that parent and children see the same pages.
    void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        die("mmap: %s", strerror(errno));
    sh_ = new (m) Shared();
    if (pipe(signals_) != 0)
        die("pipe: %s", strerror(errno));
    // Text still buffered at fork() would be copied into every child and printed again.
    fflush(stdout);
    fflush(stderr);
    for (unsigned i = 0; i < procs; i++) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork: %s", strerror(errno));
        if (pid == 0) {
            index_ = i;
            // The siblings are not this child's to signal or reap.
            pids_.clear();
            ::close(signals_[0]);
            body(i, *this);
            fflush(stdout);
            // Leaves without returning into the caller's code or running the parent's exit
            // handlers, hence the explicit flush before it.
            _exit(0);
        }
        pids_.push_back(pid);
    }
    ::close(signals_[1]);
}

// A fleet dropped without join() has its children killed and reaped here; after join() the list is
// empty and only the pipe and mapping remain.
Fleet::~Fleet()
{
    if (!pids_.empty()) {
        kill_all();
        join();
    }
    ::close(signals_[0]);
    munmap(sh_, sizeof(Shared));
}

void Fleet::begin()
{
    unsigned k = phase_++;
    signal('a');
    // Phase k is released once go reaches k + 1. Spinning gives a prompt start; after about a
    // thousand turns it yields, so that children can progress when they outnumber the cores.
    for (unsigned spins = 0; sh_->go.load(std::memory_order_acquire) <= k; spins++)
        if (spins > 1000)
            sched_yield();
}

void Fleet::end(double figure)
{
    // begin() has already advanced phase_, so the current phase is one less.
    unsigned k = phase_ - 1;
    sh_->end[k][index_] = now_s();
    sh_->figure[k][index_] = figure;
    // Sent last, so that the time and figure are stored before the parent counts this end.
    signal('e');
}

void Fleet::signal(char what)
{
    while (write(signals_[1], &what, 1) != 1)
        if (errno != EINTR)
            die("write: %s", strerror(errno));
}

// Reads the children's signals until as many arrivals and ends have come in
// all; sleeps in poll() so that the parent steals no core from them, and
// looks for a child that died in between. A child may arrive at the next
// phase before the others end this one, so the two are counted apart.
bool Fleet::wait_signals(uint64_t arrivals, uint64_t ends)
{
    while (arrived_ < arrivals || ended_ < ends) {
        pollfd pfd{signals_[0], POLLIN, 0};
        // The 100 ms timeout bounds how long a dead child goes unnoticed. End of file, when every
        // writer has gone, also makes poll() return, but read() then gives 0 and control falls
        // through to the check below.
        if (poll(&pfd, 1, 100) > 0) {
            char c;
            if (read(signals_[0], &c, 1) == 1) {
                (c == 'a' ? arrived_ : ended_)++;
                continue;
            }
        }
        unsigned gone = 0;
        for (pid_t &pid : pids_) {
            int status;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                // Marks the child as reaped, so that later loops neither wait for it nor signal
                // its old pid.
                pid = -1;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    note("a benchmark process ended early (status %d)", status);
                    failed_ = true;
                    kill_all();
                    return false;
                }
            }
            gone += pid <= 0;
        }
        if (gone == pids_.size()) {
            note("the benchmark processes ended before their last phase");
            failed_ = true;
            return false;
        }
    }
    return true;
}

// Signal counts are cumulative. With 4 children and k = 1 it waits for 8 arrivals and 4 ends,
// stores go = 2, then waits for 8 of both.
double Fleet::phase()
{
    if (failed_)
        return -1;
    unsigned k = phase_++;
    if (k >= kMaxPhases)
        die("too many phases");
    if (!wait_signals(uint64_t(procs_) * (k + 1), uint64_t(procs_) * k))
        return -1;
    // Read before the release, so that no child can start ahead of the measured interval.
    sh_->t0[k] = now_s();
    sh_->go.store(k + 1, std::memory_order_release);
    if (!wait_signals(uint64_t(procs_) * (k + 1), uint64_t(procs_) * (k + 1)))
        return -1;
    double last = sh_->t0[k];
    for (unsigned i = 0; i < procs_; i++)
        last = std::max(last, sh_->end[k][i]);
    return last - sh_->t0[k];
}

double Fleet::sum(unsigned k) const
{
    double s = 0;
    for (unsigned i = 0; i < procs_; i++)
        s += figure(k, i);
    return s;
}

// The test for pid > 0 matters: reaped entries are -1, and kill(-1, ...) would signal every
// process the user may signal.
void Fleet::kill_all()
{
    for (pid_t pid : pids_)
        if (pid > 0)
            kill(pid, SIGKILL);
}

// Children already reaped by wait_signals() are skipped; a failure found there is remembered in
// failed_.
bool Fleet::join()
{
    bool ok = !failed_;
    for (pid_t &pid : pids_) {
        if (pid <= 0)
            continue;
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid = -1;
    }
    pids_.clear();
    return ok;
}

// ---- command line --------------------------------------------------------------

Args::Args(int argc, char **argv) : argv_(argv + 1, argv + argc) {}

// The first match wins, and a name in last position has no value, so the default is returned.
std::string Args::opt(const std::string &name, const std::string &def) const
{
    for (size_t i = 0; i + 1 < argv_.size(); i++)
        if (argv_[i] == "--" + name)
            return argv_[i + 1];
    return def;
}

uint64_t Args::num(const std::string &name, uint64_t def) const
{
    std::string v = opt(name, "");
    return v.empty() ? def : std::stoull(v);
}

bool Args::has(const std::string &name) const
{
    return std::find(argv_.begin(), argv_.end(), "--" + name) != argv_.end();
}

// Items match exactly: "boost_ipc" selects both of its variants, "boost_ipc/shards256" only that
// one.
bool Args::wants(const std::string &system, const std::string &variant) const
{
    std::string list = opt("systems", "");
    if (list.empty())
        return true;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == system || item == system + "/" + variant)
            return true;
    return false;
}

Env Args::env() const
{
    Env e;
    e.dir = opt("dir", "");
    if (e.dir.empty())
        die("--dir DIR is required (a fresh directory, normally under /dev/shm)");
    std::filesystem::create_directories(e.dir);
    e.tag = std::filesystem::path(e.dir).filename().string();
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    // The affinity mask can be smaller than the machine, for example under taskset; the online
    // count is only the fallback.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        n = CPU_COUNT(&set);
    e.cores = unsigned(std::max(1L, n));
    return e;
}

// ---- measurements --------------------------------------------------------------

uint64_t disk_bytes(const std::string &path)
{
    namespace fs = std::filesystem;
    uint64_t total = 0;
    auto add = [&](const fs::path &p) {
        struct stat st;
        // st_blocks counts 512-byte units actually allocated, so holes in sparse files add
        // nothing. lstat() keeps symbolic links from being followed, and a missing path gives 0.
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += uint64_t(st.st_blocks) * 512;
    };
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        for (auto &e : fs::recursive_directory_iterator(path, ec))
            add(e.path());
    } else {
        add(path);
    }
    return total;
}

// The kernel reports VmRSS in kB; without such a line, as for a process that has gone, the result
// is 0.
uint64_t rss_bytes(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

bool on_path(const std::string &program)
{
    const char *path = getenv("PATH");
    std::stringstream in(path ? path : "");
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The deadline is checked only between attempts, so a slow try_connect() can overrun it.
bool wait_until(const std::function<bool()> &try_connect, double timeout_s)
{
    double end = now_s() + timeout_s;
    while (now_s() < end) {
        if (try_connect())
            return true;
        usleep(5000);
    }
    return false;
}

Server::Server(const std::vector<std::string> &argv, const std::string &dir, const std::function<bool()> &ready)
{
    std::string log_path = dir + "/" + argv[0] + ".log";
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ < 0)
        die("fork: %s", strerror(errno));
    if (pid_ == 0) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execvp(args[0], args.data());
        // A failed exec shows up in the parent only as ready() not succeeding within its 10
        // seconds.
        _exit(127);
    }
    if (!wait_until(ready, 10))
        die("%s did not answer within 10 s (see %s)", argv[0].c_str(), log_path.c_str());
    // Taken after ready(), so the server's own startup memory is left out of rss_growth().
    rss_at_start_ = rss_bytes(pid_);
}

uint64_t Server::rss_growth() const { return rss_bytes(pid_) - rss_at_start_; }

Server::~Server()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Allows about 5 s (500 waits of 10 ms) for an orderly stop before SIGKILL; either way the
    // process is reaped.
    for (int i = 0; i < 500; i++) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return;
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

} // namespace zb
