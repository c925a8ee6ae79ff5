// One torture worker. It owns its keys alone, so the state its journal gives
// is exact, and every lookup result can be checked on the spot. The one
// operation that may be uncertain is the one an earlier incarnation was
// killed in: it is settled first, by looking the key up.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "torture/journal.h"
#include "torture/torture.h"
#include "torture/worker_base.h"
#include "torture/worker_counters.h"
#include "zel.private.h"

namespace {

// Each operation runs in one order: take the key's KeyState, publish through begin(), call the
// store, check the answer against that state, journal through end(). state_ refers into journal_,
// so nothing here writes it directly. A failed check ends the process before end() is reached.
// val_ and old_val_ are scratch space shared by the methods, and zel_val, zel_val_len and zel_uid
// hold the answer of the last store call, so they are read before the next one.
class Worker : WorkerBase {
  public:
    // The incarnation is part of the seed so that a restarted worker draws new operations instead
    // of repeating those before the kill. With seed 1, slot 2 and incarnation 3 the generator
    // starts from 1000003 + 15838 + 3 = 1015844.
    Worker(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot, uint64_t incarnation)
        : WorkerBase(cfg, keys, shared, slot), rng_(cfg.seed * 1000003u + slot * 7919u + incarnation)
    {
    }

    // The order matters: settling needs the handle start() attaches, and step() trusts state_ for
    // every key, so the uncertain operation must be recorded before the first one is picked.
    [[noreturn]] void run()
    {
        start();
        settle_in_flight();
        run_until_stopped([this] { step(); });
    }

  private:
    std::mt19937_64 rng_;
    std::string val_, old_val_;

    bool value_is(const std::string &want)
    {
        // The length is compared first, so memcmp never reads past the end of want.
        return zel_val_len == want.size() && memcmp(zel_val, want.data(), want.size()) == 0;
    }

    bool value_is(uint32_t seed)
    {
        // This overwrites val_, so a value prepared there for the store does not survive the
        // check.
        value_bytes(seed, val_);
        return value_is(val_);
    }

    // The by-key form of an operation (after hashing the key) or its by-id form.
    uint32_t key_or_uid(bool by_key, uint32_t key, uint32_t uid, uint32_t (*on_key)(ZEL *),
                        uint32_t (*on_uid)(ZEL *, uint32_t))
    {
        if (!by_key)
            return on_uid(zel_, uid);
        // The by-key calls take no key argument; they work on the hash made just before them.
        hash(key);
        return on_key(zel_);
    }

    // Each byte from one of the two values: an update cut short by the kill.
    bool value_is_mix(uint32_t seed_a, uint32_t seed_b)
    {
        value_bytes(seed_a, val_);
        value_bytes(seed_b, old_val_);
        // A mix only makes sense between values of one length. do_update picks its new seed with
        // that in mind.
        if (zel_val_len != val_.size() || val_.size() != old_val_.size())
            return false;
        // A value wholly equal to either one passes too, so the caller tests for the complete
        // values first.
        for (size_t i = 0; i < val_.size(); i++)
            if (zel_val[i] != val_[i] && zel_val[i] != old_val_[i])
                return false;
        return true;
    }

    long counter_value()
    {
        long v = 0;
        memcpy(&v, zel_val, sizeof v);
        return v;
    }

    // ---- settling the operation a kill cut short ------------------------------

    void settle_in_flight()
    {
        // Settling only reads the store and publishes nothing, so a worker killed in here leaves
        // the same operation for the next incarnation to settle.
        InFlight in_flight;
        if (!journal_.unsettled(in_flight))
            return;
        uint32_t key = in_flight.key, op = in_flight.op, a = in_flight.a;
        KeyState before = state_.at(key);
        hash(key);
        uint32_t r = zel_get_key_val_copy(zel_);
        KeyState after = is_counter(key)  ? settle_counter(key, op, a, before, r)
                         : is_pinned(key) ? settle_pinned(key, op, before, r)
                                          : settle_value(key, op, a, before, r);
        // Bit 0 says present and bit 1 says torn, so a half-updated value is recorded as 3.
        uint32_t result = (after.present ? 1 : 0) | (after.torn ? 2 : 0);
        // Counters and values used in place are described by their count, cut to 32 bits, and
        // other values by their seed.
        uint32_t held = is_counter(key) || is_pinned(key) ? static_cast<uint32_t>(after.count) : after.seed;
        end(key, OP_RESOLVE, result, held, after.uid);
    }

