// The coverage counters (inline 8-bit counters) of the whole program.
#pragma once

#include <cstdint>

uint8_t *fuzz_counters_begin();
uint8_t *fuzz_counters_end();
