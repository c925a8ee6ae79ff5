// ZelStore: each process attaches the store and works on it directly. The
// variant batch16 looks keys up 16 at a time (zel_get_keys_val_copy).

#include <algorithm>
#include <cstring>

#include "kv.h"
#include "zel_ops.h"
#include "zel.private.h"

namespace zb {
namespace {

// Runs the operations on a ZelStore that each process attaches for itself. create() and destroy()
// work in the parent through short attachments of their own, while zel_ belongs to the span
// between open() and close() in a child. run() calls one store function per key, except that a
// batched variant sends its gets through get_batched().
class ZelKv : public KvSystem {
  public:
    // batch: keys per batched lookup, 0 for single lookups.
    explicit ZelKv(uint32_t batch) : batch_(batch) {}
    std::string system() const override { return "zelstore"; }
    std::string variant() const override { return batch_ ? "batch" + std::to_string(batch_) : "default"; }
    // Batching changes only the lookups. The batched variant still fills, puts and deletes one key
    // at a time to have keys to find, but the driver records just its get and miss figures.
    bool gets_only() const override { return batch_ != 0; }

    void create(const Env &env, uint32_t) override
    {
        dir_ = env.dir;
        // Detached at once, so the parent holds no attachment when the children start.
        zel_detach(zel_bench_attach(dir_, kName, true));
    }

    void open() override { zel_ = zel_bench_attach(dir_, kName, false); }

    uint64_t run(KvOp op, const KeyView &keys) override
    {
        if (op == KvOp::Get && batch_ != 0)
            return get_batched(keys);
        // Fill and Put both end up at zel_op_put, so the fill does the same work as the timed
        // puts.
        auto *fn = op == KvOp::Get ? zel_op_get : op == KvOp::Del ? zel_op_del : zel_op_put;
        uint64_t ok = 0;
        for (size_t k = 0; k < keys.size(); k++)
            ok += fn(zel_, keys.key(k), keys.index(k));
        return ok;
    }

    void close() override { zel_detach(zel_); }

    uint64_t memory_bytes() override { return disk_bytes(dir_); }

    bool growth_counts(uint64_t *splits, uint64_t *compactions) override
    {
        *splits = *compactions = 0;
        // The counters are kept per window, so the store's figure is their sum. It needs the store
        // attached.
        for (uint32_t w = 0; w < ZEL_WINS; w++) {
            const ZEL_WIN_MMAP *win = zel_win(zel_, w);
            *splits += win->tabs_parted;
            *compactions += win->tabs_shrunk;
        }
        return true;
    }

    // zel_ was set only in the children, so the parent attaches again to delete the store.
    void destroy() override { zel_del(zel_bench_attach(dir_, kName, false)); }

  private:
    // Counts the keys found with their own value, as zel_op_get does.
    uint64_t get_batched(const KeyView &keys)
    {
        uint64_t ok = 0;
        // Holds one batch, so batch_ must not exceed kBatchMax.
        ZEL_GET_KEY b[kBatchMax];
        // 100 keys in batches of 16 make six full batches and one of 4.
        for (size_t first = 0; first < keys.size(); first += batch_) {
            uint32_t n = uint32_t(std::min<size_t>(batch_, keys.size() - first));
            for (uint32_t i = 0; i < n; i++)
                b[i] = ZEL_GET_KEY{keys.key(first + i), kKeyLen, 0, 0, 0, nullptr};
            zel_get_keys_val_copy(zel_, b, n);
            for (uint32_t i = 0; i < n; i++) {
                uint64_t v = kv_value(keys.index(first + i));
                // The result is tested first, so the value of a key that was not found is not
                // read.
                ok += b[i].result == ZEL_RET_FOUND && b[i].val_len == kValLen && memcmp(b[i].val, &v, kValLen) == 0;
            }
        }
        return ok;
    }

    static constexpr uint32_t kBatchMax = 64;
    static constexpr const char *kName = "kv";
    uint32_t batch_;
    std::string dir_;
    ZEL *zel_ = nullptr;
};

} // namespace

void add_zel_kv(KvList &list)
{
    list.push_back(std::make_unique<ZelKv>(0));
    list.push_back(std::make_unique<ZelKv>(16));
}

} // namespace zb
