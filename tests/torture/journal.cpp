/*
 * Records each worker's finished operations on its keys and works out from them what the store
 * should hold. A worker announces an operation in its shared slot with begin and appends a record
 * with end; the same journal_apply serves live updates and replay, so both reach the same state.
 * After a restart the constructor replays the file, and unsettled then reports an operation that
 * was announced but never recorded. Ordinary values are generated from a 32-bit seed, so a record
 * needs only the seed.
 */
#include "torture/journal.h"
#include "torture/worker_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zel.h"

namespace {

// One splitmix64 step. The constant added first keeps a zero seed from producing only zeros.
uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

// Mostly small values, now and then one of several pages, so that tabs grow
// by more than a page at a time too.
uint32_t value_len(uint32_t seed)
{
    // Only the low 16 bits count: 65 gives 8 + 65 = 73 bytes, while 64, a multiple of 64, gives
    // 3000 + 64 = 3064. Small values have 8 to 507 bytes, large ones stay below 10,000.
    uint32_t low = seed & 0xFFFFu;
    if (low % 64 == 0)
        return 3000 + low % 7000;
    return 8 + low % 500;
}

void value_bytes(uint32_t seed, std::string &out)
{
    uint32_t len = value_len(seed);
    out.resize(len);
    uint64_t s = seed;
    for (uint32_t i = 0; i < len; i += 8) {
        s = mix64(s);
        // Bytes are taken lowest first, whatever the machine's byte order, and the last word is
        // cut to fit: 73 bytes use nine words and one byte.
        for (uint32_t j = 0; j < 8 && i + j < len; j++)
            out[i + j] = static_cast<char>(s >> (8 * j));
    }
}

// Keeps the low half, which alone sets the length, and takes the high half from fresh. Old
// 0x00050041 with fresh 0x0005FFFF would give the same seed, so the result becomes 0x00040041.
uint32_t seed_with_len_of(uint32_t old_seed, uint32_t fresh)
{
    uint32_t high = fresh & 0xFFFF0000u;
    if (high == (old_seed & 0xFFFF0000u))
        high ^= 0x00010000u; // different bytes, same length
    return high | (old_seed & 0xFFFFu);
}

std::string expected_value(uint32_t key, const KeyState &k)
{
    std::string v;
    // Tested first, because a key holding a line is read as one whatever kind its number would
    // make it.
    if (k.line) {
        v.assign(1, static_cast<char>(k.count));
    } else if (is_pinned(key)) {
        v.assign(PINNED_VALUE_LEN, '\0');
        uint64_t n = static_cast<uint64_t>(k.count);
        memcpy(v.data(), &n, sizeof n);
    } else if (is_counter(key)) {
        long n = static_cast<long>(k.count);
        v.assign(reinterpret_cast<const char *>(&n), sizeof n);
    } else {
        value_bytes(k.seed, v);
    }
    return v;
}

void journal_apply(std::vector<KeyState> &keys, const JournalRecord &r)
{
    if (is_shared_op(r.op))
        return;
    // at() throws for a key outside the range the journal was opened with.
    KeyState &k = keys.at(r.key);
    switch (r.op) {
    case OP_PUT:
    case OP_SET:
    case OP_PUT_PINNED:
        k = KeyState{};
        k.present = r.b != ZEL_UID_NONE; // a refused key is not stored
        k.seed = r.a;
        k.uid = r.b;
        break;
    case OP_LINE_INIT:
        k = KeyState{};
        k.present = r.b != ZEL_UID_NONE;
        k.line = true;
        k.uid = r.b;
        break;
    case OP_PIN_INC:
    // The record holds the new total, not the step, so it is assigned.
    case OP_LINE_RUN: k.count = static_cast<int32_t>(r.a); break;
    case OP_UPD_KEY:
    case OP_UPD_UID:
        if (r.result == ZEL_RET_FOUND) {
            k.seed = r.a;
            k.torn = false;
        }
        break;
    case OP_DEL_KEY:
    case OP_DEL_UID:
    case OP_DEL_TTL_HIT:
        if (r.result == ZEL_RET_FOUND)
            k = KeyState{};
        break;
    case OP_ADD_KEY:
    case OP_ADD_UID:
        if (r.result == ZEL_RET_FOUND) {
            // An absent key counts from 0, and a sum of 0 means the key is gone: 5 plus -5 leaves
            // it absent with id 0.
            int64_t sum = (k.present ? k.count : 0) + static_cast<int32_t>(r.a);
            k.present = sum != 0;
            k.count = sum;
            k.uid = k.present ? r.b : 0;
        }
        break;
    case OP_RESOLVE:
        k = KeyState{};
        k.present = r.result & RESOLVED_PRESENT;
        k.torn = r.result & RESOLVED_TORN;
        k.line = r.result & RESOLVED_LINE;
        k.uid = r.b;
        // The field a holds a count for these kinds of key and a seed for the others.
        if (k.line || is_counter(r.key) || is_pinned(r.key))
            k.count = static_cast<int32_t>(r.a);
        else
            k.seed = r.a;
        break;
    default: // lookups change nothing
        break;
    }
}

std::vector<JournalRecord> journal_read(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return {};
    struct stat st;
    fstat(fd, &st);
    // Rounds down to whole records; cutting off a partly written last one keeps later appends
    // aligned.
    off_t whole = st.st_size / off_t(sizeof(JournalRecord)) * off_t(sizeof(JournalRecord));
    if (whole != st.st_size && ftruncate(fd, whole) != 0)
        whole = 0;
    std::vector<JournalRecord> recs(static_cast<size_t>(whole) / sizeof(JournalRecord));
    size_t done = 0, want = recs.size() * sizeof(JournalRecord);
    while (done < want) {
        ssize_t n = pread(fd, reinterpret_cast<char *>(recs.data()) + done, want - done, static_cast<off_t>(done));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    recs.resize(done / sizeof(JournalRecord));
    return recs;
}

JournalReplay journal_replay(const std::string &path, uint32_t key_count)
{
    JournalReplay out;
    out.keys.resize(key_count);
    std::vector<JournalRecord> recs = journal_read(path);
    for (const JournalRecord &r : recs) {
        journal_apply(out.keys, r);
        out.last_seq = r.seq;
    }
    out.records = recs.size();
    return out;
}

WorkerJournal::WorkerJournal(const TortureConfig &cfg, Shared *shared, uint32_t slot, uint32_t key_count)
    : slot_(shared->slots[slot])
{
    // The replay comes before opening for append because reading also trims the file.
    JournalReplay replay = journal_replay(journal_path(cfg, slot), key_count);
    state = std::move(replay.keys);
    seq_ = replay.last_seq;
    fd_ = open(journal_path(cfg, slot).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
}

WorkerJournal::~WorkerJournal()
{
    if (fd_ >= 0)
        close(fd_);
}

void WorkerJournal::mark_start()
{
    slot_.op_start_real_ns.store(now_ns(CLOCK_REALTIME));
    slot_.op_start_ns.store(now_ns(CLOCK_MONOTONIC));
}

void WorkerJournal::begin(uint32_t key, uint32_t op, uint32_t a)
{
    slot_.in_flight.key = key;
    slot_.in_flight.op = op;
    slot_.in_flight.a = a;
    mark_start();
    // Stored last with release, so that whoever reads this number with acquire also sees the
    // fields above. It is the number end() will give the record.
    slot_.in_flight.seq.store(seq_ + 1, std::memory_order_release);
}

bool WorkerJournal::end(uint32_t key, uint32_t op, uint32_t result, uint32_t a, uint32_t b)
{
    JournalRecord r{++seq_, static_cast<uint16_t>(key), static_cast<uint8_t>(op), static_cast<uint8_t>(result), a, b};
    if (write(fd_, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        return false;
    uint64_t took = now_ns(CLOCK_MONOTONIC) - slot_.op_start_ns.load();
    slot_.op_start_ns.store(0);
    slot_.ops.fetch_add(1);
    if (took > slot_.max_op_ns.load())
        slot_.max_op_ns.store(took);
    // Applied only after the record is written, so the state never runs ahead of the journal.
    journal_apply(state, r);
    return true;
}

bool WorkerJournal::unsettled(InFlight &op)
{
    uint32_t seq = slot_.in_flight.seq.load(std::memory_order_acquire);
    if (seq <= seq_)
        return false;
    op.key = slot_.in_flight.key;
    op.op = slot_.in_flight.op;
    op.a = slot_.in_flight.a;
    slot_.resolved.fetch_add(1);
    mark_start();
    // With 41 recorded and 42 announced, seq_ stays 41 and the next end() writes record 42, which
    // settles the operation.
    seq_ = seq - 1;
    return true;
}
