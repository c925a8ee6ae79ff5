// Read-through, write-first access to a host's cache store in front of Redis.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "front_internal.h"
#include "zel_redis_front.h"

namespace zel_redis {

// ---- helpers shared by the parts -------------------------------------------------

void fail(const std::string &what, const std::string &why)
{
    throw std::runtime_error("redis front: " + what + ": " + why);
}

Connection::Connection(const std::string &where)
{
    size_t colon = where.rfind(':');
    if (!where.empty() && where[0] == '/')
        ctx_ = redisConnectUnix(where.c_str());
    else if (colon != std::string::npos)
        ctx_ = redisConnect(where.substr(0, colon).c_str(), atoi(where.c_str() + colon + 1));
    if (!ctx_ || ctx_->err) {
        std::string why = ctx_ ? ctx_->errstr : "not a socket path or host:port";
        if (ctx_)
            redisFree(ctx_);
        fail("cannot connect to " + where, why);
    }
}

Connection::~Connection() { redisFree(ctx_); }

Reply command(redisContext *ctx, const std::vector<std::string_view> &args)
{
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (std::string_view a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    Reply r(static_cast<redisReply *>(redisCommandArgv(ctx, int(argv.size()), argv.data(), lens.data())));
    if (!r)
        fail(std::string(args[0]), ctx->errstr);
    if (r->type == REDIS_REPLY_ERROR)
        fail(std::string(args[0]), std::string(r->str, r->len));
    return r;
}

std::optional<std::string> local_copy(ZEL *zel, std::string_view key)
{
    zel_make_hash(key.data(), uint32_t(key.size()));
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND)
        return std::nullopt;
    return std::string(zel_val, zel_val_len);
}

long local_long(ZEL *zel, std::string_view key)
{
    auto v = local_copy(zel, key);
    long n = 0;
    if (v && v->size() >= sizeof n)
        memcpy(&n, v->data(), sizeof n);
    return n;
}

void local_set(ZEL *zel, std::string_view key, std::string_view val)
{
    zel_make_hash(key.data(), uint32_t(key.size()));
    zel_set_key_val(zel, val.data(), uint32_t(val.size()));
}

void local_del(ZEL *zel, std::string_view key, uint32_t expiry)
{
    zel_make_hash(key.data(), uint32_t(key.size()));
    zel_ttl = expiry;
    zel_del_key_val(zel);
    zel_ttl = 0; // a missing key leaves it set, and it would make the thread's next delete conditional
}

void local_add(ZEL *zel, std::string_view key, long n)
{
    zel_make_hash(key.data(), uint32_t(key.size()));
    zel_add_key_val(zel, n);
}

std::string bucket_seq_key(uint32_t bucket)
{
    std::string k("\0front.seq.", 11);
    return k.append(std::to_string(bucket));
}

std::string seq_key(std::string_view key)
{
    uint32_t h[4];
    MurmurHash3_x64_128(key.data(), int(key.size()), 0, h);
    return bucket_seq_key(h[0] % kBuckets);
}

std::string entry_of(uint32_t expiry, long seq, std::string_view value)
{
    std::string e(kEntryHead, '\0');
    uint32_t low = uint32_t(seq);
    memcpy(e.data(), &expiry, 4);
    memcpy(e.data() + 4, &low, 4);
    return e.append(value);
}

uint32_t entry_expiry(std::string_view entry)
{
    uint32_t expiry = 0;
    if (entry.size() >= kEntryHead)
        memcpy(&expiry, entry.data(), 4);
    return expiry;
}

uint32_t entry_seq(std::string_view entry)
{
    uint32_t seq = 0;
    if (entry.size() >= kEntryHead)
        memcpy(&seq, entry.data() + 4, 4);
    return seq;
}

uint32_t now_s() { return uint32_t(time(nullptr)); }

uint64_t invalidations_delivered(ZEL *cache) { return uint64_t(local_long(cache, kDeliveredKey)); }

// ---- the front ---------------------------------------------------------------------

namespace {

// SET and PUBLISH in one script, so that Redis never holds a write whose
// invalidation is not on its way.
const char *kSetScript = "redis.call('SET', KEYS[1], ARGV[1]) redis.call('PUBLISH', ARGV[2], KEYS[1]) return 1";

} // namespace

Front::Front(ZEL *cache, Config config) : cache_(cache), config_(std::move(config)), redis_(config_.redis) {}

// Why a hit never serves a value whose invalidation was delivered: the entry
// holds its bucket's sequence read before its value was read from Redis. A
// write the value does not show is published after that read, so its drop
// moves the sequence after it; once that drop has begun the entry no longer
// matches, wherever it is, even one put after the drop by a slow filler. A
// check after the put would not do: the stale entry would be visible until it
// ran.
std::optional<std::string> Front::get(std::string_view key)
{
    std::string seq = seq_key(key);
    if (auto entry = local_copy(cache_, key)) {
        uint32_t expiry = entry_expiry(*entry);
        bool live = now_s() < expiry;
        if (live && entry_seq(*entry) == uint32_t(local_long(cache_, seq))) {
            stats_.hits++;
            return entry->substr(kEntryHead);
        }
        stats_.expired += !live;
        local_del(cache_, key, expiry); // spares an entry another process stored meanwhile
    }
    stats_.misses++;
    long before = local_long(cache_, seq);
    Reply r = command(redis_.ctx(), {"GET", key});
    if (r->type != REDIS_REPLY_STRING)
        return std::nullopt;
    std::string value(r->str, r->len);
    std::string entry = entry_of(now_s() + config_.ttl_s, before, value);
    zel_make_hash(key.data(), uint32_t(key.size()));
    zel_put_key_val_if_absent(cache_, entry.data(), uint32_t(entry.size()));
    return value;
}

void Front::set(std::string_view key, std::string_view value)
{
    long before = local_long(cache_, seq_key(key));
    command(redis_.ctx(), {"EVAL", kSetScript, "1", key, value, config_.channel});
    local_set(cache_, key, entry_of(now_s() + config_.ttl_s, before, value));
}

} // namespace zel_redis
