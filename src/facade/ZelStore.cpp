// The wrapper class: every method forwards to one C-linkage function.
#include "ZelStore.h"

#include <cerrno>

// zel_init runs for each object constructed, before a handle exists. Starting with a null zel and
// a zero flag lets an object that never attaches be destroyed without a call to zel_detach.
ZelStore::ZelStore()
{
    zel_init();
    isAttached = 0;
    zel = nullptr;
}

ZelStore::~ZelStore()
{
    // Only a handle detached behind the object's back can fail here, and a
    // destructor has no one to tell.
    if (isAttached) {
        try {
            Detach();
        } catch (const zel::Error &) {
        }
    }
}

void ZelStore::Detach()
{
    ZEL *handle = zel;
    zel = nullptr;
    isAttached = 0;
    zel::check(zel_detach_err(handle));
}

bool ZelStore::AttachExisting(const char *path, const char *name)
{
    ZEL *handle = nullptr;
    int rc = zel_attach_existing_err(path, name, &handle);
    if (rc != ENOENT)
        zel::check(rc);
    zel = handle;
    isAttached = zel != nullptr;
    return isAttached;
}

bool ZelStore::Attach(const char *path, const char *name, uint32_t delete_upon_process_exit)
{
    ZEL *handle = nullptr;
    zel::check(zel_attach_err(path, name, delete_upon_process_exit, &handle));
    zel = handle;
    isAttached = 1;
    return true;
}

bool ZelStore::IsAttached() { return isAttached != 0; }

// Takes the key without the handle and returns nothing, so the hash is held outside this object.
// The Key methods below have no key argument; they depend on this call having come first.
void ZelStore::MakeHash(const char *key, uint32_t key_len) { zel_make_hash(key, key_len); }

uint32_t ZelStore::GetKeyKeyCopy() { return zel_get_key_key_copy(zel); }

uint32_t ZelStore::GetUidKeyCopy(uint32_t uid) { return zel_get_uid_key_copy(zel, uid); }

uint32_t ZelStore::GetKeyValCopy() { return zel_get_key_val_copy(zel); }

uint32_t ZelStore::GetUidValCopy(uint32_t uid) { return zel_get_uid_val_copy(zel, uid); }

uint32_t ZelStore::GetKeysValCopy(ZEL_GET_KEY *keys, uint32_t n) { return zel_get_keys_val_copy(zel, keys, n); }

// The width of long follows the platform: 64 bits on 64-bit Linux, 32 on 32-bit builds, which
// bounds the step one call can add.
uint32_t ZelStore::AddKeyVal(long add) { return zel_add_key_val(zel, add); }

uint32_t ZelStore::AddUidVal(uint32_t uid, long add) { return zel_add_uid_val(zel, uid, add); }

uint32_t ZelStore::PutKeyVal(const char *val, uint32_t val_len) { return zel_put_key_val(zel, val, val_len); }

uint32_t ZelStore::PutKeyValErr(const char *val, uint32_t val_len)
{
    uint32_t result = 0;
    zel::check(zel_put_key_val_err(zel, val, val_len, &result));
    return result;
}

uint32_t ZelStore::GetUidValCopyErr(uint32_t uid)
{
    uint32_t result = 0;
    zel::check(zel_get_uid_val_copy_err(zel, uid, &result));
    return result;
}

char *ZelStore::PinUidValErr(uint32_t uid, uint32_t *val_len)
{
    char *val = nullptr;
    zel::check(zel_pin_uid_val_err(zel, uid, &val, val_len));
    return val;
}

void ZelStore::UnpinErr(const void *val) { zel::check(zel_unpin_err(zel, val)); }

uint32_t ZelStore::SetKeyVal(const char *val, uint32_t val_len) { return zel_set_key_val(zel, val, val_len); }

uint32_t ZelStore::PutKeyValIfAbsent(const char *val, uint32_t val_len)
{
    return zel_put_key_val_if_absent(zel, val, val_len);
}

uint32_t ZelStore::DelKeyVal() { return zel_del_key_val(zel); }

