// memcached over a Unix socket, one libmemcached connection per process, one
// request per round trip. The server is started for each run with one worker
// thread per core and memory enough that nothing is evicted.

#include <libmemcached/memcached.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "kv.h"

namespace zb {
namespace {

// Measures a memcached server that create() starts and the processes reach through a socket in the
// run's directory. Each process opens its own connection, and run() sends timed operations one by
// one through one(), which waits for each answer, while the fill goes through a faster path
// without replies. connect() and close() share mc_, which is null whenever there is no connection,
// so close() may follow a failed connect(). The Server object stays with the parent, and children
// use their inherited copy for the memory figure.
class MemcachedKv : public KvSystem {
  public:
    std::string system() const override { return "memcached"; }
    std::string variant() const override { return "nopipe"; }
    uint32_t sample(uint32_t, uint32_t slow) const override { return slow; }
    // The fill skips the replies that timed puts wait for, so its time must not be added to theirs
    // as put time.
    bool fill_is_put() const override { return false; }

    void create(const Env &env, uint32_t keys) override
    {
        sock_ = env.dir + "/memcached.sock";
        // The memory limit is in mebibytes, at 300 bytes per key and no less than 1024: 1,000,000
        // keys come to 286 and get 1024, 10,000,000 get 2861. The product is taken in 64 bits
        // because it would overflow 32.
        std::vector<std::string> argv{"memcached",
                                      "-s",
                                      sock_,
                                      "-a",
                                      "0700",
                                      "-m",
                                      std::to_string(std::max<uint64_t>(1024, uint64_t(keys) * 300 >> 20)),
                                      "-t",
                                      std::to_string(std::max(4u, env.cores)),
                                      "-c",
                                      "4096"};
        // memcached refuses to start as root unless it is told which user to run as.
        if (geteuid() == 0) {
            argv.push_back("-u");
            argv.push_back("root");
        }
        // Adding a socket to the handle does not contact the server, so only an answered version
        // request shows that it is up. The probe's connection is closed each time, and the
        // children inherit none.
        server_ = std::make_unique<Server>(argv, env.dir, [&] {
            bool ok = connect() && memcached_version(mc_) == MEMCACHED_SUCCESS;
            close();
            return ok;
        });
    }

    void open() override
    {
        if (!connect())
            die("memcached: cannot connect to %s", sock_.c_str());
    }

    uint64_t run(KvOp op, const KeyView &keys) override
    {
        if (op == KvOp::Fill)
            return fill(keys);
        uint64_t ok = 0;
        for (size_t k = 0; k < keys.size(); k++)
            ok += one(op, keys.key(k), keys.index(k));
        return ok;
    }

    void close() override
    {
        if (mc_)
            memcached_free(mc_);
        mc_ = nullptr;
    }

    uint64_t memory_bytes() override { return server_->rss_growth(); }
    void destroy() override { server_.reset(); }

  private:
    bool connect()
    {
        mc_ = memcached_create(nullptr);
        if (mc_ && memcached_server_add_unix_socket(mc_, sock_.c_str()) == MEMCACHED_SUCCESS)
            return true;
        close();
        return false;
    }

    bool one(KvOp op, const char *key, uint32_t i)
    {
        uint64_t v = kv_value(i);
        if (op == KvOp::Put)
            return memcached_set(mc_, key, kKeyLen, reinterpret_cast<const char *>(&v), kValLen, 0, 0) ==
                   MEMCACHED_SUCCESS;
        if (op == KvOp::Del)
            return memcached_delete(mc_, key, kKeyLen, 0) == MEMCACHED_SUCCESS;
        // The library allocates the value and the caller frees it. On a miss the pointer is null,
        // the result is false and free() does nothing.
        size_t len = 0;
        uint32_t flags = 0;
        memcached_return_t rc;
        char *val = memcached_get(mc_, key, kKeyLen, &len, &flags, &rc);
        bool ok = val && len == kValLen && memcmp(val, &v, kValLen) == 0;
        free(val);
        return ok;
    }

    // Buffered sets without replies, then one plain request so that the
    // server has taken every set before the timed phases start.
    uint64_t fill(const KeyView &keys)
    {
        memcached_behavior_set(mc_, MEMCACHED_BEHAVIOR_NOREPLY, 1);
        memcached_behavior_set(mc_, MEMCACHED_BEHAVIOR_BUFFER_REQUESTS, 1);
        size_t n = keys.size();
        for (size_t k = 0; k < n; k++) {
            uint64_t v = kv_value(keys.index(k));
            memcached_set(mc_, keys.key(k), kKeyLen, reinterpret_cast<const char *>(&v), kValLen, 0, 0);
        }
        // Sends what is still buffered while the no-reply mode holds. Both modes must be off
        // before the get below, which needs its answer.
        memcached_flush_buffers(mc_);
        memcached_behavior_set(mc_, MEMCACHED_BEHAVIOR_BUFFER_REQUESTS, 0);
        memcached_behavior_set(mc_, MEMCACHED_BEHAVIOR_NOREPLY, 0);
        // All or nothing: n if the last key reads back with its value, else 0. The test of n comes
        // first because n - 1 would wrap around on an empty slice.
        return n && one(KvOp::Get, keys.key(n - 1), keys.index(n - 1)) ? n : 0;
    }

    std::string sock_;
    std::unique_ptr<Server> server_;
    memcached_st *mc_ = nullptr;
};

} // namespace

// Without the program on the path nothing is added to the list, and the run goes on with the other
// systems.
void add_memcached_kv(KvList &list)
{
    if (!on_path("memcached")) {
        note("memcached not found: memcached is left out");
        return;
    }
    list.push_back(std::make_unique<MemcachedKv>());
}

} // namespace zb
