// The YCSB-style workloads of zel_bench_ycsb: the key choosers, the values
// every read checks, and the stores compared, behind one interface.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace zb {

// ---- key choosers -------------------------------------------------------------------

// Uniform doubles in [0, 1) and integers from a 64-bit xorshift-multiply generator.
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t next()
    {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1Dull;
    }
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }

  private:
    uint64_t s_;
};

// Zipfian ranks in [0, n), rank 0 the most popular (Gray et al., "Quickly
// generating billion-record synthetic databases"): zeta(n) is summed once and
// extended when n grows, so each draw costs one pow().
class Zipfian {
  public:
    static constexpr double kTheta = 0.99;

    explicit Zipfian(uint64_t n) : zeta2_(zeta_sum(0, 2)) { grow(n); }

    // Extends the ranks to [0, n) (n never shrinks).
    void grow(uint64_t n)
    {
        if (n <= n_)
            return;
        zetan_ += zeta_sum(n_, n);
        n_ = n;
        eta_ = (1 - std::pow(2.0 / double(n_), 1 - kTheta)) / (1 - zeta2_ / zetan_);
    }

    uint64_t next(Rng &rng) const
    {
        double u = rng.uniform(), uz = u * zetan_;
        if (uz < 1)
            return 0;
        if (uz < 1 + std::pow(0.5, kTheta))
            return 1 < n_ ? 1 : 0;
        uint64_t r = uint64_t(double(n_) * std::pow(eta_ * u - eta_ + 1, kAlpha));
        return r < n_ ? r : n_ - 1;
    }

    uint64_t size() const { return n_; }

  private:
    static constexpr double kAlpha = 1 / (1 - kTheta);
    // The sum of 1 / i^theta for i in (from, to].
    static double zeta_sum(uint64_t from, uint64_t to)
    {
        double s = 0;
        for (uint64_t i = from + 1; i <= to; i++)
            s += 1 / std::pow(double(i), kTheta);
        return s;
    }

    uint64_t n_ = 0;
    double zetan_ = 0, zeta2_, eta_ = 0;
};

// FNV-1a over the 8 bytes of v, low byte first.
inline uint64_t fnv64(uint64_t v)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 8; i++) {
        h ^= v & 0xFF;
        h *= 0x100000001B3ull;
        v >>= 8;
    }
    return h;
}

// A zipfian rank spread over the keys by a hash, so that the popular keys are
// not the first ones loaded (nor neighbours in a sorted store).
inline uint64_t scrambled(const Zipfian &z, Rng &rng) { return fnv64(z.next(rng)) % z.size(); }

// ---- values --------------------------------------------------------------------------

// A value of len bytes (more than kValHead) names its key and version in its
// first 8 bytes; the rest follows from them, so a read can tell a value of
// another key, a stale length, or a value torn between two writes.
constexpr uint32_t kValHead = 8;

inline uint64_t val_seed(uint32_t key, uint32_t version) { return fnv64((uint64_t(key) << 32) | version) | 1; }

// The value of the key's version into out.
inline void val_fill(char *out, uint32_t len, uint32_t key, uint32_t version)
{
    memcpy(out, &key, 4);
    memcpy(out + 4, &version, 4);
    uint64_t w = val_seed(key, version);
    uint32_t at = kValHead;
    for (; at + 8 <= len; at += 8, w += 0x9E3779B97F4A7C15ull)
        memcpy(out + at, &w, 8);
    memcpy(out + at, &w, len - at);
}

// True when val is a whole value of len bytes of the key (of any version).
inline bool val_check(const char *val, uint32_t val_len, uint32_t len, uint32_t key)
{
    uint32_t k, version;
    if (val_len != len)
        return false;
    memcpy(&k, val, 4);
    memcpy(&version, val + 4, 4);
    if (k != key)
        return false;
    uint64_t w = val_seed(key, version), bad = 0;
    uint32_t at = kValHead;
    for (; at + 8 <= len; at += 8, w += 0x9E3779B97F4A7C15ull) {
        uint64_t x;
        memcpy(&x, val + at, 8);
        bad |= x ^ w;
    }
    return bad == 0 && memcmp(val + at, &w, len - at) == 0;
}

// Key i of the records ("key-%010u", as the kv benchmark's) or of the counters ("ctr-%010u").
inline void format_key(char *out, const char *prefix, uint32_t i)
{
    memcpy(out, prefix, 4);
    for (int d = int(kKeyLen) - 1; d >= 4; d--, i /= 10)
        out[d] = char('0' + i % 10);
}

// ---- the stores --------------------------------------------------------------------

// One system (and variant). The parent calls create() and destroy(); every
// child process calls open(), the operations, flush() at the end of its
// work, and close().
class YcsbStore {
  public:
    virtual ~YcsbStore() = default;
    virtual std::string system() const = 0;
    virtual std::string variant() const = 0;
    // True when writes are grouped into transactions of many: another process
    // sees them only at the commit. Shown in the tables, left out of the ratios.
    virtual bool grouped() const { return false; }

    // A fresh store with room for `records` values of val_len bytes (and counters).
    virtual void create(const Env &env, uint64_t records, uint32_t val_len) = 0;
    virtual void open() = 0;
    // Commits what the process has pending.
    virtual void flush() {}
    virtual void close() = 0;
    virtual void destroy() = 0;

    // The value of key (kKeyLen bytes), valid until the next call, with its
    // length in *len; nullptr when the key is missing.
    virtual const char *read(const char *key, uint32_t *len) = 0;
    // Replaces the value of a stored key; false when it is missing.
    virtual bool update(const char *key, const char *val, uint32_t len) = 0;
    // Stores a key that is not there yet.
    virtual bool insert(const char *key, const char *val, uint32_t len) = 0;
    // Adds to the counter of key (a long); the sum, or LONG_MIN when missing.
    virtual long increment(const char *key, long add) = 0;
};

using YcsbList = std::vector<std::unique_ptr<YcsbStore>>;

void add_zel_ycsb(YcsbList &list);
#ifdef ZEL_BENCH_HAVE_LMDB
void add_lmdb_ycsb(YcsbList &list);
#endif
#ifdef ZEL_BENCH_HAVE_BOOST
void add_boost_ycsb(YcsbList &list);
#endif

} // namespace zb
