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

const Keys &keys()
{
    static const Keys k(2 * kKeys);
    return k;
}

const std::vector<uint32_t> &order()
{
    static const std::vector<uint32_t> v = permutation(kKeys, 11);
    return v;
}

void fill(ZEL *zel)
{
    for (uint32_t i : order())
        zel_op_put(zel, keys(), i);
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
    const Keys &k = keys();
    size_t n = 0, ok = 0;
    for (auto _ : state)
        ok += zel_op_put(store.zel(), k, order()[n++]);
    check(state, ok, n);
}
BENCHMARK(BM_Put)->Iterations(kKeys)->Unit(benchmark::kNanosecond);

// Gets of stored keys (hit = true) or of keys never stored, in random order.
void BM_Get(benchmark::State &state, bool hit)
{
    ZEL *zel = filled_store();
    const Keys &k = keys();
    const uint32_t base = hit ? 0 : kKeys;
    size_t n = 0, ok = 0;
    for (auto _ : state)
        ok += zel_op_get(zel, k, base + order()[n++ % kKeys]);
    check(state, ok, hit ? n : 0);
}
BENCHMARK_CAPTURE(BM_Get, hit, true)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_Get, miss, false)->Unit(benchmark::kNanosecond);

void BM_AddAtom(benchmark::State &state)
{
    ZEL *zel = filled_store();
    const Keys &k = keys();
    size_t n = 0, ok = 0;
    for (auto _ : state)
        ok += zel_op_add(zel, k, order()[n++ % kKeys]);
    check(state, ok, n);
}
BENCHMARK(BM_AddAtom)->Unit(benchmark::kNanosecond);

// Deletes every key of a freshly filled store once.
void BM_Delete(benchmark::State &state)
{
    TempStore store;
    fill(store.zel());
    const Keys &k = keys();
    size_t n = 0, ok = 0;
    for (auto _ : state)
        ok += zel_op_del(store.zel(), k, order()[kKeys - 1 - n++]);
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
