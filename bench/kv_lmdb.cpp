// LMDB on /dev/shm with every durability cost turned off. Writers take LMDB's
// one writer lock per transaction: `txn1` commits each put, `txn1000` commits
// every 1000. Each get is its own short read transaction (the handle is
// reset and renewed, the cheapest way LMDB offers).

#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "kv.h"

namespace zb {
namespace {

// Runs the benchmark's operations on an LMDB environment that all processes map, and counts those
// that succeed. create() lays the environment down once; each process then calls open() for its
// own handle and one read transaction that serves all its gets. run() sends gets through that
// transaction and fills, puts and deletes through write transactions of a bounded number of keys.
// close() gives up the read transaction before the environment it belongs to.
constexpr unsigned kEnvFlags = MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP | MDB_NOTLS;
constexpr size_t kFillTxn = 1000; // puts per transaction of the untimed fill, at least

void lmdb_check(int rc, const char *what)
{
    if (rc != 0)
        die("lmdb: %s: %s", what, mdb_strerror(rc));
}

class LmdbKv : public KvSystem {
  public:
    explicit LmdbKv(size_t txn) : txn_(txn) {}
    std::string system() const override { return "lmdb"; }
    std::string variant() const override { return "txn" + std::to_string(txn_); }
    // True when the fill commits in the same batches as the timed puts. txn1000 does; txn1 fills
    // with 1000 puts per commit but is timed with one, so adding the two times would mix different
    // work.
    bool fill_is_put() const override { return txn_ >= kFillTxn; }

    void create(const Env &env, uint32_t keys) override
    {
        path_ = env.dir + "/lmdb";
        // Room for every key with LMDB's page overhead; the file is sparse.
        map_size_ = (size_t(keys) * 256 + (size_t(256) << 20)) & ~size_t(4095);
        std::filesystem::create_directories(path_);
        // Opening once creates the data files before any child needs them. The close matters as
        // much: an LMDB environment must not be carried across a fork, so each child opens its
        // own.
        open();
        close();
    }

    void open() override
    {
        // The map size and the reader limit have to be set between creating the environment and
        // opening it.
        lmdb_check(mdb_env_create(&env_), "mdb_env_create");
        lmdb_check(mdb_env_set_mapsize(env_, map_size_), "mdb_env_set_mapsize");
        lmdb_check(mdb_env_set_maxreaders(env_, 1024), "mdb_env_set_maxreaders");
        lmdb_check(mdb_env_open(env_, path_.c_str(), kEnvFlags, 0600), "mdb_env_open");
        MDB_txn *txn;
        lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
        lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
        lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
        // The reset drops the snapshot but keeps the reader slot for gets(). A snapshot left live
        // would stop writers from reusing the pages they free, and the file would grow.
        lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_), "mdb_txn_begin(read)");
        mdb_txn_reset(read_);
    }

    uint64_t run(KvOp op, const KeyView &keys) override { return op == KvOp::Get ? gets(keys) : writes(op, keys); }

    void close() override
    {
        mdb_txn_abort(read_);
        mdb_env_close(env_);
        env_ = nullptr;
    }

    uint64_t memory_bytes() override { return disk_bytes(path_); }
    void destroy() override { std::filesystem::remove_all(path_); }

  private:
    uint64_t gets(const KeyView &keys)
    {
        uint64_t ok = 0;
        for (size_t k = 0; k < keys.size(); k++) {
            MDB_val key{kKeyLen, const_cast<char *>(keys.key(k))}, val;
            lmdb_check(mdb_txn_renew(read_), "mdb_txn_renew");
            uint64_t want = kv_value(keys.index(k));
            // The value points into the map and holds only until the reset, so it is compared
            // first. A missing key adds 0, which is what the driver expects of the miss phase.
            ok += mdb_get(read_, dbi_, &key, &val) == 0 && val.mv_size == kValLen &&
                  memcmp(val.mv_data, &want, kValLen) == 0;
            mdb_txn_reset(read_);
        }
        return ok;
    }

    uint64_t writes(KvOp op, const KeyView &keys)
    {
        size_t per_txn = op == KvOp::Fill ? std::max(kFillTxn, txn_) : txn_;
        uint64_t ok = 0;
        size_t n = keys.size();
        // The inner loop advances k: 2500 keys at 1000 per transaction commit as 1000, 1000 and
        // 500, and an empty slice begins no transaction.
        for (size_t k = 0; k < n;) {
            MDB_txn *txn;
            lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
            for (size_t end = std::min(n, k + per_txn); k < end; k++) {
                uint64_t v = kv_value(keys.index(k));
                MDB_val key{kKeyLen, const_cast<char *>(keys.key(k))}, val{kValLen, &v};
                ok += (op == KvOp::Del ? mdb_del(txn, dbi_, &key, nullptr) : mdb_put(txn, dbi_, &key, &val, 0)) == 0;
            }
            lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
        }
        return ok;
    }

    size_t txn_;
    std::string path_;
    // Set by create() before the children exist, so each inherits it. 1,000,000 keys give
    // 256,000,000 + 268,435,456 = 524,435,456 bytes, already a multiple of 4096.
    size_t map_size_ = 0;
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn *read_ = nullptr;
};

} // namespace

void add_lmdb_kv(KvList &list)
{
    list.push_back(std::make_unique<LmdbKv>(1));
    list.push_back(std::make_unique<LmdbKv>(1000));
}

} // namespace zb
