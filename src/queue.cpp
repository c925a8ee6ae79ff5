// Queues: a fixed pool of items moved between numbered queues by any attached
// process, without copying. The shared lists, the item links, the queue lock
// and the items are values of eight reserved keys, used in place through
// pinned addresses; each handle batches its pushes and pulls in private lists
// and takes the queue lock only to exchange whole batches (zel_q_flush).
#include <cstdlib>
#include <cstring>

#include "zel.defines.h"
#include "zel.lock.h"
#include "zel.private.h"

#define ZEL_Q_NOT_READY_MESSAGE "ERROR: have you called zel_q_(new|get)()?"

namespace {

// The reserved keys, in the order they are put and deleted.
enum ZEL_Q_KEY : uint32_t {
    ZEL_Q_KEY_QS,
    ZEL_Q_KEY_ITEMS,
    ZEL_Q_KEY_ITEM_SIZE,
    ZEL_Q_KEY_NOLOCK_MAX,
    ZEL_Q_KEY_QIDS, // first of the four arrays, which are pinned
    ZEL_Q_KEY_QIIDS,
    ZEL_Q_KEY_LOCK,
    ZEL_Q_KEY_ITEMS_ADDR,
    ZEL_Q_KEYS,
};

constexpr const char *zel_q_key_texts[ZEL_Q_KEYS] = {
    "__qs", "__q_items", "__q_item_size", "__qids_nolock_max", "__qids", "__qiids", "__q_lock", "__q_items_addr",
};

void zel_q_make_hash(uint32_t key)
{
    zel_make_hash(zel_q_key_texts[key], static_cast<uint32_t>(strlen(zel_q_key_texts[key])));
}

uint32_t *zel_q_count_field(ZEL_Q &q, uint32_t key)
{
    uint32_t *const fields[ZEL_Q_KEY_QIDS] = {&q.qs, &q.q_items, &q.q_item_size, &q.qids_nolock_max};
    return fields[key];
}

// Byte length of one of the four arrays for the descriptor's counts, in 64
// bits so that a too large pool can be refused instead of wrapping.
uint64_t zel_q_array_len(const ZEL_Q &q, uint32_t key)
{
    const uint64_t lens[ZEL_Q_KEYS - ZEL_Q_KEY_QIDS] = {
        uint64_t(q.qs) * sizeof(ZEL_QID_MMAP),
        uint64_t(q.q_items) * sizeof(ZEL_QIID_MMAP),
        sizeof(ZEL_Q_LOCK_MMAP),
        uint64_t(q.q_items) * q.q_item_size,
    };
    return lens[key - ZEL_Q_KEY_QIDS];
}

// Maps the four arrays (stored under uids[ZEL_Q_KEY_QIDS..]) apart from their
// tabs, so that their addresses survive growth, compaction and splitting in
// any process, and points the descriptor at them.
void zel_q_pin_arrays(ZEL *zel, const uint32_t uids[ZEL_Q_KEYS])
{
    char *addr[ZEL_Q_KEYS] = {};
    for (uint32_t key = ZEL_Q_KEY_QIDS; key < ZEL_Q_KEYS; key++) {
        uint32_t val_len = 0;
        addr[key] = zel_pin_uid_val(zel, uids[key], &val_len);
        ZEL_ASSERT(addr[key] != nullptr, "ERROR: could not get key '%s'", zel_q_key_texts[key]);
        uint64_t want = zel_q_array_len(zel->q, key);
        ZEL_ASSERT_NOERRNO(val_len == want, "ERROR: expected key '%s' to have size %lu but got size %u",
                           zel_q_key_texts[key], static_cast<unsigned long>(want), val_len);
    }
    zel->q.qids = reinterpret_cast<ZEL_QID_MMAP *>(addr[ZEL_Q_KEY_QIDS]);
    zel->q.qiids = reinterpret_cast<ZEL_QIID_MMAP *>(addr[ZEL_Q_KEY_QIIDS]);
    zel->q.q_lock = reinterpret_cast<ZEL_Q_LOCK_MMAP *>(addr[ZEL_Q_KEY_LOCK]);
    zel->q.q_item_addr = addr[ZEL_Q_KEY_ITEMS_ADDR];
}

void zel_q_unpin_arrays(ZEL *zel)
{
    ZEL_Q &q = zel->q;
    const void *addr[] = {q.qids, q.qiids, q.q_lock, q.q_item_addr};
    for (const void *a : addr)
        zel_unpin(zel, a);
    q.qids = nullptr;
    q.qiids = nullptr;
    q.q_lock = nullptr;
    q.q_item_addr = nullptr;
}

void zel_q_list_empty(ZEL_QID_MMAP &list) { list = {ZEL_QIID_NONE, ZEL_QIID_NONE, 0}; }

ZEL_QID_MMAP *zel_q_lists_alloc(ZEL *zel)
{
    size_t bytes = size_t(zel->q.qs) * sizeof(ZEL_QID_MMAP);
    auto *lists = static_cast<ZEL_QID_MMAP *>(malloc(bytes));
    ZEL_ASSERT(lists != nullptr, "ERROR: malloc(%lu): %u", static_cast<unsigned long>(bytes), errno);
    zel->count_xalloc++;
    for (uint32_t qid = 0; qid < zel->q.qs; qid++)
        zel_q_list_empty(lists[qid]);
    return lists;
}

// The private push and pull lists of this handle, all empty.
void zel_q_private_lists_new(ZEL *zel)
{
    zel->q.qids_nolock_push = zel_q_lists_alloc(zel);
    zel->q.qids_nolock_pull = zel_q_lists_alloc(zel);
}

void zel_q_lists_free(ZEL *zel, ZEL_QID_MMAP *&lists)
{
    if (lists == nullptr)
        return;
    free(lists);
    lists = nullptr;
    zel->count_xalloc--;
}

void zel_q_assert_ready(ZEL *zel)
{
    ZEL_ASSERT_HANDLE(zel);
    ZEL_ASSERT_NOERRNO(zel->q.q_is_ready == 1, ZEL_Q_NOT_READY_MESSAGE);
}

// Ids out of range would index past the shared arrays: refuse them before
// anything is changed.
void zel_q_assert_qid(const ZEL *zel, const char *func, uint32_t qid)
{
    ZEL_ASSERT_NOERRNO(qid < zel->q.qs, "ERROR: %s(): qid %u out of range; expected qid < %u", func, qid,
                       zel->q.qs);
}

void zel_q_assert_qiid(const ZEL *zel, const char *func, uint32_t qiid)
{
    ZEL_ASSERT_NOERRNO(qiid < zel->q.q_items, "ERROR: %s(): qiid %u out of range; expected qiid < %u", func,
                       qiid, zel->q.q_items);
}

// The set-up checks: all of them run before the store is touched, so that a
// refused call leaves no half-made queues behind.
void zel_q_new_checks(const ZEL_Q &q)
{
    ZEL_ASSERT_NOERRNO(q.q_is_ready == 0, "ERROR: zel_q_new() already called");
    ZEL_ASSERT_NOERRNO(q.qs > 2, "ERROR: qs must be > 2");
    ZEL_ASSERT_NOERRNO(q.q_items > 2, "ERROR: q_items must be > 2");
    ZEL_ASSERT_NOERRNO(q.qids_nolock_max != 0, "ERROR: qids_nolock_max must be > 0");
    ZEL_ASSERT_NOERRNO(q.qids_nolock_max < q.q_items, "ERROR: qids_nolock_max must be < q_items");
    // An item holds its id text ("%08x" and a NUL) in its first 9 bytes.
    ZEL_ASSERT(q.q_item_size > 8, "ERROR: q_item_size must be > 8 to hold the item id text but is %u",
               q.q_item_size);
    for (uint32_t key = ZEL_Q_KEY_QIDS; key < ZEL_Q_KEYS; key++) {
        uint64_t len = zel_q_array_len(q, key);
        ZEL_ASSERT_NOERRNO(len < UINT32_MAX, "ERROR: key '%s' would need %lu bytes; qs %u, q_items %u, q_item_size %u",
                           zel_q_key_texts[key], static_cast<unsigned long>(len), q.qs, q.q_items, q.q_item_size);
    }
}

// The links of one item. Links and list ends come from shared memory that
// any process may have damaged: one that names no item ends the process
// before it is followed.
ZEL_QIID_MMAP &zel_q_link(ZEL_Q &q, uint32_t qiid)
{
    ZEL_ASSERT_NOERRNO(qiid < q.q_items, "ERROR: queue link names item %u but there are only %u items; the queues are damaged",
                       qiid, q.q_items);
    return q.qiids[qiid];
}

// Every list empty except queue 0, which holds all items in qiid order.
void zel_q_lists_init(ZEL_Q &q)
{
    for (uint32_t qid = 0; qid < q.qs; qid++)
        zel_q_list_empty(q.qids[qid]);
    for (uint32_t qiid = 0; qiid < q.q_items; qiid++) {
        zel_q_link(q, qiid).last = qiid - 1;
        zel_q_link(q, qiid).next = qiid + 1;
        char *item = q.q_item_addr + uint64_t(qiid) * q.q_item_size;
        char text[256];
        ZEL_SNPRINTF(text, "%08x", qiid);
        memcpy(item, text, 9);
    }
    zel_q_link(q, 0).last = ZEL_QIID_NONE;
    zel_q_link(q, q.q_items - 1).next = ZEL_QIID_NONE;
    q.qids[0] = {q.q_items - 1, 0, q.q_items};
    memset(q.q_lock, 0, sizeof(ZEL_Q_LOCK_MMAP));
}

void zel_q_set_item_area_registers(const ZEL_Q &q)
{
    zel_qiid_addr = q.q_item_addr;
    zel_qiid_addr_len = q.q_items * q.q_item_size;
}

void zel_q_link_head(ZEL_Q &q, ZEL_QID_MMAP &list, uint32_t qiid)
{
    list.size++;
    zel_q_link(q, qiid).last = list.head;
    zel_q_link(q, qiid).next = ZEL_QIID_NONE;
    if (list.head == ZEL_QIID_NONE)
        list.tail = qiid;
    else
        zel_q_link(q, list.head).next = qiid;
    list.head = qiid;
}

// Returns the tail of a private pull list, or ZEL_QIID_NONE when it is empty;
// either way the pull registers describe the result.
uint32_t zel_q_unlink_tail(ZEL_Q &q, ZEL_QID_MMAP &list)
{
    if (list.size == 0) {
        zel_qiid = ZEL_QIID_NONE;
        zel_qiid_addr = nullptr;
        zel_qiid_addr_len = 0;
        return ZEL_QIID_NONE;
    }
    uint32_t qiid = list.tail;
    list.size--;
    list.tail = zel_q_link(q, qiid).next;
    if (list.tail == ZEL_QIID_NONE)
        list.head = ZEL_QIID_NONE;
    else
        zel_q_link(q, list.tail).last = ZEL_QIID_NONE;
    zel_qiid = qiid;
    zel_qiid_addr = q.q_item_addr + uint64_t(qiid) * q.q_item_size;
    zel_qiid_addr_len = q.q_item_size;
    return qiid;
}

// Appends the whole private list from (its oldest item first) to the head of
// list to and leaves from empty; the order of the batch is kept.
void zel_q_splice(ZEL_Q &q, ZEL_QID_MMAP &to, ZEL_QID_MMAP &from)
{
    zel_q_link(q, from.tail).last = to.head;
    zel_q_link(q, from.head).next = ZEL_QIID_NONE;
    if (to.head == ZEL_QIID_NONE)
        to.tail = from.tail;
    else
        zel_q_link(q, to.head).next = from.tail;
    to.head = from.head;
    to.size += from.size;
    zel_q_list_empty(from);
}

// Moves the n oldest items of shared list s to the head of private list p.
// Taking all of s needs no walk along its links: its last item is s's head.
// That keeps the lock short in the common case of a consumer that keeps up,
// and the links are read anyway, outside the lock, as the items are pulled.
void zel_q_take_batch(ZEL_Q &q, ZEL_QID_MMAP &p, ZEL_QID_MMAP &s, uint32_t n)
{
    if (n == s.size) {
        zel_q_splice(q, p, s);
        return;
    }
    uint32_t first = s.tail, last = first;
    for (uint32_t i = 1; i < n; i++)
        last = zel_q_link(q, last).next;
    uint32_t rest = zel_q_link(q, last).next;
    ZEL_QID_MMAP batch = {last, first, n};
    zel_q_splice(q, p, batch);
    s.size -= n;
    s.tail = rest;
}

void zel_q_exchange_batches(ZEL_Q &q, uint32_t pull_qid)
{
    for (uint32_t qid = 0; qid < q.qs; qid++)
        if (q.qids_nolock_push[qid].size != 0)
            zel_q_splice(q, q.qids[qid], q.qids_nolock_push[qid]);
    if (pull_qid == ZEL_QIID_NONE)
        return;
    ZEL_QID_MMAP &p = q.qids_nolock_pull[pull_qid];
    if (p.size >= q.qids_nolock_max)
        return;
    ZEL_QID_MMAP &s = q.qids[pull_qid];
    uint32_t n = q.qids_nolock_max - p.size;
    if (n > s.size)
        n = s.size;
    if (n != 0)
        zel_q_take_batch(q, p, s, n);
}

// True when a flush would change nothing: no private push waits and the pull
// batch of pull_qid cannot grow. The shared size is read without the lock, so
// a process that polls an empty queue does not keep the lock line from the
// processes that fill it; a push that lands meanwhile is taken by the next
// flush, just as if this one had run before it.
bool zel_q_flush_is_idle(const ZEL_Q &q, uint32_t pull_qid)
{
    for (uint32_t qid = 0; qid < q.qs; qid++)
        if (q.qids_nolock_push[qid].size != 0)
            return false;
    if (pull_qid == ZEL_QIID_NONE || q.qids_nolock_pull[pull_qid].size >= q.qids_nolock_max)
        return true;
    return zel_load_relaxed(q.qids[pull_qid].size) == 0;
}

void zel_q_flush_with_lock(ZEL *zel, uint32_t pull_qid)
{
    ZEL_Q &q = zel->q;
    if (zel_q_flush_is_idle(q, pull_qid))
        return;
    zel_debug_verbosity_less();
    zel_spin_lock_take(&q.q_lock->lock);
    zel_debug_verbosity_more();
    zel_q_exchange_batches(q, pull_qid);
    zel_debug_verbosity_less();
    zel_spin_unlock(&q.q_lock->lock);
    zel_debug_verbosity_more();
}

// Checks a push of push_qiid onto push_qid; a push of ZEL_QIID_NONE pushes
// nothing, so its queue is not looked at.
void zel_q_assert_push(const ZEL *zel, const char *func, uint32_t push_qid, uint32_t push_qiid)
{
    if (push_qiid == ZEL_QIID_NONE)
        return;
    zel_q_assert_qid(zel, func, push_qid);
    zel_q_assert_qiid(zel, func, push_qiid);
}

// Assigns the next qid of this handle to a name; q_next only ever grows.
uint32_t zel_q_name_next_qid(ZEL *zel)
{
    uint32_t qid = zel->q.q_next++;
    ZEL_ASSERT(zel->q.q_next <= zel->q.qs, "ERROR: called %s() %u times but only allocated %u queues",
               "zel_q_new_name", zel->q.q_next, zel->q.qs);
    return qid;
}

} // namespace

