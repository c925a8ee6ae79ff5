// The torture's shared log: the process that starts the log's writer is
// killed at once, and log workers append numbered lines while they take the
// writer's place from one another, end through exit() now and then, and are
// killed at random moments. Afterwards every line written out is whole but
// for the last one of a writer killed inside a write, each worker's lines
// come in their order, and no worker waited for ever.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "torture/torture.h"
#include "zel.private.h"

namespace {

constexpr uint32_t kLogWorkers = 3;
constexpr uint32_t kLogSize = 64 * 1024; // small: it fills, and appenders meet a gone writer
constexpr uint64_t kStallNs = 60ull * 1000000000ull;

struct LogSlot {
    std::atomic<pid_t> pid;
    std::atomic<uint64_t> beat_ns; // CLOCK_MONOTONIC of its last line
    std::atomic<uint64_t> lines;
};

LogSlot *slots;
uint64_t incarnations[kLogWorkers];
uint64_t next_kill_ns;
uint32_t kills, exits;
ZEL_LOG_MMAP *joined;          // the killer's view of the log
uint32_t writer_seen, writers; // the thread last seen named as the writer, and how many were

std::string log_path(const TortureConfig &cfg) { return cfg.dir + "/shared.log"; }

[[noreturn]] void log_worker_main(const TortureConfig &cfg, uint32_t w, uint64_t incarnation)
{
    ZEL *zel = zel_attach_existing(cfg.dir.c_str(), cfg.store.c_str());
    if (zel == nullptr) {
        printf("FAIL: log worker %u cannot attach the store\n", w);
        _exit(3);
    }
    zel_log_attach_existing(zel);
    uint64_t lines = 100 + (incarnation * 7919 + w * 104729) % 1500; // then exit()
    for (uint64_t n = 0;; n++) {
        zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "l%u i%lu n%lu %.*s", w,
                static_cast<unsigned long>(incarnation), static_cast<unsigned long>(n), static_cast<int>(n % 50),
                "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        slots[w].beat_ns.store(now_ns(CLOCK_MONOTONIC));
        slots[w].lines.fetch_add(1);
        if (n == lines)
            exit(0); // without leaving the log: the exit does it
        if (n % 16 == 0)
            usleep(100);
    }
}

void start_log_worker(const TortureConfig &cfg, uint32_t w)
{
    slots[w].beat_ns.store(now_ns(CLOCK_MONOTONIC));
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string out = cfg.dir + "/logworker." + std::to_string(w);
        if (!freopen(out.c_str(), "a", stdout) || !freopen(out.c_str(), "a", stderr))
            _exit(3);
        log_worker_main(cfg, w, ++incarnations[w]);
    }
    incarnations[w]++;
    slots[w].pid.store(pid);
}

} // namespace

void torture_log_setup(const TortureConfig &cfg, ZEL *zel)
{
    void *p = mmap(nullptr, sizeof(LogSlot) * kLogWorkers, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        exit(2);
    }
    slots = static_cast<LogSlot *>(p);
    // Kept open here, so that every process forked later has the writer's
    // file at the log's descriptor number.
    FILE *f = fopen(log_path(cfg).c_str(), "w");
    int fd = dup(fileno(f));
    fclose(f);
    int ready[2];
    if (pipe(ready) != 0) {
        perror("pipe");
        exit(2);
    }
    pid_t first = fork();
    if (first == 0) {
        ZEL *z = zel_attach_existing(cfg.dir.c_str(), cfg.store.c_str());
        zel_log_thread_new(z, kLogSize, fd);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        pause();
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) {
        printf("FAIL: the log's first writer did not start\n");
        exit(2);
    }
    close(ready[0]);
    close(ready[1]);
    zel_log_attach_existing(zel); // while the writer runs: learns that fd is its file
    joined = zel->log;
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
}

void torture_log_start(const TortureConfig &cfg)
{
    for (uint32_t w = 0; w < kLogWorkers; w++)
        start_log_worker(cfg, w);
    next_kill_ns = now_ns(CLOCK_MONOTONIC);
}

