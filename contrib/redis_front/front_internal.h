// What the parts of the Redis front share: replies that free themselves, the
// local store's lookups by key, and the layout of a cached entry.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel.h"

namespace zel_redis {

struct ReplyFree {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Sends one command and waits for its reply; throws on a lost connection or
// an error reply.
Reply command(redisContext *ctx, const std::vector<std::string_view> &args);

// Throws a std::runtime_error "redis front: <what>: <why>".
[[noreturn]] void fail(const std::string &what, const std::string &why);

// The value of key in a store (a consistent copy), or nullopt.
std::optional<std::string> local_copy(ZEL *zel, std::string_view key);
// The long a counter key holds; 0 when it is missing.
long local_long(ZEL *zel, std::string_view key);
// Replaces key's value.
void local_set(ZEL *zel, std::string_view key, std::string_view val);
// Deletes key; with expiry non-zero, only while its value still starts with it.
void local_del(ZEL *zel, std::string_view key, uint32_t expiry = 0);
// Adds n to counter key (created when missing).
void local_add(ZEL *zel, std::string_view key, long n);

// Invalidations are counted per bucket of keys (a hash of the key): the
// sequence of a bucket is odd while a drop of one of its keys is under way, and
// grows by two with each drop. A cached entry is valid while its bucket's
// sequence is the one read before its value was read from Redis.
inline constexpr uint32_t kBuckets = 65536;
std::string seq_key(std::string_view key);
std::string bucket_seq_key(uint32_t bucket);
// The drops the host's subscriber has finished, all buckets together.
inline constexpr std::string_view kDeliveredKey{"\0front.delivered", 16};

// A cached entry: the expiry second, the low half of its bucket's sequence
// when its value was read, then the value.
inline constexpr size_t kEntryHead = 8;
std::string entry_of(uint32_t expiry, long seq, std::string_view value);
uint32_t entry_expiry(std::string_view entry);
uint32_t entry_seq(std::string_view entry);
uint32_t now_s();

} // namespace zel_redis
