// Where the coverage counters of the fuzz build lie. Kept apart from the
// instrumented code: a declaration of these linker symbols next to the
// counters' own would keep them from being registered with the fuzzer.
#include <cstdint>

#include "fuzz/counters.h"

extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

uint8_t *fuzz_counters_begin() { return __start___sancov_cntrs; }
uint8_t *fuzz_counters_end() { return __stop___sancov_cntrs; }
