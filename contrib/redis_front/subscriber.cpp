// The host's one subscriber: drops the keys other writers name.

#include <poll.h>

#include <cstring>

#include "front_internal.h"
#include "zel_redis_front.h"

namespace zel_redis {

namespace {

bool is_message(const redisReply *r)
{
    return r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
           std::string_view(r->element[0]->str, r->element[0]->len) == "message" &&
           r->element[2]->type == REDIS_REPLY_STRING;
}

// The drop lies between two steps of the key's bucket sequence: from the
// first on, no entry of the bucket filled before it is served (see
// Front::get); the drop itself only frees the room.
void deliver(ZEL *cache, std::string_view key)
{
    std::string seq = seq_key(key);
    local_add(cache, seq, 1);
    local_del(cache, key);
    local_add(cache, seq, 1);
    local_add(cache, kDeliveredKey, 1);
}

} // namespace

Subscriber::Subscriber(ZEL *cache, Config config) : cache_(cache), config_(std::move(config)), redis_(config_.redis)
{
    Reply r = command(redis_.ctx(), {"SUBSCRIBE", config_.channel});
    if (r->type != REDIS_REPLY_ARRAY)
        fail("SUBSCRIBE", "unexpected reply");
}

void Subscriber::run(const std::atomic<bool> &stop)
{
    redisContext *ctx = redis_.ctx();
    while (!stop.load(std::memory_order_relaxed)) {
        void *reply = nullptr;
        if (redisReaderGetReply(ctx->reader, &reply) != REDIS_OK)
            fail("subscription", "unreadable reply");
        if (reply) {
            Reply r(static_cast<redisReply *>(reply));
            if (is_message(r.get()))
                deliver(cache_, std::string_view(r->element[2]->str, r->element[2]->len));
            continue;
        }
        pollfd p{ctx->fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n > 0 && redisBufferRead(ctx) != REDIS_OK)
            fail("subscription", ctx->errstr);
    }
}

} // namespace zel_redis
