// The Redis front against a real redis-server on a Unix socket of the test's
// directory: "hosts" are separate stores, each used by processes of their own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "front_internal.h"
#include "support/child.h"
#include "support/store_fixture.h"
#include "zel_redis_front.h"

using namespace zel_redis;

namespace {

// Only the shell's exit status counts: it is 0 when the program is found, so the output is thrown
// away.
bool on_path(const char *prog) { return system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0; }

// Polls pred until it holds; false after bound_s seconds (a hang, not a speed check).
bool eventually(const std::function<bool()> &pred, int bound_s = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    while (!pred()) {
        // The predicate is tried before the clock is looked at, so it runs at least once, and a
        // condition that already holds returns without a sleep. The steady clock keeps a change of
        // the system time from moving the deadline.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A child's body: an exception ends it with status 3 after one line.
void guarded(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        printf("child failed: %s\n", e.what());
        // _exit() skips the flushing that a normal exit does, so without this line the message
        // would be lost whenever stdout is a pipe or a file. _exit() itself keeps the child from
        // running exit handlers inherited from the test process.
        fflush(stdout);
        _exit(3);
    }
}

void kill_and_reap(int pid)
{
    kill(pid, SIGKILL);
    wait_exit(pid);
}

// Gives a test its own redis-server and keeps a list of the processes it forks. A host is a store
// name under dir(): processes that attach the same name share that host's store, and hosts meet
// only through Redis. Whatever is still in children_ at the end is killed by TearDown().
class RedisFrontTest : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        if (!on_path("redis-server"))
            GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
        cfg_.redis = dir_ + "/redis.sock";
        server_ = fork();
        if (server_ == 0) {
            freopen("/dev/null", "w", stdout);
            // Port 0 turns TCP off, so test runs side by side cannot collide on a port. With no
            // snapshots and no append-only file, the data lives only as long as this server.
            execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", cfg_.redis.c_str(),
                   "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", dir(), nullptr);
            _exit(127);
        }
        // The server needs a moment before its socket accepts connections. Until then a
        // runtime_error from Connection counts as "not yet" and the next try builds a new one.
        ASSERT_TRUE(eventually([&] {
            try {
                redis_ = std::make_unique<Connection>(cfg_.redis);
                return true;
            } catch (const std::runtime_error &) {
                return false;
            }
        }));
    }

    void TearDown() override
    {
        // Children end first, while the server they talk to is still up.
        for (int pid : children_)
            kill_and_reap(pid);
        redis_.reset();
        // server_ is still -1 when SetUp() skipped the test or fork() failed, and kill(-1, ...)
        // would signal every process this user may signal.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        StoreTest::TearDown();
    }

    // A process of the test that is killed at the end if still running.
    int start(const std::function<void()> &fn)
    {
        int pid = spawn([fn] { guarded(fn); });
        children_.push_back(pid);
        return pid;
    }
    void stop(int pid)
    {
        kill_and_reap(pid);
        // A reaped pid must leave the list, since the system may give the number to another
        // process before TearDown() kills what is listed. The pid has to come from start() and be
        // stopped once only: erase() needs find() to hit.
        children_.erase(std::find(children_.begin(), children_.end(), pid));
    }

    // Starts host's subscriber and waits until Redis counts it.
    int start_subscriber(const char *host)
    {
        // Counted before the fork: a subscriber that was quick enough to be in this number already
        // would never raise the count above it. The wait matters because Redis does not keep
        // messages for subscribers that come later.
        long before = subscribers();
        int pid = start([this, host] {
            Subscriber s(zel_attach(dir(), host, 0), cfg_);
            std::atomic<bool> never{false};
            s.run(never);
        });
        EXPECT_TRUE(eventually([&] { return subscribers() > before; }));
        return pid;
    }

    long subscribers()
    {
        // The reply is a flat list of channel and count; with one channel asked for, element 1 is
        // its count.
        Reply r = command(redis_->ctx(), {"PUBSUB", "NUMSUB", cfg_.channel});
        return r->element[1]->integer;
    }

    std::optional<std::string> redis_get(const std::string &key)
    {
        Reply r = command(redis_->ctx(), {"GET", key});
        // A missing key gives a nil reply and so nullopt. The length is passed on so that a value
        // with zero bytes in it stays whole.
        return r->type == REDIS_REPLY_STRING ? std::optional(std::string(r->str, r->len)) : std::nullopt;
    }
    // A counter that was never written reads as 0, so a missing key and a stored 0 look the same
    // to the tests.
    long redis_long(const std::string &key) { return std::stol(redis_get(key).value_or("0")); }

    Config cfg_;
    int server_ = -1;
    std::unique_ptr<Connection> redis_;
    std::vector<int> children_;
};

