// Redis over a Unix socket, one hiredis connection per process: one command
// per round trip (`nopipe`) or pipelines of 100 commands (`pipe100`). The
// server is started for each run in the run's directory, without persistence.

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kv.h"

namespace zb {
namespace {

// Measures a Redis server that create() starts and each process reaches over its own connection.
// Timed operations go out in batches of pipeline_ commands: append() queues them, then reply_ok()
// reads one reply per command in the same order. The fill uses large MSETs with several in flight.
// Queued commands and replies read must balance before a method returns, or the next step would
// take an old reply for its own.
constexpr size_t kFillKeys = 1000; // keys per MSET of the untimed fill
constexpr size_t kFillWindow = 8;  // MSETs in flight

class RedisKv : public KvSystem {
  public:
    explicit RedisKv(size_t pipeline) : pipeline_(pipeline) {}
    std::string system() const override { return "redis"; }
    std::string variant() const override { return pipeline_ == 1 ? "nopipe" : "pipe" + std::to_string(pipeline_); }
    // Pipelining makes operations cheaper, so it gets ten times the sample: with a slow sample of
    // 5000, pipe100 times 50,000 operations in 500 round trips.
    uint32_t sample(uint32_t, uint32_t slow) const override { return pipeline_ == 1 ? slow : slow * 10; }
    bool fill_is_put() const override { return false; }

    void create(const Env &env, uint32_t) override
    {
        sock_ = env.dir + "/redis.sock";
        // The server counts as ready once it accepts a connection. That connection is closed at
        // once, so the children inherit none and open their own.
        auto ready = [&] {
            bool ok = connect();
            close();
            return ok;
        };
        server_ = std::make_unique<Server>(std::vector<std::string>{"redis-server", "--port", "0", "--unixsocket",
                                                                    sock_, "--unixsocketperm", "700", "--save", "",
                                                                    "--appendonly", "no", "--dir", env.dir},
                                           env.dir, ready);
    }

    void open() override
    {
        if (!connect())
            die("redis: cannot connect to %s", sock_.c_str());
    }

    uint64_t run(KvOp op, const KeyView &keys) override
    {
        if (op == KvOp::Fill)
            return fill(keys);
        uint64_t ok = 0;
        size_t n = keys.size();
        // Queued commands stay in hiredis's buffer until the first reply is asked for, which sends
        // them together. 250 keys with a pipeline of 100 go as 100, 100 and 50.
        for (size_t k = 0; k < n; k += pipeline_) {
            size_t end = std::min(n, k + pipeline_);
            for (size_t j = k; j < end; j++)
                append(op, keys.key(j), keys.index(j));
            for (size_t j = k; j < end; j++)
                ok += reply_ok(op, keys.index(j));
        }
        return ok;
    }

    void close() override
    {
        if (ctx_)
            redisFree(ctx_);
        ctx_ = nullptr;
    }

    uint64_t memory_bytes() override { return server_->rss_growth(); }
    void destroy() override { server_.reset(); }

  private:
    bool connect()
    {
        // A failed connect gives either null or a context with err set; the second kind still has
        // to be freed.
        ctx_ = redisConnectUnix(sock_.c_str());
        if (ctx_ && !ctx_->err)
            return true;
        if (ctx_)
            redisFree(ctx_);
        ctx_ = nullptr;
        return false;
    }

    void append(KvOp op, const char *key, uint32_t i)
    {
        // hiredis copies the arguments into its buffer as it formats the command, so v may be a
        // local. %b reads a pointer and a size_t from the variable arguments, hence the casts of
        // the lengths.
        uint64_t v = kv_value(i);
        int rc = op == KvOp::Get   ? redisAppendCommand(ctx_, "GET %b", key, size_t(kKeyLen))
                 : op == KvOp::Del ? redisAppendCommand(ctx_, "DEL %b", key, size_t(kKeyLen))
                                   : redisAppendCommand(ctx_, "SET %b %b", key, size_t(kKeyLen),
                                                        reinterpret_cast<const char *>(&v), size_t(kValLen));
        if (rc != REDIS_OK)
            die("redis: cannot queue a command: %s", ctx_->errstr);
    }

    // Dies only when the connection fails. An error sent by the server arrives as an ordinary
    // reply, whose type then fails the caller's test. The caller frees the reply.
    redisReply *next_reply()
    {
        void *r = nullptr;
        if (redisGetReply(ctx_, &r) != REDIS_OK || !r)
            die("redis: no reply: %s", ctx_->errstr);
        return static_cast<redisReply *>(r);
    }

    bool reply_ok(KvOp op, uint32_t i)
    {
        redisReply *reply = next_reply();
        uint64_t v = kv_value(i);
        // A missing key answers GET with a nil reply and DEL with 0, so neither is counted. SET
        // answers with a status.
        bool ok = op == KvOp::Get ? reply->type == REDIS_REPLY_STRING && reply->len == kValLen &&
                                        memcmp(reply->str, &v, kValLen) == 0
                  : op == KvOp::Del ? reply->type == REDIS_REPLY_INTEGER && reply->integer == 1
                                    : reply->type == REDIS_REPLY_STATUS;
        freeReplyObject(reply);
        return ok;
    }

    // MSETs of kFillKeys keys, kFillWindow of them in flight.
    uint64_t fill(const KeyView &keys)
    {
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        // Given its full size here and never grown, because argv holds pointers into it.
        std::vector<uint64_t> vals(kFillKeys);
        std::vector<size_t> sizes; // keys of the MSETs in flight
        uint64_t ok = 0;
        auto take_reply = [&] {
            redisReply *reply = next_reply();
            // One status reply stands for a whole MSET, so it counts that command's keys. Replies
            // come in the order sent, which makes the front entry the right one.
            ok += reply->type == REDIS_REPLY_STATUS ? sizes.front() : 0;
            freeReplyObject(reply);
            sizes.erase(sizes.begin());
        };
        size_t n = keys.size();
        for (size_t k = 0; k < n; k += kFillKeys) {
            size_t m = std::min(n - k, kFillKeys);
            argv.assign(1, "MSET");
            lens.assign(1, 4);
            for (size_t j = 0; j < m; j++) {
                vals[j] = kv_value(keys.index(k + j));
                argv.insert(argv.end(), {keys.key(k + j), reinterpret_cast<const char *>(&vals[j])});
                lens.insert(lens.end(), {kKeyLen, kValLen});
            }
            // The command is copied into the output buffer here, so argv, lens and vals can be
            // reused for the next MSET.
            if (redisAppendCommandArgv(ctx_, int(argv.size()), argv.data(), lens.data()) != REDIS_OK)
                die("redis: cannot queue MSET: %s", ctx_->errstr);
            sizes.push_back(m);
            // With 10,000 keys in the slice, the 8th, 9th and 10th MSET each wait for one reply,
            // and the loop below collects the other seven.
            if (sizes.size() >= kFillWindow)
                take_reply();
        }
        while (!sizes.empty())
            take_reply();
        return ok;
    }

    size_t pipeline_;
    std::string sock_;
    std::unique_ptr<Server> server_;
    redisContext *ctx_ = nullptr;
};

} // namespace

// The list gets both variants or neither; each starts a server of its own in create().
void add_redis_kv(KvList &list)
{
    if (!on_path("redis-server")) {
        note("redis-server not found: Redis is left out");
        return;
    }
    list.push_back(std::make_unique<RedisKv>(1));
    list.push_back(std::make_unique<RedisKv>(100));
}

} // namespace zb
