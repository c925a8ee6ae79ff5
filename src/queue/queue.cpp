// Queues: a fixed pool of items moved between numbered queues by any attached
// process, without copying. The shared lists, the item links, the queue lock,
// the items and the handles' slots are values of nine reserved keys, used in
// place through pinned addresses; each handle batches its pushes and pulls in
// private lists and takes the queue lock only to exchange whole batches
// (zel_q_flush).
//
// Nothing a process holds is lost when it ends. Its private lists live in its
// slot of "__q_slots", and an item it has pulled and not pushed again carries
// its slot and queue in its `last` link (a field no queue operation reads);
// detaching gives all of it back, and a slot whose process is gone is given
// back by the next handle that takes the queue lock over from it, attaches,
// or calls zel_q_recover. Every change under the queue lock is one step
// recorded in the changer's slot first (ZEL_Q_INTENT_MMAP), so the thread that
// takes the lock over from an owner killed inside a step does the step again.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <vector>

#include "queue/zel.queue.h"

#define ZEL_Q_NOT_READY_MESSAGE "ERROR: have you called zel_q_(new|get)()?"

void (*zel_q_new_step_hook)() = nullptr;

namespace {

// The `last` link of an item pulled to a caller holds ZEL_Q_HAND_BASE + slot *
// qs + qid: above every qiid (q_items * 8 bytes of links fit in 32 bits).
constexpr uint32_t ZEL_Q_HAND_BASE = 0x20000000u;
constexpr uint32_t ZEL_Q_SLOTS_MAX = 64;

uint64_t slot_bytes(uint32_t qs)
{
    uint64_t bytes = sizeof(ZEL_Q_SLOT_MMAP) + 2 * uint64_t(qs) * sizeof(ZEL_QID_MMAP);
    return (bytes + 63) / 64 * 64; // a slot's first line is its owner's alone
}

// As many slots as the marks and the value's 32-bit length allow, up to 64.
uint32_t slots_for(uint32_t qs)
{
    uint64_t by_marks = (uint64_t(UINT32_MAX - 1) - ZEL_Q_HAND_BASE) / qs - 1;
    uint64_t by_size = (uint64_t(UINT32_MAX - 1) - sizeof(ZEL_Q_SLOTS_MMAP) - 64) / slot_bytes(qs);
    return static_cast<uint32_t>(std::min<uint64_t>({ZEL_Q_SLOTS_MAX, by_marks, by_size}));
}

void make_hash(uint32_t key)
{
    zel_make_hash(zel_q_key_texts[key], static_cast<uint32_t>(strlen(zel_q_key_texts[key])));
}

uint32_t *count_field(ZEL_Q &q, uint32_t key)
{
    uint32_t *const fields[ZEL_Q_KEY_QIDS] = {&q.qs, &q.q_items, &q.q_item_size, &q.qids_nolock_max};
    return fields[key];
}

// Byte length of one of the four arrays for the descriptor's counts, in 64
// bits so that a too large pool can be refused instead of wrapping.
uint64_t array_len(const ZEL_Q &q, uint32_t key)
{
    const uint64_t lens[ZEL_Q_KEYS - ZEL_Q_KEY_QIDS] = {
        uint64_t(q.qs) * sizeof(ZEL_QID_MMAP),
        uint64_t(q.q_items) * sizeof(ZEL_QIID_MMAP),
        sizeof(ZEL_Q_LOCK_MMAP),
        uint64_t(q.q_items) * q.q_item_size,
        sizeof(ZEL_Q_SLOTS_MMAP) + 64 + slots_for(q.qs) * slot_bytes(q.qs),
    };
    return lens[key - ZEL_Q_KEY_QIDS];
}

// Maps the four arrays (stored under uids[ZEL_Q_KEY_QIDS..]) apart from their
// tabs, so that their addresses survive growth, compaction and splitting in
// any process, and points the descriptor at them.
void pin_arrays(ZEL *zel, const uint32_t uids[ZEL_Q_KEYS])
{
    char *addr[ZEL_Q_KEYS] = {};
    for (uint32_t key = ZEL_Q_KEY_QIDS; key < ZEL_Q_KEYS; key++) {
        uint32_t val_len = 0;
        addr[key] = zel_pin_uid_val(zel, uids[key], &val_len);
        ZEL_ASSERT(addr[key] != nullptr, "ERROR: could not get key '%s'", zel_q_key_texts[key]);
        uint64_t want = array_len(zel->q, key);
        ZEL_ASSERT_NOERRNO(val_len == want, "ERROR: expected key '%s' to have size %lu but got size %u",
                           zel_q_key_texts[key], static_cast<unsigned long>(want), val_len);
    }
    zel->q.qids = reinterpret_cast<ZEL_QID_MMAP *>(addr[ZEL_Q_KEY_QIDS]);
    zel->q.qiids = reinterpret_cast<ZEL_QIID_MMAP *>(addr[ZEL_Q_KEY_QIIDS]);
    zel->q.q_lock = reinterpret_cast<ZEL_Q_LOCK_MMAP *>(addr[ZEL_Q_KEY_LOCK]);
    zel->q.q_item_addr = addr[ZEL_Q_KEY_ITEMS_ADDR];
    zel->q.q_slots = reinterpret_cast<ZEL_Q_SLOTS_MMAP *>(addr[ZEL_Q_KEY_SLOTS]);
}

void unpin_arrays(ZEL *zel)
{
    ZEL_Q &q = zel->q;
    const void *addr[] = {q.qids, q.qiids, q.q_lock, q.q_item_addr, q.q_slots};
    for (const void *a : addr)
        zel_unpin(zel, a);
    q.q_slots = nullptr;
    q.qids = nullptr;
    q.qiids = nullptr;
    q.q_lock = nullptr;
    q.q_item_addr = nullptr;
}

void list_empty(ZEL_QID_MMAP &list) { list = {ZEL_QIID_NONE, ZEL_QIID_NONE, 0}; }

ZEL_QID_MMAP *lists_alloc(ZEL *zel)
{
    size_t bytes = size_t(zel->q.qs) * sizeof(ZEL_QID_MMAP);
    auto *lists = static_cast<ZEL_QID_MMAP *>(malloc(bytes));
    ZEL_ASSERT(lists != nullptr, "ERROR: malloc(%lu): %u", static_cast<unsigned long>(bytes), errno);
    zel->count_xalloc++;
    for (uint32_t qid = 0; qid < zel->q.qs; qid++)
        list_empty(lists[qid]);
    return lists;
}

void lists_free(ZEL *zel, ZEL_QID_MMAP *&lists)
{
    if (lists == nullptr)
        return;
    free(lists);
    lists = nullptr;
    zel->count_xalloc--;
}

[[gnu::always_inline]] inline void zel_q_assert_ready(ZEL *zel)
{
    zel_assert_attached(zel);
    ZEL_ASSERT_NOERRNO(zel->q.q_is_ready == 1, ZEL_Q_NOT_READY_MESSAGE);
}

// Ids out of range would index past the shared arrays: refuse them before
// anything is changed.
void assert_qid(const ZEL *zel, const char *func, uint32_t qid)
{
    ZEL_ASSERT_NOERRNO(qid < zel->q.qs, "ERROR: %s(): qid %u out of range; expected qid < %u", func, qid, zel->q.qs);
}

void assert_qiid(const ZEL *zel, const char *func, uint32_t qiid)
{
    ZEL_ASSERT_NOERRNO(qiid < zel->q.q_items, "ERROR: %s(): qiid %u out of range; expected qiid < %u", func, qiid,
                       zel->q.q_items);
}

// The bytes a set-up of these counts can take on the file system at most:
// each value (and the set-up marker) in a tab file of its own that is new and
// then grows by the record and a page. Checked before anything is put, so that
// a file system without that room refuses the set-up while the store is
// still untouched.
uint64_t new_room(const ZEL_Q &q)
{
    auto one = [](uint64_t key_len, uint64_t val_len) {
        uint64_t record = key_len + val_len + 64; // a record's header and padding, generously
        return ZEL_TAB_SIZE_NEW + (record + ZEL_PAGE_SIZE - 1) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE + ZEL_PAGE_SIZE;
    };
    uint64_t room = one(strlen(ZEL_Q_MAKER_KEY), sizeof(ZEL_Q_MAKER_MMAP));
    for (uint32_t key = 0; key < ZEL_Q_KEYS; key++)
        room += one(strlen(zel_q_key_texts[key]), key < ZEL_Q_KEY_QIDS ? sizeof(uint32_t) : array_len(q, key));
    return room;
}

// The set-up checks: all of them run before the store is touched, so that a
// refused call leaves no half-made queues behind.
void new_checks(const ZEL *zel, const ZEL_Q &q)
{
    ZEL_ASSERT_NOERRNO(q.q_is_ready == 0, "ERROR: zel_q_new() already called");
    ZEL_ASSERT_NOERRNO(q.qs > 2, "ERROR: qs must be > 2");
    ZEL_ASSERT_NOERRNO(q.q_items > 2, "ERROR: q_items must be > 2");
    ZEL_ASSERT_NOERRNO(q.qids_nolock_max != 0, "ERROR: qids_nolock_max must be > 0");
    ZEL_ASSERT_NOERRNO(q.qids_nolock_max < q.q_items, "ERROR: qids_nolock_max must be < q_items");
    // An item holds its id text ("%08x" and a NUL) in its first 9 bytes.
    ZEL_ASSERT(q.q_item_size > 8, "ERROR: q_item_size must be > 8 to hold the item id text but is %u", q.q_item_size);
    for (uint32_t key = ZEL_Q_KEY_QIDS; key < ZEL_Q_KEYS; key++) {
        uint64_t len = array_len(q, key);
        ZEL_ASSERT_NOERRNO(len < UINT32_MAX, "ERROR: key '%s' would need %lu bytes; qs %u, q_items %u, q_item_size %u",
                           zel_q_key_texts[key], static_cast<unsigned long>(len), q.qs, q.q_items, q.q_item_size);
    }
    uint64_t room = new_room(q), available = zel_get_vfs_available(zel->path);
    if (available < room)
        zel_tab_room_short(zel, room, available);
}

// The links of one item. Links and list ends come from shared memory that
// any process may have damaged: one that names no item ends the process
// before it is followed. Every push and pull follows one, so the check is a
// compare in line and the report is out of the way.
[[noreturn, gnu::cold, gnu::noinline]] void zel_q_link_damaged(uint32_t items, uint32_t qiid)
{
    ZEL_ASSERT_NOERRNO(false, "ERROR: queue link names item %u but there are only %u items; the queues are damaged",
                       qiid, items);
    __builtin_unreachable();
}

[[gnu::always_inline]] inline ZEL_QIID_MMAP &zel_q_link(ZEL_Q &q, uint32_t qiid)
{
    if (__builtin_expect(qiid >= q.q_items, 0))
        zel_q_link_damaged(q.q_items, qiid);
    return q.qiids[qiid];
}

// Every list empty except queue 0, which holds all items in qiid order.
void lists_init(ZEL_Q &q)
{
    for (uint32_t qid = 0; qid < q.qs; qid++)
        list_empty(q.qids[qid]);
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

void set_item_area_registers(const ZEL_Q &q)
{
    zel_qiid_addr = q.q_item_addr;
    zel_qiid_addr_len = q.q_items * q.q_item_size;
}

// The item links as a push or a pull reads them, copied from the descriptor
// once a call: the barriers that order their stores to shared memory would
// otherwise have the compiler read the descriptor again after each.
struct ZEL_Q_HOT {
    ZEL_QIID_MMAP *links;
    uint32_t items;
};

[[gnu::always_inline]] inline ZEL_Q_HOT zel_q_hot(const ZEL_Q &q) { return {q.qiids, q.q_items}; }

[[gnu::always_inline]] inline ZEL_QIID_MMAP &zel_q_link(const ZEL_Q_HOT &h, uint32_t qiid)
{
    if (__builtin_expect(qiid >= h.items, 0))
        zel_q_link_damaged(h.items, qiid);
    return h.links[qiid];
}

// Links qiid (checked by the caller) at the head of a private push list and
// returns the list's new size. The order of the writes lets a killed
// process's list be walked from its tail: the item is reachable (its next
// ends the list) before its mark of an item in the caller's hand goes, and
// `size` is counted again by the walk. The compiler barriers keep that
// order; a kill sees every store made before it.
[[gnu::always_inline]] inline uint32_t zel_q_link_head(const ZEL_Q_HOT &h, ZEL_QID_MMAP &list, uint32_t qiid)
{
    ZEL_QIID_MMAP &item = h.links[qiid];
    uint32_t old_head = list.head, size = list.size;
    item.next = ZEL_QIID_NONE;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (old_head == ZEL_QIID_NONE)
        list.tail = qiid;
    else
        zel_q_link(h, old_head).next = qiid;
    list.head = qiid;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    item.last = old_head;
    list.size = size + 1;
    return size + 1;
}

[[gnu::cold, gnu::noinline]] uint32_t zel_q_pulled_none()
{
    zel_qiid_here = ZEL_QIID_NONE;
    zel_qiid_addr_here = nullptr;
    zel_qiid_addr_len_here = 0;
    return ZEL_QIID_NONE;
}

// Returns the tail of private pull list `list` of qid, or ZEL_QIID_NONE when
// it is empty; either way the pull registers describe the result. The item
// is marked as in this handle's hand, from qid, before it leaves the list.
// The new tail keeps its `last` (its neighbour toward the tail, the item
// just pulled): no queue operation reads it, a give-back walks the list
// afresh, and leaving it spares every pull a write to a second item's links.
[[gnu::always_inline]] inline uint32_t zel_q_unlink_tail(const ZEL_Q &q, ZEL_QID_MMAP &list, uint32_t qid)
{
    uint32_t size = list.size;
    if (__builtin_expect(size == 0, 0))
        return zel_q_pulled_none();
    uint32_t qiid = list.tail;
    ZEL_QIID_MMAP &item = zel_q_link(zel_q_hot(q), qiid);
    uint32_t next = item.next;
    item.last = q.hand_mark + qid;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    list.tail = next;
    if (next == ZEL_QIID_NONE)
        list.head = ZEL_QIID_NONE;
    list.size = size - 1;
    zel_qiid_here = qiid;
    zel_qiid_addr_here = q.q_item_addr + uint64_t(qiid) * q.q_item_size;
    zel_qiid_addr_len_here = q.q_item_size;
    return qiid;
}

// ---- steps under the queue lock -------------------------------------------------

// List `list` of slot `slot` (push lists 0..qs-1, pull lists qs..2qs-1), or
// null when the step has no private list in a slot.
ZEL_QID_MMAP *slot_list(const ZEL_Q &q, uint32_t slot, uint32_t list)
{
    if (slot >= q.q_slots->slots || list >= 2 * q.qs)
        return nullptr;
    return &zel_q_slot_at(q, slot)->lists[list];
}

// This handle's slot for a step's record, or ZEL_QIID_NONE without one.
uint32_t own_slot(const ZEL_Q &q) { return q.slot < q.q_slots->slots ? q.slot : ZEL_QIID_NONE; }

// Does step t from the values it recorded; priv is the private list it
// empties (to head, to tail) or fills (take), null when there is none.
void step_apply(ZEL_Q &q, const ZEL_Q_INTENT_MMAP &t, ZEL_QID_MMAP *priv)
{
    ZEL_QID_MMAP &s = q.qids[t.qid];
    switch (t.kind) {
    case ZEL_Q_STEP_TO_HEAD:
        zel_q_link(q, t.first).last = t.s_head;
        zel_q_link(q, t.last).next = ZEL_QIID_NONE;
        if (t.s_head == ZEL_QIID_NONE)
            s.tail = t.first;
        else
            zel_q_link(q, t.s_head).next = t.first;
        s.head = t.last;
        s.size = t.s_size + t.n;
        break;
    case ZEL_Q_STEP_TO_TAIL:
        zel_q_link(q, t.last).next = t.s_tail;
        if (t.s_tail == ZEL_QIID_NONE)
            s.head = t.last;
        else
            zel_q_link(q, t.s_tail).last = t.last;
        s.tail = t.first;
        zel_q_link(q, t.first).last = ZEL_QIID_NONE;
        s.size = t.s_size + t.n;
        break;
    case ZEL_Q_STEP_TAKE:
        zel_q_link(q, t.first).last = t.p_head;
        zel_q_link(q, t.last).next = ZEL_QIID_NONE;
        if (priv != nullptr) {
            if (t.p_head == ZEL_QIID_NONE)
                priv->tail = t.first;
            else
                zel_q_link(q, t.p_head).next = t.first;
            priv->head = t.last;
            priv->size = t.p_size + t.n;
        }
        s.size = t.s_size - t.n;
        s.tail = s.size == 0 ? ZEL_QIID_NONE : t.rest;
        if (s.size == 0)
            s.head = ZEL_QIID_NONE;
        return;
    default: return;
    }
    if (priv != nullptr)
        list_empty(*priv);
}

// Records step t in this handle's intent, does it, and clears the record.
void step_recorded(ZEL_Q &q, ZEL_Q_INTENT_MMAP t, ZEL_QID_MMAP *priv)
{
    ZEL_Q_INTENT_MMAP &rec = *q.intent;
    uint32_t kind = t.kind;
    t.kind = ZEL_Q_STEP_NONE;
    rec = t;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    rec.kind = kind;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    step_apply(q, rec, priv);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    rec.kind = ZEL_Q_STEP_NONE;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

ZEL_Q_INTENT_MMAP step_of(const ZEL_Q &q, uint32_t kind, uint32_t qid, uint32_t first, uint32_t last, uint32_t n,
                          uint32_t slot, uint32_t list)
{
    const ZEL_QID_MMAP &s = q.qids[qid];
    return {kind, qid, first, last, n, s.head, s.tail, s.size, 0, 0, ZEL_QIID_NONE, slot, list, 0};
}

// Appends private list x (oldest first) to the head of shared list qid, as
// if its items had been pushed one by one, and empties x.
void to_head(ZEL_Q &q, uint32_t qid, ZEL_QID_MMAP &x, uint32_t slot, uint32_t list)
{
    step_recorded(q, step_of(q, ZEL_Q_STEP_TO_HEAD, qid, x.tail, x.head, x.size, slot, list), &x);
}

// Puts items first..last (n of them, oldest first; a private list priv, or
// one item) back before the oldest item of shared list qid: they were taken
// from it before anything it holds now.
void to_tail(ZEL_Q &q, uint32_t qid, uint32_t first, uint32_t last, uint32_t n, ZEL_QID_MMAP *priv, uint32_t slot,
             uint32_t list)
{
    step_recorded(q, step_of(q, ZEL_Q_STEP_TO_TAIL, qid, first, last, n, slot, list), priv);
}

// Moves the n oldest items of shared list qid to the head of private list p.
// Taking all of the list needs no walk along its links: its last item is its
// head. That keeps the lock short in the common case of a consumer that keeps
// up, and the links are read anyway, outside the lock, as the items are pulled.
void take_from_list(ZEL_Q &q, uint32_t qid, ZEL_QID_MMAP &p, uint32_t n, uint32_t slot, uint32_t list)
{
    const ZEL_QID_MMAP &s = q.qids[qid];
    uint32_t first = s.tail, last = s.head;
    if (n != s.size) {
        last = first;
        for (uint32_t i = 1; i < n; i++)
            last = zel_q_link(q, last).next;
    }
    ZEL_Q_INTENT_MMAP t = step_of(q, ZEL_Q_STEP_TAKE, qid, first, last, n, slot, list);
    t.p_head = p.head;
    t.p_size = p.size;
    t.rest = zel_q_link(q, last).next;
    step_recorded(q, t, &p);
}

void exchange_batches(ZEL_Q &q, uint32_t pull_qid)
{
    uint32_t own = own_slot(q);
    for (uint32_t qid = 0; qid < q.qs; qid++)
        if (q.qids_nolock_push[qid].size != 0)
            to_head(q, qid, q.qids_nolock_push[qid], own, qid);
    if (pull_qid == ZEL_QIID_NONE)
        return;
    ZEL_QID_MMAP &p = q.qids_nolock_pull[pull_qid];
    if (p.size >= q.qids_nolock_max)
        return;
    uint32_t n = q.qids_nolock_max - p.size;
    if (n > q.qids[pull_qid].size)
        n = q.qids[pull_qid].size;
    if (n != 0)
        take_from_list(q, pull_qid, p, n, own, q.qs + pull_qid);
}

// ---- slots and what a gone process held ------------------------------------------

// The start time (clock ticks after boot) and state letter of a process from
// /proc; false when it could not be read, errno ENOENT when it has no entry.
bool proc_stat(int32_t pid, uint64_t *start, char *state)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')'); // the command name may hold anything
    unsigned long long ticks = 0;
    if (p == nullptr ||
        sscanf(p + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", state,
               &ticks) != 2) {
        errno = EINVAL;
        return false;
    }
    *start = ticks;
    return true;
}

// A file of the store that every handle with queues maps for as long as it
// holds its slot (the slots' pinned value, the header), named by `at`, where
// this process maps it; looked up once per pass over the slots.
struct ZEL_Q_STORE_FILE {
    const void *at;
    int found = -1; // not looked up yet
    ZEL_MAPPED_FILE file{};
};

// The slot of a process whose /proc entry could not be read is kept; says so.
void warn_slot_kept(int32_t pid, const char *entry, int err)
{
    ZEL_WARN("WARN: cannot tell whether process %d still has the store mapped (/proc/%d/%s: %s); its queue slot and "
             "the items it holds are kept",
             pid, pid, entry, strerror(err));
}

// Whether the process that owns a used slot still runs its handle: gone, a
// zombie, its pid taken by a later process, or a process that no longer maps
// the store (it has run another program, which cannot give back) all count as
// ended. In doubt it runs (an entry this process cannot read, say
// for want of a file descriptor, or another user's process, said once per
// look): giving back the slot of a live handle would put the items it holds
// on the shared lists a second time, while keeping a dead one's only delays
// its give-back.
bool owner_alive(const ZEL_Q_SLOT_MMAP &slot, ZEL_Q_STORE_FILE &store)
{
    if (slot.pid == getpid())
        return true;
    if (kill(slot.pid, 0) != 0 && errno == ESRCH)
        return false;
    uint64_t start = 0;
    char state = '?';
    if (!proc_stat(slot.pid, &start, &state)) {
        if (errno != ENOENT)
            return true;
        // No entry for a process that took the signal above: it ended since,
        // or /proc is mounted to hide other users' processes (hidepid).
        if (kill(slot.pid, 0) != 0 && errno == ESRCH)
            return false;
        warn_slot_kept(slot.pid, "stat", ENOENT);
        return true;
    }
    if (state == 'Z' || state == 'X' || start != slot.start)
        return false;
    if (store.found < 0)
        store.found = zel_mapped_file_at(store.at, &store.file);
    if (store.found == 0)
        return true;
    ZEL_MAPS maps = zel_proc_maps(static_cast<uint32_t>(slot.pid), store.file);
    if (maps == ZEL_MAPS::unknown)
        warn_slot_kept(slot.pid, "maps", errno);
    return maps != ZEL_MAPS::no;
}

// Recounts list l from its tail along `next` (a kill may have cut a push or
// a pull short), giving each item its neighbour toward the tail as `last`:
// that also clears the mark of an item whose pull was cut short while it was
// still the tail. Changes nothing when l is whole; doing it twice does the same.
void list_rebuild(ZEL_Q &q, ZEL_QID_MMAP &l)
{
    uint32_t n = 0, prev = ZEL_QIID_NONE;
    for (uint32_t x = l.tail; x != ZEL_QIID_NONE && n < q.q_items; x = zel_q_link(q, x).next) {
        zel_q_link(q, x).last = prev;
        prev = x;
        n++;
    }
    l.head = prev;
    l.tail = n == 0 ? ZEL_QIID_NONE : l.tail;
    l.size = n;
}

// Calls fn(qiid, qid) for every item pulled to the caller of slot's handle and
// not pushed again (qid: the queue it came from). Reads every item's links.
template <typename Fn> void for_each_in_hand(const ZEL_Q &q, uint32_t slot, Fn fn)
{
    uint32_t mark = ZEL_Q_HAND_BASE + slot * q.qs;
    for (uint32_t qiid = 0; qiid < q.q_items; qiid++) {
        uint32_t last = zel_load_relaxed(q.qiids[qiid].last);
        if (last >= mark && last - mark < q.qs)
            fn(qiid, last - mark);
    }
}

// The items of one queue in one handle's hand (qiid order), in the order they
// were pulled. A pull leaves an item's `next` as it was, naming the item that
// followed it in the pull batch, which was pulled after it; `next` changes
// only when the item is pushed, so among the items still in the hand every
// such link holds. Items the links do not order (a run broken by an item
// pushed on meanwhile) keep qiid order.
std::vector<uint32_t> pull_order(const ZEL_Q &q, const std::vector<uint32_t> &hand)
{
    std::vector<uint32_t> after(hand.size(), UINT32_MAX), before(hand.size(), 0), order;
    auto index_of = [&](uint32_t qiid) {
        auto at = std::lower_bound(hand.begin(), hand.end(), qiid);
        return at != hand.end() && *at == qiid ? uint32_t(at - hand.begin()) : UINT32_MAX;
    };
    for (uint32_t i = 0; i < hand.size(); i++) {
        uint32_t j = index_of(zel_load_relaxed(q.qiids[hand[i]].next));
        if (j != UINT32_MAX && j != i) {
            after[i] = j;
            before[j]++;
        }
    }
    // Smallest qiid first among those with nothing left to come before them.
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> ready;
    for (uint32_t i = 0; i < hand.size(); i++)
        if (before[i] == 0)
            ready.push(i);
    while (!ready.empty()) {
        uint32_t i = ready.top();
        ready.pop();
        order.push_back(hand[i]);
        uint32_t j = after[i];
        if (j != UINT32_MAX && --before[j] == 0)
            ready.push(j);
    }
    // Links damaged into a ring order nothing: those items still go back.
    for (uint32_t i = 0; i < hand.size(); i++)
        if (before[i] != 0)
            order.push_back(hand[i]);
    return order;
}

// Gives back what slot holds: its push lists go to their queues as a flush
// would, its pull lists and the items in its caller's hand back to the tail
// end of the queues they came from. Queue lock held. Returns the items.
uint32_t slot_give_back(ZEL_Q &q, uint32_t slot)
{
    uint32_t given = 0;
    for (uint32_t list = 0; list < 2 * q.qs; list++)
        list_rebuild(q, *slot_list(q, slot, list));
    for (uint32_t list = 0; list < 2 * q.qs; list++) {
        ZEL_QID_MMAP &l = *slot_list(q, slot, list);
        given += l.size;
        if (l.size == 0)
            continue;
        if (list < q.qs)
            to_head(q, list, l, slot, list);
        else
            to_tail(q, list - q.qs, l.tail, l.head, l.size, &l, slot, list);
    }
    std::vector<std::vector<uint32_t>> in_hand(q.qs);
    for_each_in_hand(q, slot, [&](uint32_t qiid, uint32_t qid) { in_hand[qid].push_back(qiid); });
    for (uint32_t qid = 0; qid < q.qs; qid++) {
        // Each goes in front of the tail: the last pulled goes first.
        std::vector<uint32_t> order = pull_order(q, in_hand[qid]);
        for (auto at = order.rbegin(); at != order.rend(); ++at)
            to_tail(q, qid, *at, *at, 1, nullptr, ZEL_QIID_NONE, ZEL_QIID_NONE);
        given += static_cast<uint32_t>(order.size());
    }
    return given;
}

// Gives back every slot whose process has ended and frees it. Queue lock held.
uint32_t recover_dead(ZEL_Q &q)
{
    uint32_t given = 0;
    ZEL_Q_STORE_FILE store{q.q_slots};
    for (uint32_t slot = 0; slot < q.q_slots->slots; slot++) {
        ZEL_Q_SLOT_MMAP &s = *zel_q_slot_at(q, slot);
        if (s.pid == 0 || owner_alive(s, store))
            continue;
        given += slot_give_back(q, slot);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        s.pid = 0;
    }
    return given;
}

// Run by the thread that took the queue lock over from a dead owner: the step
// the owner recorded is done again (only an owner of the lock records one),
// then the slots of ended processes are given back.
void repair(ZEL_Q &q)
{
    for (uint32_t slot = 0; slot <= q.q_slots->slots; slot++) {
        ZEL_Q_INTENT_MMAP &t = slot < q.q_slots->slots ? zel_q_slot_at(q, slot)->intent : q.q_slots->intent;
        if (t.kind == ZEL_Q_STEP_NONE)
            continue;
        step_apply(q, t, slot_list(q, t.slot, t.list));
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        t.kind = ZEL_Q_STEP_NONE;
    }
    recover_dead(q);
}

void queue_lock(ZEL_Q &q)
{
    zel_debug_verbosity_less();
    bool forced = zel_spin_lock_take(&q.q_lock->lock);
    zel_debug_verbosity_more();
    if (forced)
        repair(q);
}

void queue_unlock(ZEL_Q &q)
{
    zel_debug_verbosity_less();
    zel_spin_unlock(&q.q_lock->lock);
    zel_debug_verbosity_more();
}

// Points the handle at its private lists: those of slot `slot`, or, when every
// slot is taken by a live handle (slot == slots), lists on the heap, which a
// killed process cannot give back.
void use_slot(ZEL *zel, uint32_t slot)
{
    ZEL_Q &q = zel->q;
    q.slot = slot;
    q.hand_mark = ZEL_Q_HAND_BASE + slot * q.qs;
    q.owner_pid = getpid();
    if (slot == q.q_slots->slots) {
        ZEL_WARN("%s() // WARN: all %u queue slots are held by live handles; this handle's batches are lost if "
                 "its process is killed",
                 "zel_q_get", q.q_slots->slots);
        q.qids_nolock_push = lists_alloc(zel);
        q.qids_nolock_pull = lists_alloc(zel);
        q.intent = &q.q_slots->intent;
        return;
    }
    ZEL_Q_SLOT_MMAP &s = *zel_q_slot_at(q, slot);
    q.qids_nolock_push = s.lists;
    q.qids_nolock_pull = s.lists + q.qs;
    q.intent = &s.intent;
}

// Takes a free slot for this handle (after giving back those of ended
// processes): its owner's start time and empty lists first, its pid last,
// under the lock. A slot no handle has used yet holds zeros, and a zero list
// names item 0 as its tail: if its pid came first, a claimer killed before
// emptying the lists would leave a used slot whose give-back walks a shared
// list from item 0 and hands its items over a second time.
void claim_slot(ZEL *zel)
{
    ZEL_Q &q = zel->q;
    q.intent = &q.q_slots->intent; // until the handle has a slot of its own
    q.slot = q.q_slots->slots;
    queue_lock(q);
    recover_dead(q);
    uint32_t slot = 0;
    while (slot < q.q_slots->slots && zel_q_slot_at(q, slot)->pid != 0)
        slot++;
    if (slot < q.q_slots->slots) {
        ZEL_Q_SLOT_MMAP &s = *zel_q_slot_at(q, slot);
        uint64_t start = 0;
        char state;
        int32_t pid = getpid();
        (void)proc_stat(pid, &start, &state);
        s.start = start;
        s.intent.kind = ZEL_Q_STEP_NONE;
        for (uint32_t list = 0; list < 2 * q.qs; list++)
            list_empty(s.lists[list]);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        s.pid = pid;
    }
    use_slot(zel, slot);
    queue_unlock(q);
}

void slots_init(ZEL_Q &q)
{
    memset(q.q_slots, 0, sizeof(ZEL_Q_SLOTS_MMAP));
    q.q_slots->slots = slots_for(q.qs);
    q.q_slots->slot_size = static_cast<uint32_t>(slot_bytes(q.qs));
    for (uint32_t slot = 0; slot < q.q_slots->slots; slot++)
        memset(zel_q_slot_at(q, slot), 0, sizeof(ZEL_Q_SLOT_MMAP));
}

// Releases the handle's private lists: a slot is freed for the next handle,
// lists on the heap are freed.
void release_lists(ZEL *zel)
{
    ZEL_Q &q = zel->q;
    if (q.q_slots != nullptr && q.slot < q.q_slots->slots) {
        q.qids_nolock_push = nullptr;
        q.qids_nolock_pull = nullptr;
    }
    lists_free(zel, q.qids_nolock_push);
    lists_free(zel, q.qids_nolock_pull);
}

// True when a flush would change nothing: no private push waits and the pull
// batch of pull_qid cannot grow. The shared size is read without the lock, so
// a process that polls an empty queue does not keep the lock line from the
// processes that fill it; a push that lands meanwhile is taken by the next
// flush, just as if this one had run before it.
bool flush_is_idle(const ZEL_Q &q, uint32_t pull_qid)
{
    for (uint32_t qid = 0; qid < q.qs; qid++)
        if (q.qids_nolock_push[qid].size != 0)
            return false;
    if (pull_qid == ZEL_QIID_NONE || q.qids_nolock_pull[pull_qid].size >= q.qids_nolock_max)
        return true;
    return zel_load_relaxed(q.qids[pull_qid].size) == 0;
}

void flush_with_lock(ZEL *zel, uint32_t pull_qid)
{
    ZEL_Q &q = zel->q;
    if (flush_is_idle(q, pull_qid))
        return;
    queue_lock(q);
    exchange_batches(q, pull_qid);
    queue_unlock(q);
}

// Checks a push of push_qiid onto push_qid; a push of ZEL_QIID_NONE pushes
// nothing, so its queue is not looked at.
void assert_push(const ZEL *zel, const char *func, uint32_t push_qid, uint32_t push_qiid)
{
    if (push_qiid == ZEL_QIID_NONE)
        return;
    assert_qid(zel, func, push_qid);
    assert_qiid(zel, func, push_qiid);
}

// Assigns the next qid of this handle to a name; q_next only ever grows.
uint32_t name_next_qid(ZEL *zel)
{
    uint32_t qid = zel->q.q_next++;
    ZEL_ASSERT(zel->q.q_next <= zel->q.qs, "ERROR: called %s() %u times but only allocated %u queues", "zel_q_new_name",
               zel->q.q_next, zel->q.qs);
    return qid;
}

// ---- a set-up seen whole or not at all ----------------------------------------
//
// "__qs" is put last, once every other value is written: its presence means
// the queues exist. While a set-up is under way the key ZEL_Q_MAKER_KEY names
// its maker, put only when missing, so one process at a time makes queues.
// A maker that has ended (as a slot's owner does: gone, a zombie, its pid
// reused) leaves a half-made set-up; the next zel_q_new deletes its marker and
// its values and starts again, and zel_q_get answers as for a store without
// queues. While the maker lives, both wait for it.

void new_step()
{
    if (__builtin_expect(zel_q_new_step_hook != nullptr, 0))
        zel_q_new_step_hook();
}

bool key_present(ZEL *zel, const char *key)
{
    zel_make_hash(key, static_cast<uint32_t>(strlen(key)));
    return zel_get_key_val_copy(zel) == ZEL_RET_FOUND;
}

// The marker of a set-up under way, if there is one. A value of another size
// (damaged) reads as that of an ended maker, with the token it starts with.
bool maker_get(ZEL *zel, ZEL_Q_MAKER_MMAP *maker)
{
    zel_make_hash(ZEL_Q_MAKER_KEY, static_cast<uint32_t>(strlen(ZEL_Q_MAKER_KEY)));
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND)
        return false;
    *maker = {};
    memcpy(maker, zel_val, std::min<size_t>(zel_val_len, sizeof *maker));
    if (zel_val_len != sizeof *maker)
        maker->pid = 0;
    return true;
}

