// zel_bench_front: the per-host store in front of Redis (contrib/redis_front)
// against Redis alone, over a Unix socket to a server started for the run:
// the time of a local hit and of a Redis GET round trip, of a read-through
// miss, and the hit ratio of a zipfian read workload, without writes and with
// 1% writes from another host whose invalidations this host's subscriber
// delivers. CSV rows (workload "front") on standard output.
//
//   zel_bench_front --dir DIR [--keys N] [--requests M] [--reps R]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "front_internal.h"
#include "harness.h"
#include "zel_redis_front.h"

using namespace zel_redis;

namespace {

struct Args {
    std::string dir;
    uint32_t keys = 100000;
    uint32_t requests = 1000000;
    uint32_t reps = 3;
};

std::string key_of(uint32_t i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "key-%010u", i);
    return buf;
}

// Key indices drawn from a zipfian distribution (exponent 0.99) over [0, n),
// the hottest keys spread over the range.
std::vector<uint32_t> zipf_indices(uint32_t n, uint32_t count, uint32_t seed)
{
    std::vector<double> cdf(n);
    double sum = 0;
    for (uint32_t i = 0; i < n; i++)
        cdf[i] = sum += 1.0 / std::pow(double(i + 1), 0.99);
    std::vector<uint32_t> spread(n);
    for (uint32_t i = 0; i < n; i++)
        spread[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(spread.begin(), spread.end(), rng);
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<uint32_t> out(count);
    for (auto &o : out)
        o = spread[std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()];
    return out;
}

// Every key into Redis, pipelined.
void fill_redis(redisContext *ctx, uint32_t keys)
{
    for (uint32_t k = 0; k < keys; k += 1000) {
        uint32_t end = std::min(keys, k + 1000);
        for (uint32_t i = k; i < end; i++) {
            std::string key = key_of(i), val = "value-" + std::to_string(i);
            redisAppendCommand(ctx, "SET %b %b", key.data(), key.size(), val.data(), val.size());
        }
        for (uint32_t i = k; i < end; i++) {
            void *r = nullptr;
            if (redisGetReply(ctx, &r) != REDIS_OK)
                zb::die("front: SET: %s", ctx->errstr);
            freeReplyObject(r);
        }
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nanoseconds per call of fn over the keys, the median of reps passes.
template <class Fn> double ns_per_op(uint32_t reps, const std::vector<std::string> &keys, Fn fn)
{
    std::vector<double> runs;
    for (uint32_t r = 0; r < reps; r++) {
        double t0 = zb::now_s();
        for (const std::string &k : keys)
            fn(k);
        runs.push_back((zb::now_s() - t0) * 1e9 / double(keys.size()));
    }
    return median(runs);
}

void row(const char *system, const char *variant, const Args &a, const char *metric, double v, const char *unit)
{
    printf("front,%s,%s,1,%u,%s,%.4g,%s\n", system, variant, a.keys, metric, v, unit);
    fflush(stdout);
}

class Bench {
  public:
    explicit Bench(const Args &a) : a_(a)
    {
        cfg_.redis = a.dir + "/front-redis.sock";
        cfg_.ttl_s = 3600;
        server_ = std::make_unique<zb::Server>(std::vector<std::string>{"redis-server", "--port", "0", "--unixsocket",
                                                                        cfg_.redis, "--unixsocketperm", "700", "--save",
                                                                        "", "--appendonly", "no", "--dir", a.dir},
                                               a.dir, [&] {
                                                   try {
                                                       redis_ = std::make_unique<Connection>(cfg_.redis);
                                                       return true;
                                                   } catch (const std::runtime_error &) {
                                                       return false;
                                                   }
                                               });
        fill_redis(redis_->ctx(), a.keys);
    }

    // A fresh store of the run's directory.
    ZEL *store(const char *name)
    {
        ZEL *z = zel_attach(a_.dir.c_str(), (std::string("front-") + name).c_str(), 0);
        stores_.push_back(z);
        return z;
    }

    ~Bench()
    {
        for (ZEL *z : stores_)
            zel_del(z);
    }

    void latencies()
    {
        std::vector<std::string> keys;
        for (uint32_t i = 0; i < std::min(a_.keys, 1000u); i++)
            keys.push_back(key_of(i));
        std::vector<std::string> all;
        for (uint32_t i = 0; i < a_.keys; i++)
            all.push_back(key_of(i));
        Front front(store("lat"), cfg_);
        // Each key's first read is a miss, read through and cached.
        row("zelstore", "read-through miss", a_, "ns_per_op", ns_per_op(1, all, [&](auto &k) { front.get(k); }), "ns");
        uint32_t passes = std::max(1u, 1000000 / uint32_t(keys.size()));
        std::vector<std::string> many;
        for (uint32_t p = 0; p < passes; p++)
            many.insert(many.end(), keys.begin(), keys.end());
        row("zelstore", "local hit", a_, "ns_per_op", ns_per_op(a_.reps, many, [&](auto &k) { front.get(k); }), "ns");
        many.resize(std::min<size_t>(many.size(), 100000));
        row("redis", "GET round trip", a_, "ns_per_op",
            ns_per_op(a_.reps, many,
                      [&](auto &k) {
                          command(redis_->ctx(), {"GET", k});
                      }),
            "ns");
    }

    // Reads of zipfian keys on host a; with writes, host b writes one request
    // in write_every to a zipfian key, and a's subscriber drops it on a.
    void hit_ratio(const char *variant, uint32_t write_every)
    {
        std::string name = std::string("zipf") + (write_every ? "w" : "r");
        ZEL *a = store(name.c_str());
        ZEL *b = store((name + "b").c_str());
        pid_t sub = fork();
        if (sub == 0) {
            Subscriber s(zel_attach(a_.dir.c_str(), ("front-" + name).c_str(), 0), cfg_);
            std::atomic<bool> never{false};
            s.run(never);
            _exit(0);
        }
        if (!zb::wait_until([&] { return subscribers() > 0; }, 30))
            zb::die("front: the subscriber did not subscribe");
        Front reader(a, cfg_), writer(b, cfg_);
        auto reads = zipf_indices(a_.keys, a_.requests, 1);
        auto writes = zipf_indices(a_.keys, a_.requests / std::max(write_every, 1u) + 1, 2);
        size_t w = 0;
        for (uint32_t i = 0; i < a_.requests; i++) {
            if (write_every && i % write_every == 0)
                writer.set(key_of(writes[w++]), "written");
            reader.get(key_of(reads[i]));
        }
        kill(sub, SIGKILL);
        waitpid(sub, nullptr, 0);
        const FrontStats &s = reader.stats();
        row("zelstore", variant, a_, "hit_ratio", double(s.hits) / double(s.hits + s.misses), "ratio");
    }

  private:
    long subscribers()
    {
        Reply r = command(redis_->ctx(), {"PUBSUB", "NUMSUB", cfg_.channel});
        return r->element[1]->integer;
    }

    Args a_;
    Config cfg_;
    std::unique_ptr<zb::Server> server_;
    std::unique_ptr<Connection> redis_;
    std::vector<ZEL *> stores_;
};

} // namespace

int main(int argc, char **argv)
{
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--dir")
            a.dir = argv[i + 1];
        else if (opt == "--keys")
            a.keys = uint32_t(atol(argv[i + 1]));
        else if (opt == "--requests")
            a.requests = uint32_t(atol(argv[i + 1]));
        else if (opt == "--reps")
            a.reps = uint32_t(atol(argv[i + 1]));
        else
            zb::die("front: unknown option %s", opt.c_str());
    }
    if (a.dir.empty() || a.keys == 0 || a.reps == 0)
        zb::die("usage: zel_bench_front --dir DIR [--keys N] [--requests M] [--reps R]");
    if (!zb::on_path("redis-server")) {
        zb::note("redis-server not found: no figures of the Redis front");
        return 0;
    }
    zel_init();
    zb::note("front: %u keys, %u zipfian requests", a.keys, a.requests);
    Bench b(a);
    b.latencies();
    b.hit_ratio("zipf reads", 0);
    b.hit_ratio("zipf reads + 1% writes elsewhere", 100);
    return 0;
}
