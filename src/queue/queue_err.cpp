// The queue calls that return their errors: the same calls, in returning
// mode. A put or a lookup reports a key it could not put or find only after
// the window lock is released, and the queue lock is held for no check a
// caller could act on, so every refusal of set-up, attachment and naming
// comes back.
#include "queue/zel.queue.h"

namespace {

template <class F> int q_call(ZEL *zel, F &&f)
{
    return zel_error_call(
        ZEL_ERR_QUEUE,
        [&] {
            zel_error_check_handle(zel);
            f();
        },
        false);
}

void result_check(const void *out, const char *func)
{
    ZEL_ASSERT_NOERRNO_CODE(EINVAL, out != nullptr, "ERROR: %s(): the result must not be NULL", func);
}

} // namespace

extern "C" int zel_q_new_err(ZEL *zel, uint32_t qs, uint32_t q_items, uint32_t q_item_size, uint32_t qids_nolock_max,
                             void **items)
{
    return q_call(zel, [&] {
        result_check(items, "zel_q_new_err");
        void *area = zel_q_new(zel, qs, q_items, q_item_size, qids_nolock_max);
        *items = area;
    });
}

extern "C" int zel_q_get_err(ZEL *zel, void **items)
{
    return q_call(zel, [&] {
        result_check(items, "zel_q_get_err");
        void *area = zel_q_get(zel);
        *items = area;
    });
}

extern "C" int zel_q_del_err(ZEL *zel)
{
    return q_call(zel, [&] { zel_q_del(zel); });
}

extern "C" int zel_q_new_name_err(ZEL *zel, const char *name, uint32_t name_len, uint32_t *qid)
{
    return q_call(zel, [&] {
        result_check(qid, "zel_q_new_name_err");
        *qid = zel_q_new_name(zel, name, name_len);
    });
}

extern "C" int zel_q_get_name_err(ZEL *zel, const char *name, uint32_t name_len, uint32_t *qid)
{
    return q_call(zel, [&] {
        result_check(qid, "zel_q_get_name_err");
        *qid = zel_q_get_name(zel, name, name_len);
    });
}