bool maker_alive(const ZEL *zel, const ZEL_Q_MAKER_MMAP &maker)
{
    if (maker.pid <= 0)
        return false;
    ZEL_Q_SLOT_MMAP owner{};
    owner.pid = maker.pid;
    owner.start = maker.start;
    ZEL_Q_STORE_FILE store{zel->zel_mmap};
    return owner_alive(owner, store);
}

// Deletes the marker if it still holds `token`.
void maker_del(ZEL *zel, uint32_t token)
{
    zel_make_hash(ZEL_Q_MAKER_KEY, static_cast<uint32_t>(strlen(ZEL_Q_MAKER_KEY)));
    zel_ttl = token;
    (void)zel_del_key_val(zel);
    zel_ttl = 0;
}

// This process's marker, with a token unlike `unlike` (the token of the
// marker just deleted, which a racing claimer may still try to delete).
ZEL_Q_MAKER_MMAP maker_self(uint32_t unlike)
{
    ZEL_Q_MAKER_MMAP me{};
    me.pid = getpid();
    char state;
    (void)proc_stat(me.pid, &me.start, &state);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mix = (uint64_t(uint32_t(me.pid)) << 32 ^ zel_lock_our_tid() ^ me.start * 0x9E3779B97F4A7C15ull) +
                   uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
    mix *= 0xBF58476D1CE4E5B9ull;
    me.token = static_cast<uint32_t>(mix >> 32);
    while (me.token == 0 || me.token == unlike)
        me.token++;
    return me;
}

