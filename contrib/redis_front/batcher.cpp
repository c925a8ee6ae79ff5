// Counters of a host, moved to Redis by the host's one batcher.
//
// The counter store holds, for each counter NAME:
//   "c:NAME"  the running total of every add made on this host (zel_add_key_val
//             by any process; never touched by the batcher);
//   "m:NAME"  the mark: the part of that total already moved to Redis (written
//             by the batcher alone, with zel_set_key_val);
// and "j", the journal of the batch under way: its id and, per counter, the
// total it saw and the delta it adds in Redis.
//
// A batch:
//   1. snapshot  read every total and mark; delta = total - mark (non-zero only)
//   2. id        batch = INCR zel:batch:HOST:id             (Redis)
//   3. journal   write "j" = {batch, (NAME, total, delta)...} (one local set)
//   4. apply     one script: unless batch <= zel:batch:HOST:applied, INCRBY
//                each counter by its delta and set applied = batch (Redis)
//   5. marks     set each "m:NAME" = total                    (local sets)
//   6. done      delete "j"
// A run that finds "j" left by a killed one starts at step 4 with it.
//
// Why a SIGKILL at any moment loses and doubles nothing:
//  - Nothing is ever subtracted locally. The local total and the mark only
//    grow apart by the adds of the host's processes; what still has to move is
//    always total - mark. Subtracting "what was moved" from a counter would be
//    a read-modify-write that a kill can cut in two (subtracted twice on a
//    replay, or not at all); setting a mark to a value is the same however
//    often it is repeated.
//  - Killed before step 3: Redis has at most a burnt id; the journal is absent,
//    so the next run snapshots afresh and nothing was applied.
//  - Killed after step 3, before step 4 took effect: the next run applies the
//    journal's batch, whose id is still above applied.
//  - Killed after step 4 (the script is atomic in Redis: all or nothing):
//    the next run finds the journal, the script sees batch <= applied and adds
//    nothing, and steps 5 and 6 set the same marks again.
//  - Adds made meanwhile are above the snapshot's totals, so they remain in
//    total - mark for the next batch.
// Ids come from Redis, so they keep growing for a host whose store was made
// afresh (a reboot); only the adds not yet moved at that moment are lost, as
// anything held in memory only. There must be one batcher per host at a time.

#include <cstring>
#include <map>

#include "front_internal.h"
#include "zel_redis_front.h"