// ---- reads and invalidations ----------------------------------------------------

TEST_F(RedisFrontTest, AWriteOnOneHostIsSeenOnEveryHostOnceItsInvalidationIsDelivered)
{
    const char *names[] = {"a", "b", "c"};
    std::vector<ZEL *> stores;
    std::vector<std::unique_ptr<Front>> hosts;
    for (const char *n : names) {
        stores.push_back(attach(n));
        hosts.push_back(std::make_unique<Front>(stores.back(), cfg_));
        start_subscriber(n);
    }
    EXPECT_EQ(hosts[0]->get("k"), std::nullopt); // nothing in Redis: nothing cached
    for (uint64_t round = 1; round <= 9; round++) {
        for (auto &h : hosts)
            h->get("k"); // every host holds the old value, or nothing
        std::string value = "v" + std::to_string(round);
        // The writer rotates: round 1 writes on b, round 2 on c, round 3 on a, so each host is
        // writer three times in nine rounds.
        hosts[round % 3]->set("k", value);
        for (size_t h = 0; h < hosts.size(); h++) {
            // One write per round means that a host's count reaches the round number once this
            // round's invalidation has arrived. The writer's own host is held to this too.
            ASSERT_TRUE(eventually([&] { return invalidations_delivered(stores[h]) >= round; })) << names[h];
            EXPECT_EQ(hosts[h]->get("k"), value) << names[h] << " round " << round;
            // The get above may have gone to Redis; the one below must raise the hit count by
            // exactly one.
            uint64_t hits = hosts[h]->stats().hits;
            EXPECT_EQ(hosts[h]->get("k"), value);
            EXPECT_EQ(hosts[h]->stats().hits, hits + 1) << "a value read through is served locally";
        }
    }
    EXPECT_EQ(redis_get("k"), "v9");
}

// Readers of host b fill the key from Redis all the time; a fill that read the
// old value just before a write must not outlive the write's invalidation.
TEST_F(RedisFrontTest, NoStaleReadOnceTheInvalidationIsDelivered)
{
    ZEL *a = attach("a"), *b = attach("b");
    Front writer(a, cfg_), reader(b, cfg_);
    start_subscriber("b");
    for (int i = 0; i < 4; i++)
        start([this] {
            Front f(zel_attach(dir(), "b", 0), cfg_);
            for (;;)
                f.get("k");
        });
    for (uint64_t round = 1; round <= 400; round++) {
        std::string value = std::to_string(round);
        writer.set("k", value);
        ASSERT_TRUE(eventually([&] { return invalidations_delivered(b) >= round; }));
        ASSERT_EQ(reader.get("k"), value) << "round " << round;
    }
}