// Becomes the store's one queue maker, waiting while a live one is at work
// and clearing the marker of an ended one. Returns this set-up's marker.
ZEL_Q_MAKER_MMAP maker_claim(ZEL *zel)
{
    uint32_t deleted = 0;
    for (;;) {
        ZEL_Q_MAKER_MMAP me = maker_self(deleted), found;
        zel_make_hash(ZEL_Q_MAKER_KEY, static_cast<uint32_t>(strlen(ZEL_Q_MAKER_KEY)));
        if (zel_put_key_val_if_absent(zel, reinterpret_cast<const char *>(&me), sizeof me) != ZEL_RET_FOUND) {
            ZEL_ASSERT(zel_uid != ZEL_UID_NONE, "ERROR: could not put key: %s", ZEL_Q_MAKER_KEY);
            return me;
        }
        if (!maker_get(zel, &found))
            continue;
        if (maker_alive(zel, found)) {
            usleep(1000);
            continue;
        }
        maker_del(zel, found.token);
        deleted = found.token;
    }
}

// Removes what an ended set-up (or a removal cut short) left of the values.
void leftovers_del(ZEL *zel)
{
    for (uint32_t key = 0; key < ZEL_Q_KEYS; key++) {
        make_hash(key);
        while (zel_del_key_val(zel) == ZEL_RET_FOUND)
            new_step();
    }
}

