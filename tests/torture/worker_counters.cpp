// The counter workers of the torture. Beside replaces of keys of their own
// (whose state the journal gives exactly, as for the other workers), they add
// to counters and replace keys that all counter workers share: a find or
// create that is not one hold of the window lock loses counts or stores a key
// twice, and replaces that are not leave two entries.
#include "torture/worker_counters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "torture/journal.h"
#include "torture/worker_base.h"
#include "window/zel.window.h"
#include "zel.private.h"

namespace {

constexpr uint32_t kSharedCounters = 8;
constexpr uint32_t kSharedValues = 32;
constexpr uint32_t kOwnKeysMax = 2000;

// Keys every counter worker uses, in the first cfg.rows rows of their tab
// like the workers' own keys, so that their rows fill and their tabs split.
std::vector<std::string> shared_keys(const TortureConfig &cfg, const char *kind, uint32_t count)
{
    std::vector<std::string> keys;
    char buf[64];
    for (uint32_t nonce = 0; keys.size() < count; nonce++) {
        int n = snprintf(buf, sizeof buf, "%s.%03zu.%u", kind, keys.size(), nonce);
        ZEL_HASH h;
        MurmurHash3_x64_128(buf, n, 12345, &h);
        if (zel_pos_from_hash(h).row < cfg.rows)
            keys.emplace_back(buf, static_cast<size_t>(n));
    }
    return keys;
}

std::vector<std::string> shared_counter_keys(const TortureConfig &cfg)
{
    return shared_keys(cfg, "sc", kSharedCounters);
}

std::vector<std::string> shared_value_keys(const TortureConfig &cfg) { return shared_keys(cfg, "sv", kSharedValues); }

// The worker's own keys it replaces: those the other worker kinds would
// give another meaning (counters, values used in place) are left alone.
bool is_own_value_key(uint32_t key) { return !is_counter(key) && !is_pinned(key) && key < kOwnKeysMax; }

class CounterWorker : WorkerBase {
  public:
    CounterWorker(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot, uint64_t incarnation)
        : WorkerBase(cfg, keys, shared, slot), counters_(shared_counter_keys(cfg)), values_(shared_value_keys(cfg)),
          rng_(cfg.seed * 1000033u + slot * 7907u + incarnation)
    {
    }

    [[noreturn]] void run()
    {
        start();
        settle_in_flight();
        run_until_stopped([this] { step(); });
    }

  private:
    const std::vector<std::string> counters_, values_;
    std::mt19937_64 rng_;
    std::string val_;

    // The shared keys have no index among the worker's own: failures name
    // what was being done instead.
    [[noreturn]] void fail(const char *what, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        printf("FAIL: counter worker %u, %s: %s\n", slot_nr_, what, text);
        fflush(stdout);
        _exit(3);
    }

    using WorkerBase::hash;
    void hash(const std::string &key) { zel_make_hash(key.data(), static_cast<uint32_t>(key.size())); }

    bool value_is(uint32_t seed)
    {
        value_bytes(seed, val_);
        return zel_val_len == val_.size() && memcmp(zel_val, val_.data(), val_.size()) == 0;
    }

    // A shared operation cut short is recorded as one that may have happened;
    // an own key is looked up and its state recorded, as the other workers do.
    void settle_in_flight()
    {
        InFlight in_flight;
        if (!journal_.unsettled(in_flight))
            return;
        uint32_t key = in_flight.key, op = in_flight.op, a = in_flight.a;
        if (op == OP_SHARED_ADD || op == OP_SHARED_SET)
            return end(key, op == OP_SHARED_ADD ? OP_SHARED_ADD_MAYBE : OP_SHARED_SET_MAYBE, 0, a, 0);
        const KeyState before = state_.at(key);
        hash(key);
        uint32_t r = zel_get_key_val_copy(zel_);
        KeyState after{};
        if (r == ZEL_RET_FOUND) {
            after.present = true;
            after.uid = zel_uid;
            if (before.present && value_is(before.seed))
                after.seed = before.seed;
            else if (op == OP_SET && value_is(a))
                after.seed = a;
            else
                fail("settle", "key %u holds a value (%u bytes) it never had", key, zel_val_len);
            if (before.present && after.uid != before.uid)
                fail("settle", "key %u has id %08x instead of %08x", key, after.uid, before.uid);
        } else if (before.present && op == OP_SET) {
            fail("settle", "key %u lost by a replace cut short", key);
        }
        end(key, OP_RESOLVE, after.present ? 1 : 0, after.seed, after.uid);
    }

    void step()
    {
        uint32_t r = static_cast<uint32_t>(rng_() % 100);
        if (r < 40)
            return shared_add();
        if (r < 50)
            return shared_set();
        uint32_t key;
        do
            key = static_cast<uint32_t>(rng_() % std::min<size_t>(keys_.size(), kOwnKeysMax));
        while (!is_own_value_key(key));
        if (r < 75)
            return own_set(key);
        if (r < 90)
            return own_get(key);
        return own_del(key);
    }