extern "C" void *zel_q_new(ZEL *zel, uint32_t qs, uint32_t q_items, uint32_t q_item_size, uint32_t qids_nolock_max)
{
    ZEL_ASSERT_HANDLE(zel);
    ZEL_Q &q = zel->q;
    q.qs = qs;
    q.q_items = q_items;
    q.q_item_size = q_item_size;
    q.qids_nolock_max = qids_nolock_max;
    zel_q_new_checks(q);

    uint32_t uids[ZEL_Q_KEYS];
    zel_debug_verbosity_less();
    for (uint32_t key = 0; key < ZEL_Q_KEYS; key++) {
        zel_q_make_hash(key);
        if (key < ZEL_Q_KEY_QIDS)
            zel_put_key_val(zel, reinterpret_cast<const char *>(zel_q_count_field(q, key)), sizeof(uint32_t));
        else
            zel_put_key_val_pinned(zel, nullptr, static_cast<uint32_t>(zel_q_array_len(q, key)));
        uids[key] = zel_uid;
    }
    zel_debug_verbosity_more();
    for (uint32_t key = 0; key < ZEL_Q_KEYS; key++)
        ZEL_ASSERT(uids[key] != ZEL_UID_NONE, "ERROR: could not put key: %s", zel_q_key_texts[key]);

    zel_q_private_lists_new(zel);
    zel_q_pin_arrays(zel, uids);
    zel_q_lists_init(q);
    zel_q_set_item_area_registers(q);
    q.q_is_ready = 1;
    return q.q_item_addr;
}