[[noreturn]] void zel_q_new_refused()
{
    ZEL_ASSERT_NOERRNO(false, "ERROR: zel_q_new(): the store has queues already; attach to them with zel_q_get()");
    __builtin_unreachable();
}

// Waits while a live maker sets the queues up; true when they exist.
bool await_setup(ZEL *zel)
{
    for (;;) {
        if (key_present(zel, zel_q_key_texts[ZEL_Q_KEY_QS]))
            return true;
        ZEL_Q_MAKER_MMAP maker;
        if (!maker_get(zel, &maker) || !maker_alive(zel, maker))
            return key_present(zel, zel_q_key_texts[ZEL_Q_KEY_QS]); // a maker may just have finished
        usleep(1000);
    }
}

// The set-up's writes, its marker claimed: every key but "__qs", the arrays
// pinned and made, this handle's slot, then "__qs" and the marker's removal.
void make(ZEL *zel, const ZEL_Q_MAKER_MMAP &me)
{
    ZEL_Q &q = zel->q;
    leftovers_del(zel);
    uint32_t uids[ZEL_Q_KEYS];
    for (uint32_t key = ZEL_Q_KEY_ITEMS; key < ZEL_Q_KEYS; key++) {
        make_hash(key);
        if (key < ZEL_Q_KEY_QIDS)
            zel_put_key_val(zel, reinterpret_cast<const char *>(count_field(q, key)), sizeof(uint32_t));
        else
            zel_put_key_val_pinned(zel, nullptr, static_cast<uint32_t>(array_len(q, key)));
        uids[key] = zel_uid;
        ZEL_ASSERT(uids[key] != ZEL_UID_NONE, "ERROR: could not put key: %s", zel_q_key_texts[key]);
        new_step();
    }
    zel_debug_verbosity_more();

    pin_arrays(zel, uids);
    lists_init(q);
    slots_init(q);
    new_step();
    claim_slot(zel);
    new_step();

    zel_debug_verbosity_less();
    make_hash(ZEL_Q_KEY_QS);
    zel_put_key_val(zel, reinterpret_cast<const char *>(&q.qs), sizeof(uint32_t));
    ZEL_ASSERT(zel_uid != ZEL_UID_NONE, "ERROR: could not put key: %s", zel_q_key_texts[ZEL_Q_KEY_QS]);
    new_step();
    maker_del(zel, me.token);
    zel_debug_verbosity_more();
    new_step();
}

