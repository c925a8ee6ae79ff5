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
        zel_init();
        ZEL *zel = zel_attach(dir_.c_str(), kName, 0);
        if (!zel)
            die("zelstore: cannot create the store in %s", dir_.c_str());
        zel_detach(zel);
    }

    void open() override
    {
        zel_init();
        zel_ = zel_attach_existing(dir_.c_str(), kName);
        if (!zel_)
            die("zelstore: cannot attach the store in %s", dir_.c_str());
    }

    uint64_t run(KvOp op, const Keys &keys, const uint32_t *idx, size_t n) override
    {
        auto *fn = op == KvOp::Get ? zel_op_get : op == KvOp::Del ? zel_op_del : zel_op_put;
        uint64_t ok = 0;
        for (size_t k = 0; k < n; k++)
            ok += fn(zel_, keys, idx[k]);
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

    void destroy() override
    {
        zel_init();
        if (ZEL *zel = zel_attach_existing(dir_.c_str(), kName))
            zel_del(zel);
    }

  private:
    static constexpr const char *kName = "kv";
    std::string dir_;
    ZEL *zel_ = nullptr;
};

} // namespace

void add_zel_kv(KvList &list) { list.push_back(std::make_unique<ZelKv>()); }

} // namespace zb
