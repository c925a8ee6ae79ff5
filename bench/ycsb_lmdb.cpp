// LMDB in the YCSB-style workloads, on /dev/shm with every durability cost
// turned off. `txn1` commits each write, as a store whose writes other
// processes see at once must; `txn100` commits every 100 writes of a process
// (other processes see them only then), and holds LMDB's writer lock from
// its first write to the commit. Reads are short read-only transactions;
// an increment reads and writes in the write transaction, so no count is lost.

#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ycsb.h"

namespace zb {
namespace {

void mdb_ok(int rc, const char *what)
{
    if (rc != 0)
        die("lmdb: %s: %s", what, mdb_strerror(rc));
}

class LmdbYcsb : public YcsbStore {
  public:
    explicit LmdbYcsb(unsigned per_txn) : per_txn_(per_txn) {}
    std::string system() const override { return "lmdb"; }
    std::string variant() const override { return "txn" + std::to_string(per_txn_); }
    bool grouped() const override { return per_txn_ > 1; }

    void create(const Env &env, uint64_t records, uint32_t val_len) override
    {
        path_ = env.dir + "/ycsb-lmdb-" + variant();
        // Twice the records' pages (copy-on-write keeps old pages until the
        // readers move on); the file is sparse.
        map_size_ = (size_t(records) * (2 * val_len + 160) + (size_t(512) << 20)) & ~size_t(4095);
        std::filesystem::create_directories(path_);
        open();
        close();
    }

    void open() override
    {
        mdb_ok(mdb_env_create(&env_), "mdb_env_create");
        mdb_ok(mdb_env_set_mapsize(env_, map_size_), "mdb_env_set_mapsize");
        mdb_ok(mdb_env_set_maxreaders(env_, 1024), "mdb_env_set_maxreaders");
        mdb_ok(mdb_env_open(env_, path_.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP | MDB_NOTLS, 0600),
               "mdb_env_open");
        MDB_txn *txn;
        mdb_ok(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
        mdb_ok(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
        mdb_ok(mdb_txn_commit(txn), "mdb_txn_commit");
        mdb_ok(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_), "mdb_txn_begin(read)");
        mdb_txn_reset(read_);
    }

    void flush() override
    {
        if (write_)
            mdb_ok(mdb_txn_commit(write_), "mdb_txn_commit");
        write_ = nullptr;
        pending_ = 0;
    }

    void close() override
    {
        flush();
        mdb_txn_abort(read_);
        mdb_env_close(env_);
        env_ = nullptr;
    }

    void destroy() override { std::filesystem::remove_all(path_); }

    const char *read(const char *key, uint32_t *len) override
    {
        MDB_val k{kKeyLen, const_cast<char *>(key)}, v;
        mdb_ok(mdb_txn_renew(read_), "mdb_txn_renew");
        int rc = mdb_get(read_, dbi_, &k, &v);
        if (rc == 0) {
            // The page may be reused once the transaction ends.
            buf_.resize(std::max(buf_.size(), v.mv_size));
            memcpy(buf_.data(), v.mv_data, v.mv_size);
            *len = uint32_t(v.mv_size);
        }
        mdb_txn_reset(read_);
        return rc == 0 ? buf_.data() : nullptr;
    }

    bool update(const char *key, const char *val, uint32_t len) override
    {
        MDB_val k{kKeyLen, const_cast<char *>(key)}, v{len, const_cast<char *>(val)};
        return write([&](MDB_txn *txn) { return mdb_put(txn, dbi_, &k, &v, 0) == 0; });
    }

    bool insert(const char *key, const char *val, uint32_t len) override
    {
        MDB_val k{kKeyLen, const_cast<char *>(key)}, v{len, const_cast<char *>(val)};
        return write([&](MDB_txn *txn) { return mdb_put(txn, dbi_, &k, &v, MDB_NOOVERWRITE) == 0; });
    }

    long increment(const char *key, long add) override
    {
        long sum = LONG_MIN;
        write([&](MDB_txn *txn) {
            MDB_val k{kKeyLen, const_cast<char *>(key)}, v;
            if (mdb_get(txn, dbi_, &k, &v) != 0 || v.mv_size != sizeof(long))
                return false;
            memcpy(&sum, v.mv_data, sizeof sum);
            sum += add;
            MDB_val nv{sizeof sum, &sum};
            return mdb_put(txn, dbi_, &k, &nv, 0) == 0;
        });
        return sum;
    }

  private:
    // One write in the process's transaction, committed after per_txn_ writes.
    template <class F> bool write(F &&f)
    {
        if (!write_)
            mdb_ok(mdb_txn_begin(env_, nullptr, 0, &write_), "mdb_txn_begin");
        bool ok = f(write_);
        if (++pending_ >= per_txn_)
            flush();
        return ok;
    }

    unsigned per_txn_;
    std::string path_;
    size_t map_size_ = 0;
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn *read_ = nullptr, *write_ = nullptr;
    unsigned pending_ = 0;
    std::vector<char> buf_;
};

} // namespace

void add_lmdb_ycsb(YcsbList &list)
{
    list.push_back(std::make_unique<LmdbYcsb>(1));
    list.push_back(std::make_unique<LmdbYcsb>(100));
}

} // namespace zb
