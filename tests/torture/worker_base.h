// What every kind of torture worker has: its slot, its keys, its journal and
// its handle of the store, and the way it publishes, journals and fails an
// operation.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "torture/journal.h"
#include "torture/torture.h"
#include "zel.h"

inline const char *op_name(uint32_t op)
{
    static const char *const names[] = {"?", "put", "get_key", "get_uid", "get_addr", "key_uid", "upd_key",
                                        "upd_uid", "del_key", "del_uid", "del_ttl_miss", "del_ttl_hit", "add_key",
                                        "add_uid", "resolve", "put_pinned", "pin_inc", "line_init", "line_run"};
    return op < sizeof names / sizeof names[0] ? names[op] : "?";
}

class WorkerBase {
protected:
    WorkerBase(const TortureConfig &cfg, const KeySets &keys, Shared *shared, uint32_t slot)
        : cfg_(cfg), keys_(keys[slot]), shared_(shared), slot_(shared->slots[slot]), slot_nr_(slot)
    {
    }

    const TortureConfig &cfg_;
    const std::vector<std::string> &keys_;
    Shared *shared_;
    Slot &slot_;
    uint32_t slot_nr_;
    ZEL *zel_ = nullptr;
    int journal_fd_ = -1;
    std::vector<KeyState> state_;
    uint32_t seq_ = 0;

    // Replays the journal into state_, opens it for appending and attaches.
    void start()
    {
        JournalReplay replay = journal_replay(journal_path(cfg_, slot_nr_), static_cast<uint32_t>(keys_.size()));
        state_ = std::move(replay.keys);
        seq_ = replay.last_seq;
        journal_fd_ = open(journal_path(cfg_, slot_nr_).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (journal_fd_ < 0)
            fail(0, 0, "cannot open the journal: %s", strerror(errno));
        zel_ = zel_attach_existing(cfg_.dir.c_str(), cfg_.store.c_str());
        if (zel_ == nullptr)
            fail(0, 0, "cannot attach the store");
    }

    [[noreturn]] void finish()
    {
        zel_detach(zel_);
        close(journal_fd_);
        fflush(stdout);
        exit(0);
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

    void mark_start()
    {
        slot_.op_start_real_ns.store(now_ns(CLOCK_REALTIME));
        slot_.op_start_ns.store(now_ns(CLOCK_MONOTONIC));
    }

    // Publishes the operation before it starts (see InFlight).
    void begin(uint32_t key, uint32_t op, uint32_t a)
    {
        slot_.in_flight.key = key;
        slot_.in_flight.op = op;
        slot_.in_flight.a = a;
        mark_start();
        slot_.in_flight.seq.store(seq_ + 1, std::memory_order_release);
    }

    // Journals the operation that returned and folds it into state_.
    void end(uint32_t key, uint32_t op, uint32_t result, uint32_t a, uint32_t b)
    {
        JournalRecord r{++seq_, static_cast<uint16_t>(key), static_cast<uint8_t>(op), static_cast<uint8_t>(result),
                        a, b};
        if (write(journal_fd_, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            fail(key, op, "journal write: %s", strerror(errno));
        uint64_t took = now_ns(CLOCK_MONOTONIC) - slot_.op_start_ns.load();
        slot_.op_start_ns.store(0);
        slot_.ops.fetch_add(1);
        if (took > slot_.max_op_ns.load())
            slot_.max_op_ns.store(took);
        journal_apply(state_, r);
    }
};
