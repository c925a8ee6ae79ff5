// The store operations: put, find and its actions, the counters, pins,
// attach, iteration, verification; and the compaction an operation finds due.
// Each takes the window lock (window/zel.window.h), works through the layers
// below and lets the lock go.
#pragma once

#include "compact/zel.compact.h"
#include "window/zel.window.h"

// handles.cpp: the handles of this process and their memory. zel_handle_new
// gives zeroed memory for a new handle, zel_handle_add makes it attached once
// it is set up; zel_handle_remove detaches it (reporting one that is not
// attached), zeroes it and keeps its memory for a later zel_handle_new.
// ZEL_ASSERT_ATTACHED looks the handle up in the table of handles, so that it
// also reports a pointer that never was a handle: it guards detach and the
// set-up and settings calls. The key and queue operations check the handle's
// own state word instead (zel_assert_attached, below), which costs
// them one compare. zel_handle_not_attached reports either fault (a null
// handle with its own message), at LOG_INFO unless the caller is inside the
// logging path.
ZEL *zel_handle_new(void);
void zel_handle_add(ZEL *zel);
void zel_handle_remove(ZEL *zel);
void zel_handle_check(const ZEL *zel);
// handles.cpp: for a call in returning mode, the handle is attached (reported
// with ZEL_ERR_NOT_ATTACHED otherwise); its locks are then the ones a report
// looks at.
void zel_error_check_handle(const ZEL *zel);
[[noreturn, gnu::cold, gnu::noinline]] void zel_handle_not_attached(const ZEL *zel, int priority = LOG_INFO);
#define ZEL_ASSERT_ATTACHED(zel) \
    do {                         \
        ZEL_ASSERT_HANDLE(zel);  \
        zel_handle_check(zel);   \
    } while (0)

// A handle is attached from the attach that returned it until its detach,
// which zeroes the handle's memory and keeps it (handles.cpp): a
// detached handle has no header mapping. Every operation checks this first:
// one compare of a word that it reads anyway. A pointer that never was a
// handle is beyond this check (ZEL_ASSERT_ATTACHED looks it up).
inline bool zel_is_attached(const ZEL *zel) { return zel != nullptr && zel->zel_mmap != nullptr; }
inline void zel_assert_attached(const ZEL *zel, int priority = LOG_INFO)
{
    if (__builtin_expect(!zel_is_attached(zel), 0))
        zel_handle_not_attached(zel, priority);
}

// attach.cpp: the mode of the directories of stores this process creates
// (zel_set_dir_mode).
uint32_t zel_dir_mode_get(void);

// compact_due.cpp: a compaction that an operation finds due (garbage above
// `percent` of the live bytes). zel_tab_shrink_due, under the window lock,
// tells whether it is due and how large the compacted file about is;
// zel_tab_shrink_after, called once the operation has let the lock go, makes
// that file without the lock, takes the lock again and compacts the tab if it
// still needs it, so that waiting processes need not wait for the file's pages.
// Only garbage a compaction can reclaim counts there: not what the last
// compaction of the tab by this process had to keep (ZEL_OFF::garbage_kept).
// The garbage, in percent of the live bytes, above which an operation
// compacts the tab it worked in: a put sooner, as it adds garbage, than a
// lookup or a delete.
constexpr uint32_t ZEL_SHRINK_PERCENT_PUT = 20;
constexpr uint32_t ZEL_SHRINK_PERCENT_FIND = 25;
struct ZEL_SHRINK_DUE {
    bool due = false;
    uint16_t tab = 0;
    uint32_t percent = 0;
    uint32_t size = 0;
    uint32_t free = 0; // the tab's garbage and live bytes when it was found due
    uint32_t used = 0;
};
// The test is inline, as every lookup and put makes it; only a tab found due
// calls out, to take the figures zel_tab_shrink_later needs.
inline bool zel_tab_garbage_above(const ZEL_TAB_MMAP *t, uint32_t percent)
{
    return t->tab_data_free > uint64_t(t->tab_data_used) * percent / 100;
}
[[gnu::cold, gnu::noinline]] ZEL_SHRINK_DUE zel_tab_shrink_due_now(const ZEL_TAB_MMAP *t, uint32_t tab,
                                                                   uint32_t percent);
inline ZEL_SHRINK_DUE zel_tab_shrink_due(const ZEL_TAB_MMAP *t, uint32_t tab, uint32_t percent)
{
    if (__builtin_expect(!zel_tab_garbage_above(t, percent), 1))
        return {};
    return zel_tab_shrink_due_now(t, tab, percent);
}
void zel_tab_shrink_later(ZEL *zel, uint32_t win, const ZEL_SHRINK_DUE &due);
inline void zel_tab_shrink_after(ZEL *zel, uint32_t win, const ZEL_SHRINK_DUE &due)
{
    if (__builtin_expect(due.due, 0))
        zel_tab_shrink_later(zel, win, due);
}

// Tab access for a key operation that holds the lock of at.win, with *tab
// the tab that at.tab2 names. A tab file this process has still to map is
// mapped with the lock released (zel_tab_map_prepare), so that the processes
// waiting for the lock do not wait for the mmap; the indirection is then read
// again, and *tab may name another tab. Nearly every call finds the mapping
// current: that test is inline.
[[gnu::noinline]] ZEL_TAB_MMAP *zel_tab_access_unlocked_map(ZEL *zel, const ZEL_POS &at, uint32_t *tab);
inline ZEL_TAB_MMAP *zel_tab_access_mapping_unlocked(ZEL *zel, const ZEL_POS &at, uint32_t *tab)
{
    zel_win_assert_held(zel, at.win);
    const ZEL_OFF &entry = zel->tabs[at.win][*tab];
    ZEL_TAB_MMAP *t = entry.tab_mmap;
    if (__builtin_expect(t != nullptr && t->tab_size == entry.tab_size, 1))
        return t;
    return zel_tab_access_unlocked_map(zel, at, tab);
}

