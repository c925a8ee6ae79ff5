// Damaged stores: a few valid stores kept as file images, edits that damage
// their header and tab files in chosen or random places, and a program of
// store operations to run on the result. Shared by the corrupted-files
// harness (random cases from a seed) and the fuzz target (cases decoded from
// the fuzzer's bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct StoreFile {
    std::string rel;            // path below the store directory
    std::vector<uint8_t> bytes; // its content
};

// A valid store with data in a few windows, and the keys its cases use.
struct StoreImage {
    std::string name;           // the store's name
    uint32_t fixed_key_len = 0; // fixed-length mode when not 0
    uint32_t fixed_val_len = 0;
    std::vector<uint32_t> windows;      // the windows that hold data
    std::vector<StoreFile> files;       // the header first, then the tab files of those windows
    std::vector<std::string> keys;      // stored, deleted and never stored keys of those windows
    std::vector<std::string> row_mates; // keys of one row of one window: enough to split it
};

// Builds the stores (variable-length, and two fixed-length ones) under dir
// with the library, reads them into images and removes them.
std::vector<StoreImage> damage_build_images(const std::string &dir);

// Writes the image as the store "dir/<name>.zel": the whole tree the first
// time, later only the header and the windows that hold data (whatever a
// case created there is removed).
void damage_restore(const StoreImage &img, const std::string &dir);

// One change to a file of the store. `file` picks the header or a tab file;
// `kind` what is changed; `where` and `value` where and to what.
struct Edit {
    uint8_t file;
    uint8_t kind;
    uint16_t where;
    uint32_t value;
};

// One store operation. `code` picks the operation, `key` a key of the
// image, `arg` its argument (length, addend, id bits ...).
struct StoreOp {
    uint8_t code;
    uint8_t key;
    uint16_t arg;
};

struct DamageCase {
    uint32_t image = 0;
    std::vector<Edit> edits;
    std::vector<StoreOp> ops;
};

// Applies the edits to the store written by damage_restore.
void damage_apply(const StoreImage &img, const std::string &dir, const std::vector<Edit> &edits);

// Attaches the damaged store and runs the operations; returns when all ran
// (the library ends the process on a failed check). Counts in hostile_calls
// (when given) the calls made with hostile arguments: ids of empty or
// foreign slots, empty keys, large growth factors.
void damage_run_ops(const StoreImage &img, const std::string &dir, const std::vector<StoreOp> &ops,
                    std::atomic<uint64_t> *hostile_calls = nullptr);

// A random case, the same for the same seed.
DamageCase damage_random_case(uint64_t seed, uint32_t images);
// A case read from raw bytes (the fuzzer's input).
DamageCase damage_decode_case(const uint8_t *data, size_t size, uint32_t images);
// Its bytes for damage_decode_case (at most 5 edits and 32 operations).
std::vector<uint8_t> damage_encode_case(const DamageCase &c);
std::string damage_describe(const DamageCase &c);

// Outcome of a case run in a child process: it worked, or it ended with
// the library's own report (exit status 1, one line on standard output).
// Anything else (a signal, a sanitizer report, a hang) is a failure.
enum DamageVerdict { DAMAGE_WORKED, DAMAGE_REPORTED, DAMAGE_FAILED };
DamageVerdict damage_judge(int exit_status, int signal, bool timed_out, const std::string &out, const std::string &err);

// Sanitizer runtimes end a process with this status when they report, so
// that their reports never pass for the library's exit status 1.
#define DAMAGE_SANITIZER_EXIT 86