uint32_t ZelStore::DelUidVal(uint32_t uid) { return zel_del_uid_val(zel, uid); }

uint32_t ZelStore::UpdKeyVal() { return zel_upd_key_val(zel); }

uint32_t ZelStore::UpdUidVal(uint32_t uid) { return zel_upd_uid_val(zel, uid); }

// Receives a value but no handle, the reverse of UpdKeyVal and UpdUidVal, so the value is not tied
// to this object.
uint32_t ZelStore::UpdCallbackCopy(const char *val, uint32_t val_len) { return zel_upd_callback_copy(val, val_len); }

void ZelStore::TabCopyIterate(uint32_t *win_addr, uint32_t *tab_addr)
{
    zel::check(zel_tab_copy_iterate_err(zel, win_addr, tab_addr));
}

char *ZelStore::Del()
{
    char *report = nullptr;
    int rc = zel_del_err(zel, &report);
    if (rc == EACCES) // nothing done: the object stays attached
        zel::check(rc);
    zel = nullptr;
    isAttached = 0;
    zel::check(rc);
    return report;
}

uint64_t ZelStore::DebugGetGarbage() { return zel_debug_get_garbage(zel); }

void ZelStore::DebugVerbosityLess() { zel_debug_verbosity_less(); }

void ZelStore::DebugVerbosityMore() { zel_debug_verbosity_more(); }

// No handle is passed, so the factor is not a setting of this one store.
void ZelStore::SetDataNeedFactor(uint32_t data_needed_factor) { zel_set_data_need_factor(data_needed_factor); }

void ZelStore::SetIsLockable(uint32_t is_lockable) { zel_set_is_lockable(zel, is_lockable); }

void ZelStore::SetIsFixedLen(uint32_t fixed_key_len, uint32_t fixed_val_len)
{
    zel_set_is_fixed_len(zel, fixed_key_len, fixed_val_len);
}

void *ZelStore::QNew(uint32_t zel_qs, uint32_t zel_q_items, uint32_t zel_q_item_size, uint32_t qids_nolock_max)
{
    void *items = nullptr;
    zel::check(zel_q_new_err(zel, zel_qs, zel_q_items, zel_q_item_size, qids_nolock_max, &items));
    return items;
}

void *ZelStore::QGet()
{
    void *items = nullptr;
    zel::check(zel_q_get_err(zel, &items));
    return items;
}

void ZelStore::QDel() { zel::check(zel_q_del_err(zel)); }

uint32_t ZelStore::QNewName(const char *name, uint32_t name_len)
{
    uint32_t qid = 0;
    zel::check(zel_q_new_name_err(zel, name, name_len, &qid));
    return qid;
}

uint32_t ZelStore::QGetName(const char *name, uint32_t name_len)
{
    uint32_t qid = 0;
    zel::check(zel_q_get_name_err(zel, name, name_len, &qid));
    return qid;
}

void ZelStore::QPushHead(uint32_t qid, uint32_t qiid) { zel_q_push_head(zel, qid, qiid); }

uint32_t ZelStore::QPullTail(uint32_t qid) { return zel_q_pull_tail(zel, qid); }

// The push pair comes before the pull queue. All three are uint32_t, so swapped arguments compile
// silently.
uint32_t ZelStore::QPushHeadPullTail(uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid)
{
    return zel_q_push_head_pull_tail(zel, push_qid, push_qiid, pull_qid);
}

void ZelStore::QFlush(uint32_t pull_qid) { zel_q_flush(zel, pull_qid); }

bool ZelStore::QIsReady() { return zel_q_is_ready(zel) != 0; }

void ZelStore::RaceInit(const char *name, uint32_t name_len) { zel_race_init(zel, name, name_len); }

void ZelStore::RaceStart(const char *name, uint32_t name_len, uint32_t horses)
{
    zel_race_start(zel, name, name_len, horses);
}

// Like the verbosity calls, this works without an attached store.
void ZelStore::LogSetBatch(uint32_t batch_bytes) { zel_log_set_batch(batch_bytes); }
