// std::unordered_map in one process: the ceiling for a hash table that
// shares nothing (no locks, no processes, no files).

#include <malloc.h>

#include <string>
#include <unordered_map>

#include "kv.h"

namespace zb {
namespace {

// Runs the operations on a hash map in the process's own memory, as a baseline without sharing.
// The map fills up in the one child that the driver runs and goes with that process, so create()
// and destroy() have nothing to do.
class UmapKv : public KvSystem {
  public:
    std::string system() const override { return "unordered_map"; }
    std::string variant() const override { return "in-process"; }
    bool multi_process() const override { return false; }

    void create(const Env &, uint32_t) override {}
    // Taken before the fill, so that memory_bytes() reports only the growth of the heap since
    // then.
    void open() override { heap_before_ = mallinfo2().uordblks; }

    uint64_t run(KvOp op, const KeyView &keys) override
    {
        uint64_t ok = 0;
        for (size_t k = 0; k < keys.size(); k++) {
            uint32_t i = keys.index(k);
            std::string key(keys.key(k), kKeyLen);
            switch (op) {
            case KvOp::Fill:
            // A key already present keeps its value and counts as 0, so a repeated put shows up in
            // the driver's check.
            case KvOp::Put: ok += map_.try_emplace(std::move(key), kv_value(i)).second; break;
            case KvOp::Get: {
                auto it = map_.find(key);
                ok += it != map_.end() && it->second == kv_value(i);
                break;
            }
            case KvOp::Del: ok += map_.erase(key); break;
            }
        }
        return ok;
    }

    uint64_t memory_bytes() override { return mallinfo2().uordblks - heap_before_; }
    void destroy() override {}

  private:
    std::unordered_map<std::string, uint64_t> map_;
    size_t heap_before_ = 0;
};

} // namespace

void add_umap_kv(KvList &list) { list.push_back(std::make_unique<UmapKv>()); }

} // namespace zb
