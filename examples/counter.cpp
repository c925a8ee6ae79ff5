// Counters shared by processes, with zel_add_key_val.
//
// zel_add_key_val(zel, add) keeps a long as the key's value: it adds
// atomically when the key exists, creates the key with `add` when it is
// missing, and deletes the key when the sum reaches 0. Four workers count
// their hits in one counter and count themselves down in another; the parent
// knows that all are done when that second counter has gone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zel.h"

namespace {

constexpr int kWorkers = 4;
constexpr long kHitsPerWorker = 10000;

void add(ZEL *zel, const char *key, long n)
{
    zel_make_hash(key, static_cast<uint32_t>(strlen(key)));
    zel_add_key_val(zel, n); // the sum is left in zel_val_long
}

// The counter's value, or -1 when the key is gone.
long read_counter(ZEL *zel, const char *key)
{
    zel_make_hash(key, static_cast<uint32_t>(strlen(key)));
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND)
        return -1;
    long v;
    memcpy(&v, zel_val, sizeof v);
    return v;
}

void worker(const std::string &dir)
{
    ZEL *zel = zel_attach_existing(dir.c_str(), "counters");
    for (long i = 0; i < kHitsPerWorker; i++)
        add(zel, "hits", 1);
    add(zel, "running", -1); // the last worker takes it to 0: the key goes
    zel_detach(zel);
}

} // namespace

int main()
{
    zel_init();
    std::string dir = "/dev/shm/zel_counter." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    ZEL *zel = zel_attach(dir.c_str(), "counters", 0);

    // Create the counters before the workers start: creating on the first add
    // is not atomic as a whole, so two processes could each create one.
    add(zel, "hits", 0); // created with 0 (only a sum that reaches 0 deletes)
    add(zel, "running", kWorkers);

    pid_t pids[kWorkers];
    for (pid_t &pid : pids) {
        pid = fork();
        if (pid == 0) {
            worker(dir);
            _exit(0);
        }
    }
    while (read_counter(zel, "running") != -1) // wait for "running" to vanish
        usleep(1000);
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    long hits = read_counter(zel, "hits");
    printf("%d workers counted %ld hits (expected %ld); \"running\" is gone\n", kWorkers, hits,
           kWorkers * kHitsPerWorker);
    zel_del(zel);
    rmdir(dir.c_str());
    return ok && hits == kWorkers * kHitsPerWorker ? 0 : 1;
}