    KeyState settle_value(uint32_t key, uint32_t op, uint32_t a, const KeyState &before, uint32_t r)
    {
        // OP_DEL_TTL_MISS is left out on purpose: its condition must not match, so the key has to
        // survive it.
        bool deleting = op == OP_DEL_KEY || op == OP_DEL_UID || op == OP_DEL_TTL_HIT;
        bool updating = op == OP_UPD_KEY || op == OP_UPD_UID;
        if (r == ZEL_RET_NOT_FOUND) {
            // Absence is right if the key was absent before (a put that had not taken effect) or
            // if the operation was a delete that got through.
            if (before.present && !deleting)
                fail(key, op, "key lost: not found after a kill in this operation");
            return KeyState{};
        }
        if (r != ZEL_RET_FOUND)
            fail(key, op, "lookup after a kill returned %u", r);
        KeyState after = before;
        after.uid = zel_uid;
        // The complete old value is tried first. It is the only outcome accepted for an untorn key
        // when the operation was a read or a delete and the key is still there.
        if (before.present && !before.torn && value_is(before.seed)) {
            // untouched
        } else if (before.present && before.torn && zel_val_len == value_len(before.seed)) {
            // The bytes of a torn value are not known, so only its length can be checked. It stops
            // being torn only if this update got all its bytes in, and then a is its seed.
            after.torn = !(updating && value_is(a));
            if (!after.torn)
                after.seed = a;
        } else if (op == OP_PUT && !before.present && value_is(a)) {
            after.present = true;
            after.seed = a;
        } else if (updating && before.present && value_is(a)) {
            after.seed = a;
        } else if (updating && before.present && value_is_mix(a, before.seed)) {
            // The seed now gives only the length; the torn flag says the bytes match no seed.
            // pick_op then gives the key nothing but updates until one completes.
            after.seed = a;
            after.torn = true;
        } else {
            fail(key, op, "after a kill the value (%u bytes) is none that could be there", zel_val_len);
        }
        // A key that was present must keep its id, while an interrupted put has no earlier id to
        // compare.
        if (before.present && after.uid != before.uid)
            fail(key, op, "after a kill the key has id %08x instead of %08x", after.uid, before.uid);
        return after;
    }

    KeyState settle_counter(uint32_t key, uint32_t op, uint32_t a, const KeyState &before, uint32_t r)
    {
        bool adding = op == OP_ADD_KEY || op == OP_ADD_UID;
        // An absent counter counts as 0, and the cast to int32_t brings back the sign of the
        // addend. With count 1 and add -2 the sum is -1, so 1 and -1 are both accepted below.
        int64_t sum = (before.present ? before.count : 0) + (adding ? static_cast<int32_t>(a) : 0);
        if (r == ZEL_RET_NOT_FOUND) {
            // A counter that reaches 0 is deleted, so a count of 2 with an add of -2 may rightly
            // be gone. With any other sum a present counter must still be found.
            if (before.present && sum != 0)
                fail(key, op, "counter lost: not found after a kill in this operation");
            return KeyState{};
        }
        if (r != ZEL_RET_FOUND || zel_val_len != sizeof(long))
            fail(key, op, "counter lookup after a kill returned %u with %u bytes", r, zel_val_len);
        long v = counter_value();
        // For an operation that adds nothing the sum equals the old count, so only the unchanged
        // value passes.
        if (!(before.present && v == before.count) && v != sum)
            fail(key, op, "after a kill the counter is %ld, neither %ld nor %ld", v, static_cast<long>(before.count),
                 static_cast<long>(sum));
        KeyState after{};
        after.present = true;
        after.count = v;
        after.uid = zel_uid;
        return after;
    }