std::string torture_log_tick(const TortureConfig &cfg, std::mt19937_64 &rng, bool stopping)
{
    uint64_t now = now_ns(CLOCK_MONOTONIC);
    if (uint32_t running = __atomic_load_n(&joined->running, __ATOMIC_RELAXED); running != writer_seen) {
        writer_seen = running;
        writers++;
    }
    for (uint32_t w = 0; w < kLogWorkers; w++) {
        pid_t pid = slots[w].pid.load();
        if (pid <= 0)
            continue;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            slots[w].pid.store(0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "log worker " + std::to_string(w) + " ended with " +
                       (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "status " + std::to_string(WEXITSTATUS(status)));
            exits++;
            if (!stopping)
                start_log_worker(cfg, w);
            continue;
        }
        uint64_t beat = slots[w].beat_ns.load();
        if (beat < now && now - beat > kStallNs)
            return "log worker " + std::to_string(w) + " has logged nothing for 60 s";
    }
    if (!stopping && now >= next_kill_ns) {
        uint32_t w = static_cast<uint32_t>(rng() % kLogWorkers);
        pid_t pid = slots[w].pid.load();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            kills++;
            start_log_worker(cfg, w);
        }
        next_kill_ns = now + 20000000ull + rng() % 300000000ull;
    }
    return "";
}

std::string torture_log_stop(const TortureConfig &cfg, std::mt19937_64 &rng)
{
    // Each ends through exit() at its count of lines.
    for (;;) {
        bool alive = false;
        for (uint32_t w = 0; w < kLogWorkers; w++)
            alive |= slots[w].pid.load() > 0;
        if (!alive)
            return "";
        if (std::string f = torture_log_tick(cfg, rng, true); !f.empty()) {
            for (uint32_t w = 0; w < kLogWorkers; w++)
                if (pid_t pid = slots[w].pid.exchange(0); pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            return f;
        }
        usleep(1000);
    }
}

// The lines of the queue worker ("q") and of the log workers ("l"), each
// whole and in its writer's order; a line may be missing (written by a
// writer that was killed in the write), and the last line a killed writer
// wrote may be cut: as many such lines as kills at most.
std::string torture_log_check(const TortureConfig &cfg, ZEL *zel, std::string *figures)
{
    zel_log_detach_existing(zel); // writes out what is left, in the place of the last writer
    std::ifstream in(log_path(cfg));
    static const std::regex re(R"(#\d+\.\d{6} \d+ (([ql])(\d+) i(\d+) n(\d+)( x*)?|--> auto mapped to thread id \d+))");
    static const std::regex cut(R"(#\d+\.\d{6} \d+ .*#\d+\.\d{6} \d+ .*)");
    std::map<std::tuple<char, uint32_t, uint64_t>, uint64_t> next;
    uint64_t lines = 0, cuts = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, re)) {
            if (std::regex_match(line, cut) && ++cuts <= kills)
                continue;
            return "broken line in the shared log: '" + line.substr(0, 200) + "'";
        }
        lines++;
        if (!m[2].matched)
            continue;
        uint64_t &want = next[{m[2].str()[0], static_cast<uint32_t>(std::stoul(m[3])), std::stoull(m[4])}];
        uint64_t n = std::stoull(m[5]);
        if (n < want)
            return "line out of order in the shared log: '" + line + "'";
        want = n + 1;
    }
    if (!in.eof())
        return "the shared log cannot be read";
    uint64_t appended = 0;
    for (uint32_t w = 0; w < kLogWorkers; w++)
        appended += slots[w].lines.load();
    char buf[200];
    snprintf(buf, sizeof buf,
             "log: %u kills and %u exits of log workers, %u writers seen, %lu lines appended, %lu written, %lu cut",
             kills, exits, writers, static_cast<unsigned long>(appended), static_cast<unsigned long>(lines),
             static_cast<unsigned long>(cuts));
    *figures = buf;
    return "";
}