// Undoes a set-up that a call returning its errors refused part-way (nothing
// else unwinds). Its marker names this very process, which would wait for
// itself at its next set-up; its remains go as those of a maker that ended
// would, unless "__qs" is there already: then the queues are whole and other
// handles may be using them, and only this handle's part of them goes.
void new_undo(ZEL *zel, const ZEL_Q_MAKER_MMAP &me)
{
    ZEL_Q &q = zel->q;
    if (q.qids_nolock_push != nullptr)
        release_lists(zel);
    if (q.qids != nullptr)
        unpin_arrays(zel);
    if (!key_present(zel, zel_q_key_texts[ZEL_Q_KEY_QS]))
        leftovers_del(zel);
    maker_del(zel, me.token);
}

} // namespace

extern "C" void *zel_q_new(ZEL *zel, uint32_t qs, uint32_t q_items, uint32_t q_item_size, uint32_t qids_nolock_max)
{
    zel_assert_attached(zel);
    ZEL_Q &q = zel->q;
    q.qs = qs;
    q.q_items = q_items;
    q.q_item_size = q_item_size;
    q.qids_nolock_max = qids_nolock_max;
    new_checks(zel, q);

    zel_debug_verbosity_less();
    if (key_present(zel, zel_q_key_texts[ZEL_Q_KEY_QS]))
        zel_q_new_refused();
    ZEL_Q_MAKER_MMAP me = maker_claim(zel);
    bool made_meanwhile = false;
    try {
        new_step();
        made_meanwhile = key_present(zel, zel_q_key_texts[ZEL_Q_KEY_QS]); // while this call waited
        if (!made_meanwhile)
            make(zel, me);
    } catch (const ZEL_ERROR_UNWIND &) {
        new_undo(zel, me);
        throw;
    }
    if (made_meanwhile) {
        maker_del(zel, me.token);
        zel_q_new_refused();
    }
    set_item_area_registers(q);
    q.q_is_ready = 1;
    return q.q_item_addr;
}

