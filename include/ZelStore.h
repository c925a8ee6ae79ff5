// ZelStore: one attachment of this process to one store, as an object.
//
// Every method forwards to one C-linkage function of zel.h with the object's
// handle first (where the function takes one) and returns what it returns.
// The class adds no checks, no locking and no error handling: failures are
// those of the functions, which end the process with an assertion report.
// Results come back in the calling thread's call registers (zel_uid, zel_val,
// zel_val_len, ...), as with the C-linkage interface.
#ifndef ZEL_STORE_H
#define ZEL_STORE_H

#include <stdint.h>

#include "zel.h"

class ZelStore {
public:
    // Calls zel_init() (a no-op after the first call in the process).
    ZelStore();
    // Detaches an attached object; an unattached one is left alone.
    ~ZelStore();

    // zel_detach(zel), attached or not: on an unattached object the null
    // handle is passed on and reported. Leaves the object unattached.
    void Detach();
    // Opens an existing store; false (and unattached) when there is none. An
    // earlier attachment of this object is not detached.
    bool AttachExisting(const char *path, const char *name);
    // Opens the store, creating it when missing; see zel_attach().
    bool Attach(const char *path, const char *name, uint32_t delete_upon_process_exit);
    bool IsAttached();

    void MakeHash(const char *key, uint32_t key_len);
    uint32_t GetKeyKeyCopy();
    uint32_t GetUidKeyCopy(uint32_t uid);
    uint32_t GetKeyValCopy();
    uint32_t GetUidValCopy(uint32_t uid);
    uint32_t GetKeysValCopy(ZEL_GET_KEY *keys, uint32_t n);
    uint32_t AddKeyVal(long add);
    uint32_t AddUidVal(uint32_t uid, long add);
    uint32_t PutKeyVal(const char *val, uint32_t val_len);
    uint32_t SetKeyVal(const char *val, uint32_t val_len);
    uint32_t PutKeyValIfAbsent(const char *val, uint32_t val_len);
    uint32_t DelKeyVal();
    uint32_t DelUidVal(uint32_t uid);
    uint32_t UpdKeyVal();
    uint32_t UpdUidVal(uint32_t uid);
    uint32_t UpdCallbackCopy(const char *val, uint32_t val_len);
    void TabCopyIterate(uint32_t *win_addr, uint32_t *tab_addr);
    // Detaches and removes the store; returns the size report of what was
    // removed. Leaves the object unattached.
    char *Del();
    uint64_t DebugGetGarbage();
    void DebugVerbosityLess();
    void DebugVerbosityMore();
    void SetDataNeedFactor(uint32_t data_needed_factor);
    void SetIsLockable(uint32_t is_lockable);
    void SetIsFixedLen(uint32_t fixed_key_len, uint32_t fixed_val_len);
    void *QNew(uint32_t zel_qs, uint32_t zel_q_items, uint32_t zel_q_item_size, uint32_t qids_nolock_max);
    void *QGet();
    void QDel();
    uint32_t QNewName(const char *name, uint32_t name_len);
    uint32_t QGetName(const char *name, uint32_t name_len);
    void QPushHead(uint32_t qid, uint32_t qiid);
    uint32_t QPullTail(uint32_t qid);
    uint32_t QPushHeadPullTail(uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid);
    void QFlush(uint32_t pull_qid);
    bool QIsReady();
    void RaceInit(const char *name, uint32_t name_len);
    void RaceStart(const char *name, uint32_t name_len, uint32_t horses);
    static void LogSetBatch(uint32_t batch_bytes);

    // One object owns one attachment: a copy would detach it twice.
    ZelStore(const ZelStore &) = delete;
    ZelStore &operator=(const ZelStore &) = delete;

private:
    ZEL *zel;
    uint32_t isAttached;
};

#endif // ZEL_STORE_H
