// The start line: a one-byte counter, the value of the key named after the
// race, that every horse raises once and then watches until all have come.
#include <sched.h>

#include "ops/zel.ops.h"

constexpr double ZEL_RACE_TIMEOUT_SECONDS = 6.0;

// Creates the race line with its count at 0. The 0 is written here rather
// than taken from the reserved bytes, so that reused space cannot start a race
// at a wrong count. The line is pinned: waiting horses watch it in place.
extern "C" void zel_race_init(ZEL *zel, const char *name, uint32_t name_len)
{
    zel_assert_attached(zel);
    zel_make_hash(name, name_len);
    const char zero = 0;
    zel_put_key_val_pinned(zel, &zero, 1);
    ZEL_ASSERT_NOERRNO(zel_uid != ZEL_UID_NONE, "ERROR: %s() could not put key: '%.*s'", "zel_race_init",
                       static_cast<int>(name_len), name);
}

// Counts the caller as one horse and returns when `horses` have come; ends
// the process when they have not all come within 6 s of this one.
extern "C" void zel_race_start(ZEL *zel, const char *name, uint32_t name_len, uint32_t horses)
{
    zel_assert_attached(zel);
    zel_make_hash(name, name_len);
    uint32_t found = zel_get_key_val_addr(zel);
    ZEL_ASSERT(found == ZEL_RET_FOUND, "ERROR: %s() could not get key: '%.*s'", "zel_race_start",
               static_cast<int>(name_len), name);
    // The line's own mapping keeps it in place while other keys of its tab
    // grow, compact or split it, so every horse counts on the same byte.
    uint32_t val_len = 0;
    char *line = zel_pin_uid_val(zel, zel_uid, &val_len);
    ZEL_ASSERT(line != nullptr, "ERROR: %s() could not get key: '%.*s'", "zel_race_start", static_cast<int>(name_len),
               name);
    ZEL_ASSERT_NOERRNO(val_len == 1, "ERROR: %s(): expected key '%.*s' to have size 1 but got size %u",
                       "zel_race_start", static_cast<int>(name_len), name, val_len);
    auto *race_line = reinterpret_cast<uint8_t *>(line);
    double start_time = zel_get_time_in_seconds();
    __atomic_add_fetch(race_line, 1, __ATOMIC_SEQ_CST);
    // The wait gives the processor up between reads: with more horses than
    // processors, the ones still on their way (taking the window lock,
    // pinning the line) would otherwise wait for the spinners' time slices,
    // long enough to time them out. With a processor to spare the yield comes
    // straight back.
    for (;;) {
        uint8_t count = __atomic_load_n(race_line, __ATOMIC_ACQUIRE);
        if (count == horses)
            break;
        ZEL_ASSERT_NOERRNO(zel_get_time_in_seconds() - start_time <= ZEL_RACE_TIMEOUT_SECONDS,
                           "ERROR: %s() timeout waiting for %u horses but only got %u", "zel_race_start", horses,
                           static_cast<uint32_t>(count));
        sched_yield();
    }
    zel_unpin(zel, line);
}