// Attaches this handle to the queues another handle made. A handle that is
// ready already is refused: replacing its private lists would silently lose
// the items batched in them.
extern "C" void *zel_q_get(ZEL *zel)
{
    zel_assert_attached(zel);
    ZEL_Q &q = zel->q;
    ZEL_ASSERT_NOERRNO(q.q_is_ready == 0, "ERROR: zel_q_get() already called; the queues are ready in this handle");
    ZEL_ASSERT(await_setup(zel), "ERROR: could not get key '%s'", zel_q_key_texts[ZEL_Q_KEY_QS]);
    for (uint32_t key = 0; key < ZEL_Q_KEY_QIDS; key++) {
        make_hash(key);
        ZEL_ASSERT(zel_get_key_val_copy(zel) == ZEL_RET_FOUND, "ERROR: could not get key '%s'", zel_q_key_texts[key]);
        ZEL_ASSERT_NOERRNO(zel_val_len == sizeof(uint32_t), "ERROR: expected key '%s' to have size %lu but got size %u",
                           zel_q_key_texts[key], static_cast<unsigned long>(sizeof(uint32_t)), zel_val_len);
        memcpy(count_field(q, key), zel_val, sizeof(uint32_t));
    }
    uint32_t uids[ZEL_Q_KEYS];
    for (uint32_t key = ZEL_Q_KEY_QIDS; key < ZEL_Q_KEYS; key++) {
        make_hash(key);
        ZEL_ASSERT(zel_get_key_val_addr(zel) == ZEL_RET_FOUND, "ERROR: could not get key '%s'", zel_q_key_texts[key]);
        uids[key] = zel_uid;
    }
    pin_arrays(zel, uids);
    ZEL_ASSERT_NOERRNO(q.q_slots->slots == slots_for(q.qs) && q.q_slots->slot_size == slot_bytes(q.qs),
                       "ERROR: key '%s' holds %u slots of %u bytes; expected %u of %u",
                       zel_q_key_texts[ZEL_Q_KEY_SLOTS], q.q_slots->slots, q.q_slots->slot_size, slots_for(q.qs),
                       static_cast<uint32_t>(slot_bytes(q.qs)));
    set_item_area_registers(q);
    claim_slot(zel); // gives back what handles of ended processes held
    q.q_is_ready = 1;
    return q.q_item_addr;
}

