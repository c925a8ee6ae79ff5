// Everything inside the library at once, for in-tree users (tests, tools,
// benchmarks). The library's own files include the header of their layer.
#pragma once

#include "ops/zel.ops.h"
#include "queue/zel.queue.h"