    // A value used in place: put (64 zero bytes) or its count raised by one.
    KeyState settle_pinned(uint32_t key, uint32_t op, const KeyState &before, uint32_t r)
    {
        if (r == ZEL_RET_NOT_FOUND) {
            // No operation here deletes such a key, so it may be missing only if its put had not
            // taken effect.
            if (before.present)
                fail(key, op, "value used in place lost after a kill in this operation");
            return KeyState{};
        }
        KeyState after = before;
        after.present = true;
        after.uid = zel_uid;
        // This only chooses the count; the check of the whole value below decides whether it is
        // right. From count 4, an interrupted increment gives 5 if the store already shows 5, and
        // otherwise 4 is what the bytes must match.
        if (!before.present)
            after.count = 0;
        else if (op == OP_PIN_INC && zel_val_len == PINNED_VALUE_LEN && counter_value() == before.count + 1)
            after.count = before.count + 1;
        if (r != ZEL_RET_FOUND || !value_is(expected_value(key, after)))
            fail(key, op, "after a kill the value used in place is none that could be there (%u bytes)", zel_val_len);
        if (before.present && after.uid != before.uid)
            fail(key, op, "after a kill the key has id %08x instead of %08x", after.uid, before.uid);
        return after;
    }

    // ---- the work --------------------------------------------------------------

    uint32_t active_keys()
    {
        // The start time is shared by all incarnations, so a restarted worker carries on with the
        // ramp instead of beginning it again.
        uint64_t elapsed = now_ns(CLOCK_MONOTONIC) - shared_->start_ns;
        double part = shared_->ramp_ns ? static_cast<double>(elapsed) / static_cast<double>(shared_->ramp_ns) : 1;
        uint32_t n = static_cast<uint32_t>(part * static_cast<double>(keys_.size()));
        // At least 16 keys are in use from the start, but never more than the worker has. With
        // 8000 keys, a quarter of the ramp gives 2000, and past its end the cap holds at 8000.
        return std::min<uint32_t>(static_cast<uint32_t>(keys_.size()), std::max<uint32_t>(n, 16));
    }

    // By-id operations are picked only for present keys, since an absent key has no id to use.
    uint32_t pick_op(uint32_t key, const KeyState &k)
    {
        uint32_t r = static_cast<uint32_t>(rng_() % 100);
        if (is_pinned(key))
            return !k.present ? OP_PUT_PINNED : r < 70 ? OP_PIN_INC : OP_GET_KEY;
        // A present counter gets 20% adds by id, 10% lookups and 70% adds by key; an absent one
        // gets 30% lookups and 70% adds by key, which create it.
        if (is_counter(key)) {
            if (k.present && r < 20)
                return OP_ADD_UID;
            return r < 30 ? OP_GET_KEY : OP_ADD_KEY;
        }
        // Only a completed update makes the bytes known again, so a torn key gets no operation
        // that compares its value.
        if (k.torn)
            return r < 50 ? OP_UPD_KEY : OP_UPD_UID;
        // Some lookups and deletes go to absent keys to check that they report not found.
        if (!k.present)
            return r < 85 ? OP_PUT : r < 95 ? OP_GET_KEY : OP_DEL_KEY;
        // The bounds are cumulative: r = 40 passes 20, 32 and 38 and stops at 42, so OP_KEY_UID
        // gets 4 in 100.
        static const struct {
            uint32_t below;
            TortureOp op;
        } mix[] = {{20, OP_GET_KEY}, {32, OP_GET_UID}, {38, OP_GET_ADDR}, {42, OP_KEY_UID},      {52, OP_UPD_KEY},
                   {58, OP_UPD_UID}, {72, OP_DEL_KEY}, {84, OP_DEL_UID},  {92, OP_DEL_TTL_MISS}, {100, OP_DEL_TTL_HIT}};
        for (const auto &m : mix)
            if (r < m.below)
                return m.op;
        // Not reached, as r is at most 99 and the last bound is 100.
        return OP_GET_KEY;
    }