    // A walk up and down: the counters pass through 0 (deleted there, made
    // again by the next add) again and again, while other workers add.
    void shared_add()
    {
        static const int32_t addends[] = {-2, -1, 1, 2};
        uint32_t c = static_cast<uint32_t>(rng_() % counters_.size());
        int32_t add = addends[rng_() % 4];
        begin(c, OP_SHARED_ADD, static_cast<uint32_t>(add));
        hash(counters_[c]);
        uint32_t r = zel_add_key_val(zel_, add);
        if (r != ZEL_RET_FOUND)
            fail("shared add", "add %d to counter %u returned %u", add, c, r);
        end(c, OP_SHARED_ADD, r, static_cast<uint32_t>(add), 0);
    }

    void shared_set()
    {
        uint32_t v = static_cast<uint32_t>(rng_() % values_.size());
        uint32_t seed = static_cast<uint32_t>(rng_());
        value_bytes(seed, val_);
        begin(v, OP_SHARED_SET, seed);
        hash(values_[v]);
        uint32_t r = zel_set_key_val(zel_, val_.data(), static_cast<uint32_t>(val_.size()));
        if ((r != ZEL_RET_PUT && r != (ZEL_RET_PUT | ZEL_RET_FOUND)) || zel_uid == ZEL_UID_NONE)
            fail("shared replace", "key %u: returned %u with id %08x", v, r, zel_uid);
        end(v, OP_SHARED_SET, r, seed, zel_uid);
    }

    void own_set(uint32_t key)
    {
        const KeyState k = state_[key];
        uint32_t seed = static_cast<uint32_t>(rng_());
        value_bytes(seed, val_);
        begin(key, OP_SET, seed);
        hash(key);
        uint32_t r = zel_set_key_val(zel_, val_.data(), static_cast<uint32_t>(val_.size()));
        if (r != (k.present ? ZEL_RET_PUT | ZEL_RET_FOUND : ZEL_RET_PUT))
            fail("replace", "key %u (%s): returned %u", key, k.present ? "present" : "absent", r);
        if (k.present && zel_uid != k.uid)
            fail("replace", "key %u changed its id from %08x to %08x", key, k.uid, zel_uid);
        end(key, OP_SET, r, seed, zel_uid);
    }

    void own_get(uint32_t key)
    {
        const KeyState k = state_[key];
        begin(key, OP_GET_KEY, 0);
        hash(key);
        uint32_t r = zel_get_key_val_copy(zel_);
        bool right = r == (k.present ? ZEL_RET_FOUND : ZEL_RET_NOT_FOUND) &&
                     (!k.present || (zel_uid == k.uid && value_is(k.seed)));
        if (!right)
            fail("get", "key %u: returned %u with id %08x (%u bytes), expected %s with id %08x", key, r, zel_uid,
                 zel_val_len, k.present ? "present" : "absent", k.uid);
        end(key, OP_GET_KEY, r, 0, 0);
    }

    void own_del(uint32_t key)
    {
        const KeyState k = state_[key];
        begin(key, OP_DEL_KEY, 0);
        hash(key);
        uint32_t r = zel_del_key_val(zel_);
        if (r != (k.present ? ZEL_RET_FOUND : ZEL_RET_NOT_FOUND))
            fail("delete", "key %u: returned %u", key, r);
        end(key, OP_DEL_KEY, r, 0, 0);
    }
};

// What the journals of the counter workers say about the shared keys.
struct SharedExpect {
    std::vector<int64_t> sum, low, high;     // counters: the sum, and its range with the maybes
    std::vector<std::set<uint32_t>> seeds;   // shared values: every seed written or maybe written
    std::vector<bool> surely_set;            // a replace of it returned
    uint64_t adds = 0, replaces = 0;         // shared operations journalled
    uint64_t adds_cut = 0, replaces_cut = 0; // those cut short by a kill
};

SharedExpect shared_expect(const TortureConfig &cfg)
{
    SharedExpect e;
    e.sum.assign(kSharedCounters, 0);
    e.low = e.high = e.sum;
    e.seeds.resize(kSharedValues);
    e.surely_set.assign(kSharedValues, false);
    for (uint32_t s = 0; s < cfg.workers; s++) {
        if (!is_counter_slot(cfg, s))
            continue;
        for (const JournalRecord &r : journal_read(journal_path(cfg, s))) {
            int64_t a = static_cast<int32_t>(r.a);
            switch (r.op) {
            case OP_SHARED_ADD:
                e.adds++;
                e.sum.at(r.key) += a;
                e.low.at(r.key) += a;
                e.high.at(r.key) += a;
                break;
            case OP_SHARED_ADD_MAYBE:
                e.adds_cut++;
                (a < 0 ? e.low : e.high).at(r.key) += a;
                break;
            case OP_SHARED_SET:
            case OP_SHARED_SET_MAYBE:
                (r.op == OP_SHARED_SET ? e.replaces : e.replaces_cut)++;
                e.surely_set.at(r.key) = e.surely_set.at(r.key) || r.op == OP_SHARED_SET;
                e.seeds.at(r.key).insert(r.a);
                break;
            default: break;
            }
        }
    }
    return e;
}

// Refs of the window's tabs that a lookup can reach (stale copies left by a
// split cut short are not keys).
uint64_t keys_in_window(ZEL *zel, uint32_t win)
{
    uint64_t n = 0;
    zel_win_lock(zel, win);
    for (uint32_t tab = 0; tab < zel->zel_mmap->wins[win].tabs_used; tab++) {
        ZEL_TAB_MMAP *t = zel_tab_access(zel, win, tab);
        zel_for_each_used_ref(t, [&](uint32_t, uint32_t, const ZEL_REF_MMAP &ref) {
            n += !zel_ref_is_stale(zel, win, ref, tab);
        });
    }
    zel_win_unlock(zel, win);
    return n;
}

} // namespace