// Attaches this handle to the queues another handle made. A handle that is
// ready already is refused: replacing its private lists would silently lose
// the items batched in them.
extern "C" void *zel_q_get(ZEL *zel)
{
    ZEL_ASSERT_HANDLE(zel);
    ZEL_Q &q = zel->q;
    ZEL_ASSERT_NOERRNO(q.q_is_ready == 0, "ERROR: zel_q_get() already called; the queues are ready in this handle");
    for (uint32_t key = 0; key < ZEL_Q_KEY_QIDS; key++) {
        zel_q_make_hash(key);
        ZEL_ASSERT(zel_get_key_val_copy(zel) == ZEL_RET_FOUND, "ERROR: could not get key '%s'", zel_q_key_texts[key]);
        ZEL_ASSERT_NOERRNO(zel_val_len == sizeof(uint32_t), "ERROR: expected key '%s' to have size %lu but got size %u",
                           zel_q_key_texts[key], static_cast<unsigned long>(sizeof(uint32_t)), zel_val_len);
        memcpy(zel_q_count_field(q, key), zel_val, sizeof(uint32_t));
    }
    uint32_t uids[ZEL_Q_KEYS];
    for (uint32_t key = ZEL_Q_KEY_QIDS; key < ZEL_Q_KEYS; key++) {
        zel_q_make_hash(key);
        ZEL_ASSERT(zel_get_key_val_addr(zel) == ZEL_RET_FOUND, "ERROR: could not get key '%s'", zel_q_key_texts[key]);
        uids[key] = zel_uid;
    }
    zel_q_pin_arrays(zel, uids);
    zel_q_set_item_area_registers(q);
    zel_q_private_lists_new(zel);
    q.q_is_ready = 1;
    return q.q_item_addr;
}

