// libFuzzer target: the fuzzer's bytes name a valid store, the damage done to
// its files and the store operations run on it (see corrupt/damage.h).
//
// The library ends the process on every failed check, which would end the
// fuzzer too, so each input runs in a forked child. The child hands its
// coverage counters back through shared memory before it ends, so that the
// fuzzer learns from the code the child ran. A child that works or ends with
// the library's own report (exit status 1) is fine; a signal, a sanitizer
// report or a hang makes this process abort, and libFuzzer keeps the input.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "corrupt/damage.h"
#include "fuzz/counters.h"

namespace {

std::vector<StoreImage> *images;
std::string dir, child_err;
uint8_t *counters;      // this program's coverage counters
uint8_t *counters_back; // the child's, in memory shared with it
size_t counters_len;
const int timeout_s = 30;

void hand_counters_back()
{
    if (counters_len)
        memcpy(counters_back, counters, counters_len);
}

// Runs when the library's report calls exit(1): only the counters matter then.
void child_exit_hook()
{
    hand_counters_back();
    fflush(stdout);
    _exit(1);
}

[[noreturn]] void run_child(const StoreImage &img, const DamageCase &c)
{
    __sanitizer_set_death_callback(nullptr); // the parent keeps the input, not the child
    int null = open("/dev/null", O_WRONLY);
    int err = open(child_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 1);
    dup2(err, 2);
    close(null);
    close(err);
    atexit(child_exit_hook);
    damage_run_ops(img, dir, c.ops);
    hand_counters_back();
    _exit(0);
}

// Waits for the child; true when it ended by itself before the timeout.
bool wait_child(pid_t pid, int *status)
{
    time_t deadline = time(nullptr) + timeout_s;
    for (;;) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        usleep(200);
    }
}

void merge_counters()
{
    for (size_t i = 0; i < counters_len; i++)
        if (counters_back[i] > counters[i])
            counters[i] = counters_back[i];
}

[[noreturn]] void fail(const char *why, const DamageCase &c)
{
    fprintf(stderr, "==== damaged store case failed: %s\n%s\n---- its standard error:\n", why,
            damage_describe(c).c_str());
    std::string cmd = "cat '" + child_err + "' >&2";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "(none)\n");
    abort();
}

void remove_dir() { std::filesystem::remove_all(dir); }

// A run that found a failing input ends without its exit handlers: its
// directory stays until a later run finds its process gone.
void remove_dirs_of_ended_runs()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec)) {
        unsigned pid;
        std::string name = e.path().filename().string();
        if (sscanf(name.c_str(), "zelfuzz.%u", &pid) == 1 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(e.path(), ec);
    }
}

// ZEL_FUZZ_SEEDS=DIR: writes random cases as a starting corpus and ends.
void write_seeds_if_asked()
{
    const char *to = getenv("ZEL_FUZZ_SEEDS");
    if (to == nullptr)
        return;
    for (uint64_t i = 0; i < 64; i++) {
        std::vector<uint8_t> bytes = damage_encode_case(damage_random_case(i, static_cast<uint32_t>(images->size())));
        std::string name = std::string(to) + "/seed-" + std::to_string(i);
        FILE *f = fopen(name.c_str(), "wb");
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            perror(name.c_str());
            exit(2);
        }
        fclose(f);
    }
    exit(0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    remove_dirs_of_ended_runs();
    dir = "/dev/shm/zelfuzz." + std::to_string(getpid());
    child_err = dir + "/child.err";
    images = new std::vector<StoreImage>(damage_build_images(dir + "/build"));
    counters = fuzz_counters_begin();
    counters_len = static_cast<size_t>(fuzz_counters_end() - counters);
    if (counters_len) {
        void *p = mmap(nullptr, counters_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            perror("mmap");
            abort();
        }
        counters_back = static_cast<uint8_t *>(p);
    }
    atexit(remove_dir);
    write_seeds_if_asked();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DamageCase c = damage_decode_case(data, size, static_cast<uint32_t>(images->size()));
    const StoreImage &img = (*images)[c.image];
    damage_restore(img, dir);
    damage_apply(img, dir, c.edits);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        abort();
    }
    if (pid == 0)
        run_child(img, c);
    int status = 0;
    if (!wait_child(pid, &status))
        fail("hang", c);
    if (WIFSIGNALED(status))
        fail(strsignal(WTERMSIG(status)), c);
    if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)
        fail(WEXITSTATUS(status) == DAMAGE_SANITIZER_EXIT ? "sanitizer report" : "unexpected exit status", c);
    merge_counters();
    return 0;
}
