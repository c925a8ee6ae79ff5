// The ZelStore demo: several processes share one store in /dev/shm.
//
//  1. The parent creates the store and puts a greeting; a second process
//     attaches and reads it.
//  2. Four workers put, read back, delete and count keys at the same time.
//  3. A pipeline of three processes passes items through named queues,
//     started together at a start line.
//  4. Every process logs through one shared log into one file.
// At the end the demo prints what the store's counters saw and deletes it.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zel.h"

// A log line with this process's prefix: to standard output, or into the
// shared log once the process has joined it.
#define DEMO_LOG(...) zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", 6, __VA_ARGS__)

namespace {

constexpr int kWorkers = 4;
constexpr uint32_t kKeysPerWorker = 50000;
constexpr uint32_t kItems = 64;
constexpr uint32_t kRounds = 1000;

std::string g_dir;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "demo: %s failed\n", what);
        _exit(1);
    }
}

// Runs fn in a child process with its own attachment of the store.
template <typename Fn> pid_t in_child(Fn fn)
{
    fflush(stdout);
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        ZEL *zel = zel_attach_existing(g_dir.c_str(), "demo");
        check(zel != nullptr, "attach");
        zel_log_attach_existing(zel);
        fn(zel);
        zel_detach(zel);
        _exit(0);
    }
    return pid;
}

void wait_all(const pid_t *pids, int n)
{
    for (int i = 0; i < n; i++) {
        int status = 0;
        waitpid(pids[i], &status, 0);
        check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child");
    }
}

void read_greeting(ZEL *zel)
{
    zel_make_hash("greeting", 8);
    check(zel_get_key_val_copy(zel) == ZEL_RET_FOUND, "get greeting");
    DEMO_LOG("pid %d read: %.*s", getpid(), static_cast<int>(zel_val_len), zel_val);
}

// Puts its own keys, reads each back by key and by id, deletes every third and
// counts its visits in one shared counter.
void worker(ZEL *zel, int w)
{
    char key[32];
    for (uint32_t i = 0; i < kKeysPerWorker; i++) {
        int len = snprintf(key, sizeof key, "w%d-%010u", w, i);
        zel_make_hash(key, static_cast<uint32_t>(len));
        uint64_t val = (uint64_t(w) << 32) | i;
        zel_put_key_val(zel, reinterpret_cast<const char *>(&val), sizeof val);
        uint32_t uid = zel_uid;
        check(zel_get_key_val_copy(zel) == ZEL_RET_FOUND && memcmp(zel_val, &val, 8) == 0, "get by key");
        check(zel_get_uid_val_copy(zel, uid) == ZEL_RET_FOUND && memcmp(zel_val, &val, 8) == 0, "get by id");
        if (i % 3 == 0)
            check(zel_del_key_val(zel) == ZEL_RET_FOUND, "delete");
        zel_make_hash("visits", 6);
        zel_add_key_val(zel, 1);
    }
    DEMO_LOG("worker %d done: %u keys put", w, kKeysPerWorker);
}

// Stage s pulls from queue "stage<s>", adds its number to the item's counter
// and pushes it on to "stage<s+1>"; the last stage sends items back to 0.
void stage(ZEL *zel, int s, int stages)
{
    zel_q_get(zel);
    char in[32], out[32];
    snprintf(in, sizeof in, "stage%d", s);
    snprintf(out, sizeof out, "stage%d", (s + 1) % stages);
    uint32_t qin = zel_q_get_name(zel, in, static_cast<uint32_t>(strlen(in)));
    uint32_t qout = zel_q_get_name(zel, out, static_cast<uint32_t>(strlen(out)));
    zel_race_start(zel, "pipeline", 8, static_cast<uint32_t>(stages));
    uint32_t moved = 0, item = ZEL_QIID_NONE;
    while (moved < kRounds) {
        // Hands the previous item on and takes the next, one lock for both.
        item = zel_q_push_head_pull_tail(zel, qout, item, qin);
        if (item == ZEL_QIID_NONE) { // nothing visible yet: publish ours, let the others run
            zel_q_flush(zel, ZEL_QIID_NONE);
            sched_yield();
            continue;
        }
        uint32_t hops;
        memcpy(&hops, zel_qiid_addr + 12, 4); // the item's bytes, in place
        hops++;
        memcpy(zel_qiid_addr + 12, &hops, 4);
        moved++;
    }
    zel_q_push_head(zel, qout, item);
    zel_q_flush(zel, ZEL_QIID_NONE);
    DEMO_LOG("stage %d moved %u items", s, moved);
}