    void step()
    {
        uint32_t key = static_cast<uint32_t>(rng_() % active_keys());
        KeyState k = state_[key];
        uint32_t op = pick_op(key, k);
        switch (op) {
        case OP_PUT: return do_put(key);
        // Counters and values used in place have no seed to compare with, so their lookups are
        // checked against the count.
        case OP_GET_KEY: return is_counter(key) || is_pinned(key) ? do_get_exact(key, k) : do_get_key(key, k);
        case OP_GET_UID: return do_get_uid(key, k);
        case OP_GET_ADDR: return do_get_addr(key, k);
        case OP_KEY_UID: return do_key_uid(key, k);
        case OP_UPD_KEY:
        case OP_UPD_UID: return do_update(key, k, op);
        case OP_DEL_KEY:
        case OP_DEL_UID: return do_delete(key, k, op);
        case OP_DEL_TTL_MISS:
        case OP_DEL_TTL_HIT: return do_delete_ttl(key, k, op);
        case OP_ADD_KEY:
        case OP_ADD_UID: return do_add(key, k, op);
        case OP_PUT_PINNED: return do_put_pinned(key);
        case OP_PIN_INC: return do_pin_inc(key, k);
        }
    }

    void do_put(uint32_t key)
    {
        uint32_t seed = static_cast<uint32_t>(rng_());
        value_bytes(seed, val_);
        // The seed is published before the call, so that settle_value can recognise the new value
        // if the worker dies inside it.
        begin(key, OP_PUT, seed);
        hash(key);
        uint32_t r = zel_put_key_val(zel_, val_.data(), static_cast<uint32_t>(val_.size()));
        if (r != ZEL_RET_PUT)
            fail(key, OP_PUT, "returned %u", r);
        // The new id is journalled because later by-id operations and id checks depend on it.
        end(key, OP_PUT, r, seed, zel_uid);
    }

    void do_get_key(uint32_t key, const KeyState &k)
    {
        begin(key, OP_GET_KEY, 0);
        hash(key);
        uint32_t r = zel_get_key_val_copy(zel_);
        if (!k.present) {
            if (r != ZEL_RET_NOT_FOUND)
                fail(key, OP_GET_KEY, "a deleted key was found (%u)", r);
        } else if (r != ZEL_RET_FOUND || zel_uid != k.uid) {
            // The id is checked as well as the bytes: an entry with the right value under another
            // id is still an error.
            fail(key, OP_GET_KEY, "returned %u with id %08x, expected the key with id %08x", r, zel_uid, k.uid);
        } else if (!k.torn && !value_is(k.seed)) {
            fail(key, OP_GET_KEY, "wrong value (%u bytes)", zel_val_len);
        }
        end(key, OP_GET_KEY, r, 0, 0);
    }

    // Counters and values used in place: the bytes follow from the count.
    void do_get_exact(uint32_t key, const KeyState &k)
    {
        begin(key, OP_GET_KEY, 0);
        hash(key);
        uint32_t r = zel_get_key_val_copy(zel_);
        if (r != (k.present ? ZEL_RET_FOUND : ZEL_RET_NOT_FOUND))
            fail(key, OP_GET_KEY, "lookup returned %u", r);
        if (k.present && !value_is(expected_value(key, k)))
            fail(key, OP_GET_KEY, "holds %ld in %u bytes, expected %ld", counter_value(), zel_val_len,
                 static_cast<long>(k.count));
        end(key, OP_GET_KEY, r, 0, 0);
    }

    void do_put_pinned(uint32_t key)
    {
        begin(key, OP_PUT_PINNED, 0);
        hash(key);
        // No bytes are passed in, so the value begins as zeros, which is the count of 0 the first
        // increment expects.
        uint32_t r = zel_put_key_val_pinned(zel_, nullptr, PINNED_VALUE_LEN);
        if (r != ZEL_RET_PUT)
            fail(key, OP_PUT_PINNED, "returned %u", r);
        end(key, OP_PUT_PINNED, r, 0, zel_uid);
    }