// Removes the queues from the store for every process. Items still batched in
// any handle's private lists are gone with them.
extern "C" void zel_q_del(ZEL *zel)
{
    zel_assert_attached(zel);
    ZEL_Q &q = zel->q;
    ZEL_ASSERT_NOERRNO(q.q_is_ready == 1, ZEL_Q_NOT_READY_MESSAGE);
    release_lists(zel);
    unpin_arrays(zel);
    for (uint32_t key = 0; key < ZEL_Q_KEYS; key++) {
        make_hash(key);
        ZEL_ASSERT(zel_del_key_val(zel) == ZEL_RET_FOUND, "ERROR: could not del key '%s'", zel_q_key_texts[key]);
    }
    ZEL_Q_MAKER_MMAP maker; // of a maker killed once its queues were whole
    if (maker_get(zel, &maker) && !maker_alive(zel, maker))
        maker_del(zel, maker.token);
    q.q_is_ready = 0;
}

// Gives the name the next qid of this handle (names are made through one
// handle); a name that exists already is refused.
extern "C" uint32_t zel_q_new_name(ZEL *zel, const char *name, uint32_t name_len)
{
    zel_q_assert_ready(zel);
    uint32_t qid = name_next_qid(zel);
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
    zel_assert_attached(zel);
    return zel->q.q_is_ready;
}

namespace {

// The end of a push or pull that needs a flush, once a batch: kept out of
// their path, which then calls nothing and keeps what it reads in registers.
[[gnu::noinline]] uint32_t zel_q_flush_and_pull(ZEL *zel, uint32_t pull_qid)
{
    flush_with_lock(zel, pull_qid);
    return zel_q_unlink_tail(zel->q, zel->q.qids_nolock_pull[pull_qid], pull_qid);
}

[[gnu::noinline]] void zel_q_flush_pushes(ZEL *zel) { flush_with_lock(zel, ZEL_QIID_NONE); }

} // namespace

// Batches the push; a queue's batch is handed over once it holds
// qids_nolock_max items.
extern "C" void zel_q_push_head(ZEL *zel, uint32_t push_qid, uint32_t push_qiid)
{
    zel_q_assert_ready(zel);
    assert_push(zel, "zel_q_push_head", push_qid, push_qiid);
    if (push_qiid == ZEL_QIID_NONE)
        return;
    ZEL_Q &q = zel->q;
    if (zel_q_link_head(zel_q_hot(q), q.qids_nolock_push[push_qid], push_qiid) >= q.qids_nolock_max)
        zel_q_flush_pushes(zel);
}