TEST_F(RedisFrontTest, AHostThatLostItsSubscriberServesTheOldValueUntilItExpires)
{
    // Set before the fronts and the subscriber's process are made from cfg_.
    cfg_.ttl_s = 1;
    ZEL *a = attach("a"), *b = attach("b");
    Front writer(a, cfg_), reader(b, cfg_);
    int sub = start_subscriber("b");
    writer.set("k", "old");
    // Waiting here keeps the invalidation of "old" from arriving after the read below and removing
    // the entry whose expiry is being noted.
    ASSERT_TRUE(eventually([&] { return invalidations_delivered(b) >= 1; }));
    ASSERT_EQ(reader.get("k"), "old");
    uint32_t expiry = entry_expiry(local_copy(b, "k").value());

    stop(sub);
    writer.set("k", "new");
    std::optional<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        seen = reader.get("k");
        if (seen != "new") {
            EXPECT_EQ(seen, "old");
        }
        return seen == "new";
    }));
    EXPECT_GE(now_s(), expiry) << "nothing but the expiry could have replaced the old value";
    // However many polls it took, just one of them may have met the expired entry.
    EXPECT_EQ(reader.stats().expired, 1u);
    EXPECT_EQ(local_copy(b, "k").value().substr(kEntryHead), "new") << "the expired entry was replaced by a fresh one";
}

// ---- counters -------------------------------------------------------------------

// The batcher killed right after each step of a batch: the next run finishes
// what it left, and Redis ends with exactly the adds.
TEST_F(RedisFrontTest, ABatcherKilledAfterAnyStepLosesAndDoublesNothing)
{
    const std::pair<BatchStep, const char *> steps[] = {{BatchStep::IdTaken, "id"},
                                                        {BatchStep::Journaled, "journaled"},
                                                        {BatchStep::Applied, "applied"},
                                                        {BatchStep::MarkRaised, "marked"},
                                                        {BatchStep::Done, "done"}};
    for (auto [step, name] : steps) {
        SCOPED_TRACE(name);
        // Each step gets its own key prefix and its own store, so what one kill leaves behind
        // cannot change the sums of the next.
        Config cfg = cfg_;
        cfg.counter_prefix = std::string("count:") + name + ":";
        ZEL *store = attach(name);
        Counters counters(store);
        counters.add("up", 5);
        counters.add("down", -3);
        counters.add("gone", 4);
        // step and name are structured bindings, which C++17 lambdas cannot capture directly,
        // hence the copies made in the capture list.
        int pid = start([&, step = step, name = name] {
            Batcher b(zel_attach(dir(), name, 0), cfg, name);
            b.on_step = [step](BatchStep s) {
                if (s == step)
                    raise(SIGKILL);
            };
            b.flush();
        });
        int status = 0;
        // The child is waited for, not stopped, because it has to die by its own signal. Had
        // flush() never reached the step, the child would have ended without SIGKILL and the check
        // below would fail.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        children_.erase(std::find(children_.begin(), children_.end(), pid));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // The sums now due in Redis are up 5 + 2 = 7, down -3 and gone 4 - 4 = 0, whether or not
        // the killed batch had already reached Redis.
        counters.add("up", 2);
        counters.add("gone", -4); // back to 0 locally: the key is deleted
        Batcher again(store, cfg, name);
        // The bound of five makes a batcher that never runs out of work fail the next check
        // instead of hanging the test.
        for (int i = 0; i < 5 && again.flush() > 0; i++) {
        }
        EXPECT_EQ(again.flush(), 0u);
        EXPECT_EQ(redis_long(cfg.counter_prefix + "up"), 7);
        EXPECT_EQ(redis_long(cfg.counter_prefix + "down"), -3);
        EXPECT_EQ(redis_long(cfg.counter_prefix + "gone"), 0);
    }
}

