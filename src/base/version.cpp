// The version of the library that is linked, which may differ from the
// ZEL_VERSION_* that a program was compiled with.
#include "zel.h"

extern "C" const char *zel_version(void) { return ZEL_VERSION_STRING; }