// Removes the queues from the store for every process. Items still batched in
// any handle's private lists are gone with them.
extern "C" void zel_q_del(ZEL *zel)
{
    ZEL_ASSERT_HANDLE(zel);
    ZEL_Q &q = zel->q;
    ZEL_ASSERT_NOERRNO(q.q_is_ready == 1, ZEL_Q_NOT_READY_MESSAGE);
    zel_q_unpin_arrays(zel);
    for (uint32_t key = 0; key < ZEL_Q_KEYS; key++) {
        zel_q_make_hash(key);
        ZEL_ASSERT(zel_del_key_val(zel) == ZEL_RET_FOUND, "ERROR: could not del key '%s'", zel_q_key_texts[key]);
    }
    zel_q_lists_free(zel, q.qids_nolock_push);
    zel_q_lists_free(zel, q.qids_nolock_pull);
    q.q_is_ready = 0;
}

// Gives the name the next qid of this handle (names are made through one
// handle); a name that exists already is refused.
extern "C" uint32_t zel_q_new_name(ZEL *zel, const char *name, uint32_t name_len)
{
    zel_q_assert_ready(zel);
    uint32_t qid = zel_q_name_next_qid(zel);
    zel_debug_verbosity_less();
    zel_make_hash(name, name_len);
    uint32_t ret = zel_get_key_val_copy(zel);
    ZEL_ASSERT_NOERRNO(ret == ZEL_RET_NOT_FOUND, "ERROR: %s(): unique queue name already exists!", "zel_q_new_name");
    zel_put_key_val(zel, reinterpret_cast<const char *>(&qid), sizeof qid);
    ZEL_ASSERT(zel_uid != ZEL_UID_NONE, "ERROR: could not put key '%.*s'", static_cast<int>(name_len), name);
    zel_debug_verbosity_more();
    return qid;
}

