// The message of the last call of the _err family that failed, per thread,
// and the texts of the codes.
#include "base/zel.base.h"

__thread ZEL_ERROR_SCOPE *zel_error_scope;

namespace {

__thread char zel_error_text[512];

} // namespace

void zel_error_set(const char *text) { snprintf(zel_error_text, sizeof zel_error_text, "%s", text); }

extern "C" const char *zel_error(void) { return zel_error_text; }

extern "C" const char *zel_strerror(int code)
{
    switch (code) {
    case 0: return "no error";
    case ZEL_ERR_NOT_A_STORE: return "not a store";
    case ZEL_ERR_DAMAGED: return "damaged or foreign store";
    case ZEL_ERR_QUEUE: return "queue set-up refused";
    case ZEL_ERR_NOT_IN_PLACE: return "value not stored to be used in place";
    case ZEL_ERR_NOT_ATTACHED: return "handle not attached";
    default: return code > 0 ? strerror(code) : "unknown error";
    }
}
