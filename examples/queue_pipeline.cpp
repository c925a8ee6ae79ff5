// A pipeline of three processes joined by queues.
//
// The store keeps a fixed pool of items and a few queues; an item is always
// on exactly one queue, and pushing or pulling moves it without copying: a
// process works on the item's bytes in place, in shared memory.
//
//   producer:  takes a free item, writes a number into it   -> "todo"
//   squarer:   takes from "todo", writes the number squared -> "done"
//   parent:    takes from "done", adds up the squares       -> "free"
//
// Each process collects pushes and pulls in small private batches and takes
// the queue lock once per batch, so a process that finds its queue empty
// flushes its own pending pushes (the item someone waits for may be there)
// and looks again.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zel.h"

namespace {

constexpr uint32_t kItems = 32;    // the pool
constexpr uint32_t kItemSize = 16; // bytes per item
constexpr uint32_t kBatch = 4;     // items per private batch
constexpr uint64_t kNumbers = 20000;

struct Item { // the bytes of one item, as this program uses them
    uint64_t number;
    uint64_t square;
};
static_assert(sizeof(Item) == kItemSize);

uint32_t queue(ZEL *zel, const char *name) { return zel_q_get_name(zel, name, static_cast<uint32_t>(strlen(name))); }

// Pulls the next item from qid, waiting for one; returns its bytes.
Item *take(ZEL *zel, uint32_t qid)
{
    while (zel_q_pull_tail(zel, qid) == ZEL_QIID_NONE) {
        zel_q_flush(zel, ZEL_QIID_NONE); // publish what we pushed, then look again
        sched_yield();
    }
    return reinterpret_cast<Item *>(zel_qiid_addr); // the pulled item, in place
}

void producer(ZEL *zel)
{
    uint32_t free_q = queue(zel, "free"), todo = queue(zel, "todo");
    for (uint64_t n = 1; n <= kNumbers; n++) {
        Item *item = take(zel, free_q);
        item->number = n;
        zel_q_push_head(zel, todo, zel_qiid);
    }
}

void squarer(ZEL *zel)
{
    uint32_t todo = queue(zel, "todo"), done = queue(zel, "done");
    for (uint64_t i = 0; i < kNumbers; i++) {
        Item *item = take(zel, todo);
        item->square = item->number * item->number;
        zel_q_push_head(zel, done, zel_qiid);
    }
}

// Runs a stage in a child process with its own handle and queue descriptor.
pid_t start(const std::string &dir, void (*stage)(ZEL *))
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        ZEL *zel = zel_attach_existing(dir.c_str(), "pipeline");
        zel_q_get(zel); // attach to the queues the parent made
        stage(zel);
        zel_q_flush(zel, ZEL_QIID_NONE); // hand on the last, partial batch
        zel_detach(zel);
        _exit(0);
    }
    return pid;
}

} // namespace

int main()
{
    zel_init();
    std::string dir = "/dev/shm/zel_queue_pipeline." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    ZEL *zel = zel_attach(dir.c_str(), "pipeline", 0);

    // Three queues; all items start on queue 0, so the first name, which gets
    // qid 0, is the pool of free items. Set up before any stage attaches.
    zel_q_new(zel, 3, kItems, kItemSize, kBatch);
    zel_q_new_name(zel, "free", 4);
    zel_q_new_name(zel, "todo", 4);
    zel_q_new_name(zel, "done", 4);

    pid_t stages[] = {start(dir, producer), start(dir, squarer)};

    uint32_t done = queue(zel, "done"), free_q = queue(zel, "free");
    uint64_t sum = 0;
    for (uint64_t i = 0; i < kNumbers; i++) {
        Item *item = take(zel, done);
        sum += item->square;
        zel_q_push_head(zel, free_q, zel_qiid); // back to the pool
    }
    zel_q_flush(zel, ZEL_QIID_NONE);

    bool ok = true;
    for (pid_t pid : stages) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const uint64_t want = kNumbers * (kNumbers + 1) * (2 * kNumbers + 1) / 6;
    printf("%lu numbers went through %u items: sum of squares %lu (expected %lu)\n",
           static_cast<unsigned long>(kNumbers), kItems, static_cast<unsigned long>(sum),
           static_cast<unsigned long>(want));
    zel_del(zel);
    rmdir(dir.c_str());
    return ok && sum == want ? 0 : 1;
}