// The qid of a name given by zel_q_new_name in any process.
extern "C" uint32_t zel_q_get_name(ZEL *zel, const char *name, uint32_t name_len)
{
    zel_q_assert_ready(zel);
    zel_debug_verbosity_less();
    zel_make_hash(name, name_len);
    ZEL_ASSERT(zel_get_key_val_copy(zel) == ZEL_RET_FOUND, "ERROR: could not get key '%.*s'",
               static_cast<int>(name_len), name);
    zel_debug_verbosity_more();
    ZEL_ASSERT(zel_val_len == sizeof(uint32_t), "ERROR: expected key '%.*s' to have size %lu but got size %u",
               static_cast<int>(name_len), name, static_cast<unsigned long>(sizeof(uint32_t)), zel_val_len);
    uint32_t qid;
    memcpy(&qid, zel_val, sizeof qid);
    ZEL_ASSERT(qid < zel->q.qs, "ERROR: expected 0 <= qid < %u but got %u; did you call zel_q_get() or zel_q_new()?",
               zel->q.qs, qid);
    return qid;
}

extern "C" uint32_t zel_q_is_ready(ZEL *zel)
{
    ZEL_ASSERT_HANDLE(zel);
    return zel->q.q_is_ready;
}

// Batches the push; a queue's batch is handed over once it holds
// qids_nolock_max items.
extern "C" void zel_q_push_head(ZEL *zel, uint32_t push_qid, uint32_t push_qiid)
{
    zel_q_assert_ready(zel);
    zel_q_assert_push(zel, "zel_q_push_head", push_qid, push_qiid);
    if (push_qiid == ZEL_QIID_NONE)
        return;
    ZEL_Q &q = zel->q;
    zel_q_link_head(q, q.qids_nolock_push[push_qid], push_qiid);
    if (q.qids_nolock_push[push_qid].size >= q.qids_nolock_max)
        zel_q_flush_with_lock(zel, ZEL_QIID_NONE);
}

