// Boost.Interprocess: a boost::unordered_map in managed shared memory, under
// one interprocess mutex (`mutex1`) or split into 256 maps with a mutex each
// (`shards256`). Keys are stored as fixed 14-byte arrays, values as uint64.
// Node allocation goes through the segment's own allocator, which has one
// lock of its own for the whole segment.

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/unordered_map.hpp>

#include <array>
#include <cstring>
#include <functional>
#include <string_view>

#include "kv.h"

namespace zb {
namespace {

namespace bip = boost::interprocess;

using Key = std::array<char, kKeyLen>;
struct KeyHash {
    size_t operator()(const Key &k) const { return std::hash<std::string_view>{}({k.data(), k.size()}); }
};
using Segment = bip::managed_shared_memory;
using Alloc = bip::allocator<std::pair<const Key, uint64_t>, Segment::segment_manager>;
using Map = boost::unordered_map<Key, uint64_t, KeyHash, std::equal_to<Key>, Alloc>;

struct Shard {
    explicit Shard(const Alloc &a) : map(16, KeyHash(), std::equal_to<Key>(), a) {}
    bip::interprocess_mutex mutex;
    Map map;
};

class BoostKv : public KvSystem {
  public:
    explicit BoostKv(unsigned shards) : shards_(shards) {}
    std::string system() const override { return "boost_ipc"; }
    std::string variant() const override { return shards_ == 1 ? "mutex1" : "shards" + std::to_string(shards_); }

    void create(const Env &env, uint32_t keys) override
    {
        name_ = env.tag + "-boost";
        bip::shared_memory_object::remove(name_.c_str());
        // Nodes, buckets and the allocator's headers, with room for rehashing;
        // pages that are never touched take no memory.
        size_t size = size_t(keys) * 192 + (size_t(64) << 20);
        Segment seg(bip::create_only, name_.c_str(), size);
        seg.construct<Shard>("shards")[shards_](Alloc(seg.get_segment_manager()));
    }

    void open() override
    {
        seg_ = std::make_unique<Segment>(bip::open_only, name_.c_str());
        shard_ = seg_->find<Shard>("shards").first;
        if (!shard_)
            die("boost_ipc: shards not found in %s", name_.c_str());
    }

    uint64_t run(KvOp op, const KeyView &keys) override
    {
        uint64_t ok = 0;
        for (size_t k = 0; k < keys.size(); k++) {
            uint32_t i = keys.index(k);
            Key key;
            memcpy(key.data(), keys.key(k), kKeyLen);
            Shard &s = shard_[shards_ == 1 ? 0 : (KeyHash()(key) >> 32) % shards_];
            bip::scoped_lock<bip::interprocess_mutex> lock(s.mutex);
            switch (op) {
            case KvOp::Fill:
            case KvOp::Put: ok += s.map.emplace(key, kv_value(i)).second; break;
            case KvOp::Get: {
                auto it = s.map.find(key);
                ok += it != s.map.end() && it->second == kv_value(i);
                break;
            }
            case KvOp::Del: ok += s.map.erase(key); break;
            }
        }
        return ok;
    }

    void close() override
    {
        shard_ = nullptr;
        seg_.reset();
    }

    uint64_t memory_bytes() override { return disk_bytes("/dev/shm/" + name_); }
    void destroy() override { bip::shared_memory_object::remove(name_.c_str()); }

  private:
    unsigned shards_;
    std::string name_;
    std::unique_ptr<Segment> seg_;
    Shard *shard_ = nullptr;
};

} // namespace

void add_boost_kv(KvList &list)
{
    list.push_back(std::make_unique<BoostKv>(1));
    list.push_back(std::make_unique<BoostKv>(256));
}

} // namespace zb