// put.cpp: insertion; `pinned` marks a value that will be used in place.
// Every mode but `append` first looks for the key, in the same hold of the
// window lock as the insertion that follows when it is missing, so that two
// callers never both find it missing and store it twice. When it is there,
// `replace` points its ref at a new record with the value, `if_absent` leaves
// it, and `count` adds zel_val_long to it (deleting it at 0); when it is
// missing, each stores the value (`count`: the addend, one long).
enum class ZEL_PUT_MODE : uint8_t { append, replace, if_absent, count };
uint32_t zel_put_record(ZEL *zel, const char *val, uint32_t val_len, bool pinned,
                        ZEL_PUT_MODE mode = ZEL_PUT_MODE::append);
// attach.cpp: the parts of the attaches. zel_attach_open opens a store
// (zel_attach_existing), zel_attach_store creates it first when its directory
// is missing (zel_attach without the monitor): only a complete header is a
// store, a short one is never mapped, nor anything that is not a regular
// file; no store is a null result, or with `report` a report (of the open's
// errno, or "not a store"). zel_attach_monitor starts zel.monitor for the
// store. zel_attach_header_check reports (ZEL_ERR_DAMAGED) a header with a
// window that no store writes: 1 to 2048 tabs in use, each tab2 sent to one
// of them.
ZEL *zel_attach_open(const char *path, const char *name, bool report);
ZEL *zel_attach_store(const char *path, const char *name, bool report);
void zel_attach_monitor(const char *path, const char *name);
void zel_attach_header_check(const ZEL *zel);
// put.cpp: the checks of a put that come before its lock: the current key has
// its bytes, and the record fits in a tab.
void zel_put_check(const ZEL *zel, uint32_t val_len);

// put.cpp: a put of a value that will be used in place (queues, shared log,
// start line).
uint32_t zel_put_key_val_pinned(ZEL *zel, const char *val, uint32_t val_len);
// pin.cpp: values used in place. Maps the value of uid apart from its tab and returns its address; the pin is
// released by zel_unpin or at detach.
char *zel_pin_uid_val(ZEL *zel, uint32_t uid, uint32_t *val_len);
void zel_unpin(ZEL *zel, const void *val);
void zel_unpin_all(ZEL *zel);

// find.cpp
enum ZEL_FIND_KEY_AND : uint32_t {
    ZEL_FIND_KEY_OR_UID_ADDR = 0,
    ZEL_FIND_KEY_OR_UID_AND_COPY_KEY = 1,
    ZEL_FIND_KEY_OR_UID_AND_COPY_VAL = 2,
    ZEL_FIND_KEY_OR_UID_AND_ATOM_ADD = 3,
    ZEL_FIND_KEY_OR_UID_AND_DELETE = 4,
    ZEL_FIND_KEY_OR_UID_AND_UPDATE = 5,
    // The counters: the atomic add, and the key deleted when the sum is 0,
    // in one hold of the window lock.
    ZEL_FIND_KEY_OR_UID_AND_COUNT = 6,
};
uint32_t zel_find_key_internal(ZEL *zel, uint32_t uid, ZEL_FIND_KEY_AND what);
// A key found under the window lock: its tab, slot and record.
struct ZEL_FOUND {
    ZEL_TAB_MMAP *tab;
    uint32_t tab_nr;
    uint32_t row;
    uint32_t ref;
    ZEL_RECORD rec;
    ZEL_SHRINK_DUE shrink; // done once the window lock is let go
};
// Searches row at.row of tab f.tab (number f.tab_nr) for the current key, with
// the window lock held; when found, f names it, zel_uid is its id and
// zel_key_addr / zel_val_addr point at its bytes. Refs whose bits are set in
// skip (zel_row_match_bit) are passed over. *later, when given, gets the refs
// after the found one that the search had still to look at: the only ones
// that may hold the key again.
bool zel_search_key_locked(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t skip = 0, uint32_t *later = nullptr);
// Does `what` to the key f names, the window lock still held; the result code.
uint32_t zel_act_found(ZEL *zel, ZEL_FOUND &f, ZEL_FIND_KEY_AND what);
// put.cpp: a replace of the stored key f by val, with the window lock held, as
// zel_set_key_val does it (later: as zel_search_key_locked gives it): the
// value written over the stored one when it has its length, else a new
// record; other entries of the key deleted; f.shrink set when due.
uint32_t zel_put_replace_found(ZEL *zel, const ZEL_POS &at, ZEL_FOUND &f, uint32_t later, const char *val,
                               uint32_t val_len);
// find.cpp: finds uid for a caller that already holds its window's lock; on success
// gives the tab file number and the record.
bool zel_find_uid_locked(ZEL *zel, uint32_t uid, uint32_t *tab_nr, ZEL_RECORD *rec);

// verify.cpp: Checks every tab of the store (header fields against the file, refs, records,
// counters, indirection) under each window's lock; a helper for tests and tools.
uint32_t zel_verify_store(ZEL *zel, ZEL_VERIFY_REPORT report, void *ctx);