// The oldest item of pull_qid visible to this handle, or ZEL_QIID_NONE; the
// registers zel_qiid / zel_qiid_addr / zel_qiid_addr_len describe it.
extern "C" uint32_t zel_q_pull_tail(ZEL *zel, uint32_t pull_qid)
{
    zel_q_assert_ready(zel);
    zel_q_assert_qid(zel, "zel_q_pull_tail", pull_qid);
    ZEL_Q &q = zel->q;
    if (q.qids_nolock_pull[pull_qid].size == 0)
        zel_q_flush_with_lock(zel, pull_qid);
    return zel_q_unlink_tail(q, q.qids_nolock_pull[pull_qid]);
}

// Hands push_qiid on (unless ZEL_QIID_NONE) and pulls the next item of
// pull_qid, taking the queue lock at most once for both.
extern "C" uint32_t zel_q_push_head_pull_tail(ZEL *zel, uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid)
{
    zel_q_assert_ready(zel);
    zel_q_assert_push(zel, "zel_q_push_head_pull_tail", push_qid, push_qiid);
    zel_q_assert_qid(zel, "zel_q_push_head_pull_tail", pull_qid);
    ZEL_Q &q = zel->q;
    bool push_full = false;
    if (push_qiid != ZEL_QIID_NONE) {
        zel_q_link_head(q, q.qids_nolock_push[push_qid], push_qiid);
        push_full = q.qids_nolock_push[push_qid].size >= q.qids_nolock_max;
    }
    if (push_full || q.qids_nolock_pull[pull_qid].size == 0)
        zel_q_flush_with_lock(zel, pull_qid);
    return zel_q_unlink_tail(q, q.qids_nolock_pull[pull_qid]);
}

// Hands every private push batch to the shared lists and, unless pull_qid is
// ZEL_QIID_NONE, fills the private pull list of pull_qid up to a batch.
extern "C" void zel_q_flush(ZEL *zel, uint32_t pull_qid)
{
    zel_q_assert_ready(zel);
    if (pull_qid != ZEL_QIID_NONE)
        zel_q_assert_qid(zel, "zel_q_flush", pull_qid);
    zel_q_flush_with_lock(zel, pull_qid);
}