namespace zel_redis {

namespace {

constexpr std::string_view kJournal = "j";

// A record of a tab copy: type byte, key length, key, value length, value.
uint32_t u32_at(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Calls fn(key, value) for every entry of the store.
template <class Fn> void walk(ZEL *zel, Fn fn)
{
    uint32_t win = 0, tab = 0;
    do {
        zel_tab_copy_iterate(zel, &win, &tab);
        const char *base = reinterpret_cast<const char *>(zel_tab);
        for (const ZEL_ROW_MMAP &row : zel_tab->row)
            for (const ZEL_REF_MMAP &ref : row.ref) {
                if (ref.pos == 0)
                    continue;
                const char *rec = base + ref.pos;
                uint32_t key_len = u32_at(rec + 1);
                fn(std::string_view(rec + 5, key_len), std::string_view(rec + 9 + key_len, u32_at(rec + 5 + key_len)));
            }
    } while (win != 0 || tab != 0);
}

long long_of(std::string_view v)
{
    long n = 0;
    if (v.size() >= sizeof n)
        memcpy(&n, v.data(), sizeof n);
    return n;
}

template <class T> void put_raw(std::string &out, T v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }
template <class T> T take_raw(std::string_view &in)
{
    T v{};
    if (in.size() < sizeof v)
        fail("journal", "truncated");
    memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
}

const char *kApplyScript = "local applied = tonumber(redis.call('GET', KEYS[1]) or '0') "
                           "if tonumber(ARGV[1]) <= applied then return 0 end "
                           "for i = 2, #KEYS do redis.call('INCRBY', KEYS[i], ARGV[i]) end "
                           "redis.call('SET', KEYS[1], ARGV[1]) return 1";

} // namespace

void Counters::add(std::string_view name, long n) { local_add(counters_, "c:" + std::string(name), n); }

Batcher::Batcher(ZEL *counters, Config config, std::string host)
    : counters_(counters), config_(std::move(config)), host_(std::move(host)), redis_(config_.redis)
{
}

void Batcher::step(BatchStep s)
{
    if (on_step)
        on_step(s);
}

std::vector<Batcher::Move> Batcher::snapshot(size_t max_names)
{
    std::map<std::string, std::pair<long, long>> seen; // name -> (total, mark)
    walk(counters_, [&](std::string_view key, std::string_view val) {
        if (key.size() >= 2 && key[1] == ':' && (key[0] == 'c' || key[0] == 'm')) {
            auto &tm = seen[std::string(key.substr(2))];
            (key[0] == 'c' ? tm.first : tm.second) = long_of(val);
        }
    });
    std::vector<Move> moves;
    for (auto &[name, tm] : seen)
        if (tm.first != tm.second && moves.size() < max_names)
            moves.push_back({name, tm.first, tm.first - tm.second});
    return moves;
}

namespace {

std::string journal_of(uint64_t batch, const std::vector<Batcher::Move> &moves)
{
    std::string j;
    put_raw(j, batch);
    put_raw(j, uint32_t(moves.size()));
    for (const Batcher::Move &m : moves) {
        put_raw(j, uint32_t(m.name.size()));
        j.append(m.name);
        put_raw(j, m.total);
        put_raw(j, m.delta);
    }
    return j;
}

// The batch a killed run left: its id into batch, its moves.
std::vector<Batcher::Move> journal_moves(std::string_view in, uint64_t &batch)
{
    batch = take_raw<uint64_t>(in);
    std::vector<Batcher::Move> moves;
    for (uint32_t n = take_raw<uint32_t>(in); n > 0; n--) {
        uint32_t len = take_raw<uint32_t>(in);
        if (in.size() < len)
            fail("journal", "truncated");
        Batcher::Move m{std::string(in.substr(0, len)), 0, 0};
        in.remove_prefix(len);
        m.total = take_raw<long>(in);
        m.delta = take_raw<long>(in);
        moves.push_back(std::move(m));
    }
    return moves;
}

} // namespace

void Batcher::apply(uint64_t batch, const std::vector<Move> &moves)
{
    std::vector<std::string> owned{"zel:batch:" + host_ + ":applied", std::to_string(batch)};
    for (const Move &m : moves) {
        owned.push_back(config_.counter_prefix + m.name);
        owned.push_back(std::to_string(m.delta));
    }
    std::vector<std::string_view> args{"EVAL", kApplyScript, ""};
    std::string nkeys = std::to_string(moves.size() + 1);
    args[2] = nkeys;
    for (size_t i = 0; i < owned.size(); i += 2)
        args.push_back(owned[i]);
    for (size_t i = 1; i < owned.size(); i += 2)
        args.push_back(owned[i]);
    command(redis_.ctx(), args);
}

void Batcher::raise_marks(const std::vector<Move> &moves)
{
    for (const Move &m : moves) {
        std::string mark;
        put_raw(mark, m.total);
        local_set(counters_, "m:" + m.name, mark);
    }
}

size_t Batcher::flush(size_t max_names)
{
    uint64_t batch = 0;
    std::vector<Move> moves;
    if (auto j = local_copy(counters_, kJournal)) {
        moves = journal_moves(*j, batch);
    } else {
        moves = snapshot(max_names);
        if (moves.empty())
            return 0;
        Reply id = command(redis_.ctx(), {"INCR", "zel:batch:" + host_ + ":id"});
        batch = uint64_t(id->integer);
        step(BatchStep::IdTaken);
        local_set(counters_, kJournal, journal_of(batch, moves));
        step(BatchStep::Journaled);
    }
    apply(batch, moves);
    step(BatchStep::Applied);
    raise_marks(moves);
    step(BatchStep::MarkRaised);
    local_del(counters_, kJournal);
    step(BatchStep::Done);
    return moves.size();
}

} // namespace zel_redis
