// Single-thread cost of the key paths on 1,000,000 keys (14-byte keys
// "key-%010u", 8-byte values, keys in random order): put of distinct keys
// into an empty store (growth and splits included), get of stored keys, get
// of missing keys, delete, and atomic add. Time per operation is the
// benchmark's time per iteration.

#include <benchmark/benchmark.h>

#include <memory>

#include "zel_ops.h"

namespace {

using namespace zb;

constexpr uint32_t kKeys = 1000000;

// The stored keys in random order, or keys never stored (miss).
const KeyView &keys(bool miss = false)
{
    static const std::vector<uint32_t> order = permutation(kKeys, 11);
    static const KeySeq hits(order), misses(order, kKeys);
    static const KeyView views[] = {hits.all(), misses.all()};
    return views[miss];
}

void fill(ZEL *zel)
{
    const KeyView &k = keys();
    for (size_t j = 0; j < k.size(); j++)
        zel_op_put(zel, k.key(j), k.index(j));
}

// The store the read-only benchmarks share, filled once.
std::unique_ptr<TempStore> filled;
ZEL *filled_store()
{
    if (!filled) {
        filled = std::make_unique<TempStore>();
        fill(filled->zel());
    }
    return filled->zel();
}

void check(benchmark::State &state, uint64_t ok, uint64_t want)
{
    if (ok != want)
        state.SkipWithError("an operation did not find what it should");
}

void BM_Put(benchmark::State &state)
{
    TempStore store;
    const KeyView &k = keys();
    size_t n = 0, ok = 0;
    for (auto _ : state) {
        ok += zel_op_put(store.zel(), k.key(n), k.index(n));
        n++;
    }
    check(state, ok, n);
}
BENCHMARK(BM_Put)->Iterations(kKeys)->Unit(benchmark::kNanosecond);

// Gets of stored keys (hit = true) or of keys never stored, in random order.
void BM_Get(benchmark::State &state, bool hit)
{
    ZEL *zel = filled_store();
    const KeyView &k = keys(!hit);
    size_t n = 0, ok = 0;
    for (auto _ : state) {
        size_t j = n++ % kKeys;
        ok += zel_op_get(zel, k.key(j), k.index(j));
    }
    check(state, ok, hit ? n : 0);
}
BENCHMARK_CAPTURE(BM_Get, hit, true)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_Get, miss, false)->Unit(benchmark::kNanosecond);

void BM_AddAtom(benchmark::State &state)
{
    ZEL *zel = filled_store();
    const KeyView &k = keys();
    size_t n = 0, ok = 0;
    for (auto _ : state) {
        size_t j = n++ % kKeys;
        ok += zel_op_add(zel, k.key(j), k.index(j));
    }
    check(state, ok, n);
}
BENCHMARK(BM_AddAtom)->Unit(benchmark::kNanosecond);

// Deletes every key of a freshly filled store once.
void BM_Delete(benchmark::State &state)
{
    TempStore store;
    fill(store.zel());
    const KeyView &k = keys();
    size_t n = 0, ok = 0;
    for (auto _ : state) {
        size_t j = kKeys - 1 - n++;
        ok += zel_op_del(store.zel(), k.key(j), k.index(j));
    }
    check(state, ok, n);
}
BENCHMARK(BM_Delete)->Iterations(kKeys)->Unit(benchmark::kNanosecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    filled.reset();
    benchmark::Shutdown();
    return 0;
}