void summary(ZEL *zel, const char *items)
{
    ZEL_STATS st;
    zel_get_stats(zel, ZEL_WINS, &st);
    zel_make_hash("visits", 6);
    check(zel_get_key_val_copy(zel) == ZEL_RET_FOUND, "get visits");
    long visits;
    memcpy(&visits, zel_val, sizeof visits);
    printf("keys %lu, tabs %lu, splits %lu, compactions %lu, live bytes %lu, garbage bytes %lu\n",
           static_cast<unsigned long>(st.keys), static_cast<unsigned long>(st.tabs),
           static_cast<unsigned long>(st.tabs_parted), static_cast<unsigned long>(st.tabs_shrunk),
           static_cast<unsigned long>(st.bytes_live), static_cast<unsigned long>(st.bytes_garbage));
    printf("visits counted by %d workers: %ld (expected %lu)\n", kWorkers, visits,
           static_cast<unsigned long>(kWorkers) * kKeysPerWorker);
    long hops = 0;
    for (uint32_t i = 0; i < kItems; i++) {
        uint32_t h;
        memcpy(&h, items + i * 16 + 12, 4);
        hops += h;
    }
    printf("pipeline: %u items made %ld hops through 3 stages\n", kItems, hops);
    check(visits == long(kWorkers) * kKeysPerWorker && hops == 3L * kRounds, "summary");
}

} // namespace

int main()
{
    zel_init();
    g_dir = "/dev/shm/zel_demo." + std::to_string(getpid());
    std::string cmd = "mkdir -p " + g_dir;
    check(system(cmd.c_str()) == 0, "mkdir");
    ZEL *zel = zel_attach(g_dir.c_str(), "demo", 0);
    check(zel != nullptr, "create");
    printf("created store %s/demo.zel\n", g_dir.c_str());

    std::string log_name = g_dir + "/demo.log";
    int log_fd = open(log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(log_fd >= 0, "open log");
    zel_log_thread_new(zel, 0, log_fd);

    const char greeting[] = "hello from the parent";
    zel_make_hash("greeting", 8);
    zel_put_key_val(zel, greeting, sizeof greeting - 1);
    pid_t reader = in_child(read_greeting);
    wait_all(&reader, 1);

    pid_t pids[kWorkers];
    for (int w = 0; w < kWorkers; w++)
        pids[w] = in_child([w](ZEL *z) { worker(z, w); });
    wait_all(pids, kWorkers);

    constexpr int kStages = 3;
    const char *items = static_cast<const char *>(zel_q_new(zel, kStages + 1, kItems, 16, 8));
    for (int s = 0; s < kStages; s++) {
        char name[32];
        snprintf(name, sizeof name, "stage%d", s);
        zel_q_new_name(zel, name, static_cast<uint32_t>(strlen(name)));
    }
    zel_race_init(zel, "pipeline", 8);
    pid_t stages[kStages];
    for (int s = 0; s < kStages; s++)
        stages[s] = in_child([s](ZEL *z) { stage(z, s, kStages); });
    wait_all(stages, kStages);

    summary(zel, items);
    zel_detach(zel);
    close(log_fd);
    printf("shared log (%s):\n", log_name.c_str());
    fflush(stdout);
    cmd = "cat " + log_name;
    check(system(cmd.c_str()) == 0, "cat log");
    ZEL *again = zel_attach_existing(g_dir.c_str(), "demo");
    printf("deleted: %s\n", zel_del(again));
    cmd = "rm -rf " + g_dir;
    check(system(cmd.c_str()) == 0, "rm");
    return 0;
}