void counter_worker_main(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot,
                         uint64_t incarnation)
{
    CounterWorker(cfg, keys, shared, slot, incarnation).run();
}

uint64_t keys_stored(ZEL *zel)
{
    uint64_t n = 0;
    for (uint32_t win = 0; win < ZEL_WINS; win++)
        n += keys_in_window(zel, win);
    return n;
}

uint32_t check_counter_slots(const TortureConfig &cfg, const KeySets &keys, ZEL *zel, uint64_t library_keys,
                             const std::function<void(const std::string &)> &fail)
{
    uint32_t failures = 0;
    auto report = [&](const char *fmt, auto... args) {
        char text[512];
        snprintf(text, sizeof text, fmt, args...);
        fail(text);
        failures++;
    };
    SharedExpect e = shared_expect(cfg);
    uint64_t present = 0;
    const std::vector<std::string> counters = shared_counter_keys(cfg), values = shared_value_keys(cfg);
    for (uint32_t c = 0; c < kSharedCounters; c++) {
        zel_make_hash(counters[c].data(), static_cast<uint32_t>(counters[c].size()));
        long v = 0;
        if (zel_get_key_val_copy(zel) == ZEL_RET_FOUND) {
            present++;
            if (zel_val_len != sizeof v)
                report("shared counter %u holds %u bytes", c, zel_val_len);
            memcpy(&v, zel_val, sizeof v);
        }
        if (v < e.low[c] || v > e.high[c])
            report("shared counter %u holds %ld; the journals give %ld (%ld to %ld with the adds cut short)", c, v,
                   static_cast<long>(e.sum[c]), static_cast<long>(e.low[c]), static_cast<long>(e.high[c]));
    }
    for (uint32_t k = 0; k < kSharedValues; k++) {
        zel_make_hash(values[k].data(), static_cast<uint32_t>(values[k].size()));
        if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND) {
            if (e.surely_set[k])
                report("shared key %u is missing after replaces", k);
            continue;
        }
        present++;
        std::string want;
        bool written = std::any_of(e.seeds[k].begin(), e.seeds[k].end(), [&](uint32_t seed) {
            value_bytes(seed, want);
            return zel_val_len == want.size() && memcmp(zel_val, want.data(), want.size()) == 0;
        });
        if (!written)
            report("shared key %u holds %u bytes no worker wrote", k, zel_val_len);
    }
    // Every key the journals say is present, once: a key stored twice shows
    // as one key too many.
    for (uint32_t s = 0; s < cfg.workers; s++)
        for (const KeyState &k : journal_replay(journal_path(cfg, s), cfg.keys_per_worker).keys)
            present += k.present;
    present += library_keys;
    uint64_t stored = keys_stored(zel);
    printf("counter workers: %lu adds to %u shared counters (%lu cut short by a kill), %lu replaces of %u shared "
           "keys (%lu cut short); %lu keys stored\n",
           static_cast<unsigned long>(e.adds), kSharedCounters, static_cast<unsigned long>(e.adds_cut),
           static_cast<unsigned long>(e.replaces), kSharedValues, static_cast<unsigned long>(e.replaces_cut),
           static_cast<unsigned long>(stored));
    if (stored != present)
        report("the store holds %lu keys but the journals give %lu", static_cast<unsigned long>(stored),
               static_cast<unsigned long>(present));
    // Each split is made for a full row and moves keys: a window never needs
    // more tabs than distinct keys fall into it.
    std::map<uint32_t, uint32_t> distinct;
    auto count = [&](const std::string &k) {
        ZEL_HASH h;
        MurmurHash3_x64_128(k.data(), static_cast<int>(k.size()), 12345, &h);
        distinct[zel_pos_from_hash(h).win]++;
    };
    for (const auto &set : keys)
        std::for_each(set.begin(), set.end(), count);
    std::for_each(counters.begin(), counters.end(), count);
    std::for_each(values.begin(), values.end(), count);
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        uint32_t tabs = zel->zel_mmap->wins[win].tabs_used;
        if (tabs > std::max(1u, distinct[win]))
            report("window %u has %u tabs for %u distinct keys", win, tabs, distinct[win]);
    }
    return failures;
}
