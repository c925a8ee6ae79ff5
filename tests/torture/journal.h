// What a torture worker did, as it recorded it: one fixed-size record per
// store operation that returned, appended to the worker's own file, and the
// state of its keys that follows from those records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TortureOp : uint8_t {
    OP_PUT = 1,
    OP_GET_KEY,  // copy of the value, by key
    OP_GET_UID,  // copy of the value, by id
    OP_GET_ADDR, // value read in place, by key
    OP_KEY_UID,  // copy of the key, by id
    OP_UPD_KEY,
    OP_UPD_UID,
    OP_DEL_KEY,
    OP_DEL_UID,
    OP_DEL_TTL_MISS, // delete whose condition does not match: the key stays
    OP_DEL_TTL_HIT,  // delete whose condition matches
    OP_ADD_KEY,      // counter: zel_add_key_val
    OP_ADD_UID,      // counter: zel_add_uid_val
    OP_RESOLVE,      // after a restart: the state found for the key that was in flight
    OP_PUT_PINNED,   // a value used in place: 64 zero bytes, a counter in the first 8
    OP_PIN_INC,      // adds 1 to that counter through the value's pinned address
    OP_LINE_INIT,    // a start line: zel_race_init (worker_pins.cpp)
    OP_LINE_RUN,     // a race of one horse on it: its count goes up by one
    // The counter workers' operations (worker_counters.cpp), numbered apart.
    OP_SET = 64,         // replace of a key of its own (zel_set_key_val)
    OP_SHARED_ADD,       // zel_add_key_val on a shared counter; key: its index, a: the addend
    OP_SHARED_ADD_MAYBE, // such an add that a kill cut short: done or not
    OP_SHARED_SET,       // zel_set_key_val on a shared key; a: the value's seed
    OP_SHARED_SET_MAYBE, // such a replace that a kill cut short
};

// Operations on shared keys leave the worker's own keys as they are.
inline bool is_shared_op(uint32_t op) { return op >= OP_SHARED_ADD && op <= OP_SHARED_SET_MAYBE; }

// 16 bytes: records never straddle a page of the file, so one write() puts a
// whole record or none.
struct JournalRecord {
    uint32_t seq;
    uint16_t key;
    uint8_t op;
    uint8_t result;
    uint32_t a; // value seed, counter addend or counter value (as int32)
    uint32_t b; // id
};
static_assert(sizeof(JournalRecord) == 16);

// A regular key's value is named by a seed: its low 16 bits give the length,
// all 32 give the bytes. An update keeps the low bits, so the length stays.
uint32_t value_len(uint32_t seed);
void value_bytes(uint32_t seed, std::string &out);
uint32_t seed_with_len_of(uint32_t old_seed, uint32_t fresh);

// Keys whose index is 7 mod 8 are counters holding one long; one in 256
// holds a value used in place, which is never deleted.
inline bool is_counter(uint32_t key) { return key % 8 == 7; }
inline bool is_pinned(uint32_t key) { return key % 256 == 100; }
constexpr uint32_t PINNED_VALUE_LEN = 64;

struct KeyState {
    bool present = false;
    bool torn = false; // an update was cut short: the bytes are a mix of two values
    uint32_t seed = 0; // regular key: the value's seed
    int64_t count = 0; // counter, pinned value, start line: the count it holds
    uint32_t uid = 0;
    bool line = false; // a start line: one byte, its count
};

// The result bits of an OP_RESOLVE record.
constexpr uint8_t RESOLVED_PRESENT = 1, RESOLVED_TORN = 2, RESOLVED_LINE = 4;

// The bytes the key's value holds in that state (any bytes of that length
// when torn).
std::string expected_value(uint32_t key, const KeyState &k);

// Folds one record into the keys' state.
void journal_apply(std::vector<KeyState> &keys, const JournalRecord &r);

struct JournalReplay {
    std::vector<KeyState> keys;
    uint32_t last_seq = 0;
    uint64_t records = 0;
};

// Reads the journal at path, dropping a partial record at its end, which only
// a kill inside write() could leave.
std::vector<JournalRecord> journal_read(const std::string &path);
// Reads the journal at path and replays it.
JournalReplay journal_replay(const std::string &path, uint32_t key_count);
