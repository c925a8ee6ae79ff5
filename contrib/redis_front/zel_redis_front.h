/** @file zel_redis_front.h
 * A host's store in front of Redis, the system of record shared by many hosts
 * (see docs/beyond-one-host.md). Not part of the store library: this layer
 * alone talks to the network, through hiredis.
 *
 *  - Front: reads through the host's cache store (a local hit costs no round
 *    trip), writes to Redis first.
 *  - Subscriber: the one process per host that drops from the cache store the
 *    keys other writers name on the invalidation channel.
 *  - Counters / Batcher: counters added in the host's counter store, moved to
 *    Redis by one process per host so that no increment is lost or counted
 *    twice, whenever that process is killed.
 *
 * A cached entry's value is its expiry time (uint32, seconds since the epoch),
 * the invalidation sequence of its bucket of keys when it was read (uint32),
 * then the value's bytes: an entry is served until that second, so a
 * host whose subscriber is gone serves a replaced value for at most ttl_s
 * seconds. Keys that start with a NUL byte are the layer's own (the
 * invalidation sequences) and must not be used as cache keys. Values Redis does
 * not have are not cached. Each object holds its own Redis connection and is
 * used by one thread at a time. Redis failures throw std::runtime_error.
 */
#ifndef ZEL_REDIS_FRONT_H
#define ZEL_REDIS_FRONT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel.h"

struct redisContext;

namespace zel_redis {

/// Where Redis is and how the hosts of a deployment agree to use it.
struct Config {
    std::string redis;                         ///< a Unix socket path (starts with '/'), or "host:port"
    std::string channel = "zel:invalidate";    ///< the pub/sub channel naming written keys
    uint32_t ttl_s = 60;                       ///< life of a cached entry: the staleness bound without invalidations
    std::string counter_prefix = "zel:count:"; ///< Redis key of counter NAME: prefix + NAME
};

/// One Redis connection (RAII); throws std::runtime_error when it cannot connect.
class Connection {
  public:
    explicit Connection(const std::string &where);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    redisContext *ctx() const { return ctx_; }

  private:
    redisContext *ctx_ = nullptr;
};

/// What a Front's reads came to, counted in this object only.
struct FrontStats {
    uint64_t hits = 0;    ///< served from the cache store
    uint64_t misses = 0;  ///< read from Redis (expired entries included)
    uint64_t expired = 0; ///< of the misses, entries found past their expiry (and removed)
};

/// Read-through, write-first access of one process to a host's cache store.
class Front {
  public:
    /// cache: the host's cache store, attached by the caller (and detached by
    /// it after this object is gone). Connects to Redis.
    Front(ZEL *cache, Config config);

    /// The value of key: the cached entry while it has not expired and no
    /// invalidation of its bucket of keys has begun since its value was read,
    /// else Redis's value, then cached with zel_put_key_val_if_absent (so
    /// that processes missing at once cache it once). An entry that is no
    /// longer valid is removed with a conditional delete on its expiry, which
    /// spares an entry another process stored meanwhile. nullopt when Redis
    /// has no such key. Cost: two lookups on a hit (the entry and its
    /// bucket's sequence); one round trip, a lookup and a put on a miss.
    std::optional<std::string> get(std::string_view key);

    /// Writes key = value to Redis and names key on the invalidation channel,
    /// in one step (a script: no write goes without its invalidation), then
    /// replaces the cached entry (read-your-writes on this host until the
    /// host's own invalidation of it arrives). One round trip.
    void set(std::string_view key, std::string_view value);

    const FrontStats &stats() const { return stats_; }

  private:
    ZEL *cache_;
    Config config_;
    Connection redis_;
    FrontStats stats_;
};

/// The host's invalidations delivered so far (those its Subscribers finished),
/// counted in the cache store.
uint64_t invalidations_delivered(ZEL *cache);

/// The one process per host that drops the keys named on the channel.
class Subscriber {
  public:
    /// Connects and subscribes; once the constructor has returned, every key
    /// published is delivered (unless the connection is lost).
    Subscriber(ZEL *cache, Config config);
    /// Delivers invalidations until stop is set (looked at between messages
    /// and at least every 100 ms): for each key named, steps its bucket's
    /// sequence (from then on no entry of the bucket read before is served),
    /// drops the key, steps the sequence again and counts the delivery.
    /// Throws when the connection is lost: the caller starts a new
    /// Subscriber, and what was published meanwhile is left to expiry.
    void run(const std::atomic<bool> &stop);

  private:
    ZEL *cache_;
    Config config_;
    Connection redis_;
};

/// Adds to counters in the host's counter store (a store of its own, which the
/// Batcher walks whole). Many processes at once; never a round trip.
class Counters {
  public:
    explicit Counters(ZEL *counters) : counters_(counters) {}
    /// Adds n to counter name on this host (zel_add_key_val: exact across the host's processes).
    void add(std::string_view name, long n);

  private:
    ZEL *counters_;
};

/// The steps of a batch, in order, for tests that kill the batcher at each.
enum class BatchStep { IdTaken, Journaled, Applied, MarkRaised, Done };

/// The one process per host that moves its counters to Redis. See batcher.cpp
/// for the protocol and why a kill at any moment loses and doubles nothing.
class Batcher {
  public:
    /// host: this host's name, the same for every run on this host and
    /// different from every other host's.
    Batcher(ZEL *counters, Config config, std::string host);
    /// Moves what was added since the last batch (at most max_names counters
    /// per batch; a batch left by a killed run is finished first). Returns
    /// the counters moved. Cost: a walk of the counter store, one or two
    /// round trips.
    size_t flush(size_t max_names = 1000);
    /// Called after each step (tests kill the process here).
    std::function<void(BatchStep)> on_step;

    /// One counter of a batch.
    struct Move {
        std::string name;
        long total; ///< the counter's local total at the snapshot
        long delta; ///< what the batch adds in Redis
    };

  private:
    std::vector<Move> snapshot(size_t max_names);
    void apply(uint64_t batch, const std::vector<Move> &moves);
    void raise_marks(const std::vector<Move> &moves);
    void step(BatchStep s);

    ZEL *counters_;
    Config config_;
    std::string host_;
    Connection redis_;
};

} // namespace zel_redis

#endif
