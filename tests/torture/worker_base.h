// What every kind of torture worker has: its slot, its keys, its journal and
// its handle of the store, and the way it publishes, journals and fails an
// operation.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "torture/journal.h"
#include "torture/torture.h"
#include "torture/worker_journal.h"
#include "zel.h"

inline const char *op_name(uint32_t op)
{
    static const char *const names[] = {"?",       "put",     "get_key", "get_uid",    "get_addr",     "key_uid",
                                        "upd_key", "upd_uid", "del_key", "del_uid",    "del_ttl_miss", "del_ttl_hit",
                                        "add_key", "add_uid", "resolve", "put_pinned", "pin_inc",      "line_init",
                                        "line_run"};
    return op < sizeof names / sizeof names[0] ? names[op] : "?";
}

class WorkerBase {
  protected:
    WorkerBase(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot)
        : cfg_(cfg), keys_(keys[slot]), shared_(shared),
          journal_(cfg, shared, slot, static_cast<uint32_t>(keys_.size())), slot_(journal_.slot()),
          state_(journal_.state), slot_nr_(slot)
    {
    }

    const TortureConfig &cfg_;
    const std::vector<std::string> &keys_;
    Shared *shared_;
    WorkerJournal journal_;
    Slot &slot_;
    std::vector<KeyState> &state_;
    uint32_t slot_nr_;
    ZEL *zel_ = nullptr;

    // Attaches; the journal was replayed into state_ and opened already.
    void start()
    {
        if (!journal_.ok())
            fail(0, 0, "cannot open the journal: %s", strerror(errno));
        zel_ = zel_attach_existing(cfg_.dir.c_str(), cfg_.store.c_str());
        if (zel_ == nullptr)
            fail(0, 0, "cannot attach the store");
    }

    [[noreturn]] void finish()
    {
        zel_detach(zel_);
        fflush(stdout);
        exit(0);
    }

    // Tells the parent this worker is ready, runs step until the parent says
    // stop, then detaches and ends.
    template <typename Step> [[noreturn]] void run_until_stopped(Step step)
    {
        slot_.ready.store(1);
        while (!shared_->stop.load(std::memory_order_relaxed))
            step();
        finish();
    }

    [[noreturn]] void fail(uint32_t key, uint32_t op, const char *fmt, ...) __attribute__((format(printf, 4, 5)))
    {
        char what[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(what, sizeof what, fmt, ap);
        va_end(ap);
        printf("FAIL: worker %u, key %u '%s', %s: %s\n", slot_nr_, key, keys_.at(key).c_str(), op_name(op), what);
        fflush(stdout);
        _exit(3);
    }

    void hash(uint32_t key) { zel_make_hash(keys_[key].data(), static_cast<uint32_t>(keys_[key].size())); }

    void begin(uint32_t key, uint32_t op, uint32_t a) { journal_.begin(key, op, a); }

    void end(uint32_t key, uint32_t op, uint32_t result, uint32_t a, uint32_t b)
    {
        if (!journal_.end(key, op, result, a, b))
            fail(key, op, "journal write: %s", strerror(errno));
    }
};
