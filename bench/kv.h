// The key/value systems compared by zel_bench_kv, behind one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace zb {

enum class KvOp {
    Fill, // untimed pre-fill; a system may batch it as it likes
    Put,  // distinct keys, value = the key's index
    Get,  // counts keys found with the right value
    Del,  // counts keys deleted
};

// One system (and variant). The parent calls create() and destroy() around a
// run; every child process calls open(), run() per phase, close().
class KvSystem {
  public:
    virtual ~KvSystem() = default;
    virtual std::string system() const = 0;
    virtual std::string variant() const = 0;
    // False for in-process systems: they run with one process only.
    virtual bool multi_process() const { return true; }
    // Operations timed per phase: systems with a round trip per operation
    // time fewer than those that work in the caller's process.
    virtual uint32_t sample(uint32_t fast, uint32_t slow) const
    {
        (void)slow;
        return fast;
    }
    // True for a variant that differs from its system's default in lookups
    // only: its rows are the gets alone.
    virtual bool gets_only() const { return false; }
    // True when Fill does what Put does, so that the fill and the first puts
    // time the growth of an empty store to every key.
    virtual bool fill_is_put() const { return true; }

    virtual void create(const Env &env, uint32_t keys) = 0;
    virtual void open() {}
    // Works on every key of the view and returns how many succeeded.
    virtual uint64_t run(KvOp op, const KeyView &keys) = 0;
    virtual void close() {}
    // Bytes the stored keys take (file-system blocks or a server's resident
    // memory), called by one child after the puts.
    virtual uint64_t memory_bytes() = 0;
    // Splits and compactions so far, for systems that have them.
    virtual bool growth_counts(uint64_t *splits, uint64_t *compactions)
    {
        (void)splits;
        (void)compactions;
        return false;
    }
    virtual void destroy() = 0;
};

using KvList = std::vector<std::unique_ptr<KvSystem>>;

// Each adds its variants to the list; peers exist only when built with them.
void add_zel_kv(KvList &list);
void add_umap_kv(KvList &list);
#ifdef ZEL_BENCH_HAVE_LMDB
void add_lmdb_kv(KvList &list);
#endif
#ifdef ZEL_BENCH_HAVE_BOOST
void add_boost_kv(KvList &list);
#endif
#ifdef ZEL_BENCH_HAVE_HIREDIS
void add_redis_kv(KvList &list);
#endif
#ifdef ZEL_BENCH_HAVE_MEMCACHED
void add_memcached_kv(KvList &list);
#endif

} // namespace zb
