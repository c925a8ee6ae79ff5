// zel_bench_insn: instructions per ZelStore operation, counted by callgrind
// (repeatable on a busy machine). Fills a store to --keys keys, then runs
// --ops operations of each kind with callgrind's instrumentation on and dumps
// the counts once per kind ("put", "get", "miss", "add", "count": the
// counter's add, "del", and "batch": the gets again, 16 keys to a
// zel_get_keys_val_copy, counted per key; last "set": replaces of stored keys
// by values of the same length, on keys the other kinds left as they were;
// then "queue": ops items moved one way between two handles, each by a
// zel_q_push_head_pull_tail of the producer and one of the consumer, in
// batches of 64).
//
//   valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=D/cg.out
//            zel_bench_insn --dir D [--keys 1000000] [--ops 100000]
//
// Prints "ops N" for the caller to divide the dumped totals by. Without
// valgrind's header it runs the same work and counts nothing.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zel_ops.h"

#ifdef ZEL_BENCH_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

namespace {

// The kind "batch": ops lookups of the first stored keys, kBatch to a call;
// the number found with their own values.
constexpr uint32_t kBatch = 16;
uint64_t get_batched(ZEL *zel, const zb::KeyView &keys, uint32_t ops)
{
    uint64_t ok = 0;
    ZEL_GET_KEY batch[kBatch];
    for (uint32_t first = 0; first < ops; first += kBatch) {
        uint32_t n = std::min(kBatch, ops - first);
        for (uint32_t i = 0; i < n; i++)
            batch[i] = ZEL_GET_KEY{keys.key(first + i), zb::kKeyLen, 0, 0, 0, nullptr};
        zel_get_keys_val_copy(zel, batch, n);
        for (uint32_t i = 0; i < n; i++) {
            uint64_t v = zb::kv_value(keys.index(first + i));
            ok += batch[i].result == ZEL_RET_FOUND && batch[i].val_len == zb::kValLen &&
                  memcmp(batch[i].val, &v, zb::kValLen) == 0;
        }
    }
    return ok;
}

// The kind "queue": items from a producer handle to a consumer handle of the
// same store, as zel_bench_queue's sides move them: the producer hands the
// item it filled to queue 1 and takes a free one from queue 0, the consumer
// gives the item it read back to queue 0 and takes the next of queue 1. The
// producer runs a batch ahead (`ahead` items sent before the consumer's
// first pull), so that every pull finds an item.
struct QueueSides {
    ZEL *producer, *consumer;
    char *items;
    uint32_t free_item = ZEL_QIID_NONE, read = ZEL_QIID_NONE, sent = 0, taken = 0;

    void send()
    {
        if (free_item == ZEL_QIID_NONE)
            free_item = zel_q_pull_tail(producer, 0);
        memcpy(items + uint64_t(free_item) * 64, &sent, sizeof sent);
        sent++;
        free_item = zel_q_push_head_pull_tail(producer, 1, free_item, 0);
    }
    // Whether the next item arrived in order.
    bool recv()
    {
        read = zel_q_push_head_pull_tail(consumer, 0, read, 1);
        uint32_t got = UINT32_MAX;
        if (read != ZEL_QIID_NONE)
            memcpy(&got, items + uint64_t(read) * 64, sizeof got);
        return got == taken++;
    }
};

} // namespace

int main(int argc, char **argv)
{
    using namespace zb;
    Args args(argc, argv);
    uint32_t nkeys = uint32_t(args.num("keys", 1000000));
    uint32_t ops = uint32_t(std::min<uint64_t>(args.num("ops", 100000), nkeys));
    std::vector<uint32_t> order = permutation(nkeys, 5);
    KeySeq stored(order), missing(order, nkeys);
    TempStore store(args.opt("dir", "/dev/shm"));
    ZEL *zel = store.zel();

    uint32_t fill = nkeys - ops;
    for (uint32_t k = 0; k < fill; k++)
        zel_op_put(zel, stored.all().key(k), order[k]);

    // Each kind: the operations counted, and how many must succeed.
    struct Kind {
        const char *name;
        bool (*op)(ZEL *, const char *, uint32_t);
        KeyView keys; // the operations' keys, in order
        uint64_t want;
    } kinds[] = {{"put", zel_op_put, stored.view(fill, ops), ops},  {"get", zel_op_get, stored.view(0, ops), ops},
                 {"miss", zel_op_get, missing.view(0, ops), 0},     {"add", zel_op_add, stored.view(0, ops), ops},
                 {"count", zel_op_count, stored.view(0, ops), ops}, {"del", zel_op_del, stored.view(0, ops), ops}};

    CALLGRIND_START_INSTRUMENTATION;
    int failed = 0;
    for (const Kind &kind : kinds) {
        CALLGRIND_ZERO_STATS;
        uint64_t ok = 0;
        for (uint32_t k = 0; k < ops; k++)
            ok += kind.op(zel, kind.keys.key(k), kind.keys.index(k));
        CALLGRIND_DUMP_STATS_AT(kind.name);
        if (ok != kind.want) {
            fprintf(stderr, "insn: %s: %llu of %u succeeded, expected %llu\n", kind.name, (unsigned long long)ok, ops,
                    (unsigned long long)kind.want);
            failed = 1;
        }
    }
    CALLGRIND_ZERO_STATS;
    uint64_t ok = get_batched(zel, stored.view(ops, ops), ops);
    CALLGRIND_DUMP_STATS_AT("batch");
    if (ok != ops) {
        fprintf(stderr, "insn: batch: %llu of %u succeeded, expected %u\n", (unsigned long long)ok, ops, ops);
        failed = 1;
    }
    CALLGRIND_ZERO_STATS;
    ok = 0;
    KeyView replaced = stored.view(ops, ops);
    for (uint32_t k = 0; k < ops; k++)
        ok += zel_op_set(zel, replaced.key(k), replaced.index(k));
    CALLGRIND_DUMP_STATS_AT("set");
    if (ok != ops) {
        fprintf(stderr, "insn: set: %llu of %u succeeded, expected %u\n", (unsigned long long)ok, ops, ops);
        failed = 1;
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    // Batches of 64: the first pull of the producer and its first batch come
    // before the count.
    constexpr uint32_t kQueueBatch = 64;
    QueueSides sides{zel, nullptr, static_cast<char *>(zel_q_new(zel, 3, 4096, 64, kQueueBatch))};
    ZEL *consumer = sides.consumer = zel_bench_attach(store.dir(), "bench", false);
    zel_q_get(consumer);
    for (uint32_t k = 0; k < kQueueBatch; k++)
        sides.send();
    ok = 0;
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    for (uint32_t k = 0; k < ops; k++) {
        sides.send();
        ok += sides.recv();
    }
    CALLGRIND_DUMP_STATS_AT("queue");
    CALLGRIND_STOP_INSTRUMENTATION;
    if (ok != ops) {
        fprintf(stderr, "insn: queue: %llu of %u items arrived in order, expected %u\n", (unsigned long long)ok, ops,
                ops);
        failed = 1;
    }
    zel_detach(consumer);
    zel_q_del(zel);
    printf("ops %u\n", ops);
    return failed;
}
