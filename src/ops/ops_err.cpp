// The key operations, pins and iteration that return their errors. Their
// checks run in returning mode; the operation itself runs as it always does,
// holding its window lock, so that nothing found under the lock unwinds.
#include "ops/zel.ops.h"

namespace {

// Runs the checks in returning mode, then (when they passed) the operation.
template <class Checks, class Op> int checked(ZEL *zel, Checks &&checks, Op &&op)
{
    int rc = zel_error_call(EINVAL, [&] {
        zel_error_check_handle(zel);
        checks();
    });
    if (rc == 0)
        op();
    return rc;
}

void pointers_check(bool given, const char *func)
{
    ZEL_ASSERT_NOERRNO_CODE(EINVAL, given, "ERROR: %s(): the results must not be NULL", func);
}

void uid_check(uint32_t uid, const char *func)
{
    ZEL_ASSERT_NOERRNO_CODE(EINVAL, uid != ZEL_UID_NONE, "ERROR: %s(): %08x is no key's id", func, uid);
}

} // namespace

extern "C" int zel_put_key_val_err(ZEL *zel, const char *val, uint32_t val_len, uint32_t *result)
{
    return checked(
        zel,
        [&] {
            pointers_check(result != nullptr, "zel_put_key_val_err");
            zel_hash_key_check();
            zel_error_scope->default_code = E2BIG;
            zel_put_check(zel, val_len);
        },
        [&] { *result = zel_put_key_val(zel, val, val_len); });
}

extern "C" int zel_get_uid_val_copy_err(ZEL *zel, uint32_t uid, uint32_t *result)
{
    return checked(
        zel,
        [&] {
            pointers_check(result != nullptr, "zel_get_uid_val_copy_err");
            uid_check(uid, "zel_get_uid_val_copy_err");
        },
        [&] { *result = zel_get_uid_val_copy(zel, uid); });
}

extern "C" int zel_tab_copy_iterate_err(ZEL *zel, uint32_t *win_addr, uint32_t *tab_addr)
{
    return checked(
        zel,
        [&] {
            pointers_check(win_addr && tab_addr, "zel_tab_copy_iterate_err");
            uint32_t win = *win_addr, tab = *tab_addr;
            // Tabs only ever become more: one in use now stays in use.
            uint32_t used = win < ZEL_WINS ? zel_load_relaxed(zel->zel_mmap->wins[win].tabs_used) : 0;
            ZEL_ASSERT_NOERRNO(tab < used && tab < ZEL_TABS_PER_WIN, "ERROR: no tab %u in window %u", tab, win);
        },
        [&] { zel_tab_copy_iterate(zel, win_addr, tab_addr); });
}

// The pin's own checks run in returning mode too: the value is looked at
// under the window lock, and a value not stored for use in place is reported
// after the lock is released, with nothing mapped.
extern "C" int zel_pin_uid_val_err(ZEL *zel, uint32_t uid, char **val, uint32_t *val_len)
{
    return zel_error_call(ZEL_ERR_NOT_IN_PLACE, [&] {
        zel_error_check_handle(zel);
        pointers_check(val && val_len, "zel_pin_uid_val_err");
        uid_check(uid, "zel_pin_uid_val_err");
        uint32_t len = 0;
        char *p = zel_pin_uid_val(zel, uid, &len);
        ZEL_ASSERT_NOERRNO_CODE(ENOENT, p != nullptr, "ERROR: %s(): no key has id %08x", "zel_pin_uid_val_err", uid);
        *val = p;
        *val_len = len;
    });
}

extern "C" int zel_unpin_err(ZEL *zel, const void *val)
{
    return zel_error_call(EINVAL, [&] {
        zel_error_check_handle(zel);
        zel_unpin(zel, val);
    });
}