    // Other workers compact and split the tab meanwhile: the pinned address
    // must stay good and the count must be the one this worker left.
    void do_pin_inc(uint32_t key, const KeyState &k)
    {
        begin(key, OP_PIN_INC, 0);
        uint32_t len = 0;
        char *v = zel_pin_uid_val(zel_, k.uid, &len);
        if (v == nullptr || len != PINNED_VALUE_LEN)
            fail(key, OP_PIN_INC, "pinning id %08x gave %p with %u bytes", k.uid, static_cast<void *>(v), len);
        uint64_t n;
        memcpy(&n, v, sizeof n);
        // Only this worker changes the count, so a plain read and compare is enough, and a
        // difference means an increment was lost or the address went bad.
        if (n != static_cast<uint64_t>(k.count))
            fail(key, OP_PIN_INC, "the value used in place holds %lu, expected %ld", static_cast<unsigned long>(n),
                 static_cast<long>(k.count));
        // One 8-byte store leaves either n or n + 1 after a kill, never a mix; settle_pinned
        // accepts just those two.
        __atomic_store_n(reinterpret_cast<uint64_t *>(v), n + 1, __ATOMIC_RELEASE);
        // The address is used only between pin and unpin, so the store has to come first.
        zel_unpin(zel_, v);
        end(key, OP_PIN_INC, ZEL_RET_FOUND, static_cast<uint32_t>(n + 1), 0);
    }

    void do_get_uid(uint32_t key, const KeyState &k)
    {
        begin(key, OP_GET_UID, 0);
        uint32_t r = zel_get_uid_val_copy(zel_, k.uid);
        if (r != ZEL_RET_FOUND || !value_is(k.seed))
            fail(key, OP_GET_UID, "by id %08x: returned %u, value %u bytes", k.uid, r, zel_val_len);
        end(key, OP_GET_UID, r, 0, 0);
    }

    void do_get_addr(uint32_t key, const KeyState &k)
    {
        begin(key, OP_GET_ADDR, 0);
        hash(key);
        uint32_t r = zel_get_key_val_addr(zel_);
        value_bytes(k.seed, val_);
        // This compares the bytes where they lie in the store instead of a copy in zel_val.
        if (r != ZEL_RET_FOUND || memcmp(zel_val_addr, val_.data(), val_.size()) != 0)
            fail(key, OP_GET_ADDR, "returned %u or the bytes in place differ", r);
        end(key, OP_GET_ADDR, r, 0, 0);
    }

    void do_key_uid(uint32_t key, const KeyState &k)
    {
        begin(key, OP_KEY_UID, 0);
        uint32_t r = zel_get_uid_key_copy(zel_, k.uid);
        const std::string &want = keys_[key];
        if (r != ZEL_RET_FOUND || zel_key_len != want.size() || memcmp(zel_key, want.data(), want.size()) != 0)
            fail(key, OP_KEY_UID, "by id %08x: returned %u or another key", k.uid, r);
        end(key, OP_KEY_UID, r, 0, 0);
    }

    void do_update(uint32_t key, const KeyState &k, uint32_t op)
    {
        // The new seed follows the length of the old value; settling an interrupted update relies
        // on both having the same length.
        uint32_t seed = seed_with_len_of(k.seed, static_cast<uint32_t>(rng_()));
        value_bytes(seed, val_);
        begin(key, op, seed);
        // val_ is handed over here and must not be refilled until the update has returned.
        zel_upd_callback_copy(val_.data(), static_cast<uint32_t>(val_.size()));
        uint32_t r = key_or_uid(op == OP_UPD_KEY, key, k.uid, zel_upd_key_val, zel_upd_uid_val);
        if (r != ZEL_RET_FOUND)
            fail(key, op, "update returned %u", r);
        end(key, op, r, seed, 0);
    }