// The oldest item of pull_qid visible to this handle, or ZEL_QIID_NONE; the
// registers zel_qiid / zel_qiid_addr / zel_qiid_addr_len describe it.
extern "C" uint32_t zel_q_pull_tail(ZEL *zel, uint32_t pull_qid)
{
    zel_q_assert_ready(zel);
    assert_qid(zel, "zel_q_pull_tail", pull_qid);
    ZEL_Q &q = zel->q;
    ZEL_QID_MMAP &pull = q.qids_nolock_pull[pull_qid];
    if (pull.size == 0)
        return zel_q_flush_and_pull(zel, pull_qid);
    return zel_q_unlink_tail(q, pull, pull_qid);
}

// Hands push_qiid on (unless ZEL_QIID_NONE) and pulls the next item of
// pull_qid, taking the queue lock at most once for both.
extern "C" uint32_t zel_q_push_head_pull_tail(ZEL *zel, uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid)
{
    zel_q_assert_ready(zel);
    assert_push(zel, "zel_q_push_head_pull_tail", push_qid, push_qiid);
    assert_qid(zel, "zel_q_push_head_pull_tail", pull_qid);
    ZEL_Q &q = zel->q;
    ZEL_QID_MMAP &pull = q.qids_nolock_pull[pull_qid];
    bool flush = pull.size == 0; // a push never fills a pull list
    if (push_qiid != ZEL_QIID_NONE &&
        zel_q_link_head(zel_q_hot(q), q.qids_nolock_push[push_qid], push_qiid) >= q.qids_nolock_max)
        flush = true;
    if (flush)
        return zel_q_flush_and_pull(zel, pull_qid);
    return zel_q_unlink_tail(q, pull, pull_qid);
}

// Hands every private push batch to the shared lists and, unless pull_qid is
// ZEL_QIID_NONE, fills the private pull list of pull_qid up to a batch.
extern "C" void zel_q_flush(ZEL *zel, uint32_t pull_qid)
{
    zel_q_assert_ready(zel);
    if (pull_qid != ZEL_QIID_NONE)
        assert_qid(zel, "zel_q_flush", pull_qid);
    flush_with_lock(zel, pull_qid);
}

extern "C" uint32_t zel_q_recover(ZEL *zel)
{
    zel_q_assert_ready(zel);
    ZEL_Q &q = zel->q;
    queue_lock(q);
    uint32_t given = recover_dead(q);
    queue_unlock(q);
    return given;
}

// A forked child that detaches an inherited handle gives nothing back: what
// the handle's lists name belongs to the parent, which goes on using it.
void zel_q_give_back(ZEL *zel)
{
    ZEL_Q &q = zel->q;
    if (q.q_is_ready != 1)
        return;
    if (q.owner_pid != getpid()) {
        release_lists(zel); // the parent's slot is left alone; copies of heap lists are freed
        q.q_is_ready = 0;
        return;
    }
    queue_lock(q);
    if (q.slot < q.q_slots->slots) {
        slot_give_back(q, q.slot);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        zel_q_slot_at(q, q.slot)->pid = 0;
    } else {
        for (uint32_t qid = 0; qid < q.qs; qid++) {
            ZEL_QID_MMAP &x = q.qids_nolock_push[qid], &p = q.qids_nolock_pull[qid];
            if (x.size != 0)
                to_head(q, qid, x, ZEL_QIID_NONE, ZEL_QIID_NONE);
            if (p.size != 0)
                to_tail(q, qid, p.tail, p.head, p.size, &p, ZEL_QIID_NONE, ZEL_QIID_NONE);
        }
    }
    queue_unlock(q);
    release_lists(zel);
    q.q_is_ready = 0;
}

// Counts on copies of the values, with the walks and the scan that give back.
extern "C" uint64_t zel_q_held_by_dead(ZEL *zel)
{
    zel_assert_attached(zel);
    ZEL_Q q{};
    uint32_t *counts[] = {&q.qs, &q.q_items};
    const uint32_t keys[] = {ZEL_Q_KEY_QS, ZEL_Q_KEY_ITEMS};
    zel_debug_verbosity_less();
    for (uint32_t i = 0; i < 2; i++) {
        make_hash(keys[i]);
        if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND || zel_val_len != sizeof(uint32_t)) {
            zel_debug_verbosity_more();
            return 0;
        }
        memcpy(counts[i], zel_val, sizeof(uint32_t));
    }
    // The copy keeps the value's place within a cache line, which the slots'
    // places follow (zel_q_slot_at).
    make_hash(ZEL_Q_KEY_SLOTS);
    bool found = zel_get_key_val_addr(zel) == ZEL_RET_FOUND;
    uintptr_t line_offset = reinterpret_cast<uintptr_t>(zel_val_addr) % 64;
    found = found && zel_get_key_val_copy(zel) == ZEL_RET_FOUND && zel_val_len >= sizeof(ZEL_Q_SLOTS_MMAP);
    std::vector<char> copy(found ? zel_val_len + 128 : 0);
    char *slots_copy = copy.data();
    if (found) {
        uintptr_t at = reinterpret_cast<uintptr_t>(copy.data());
        slots_copy += (line_offset + 64 - at % 64) % 64;
        memcpy(slots_copy, zel_val, zel_val_len);
    }
    uint32_t slots_len = found ? zel_val_len : 0;
    make_hash(ZEL_Q_KEY_QIIDS);
    found = found && zel_get_key_val_copy(zel) == ZEL_RET_FOUND &&
            zel_val_len == uint64_t(q.q_items) * sizeof(ZEL_QIID_MMAP);
    zel_debug_verbosity_more();
    if (!found || q.qs == 0)
        return 0;
    q.q_slots = reinterpret_cast<ZEL_Q_SLOTS_MMAP *>(slots_copy);
    q.qiids = reinterpret_cast<ZEL_QIID_MMAP *>(zel_val);
    if (sizeof(ZEL_Q_SLOTS_MMAP) + 64 + uint64_t(q.q_slots->slots) * q.q_slots->slot_size > slots_len ||
        q.q_slots->slot_size < slot_bytes(q.qs))
        return 0;
    uint64_t held = 0;
    ZEL_Q_STORE_FILE store{zel->zel_mmap};
    for (uint32_t slot = 0; slot < q.q_slots->slots; slot++) {
        const ZEL_Q_SLOT_MMAP &s = *zel_q_slot_at(q, slot);
        if (s.pid == 0 || owner_alive(s, store))
            continue;
        for (uint32_t list = 0; list < 2 * q.qs; list++) {
            ZEL_QID_MMAP &l = *slot_list(q, slot, list);
            list_rebuild(q, l);
            held += l.size;
        }
        for_each_in_hand(q, slot, [&](uint32_t, uint32_t) { held++; });
    }
    return held;
}

void zel_q_repair_locked(ZEL *zel) { repair(zel->q); }
