// ZelStore in the YCSB-style workloads: reads copy the value out
// (zel_get_key_val_copy), updates replace it (zel_set_key_val), inserts put a
// new key, counters add under the window lock (zel_add_key_val).

#include "ycsb.h"
#include "zel_ops.h"

namespace zb {
namespace {

// Runs each workload operation as two steps: zel_make_hash sets the key, then a store call works
// on it and leaves its results in the zel_ variables that the methods read back. create must come
// first, since it sets the directory that open and destroy attach from.
class ZelYcsb : public YcsbStore {
  public:
    std::string system() const override { return "zelstore"; }
    std::string variant() const override { return "default"; }

    void create(const Env &env, uint64_t, uint32_t) override
    {
        dir_ = env.dir;
        // Detached at once: open attaches the existing store again, and zel_bench_attach ends the
        // benchmark on failure, so no handle needs a null check.
        zel_detach(zel_bench_attach(dir_, kName, true));
    }
    void open() override { zel_ = zel_bench_attach(dir_, kName, false); }
    void close() override { zel_detach(zel_); }
    // Attaches afresh, as close has already detached zel_.
    void destroy() override { zel_del(zel_bench_attach(dir_, kName, false)); }

    const char *read(const char *key, uint32_t *len) override
    {
        zel_make_hash(key, kKeyLen);
        if (zel_get_key_val_copy(zel_) != ZEL_RET_FOUND)
            return nullptr;
        *len = zel_val_len;
        // Points at zel_val itself, so use the value before the next store call.
        return zel_val;
    }

    bool update(const char *key, const char *val, uint32_t len) override
    {
        zel_make_hash(key, kKeyLen);
        // Both flags are needed: ZEL_RET_PUT alone gives false.
        return zel_set_key_val(zel_, val, len) == (ZEL_RET_PUT | ZEL_RET_FOUND);
    }

    bool insert(const char *key, const char *val, uint32_t len) override
    {
        zel_make_hash(key, kKeyLen);
        zel_put_key_val(zel_, val, len);
        return zel_uid != ZEL_UID_NONE;
    }

    long increment(const char *key, long add) override
    {
        zel_make_hash(key, kKeyLen);
        // LONG_MIN marks failure.
        return zel_add_key_val(zel_, add) == ZEL_RET_FOUND ? zel_val_long : LONG_MIN;
    }

  private:
    static constexpr const char *kName = "ycsb";
    std::string dir_;
    ZEL *zel_ = nullptr;
};

} // namespace

void add_zel_ycsb(YcsbList &list) { list.push_back(std::make_unique<ZelYcsb>()); }

} // namespace zb
