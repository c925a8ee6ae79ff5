// Boost.Interprocess in the YCSB-style workloads: 256 boost::unordered_maps
// in one managed shared memory segment, each under an interprocess mutex.
// A value is a block of the segment that the map's entry points to; an
// update of the same length overwrites it under the shard's mutex, and a
// read copies it out under the mutex.

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/offset_ptr.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/unordered_map.hpp>

#include <array>
#include <functional>
#include <string_view>

#include "ycsb.h"

namespace zb {
namespace {

namespace bip = boost::interprocess;

// Sizes both the array built in create() and the modulus in shard(), so a segment must be opened
// with the count it was created with.
constexpr unsigned kShards = 256;

using Key = std::array<char, kKeyLen>;
// One hash serves twice: shard() picks the shard from its upper half, and the shard's map places
// the key by it.
struct KeyHash {
    size_t operator()(const Key &k) const { return std::hash<std::string_view>{}({k.data(), k.size()}); }
};
struct Val {
    // An offset_ptr holds a distance from its own address, so it stays valid wherever a process
    // maps the segment. The map frees its nodes but not this block; update() releases it by hand.
    bip::offset_ptr<char> bytes;
    uint32_t len;
};
using Segment = bip::managed_shared_memory;
using Alloc = bip::allocator<std::pair<const Key, Val>, Segment::segment_manager>;
using Map = boost::unordered_map<Key, Val, KeyHash, std::equal_to<Key>, Alloc>;
using Lock = bip::scoped_lock<bip::interprocess_mutex>;

struct Shard {
    explicit Shard(const Alloc &a) : map(16, KeyHash(), std::equal_to<Key>(), a) {}
    bip::interprocess_mutex mutex;
    Map map;
};

class BoostYcsb : public YcsbStore {
  public:
    std::string system() const override { return "boost_ipc"; }
    std::string variant() const override { return "shards" + std::to_string(kShards); }

    void create(const Env &env, uint64_t records, uint32_t val_len) override
    {
        name_ = env.tag + "-ycsb-boost";
        // A leftover segment of this name would make the create_only constructor below throw.
        bip::shared_memory_object::remove(name_.c_str());
        // Nodes, buckets, values and the allocator's headers, with room for
        // rehashing; untouched pages take no memory.
        size_t size = size_t(records) * (2 * val_len + 256) + (size_t(256) << 20);
        // For 1,000,000 records of 100 bytes the size is 1,000,000 * 456 + 268,435,456 =
        // 724,435,456 bytes. Leaving create() only unmaps the segment; it exists by name until
        // destroy().
        Segment seg(bip::create_only, name_.c_str(), size);
        seg.construct<Shard>("shards")[kShards](Alloc(seg.get_segment_manager()));
    }

    void open() override
    {
        seg_ = std::make_unique<Segment>(bip::open_only, name_.c_str());
        // Needs name_ from create(); find() gives a null pointer when no object has that name.
        shard_ = seg_->find<Shard>("shards").first;
        if (!shard_)
            die("boost_ipc: shards not found in %s", name_.c_str());
    }
    void close() override
    {
        // The shards live inside the mapping, so the pointer is dropped before the segment is
        // unmapped.
        shard_ = nullptr;
        seg_.reset();
    }
    void destroy() override { bip::shared_memory_object::remove(name_.c_str()); }

    const char *read(const char *key, uint32_t *len) override
    {
        Key k = to_key(key);
        Shard &s = shard(k);
        Lock lock(s.mutex);
        auto it = s.map.find(k);
        if (it == s.map.end())
            return nullptr;
        // The buffer only grows, and belongs to this process, so the returned pointer stays good
        // after the lock is released, until the next read() overwrites it.
        buf_.resize(std::max<size_t>(buf_.size(), it->second.len));
        memcpy(buf_.data(), it->second.bytes.get(), it->second.len);
        *len = it->second.len;
        return buf_.data();
    }

    bool update(const char *key, const char *val, uint32_t len) override
    {
        Key k = to_key(key);
        Shard &s = shard(k);
        Lock lock(s.mutex);
        auto it = s.map.find(k);
        if (it == s.map.end())
            return false;
        if (it->second.len != len) {
            seg_->deallocate(it->second.bytes.get());
            it->second = Val{static_cast<char *>(seg_->allocate(len)), len};
        }
        memcpy(it->second.bytes.get(), val, len);
        return true;
    }

    bool insert(const char *key, const char *val, uint32_t len) override
    {
        Key k = to_key(key);
        Shard &s = shard(k);
        Lock lock(s.mutex);
        // The empty placeholder lets a single lookup detect a duplicate before any block is
        // allocated; other processes can't see it, as the mutex is held until the block is filled.
        auto [it, fresh] = s.map.emplace(k, Val{nullptr, 0});
        if (!fresh)
            return false;
        it->second = Val{static_cast<char *>(seg_->allocate(len)), len};
        memcpy(it->second.bytes.get(), val, len);
        return true;
    }

    long increment(const char *key, long add) override
    {
        Key k = to_key(key);
        Shard &s = shard(k);
        Lock lock(s.mutex);
        auto it = s.map.find(k);
        // The length test keeps the copies below within the block.
        if (it == s.map.end() || it->second.len != sizeof(long))
            return LONG_MIN;
        long sum;
        memcpy(&sum, it->second.bytes.get(), sizeof sum);
        // Reading, adding and writing back under one lock loses no concurrent increment: a counter
        // loaded at 1 returns 2 after its first increment by 1.
        sum += add;
        memcpy(it->second.bytes.get(), &sum, sizeof sum);
        return sum;
    }

  private:
    static Key to_key(const char *key)
    {
        Key k;
        memcpy(k.data(), key, kKeyLen);
        return k;
    }
    // Takes bits 32 to 39 of the hash: an upper half of 298 gives shard 298 % 256 = 42. Keys of
    // one shard share those bits but still differ in the low ones. The caller must lock the
    // shard's mutex before touching its map.
    Shard &shard(const Key &k) { return shard_[(KeyHash()(k) >> 32) % kShards]; }

    std::string name_;
    std::unique_ptr<Segment> seg_;
    Shard *shard_ = nullptr;
    std::vector<char> buf_;
};

} // namespace

void add_boost_ycsb(YcsbList &list) { list.push_back(std::make_unique<BoostYcsb>()); }

} // namespace zb
