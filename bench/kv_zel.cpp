// ZelStore: each process attaches the store and works on it directly.

#include "kv.h"
#include "zel_ops.h"
#include "zel.private.h"

namespace zb {
namespace {

class ZelKv : public KvSystem {
  public:
    std::string system() const override { return "zelstore"; }
    std::string variant() const override { return "default"; }

    void create(const Env &env, uint32_t) override
    {
        dir_ = env.dir;
        zel_detach(zel_bench_attach(dir_, kName, true));
    }

    void open() override { zel_ = zel_bench_attach(dir_, kName, false); }

    uint64_t run(KvOp op, const KeyView &keys) override
    {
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
        for (uint32_t w = 0; w < ZEL_WINS; w++) {
            const ZEL_WIN_MMAP *win = zel_win(zel_, w);
            *splits += win->tabs_parted;
            *compactions += win->tabs_shrunk;
        }
        return true;
    }

    void destroy() override { zel_del(zel_bench_attach(dir_, kName, false)); }

  private:
    static constexpr const char *kName = "kv";
    std::string dir_;
    ZEL *zel_ = nullptr;
};

} // namespace

void add_zel_kv(KvList &list) { list.push_back(std::make_unique<ZelKv>()); }

} // namespace zb