// Three hosts, two adding processes each; each host's batcher is killed at
// random moments and started again. Redis ends with the sum of every add.
TEST_F(RedisFrontTest, CountersSumInRedisEqualsTheAddsWithBatchersKilledAtRandom)
{
    constexpr int kHosts = 3, kWorkers = 2, kAdds = 3000, kNames = 6;
    // The adds of one worker, the same sequence in the worker and here.
    auto adds = [](int host, int worker, const std::function<void(const std::string &, long)> &add) {
        // The seeds 0, 1, 100, 101, 200 and 201 give each worker a sequence of its own that the
        // parent can replay.
        std::mt19937 rng(unsigned(host * 100 + worker));
        std::uniform_int_distribution<int> name(0, kNames - 1), amount(-3, 9);
        for (int i = 0; i < kAdds; i++)
            add("n" + std::to_string(name(rng)), amount(rng));
    };
    std::map<std::string, long> expected;
    std::vector<int> workers;
    std::vector<ZEL *> stores;
    auto host_name = [](int h) { return "host" + std::to_string(h); };
    auto run_batcher = [&](int h) {
        return start([&, h] {
            Batcher b(zel_attach(dir(), host_name(h).c_str(), 0), cfg_, host_name(h));
            for (;;)
                if (b.flush() == 0)
                    usleep(500);
        });
    };
    std::vector<int> batchers;
    for (int h = 0; h < kHosts; h++) {
        stores.push_back(attach(host_name(h).c_str()));
        for (int w = 0; w < kWorkers; w++) {
            // The parent adds up the same sequence itself, because nothing a forked worker
            // computes comes back to this process's memory.
            adds(h, w, [&](const std::string &n, long v) { expected[n] += v; });
            workers.push_back(start([&, h, w] {
                Counters c(zel_attach(dir(), host_name(h).c_str(), 0));
                adds(h, w, [&](const std::string &n, long v) {
                    c.add(n, v);
                    usleep(20); // spread the adds over many lives of the batchers
                });
            }));
        }
        batchers.push_back(run_batcher(h));
    }

    std::mt19937 rng(7);
    int kills = 0, journals_left = 0;
    std::map<int, int> ended; // worker pid -> wait status
    // With WNOHANG this only polls; with 0 it blocks until the remaining workers have ended.
    // Workers already in ended are skipped, as a pid can be waited for once only. The result is
    // true while a worker is still running.
    auto reap = [&](int options) {
        for (int pid : workers)
            if (!ended.count(pid)) {
                int status = 0;
                if (waitpid(pid, &status, options) == pid)
                    ended[pid] = status;
            }
        return ended.size() < workers.size();
    };
    auto adding = [&] { return reap(WNOHANG); };
    // Stops after 300 kills or as soon as all workers are done. Hosts take turns: k = 4 hits host
    // 1.
    for (int k = 0; k < 300 && adding(); k++) {
        usleep(std::uniform_int_distribution<unsigned>(100, 3000)(rng));
        int h = k % kHosts;
        stop(batchers[h]);
        kills++;
        // Looked up between the kill and the restart, before a new batcher can change the store.
        // The number is only printed, not checked.
        journals_left += local_copy(stores[h], "j").has_value();
        batchers[h] = run_batcher(h);
    }
    reap(0);
    for (int pid : workers) {
        // A worker must have ended by itself with status 0; an exception in it would show as 3.
        EXPECT_TRUE(WIFEXITED(ended[pid]) && WEXITSTATUS(ended[pid]) == 0);
        children_.erase(std::find(children_.begin(), children_.end(), pid));
    }
    for (int h = 0; h < kHosts; h++) {
        // No adds come any more, so once the host's batcher is gone, one in this process under the
        // same host name can send the rest with nobody else batching that store.
        stop(batchers[h]);
        Batcher last(stores[h], cfg_, host_name(h));
        for (int i = 0; i < 10 && last.flush() > 0; i++) {
        }
        EXPECT_EQ(last.flush(), 0u) << host_name(h);
    }
    // All hosts add under one prefix, so each name is compared with its sum over all six workers.
    for (auto &[name, sum] : expected)
        EXPECT_EQ(redis_long(cfg_.counter_prefix + name), sum) << name;
    printf("%d batchers killed, %d of them in the middle of a batch\n", kills, journals_left);
}

} // namespace