    void do_delete(uint32_t key, const KeyState &k, uint32_t op)
    {
        begin(key, op, 0);
        uint32_t r = key_or_uid(op == OP_DEL_KEY, key, k.uid, zel_del_key_val, zel_del_uid_val);
        if (r != (k.present ? ZEL_RET_FOUND : ZEL_RET_NOT_FOUND))
            fail(key, op, "delete returned %u", r);
        end(key, op, r, 0, 0);
    }

    void do_delete_ttl(uint32_t key, const KeyState &k, uint32_t op)
    {
        value_bytes(k.seed, val_);
        uint32_t first;
        memcpy(&first, val_.data(), 4);
        // The condition is compared with the first four bytes of the value. A hit passes exactly
        // those; a miss passes a number that differs and is never 0: first = 0x5A5A5A5A gives 0 |
        // 1 = 1.
        uint32_t ttl = op == OP_DEL_TTL_HIT ? first : (first ^ 0x5A5A5A5Au) | 1u;
        // A condition of 0 would make the delete unconditional, so a hit on a value starting with
        // four zero bytes is skipped, before anything is published.
        if (ttl == 0 || (op == OP_DEL_TTL_MISS && ttl == first))
            return; // no condition to test with this value
        begin(key, op, 0);
        zel_ttl = ttl;
        hash(key);
        uint32_t r = zel_del_key_val(zel_);
        uint32_t want = op == OP_DEL_TTL_HIT ? ZEL_RET_FOUND : ZEL_RET_TTL_MISMATCH;
        // The call must also reset zel_ttl to 0, or the next plain delete would carry this
        // condition.
        if (r != want || zel_ttl != 0)
            fail(key, op, "delete with a condition returned %u (zel_ttl now %u)", r, zel_ttl);
        // A successful delete leaves the removed value in zel_val, so its bytes can still be
        // checked.
        if (op == OP_DEL_TTL_HIT && !value_is(k.seed))
            fail(key, op, "zel_val does not hold the deleted value");
        end(key, op, r, 0, 0);
    }

    void do_add(uint32_t key, const KeyState &k, uint32_t op)
    {
        static const int32_t addends[] = {-2, -1, 1, 2, 3};
        int32_t add = addends[rng_() % 5];
        int64_t sum = (k.present ? k.count : 0) + add;
        // The addend is published as unsigned bits; settle_counter casts it back to get the sign.
        begin(key, op, static_cast<uint32_t>(add));
        uint32_t r;
        if (op == OP_ADD_KEY) {
            hash(key);
            r = zel_add_key_val(zel_, add);
        } else {
            r = zel_add_uid_val(zel_, k.uid, add);
        }
        if (r != ZEL_RET_FOUND || zel_val_long != sum)
            fail(key, op, "add %d returned %u with sum %ld, expected %ld", add, r, zel_val_long,
                 static_cast<long>(sum));
        // Only the by-key form takes the id from zel_uid; the by-id form already knows it.
        uint32_t uid = op == OP_ADD_KEY ? zel_uid : k.uid;
        // A counter that was absent or has just reached 0 is exempt, because going through 0
        // deletes it and the next add may give it a new id.
        if (k.present && sum != 0 && uid != k.uid)
            fail(key, op, "counter changed its id from %08x to %08x", k.uid, uid);
        end(key, op, r, static_cast<uint32_t>(add), uid);
    }
};

} // namespace

void worker_main(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot, uint64_t incarnation)
{
    // Neither call comes back, so a slot that falls through both tests gets the general worker.
    // With 4 workers and 1 line worker, slot 2 is the line slot (2 + 1 + 1 >= 4) and slot 1 is
    // not.
    if (is_line_slot(cfg, slot))
        line_worker_main(cfg, keys, shared, slot, incarnation);
    if (is_counter_slot(cfg, slot))
        counter_worker_main(cfg, keys, shared, slot, incarnation);
    Worker(cfg, keys, shared, slot, incarnation).run();
}
