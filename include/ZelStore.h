/** @file ZelStore.h
 * ZelStore: one attachment of this process to one store, as an object.
 *
 * Every method forwards to one C-linkage function of zel.h with the object's
 * handle first (where the function takes one) and returns what it returns:
 * the contract of each method, its registers, results, failures and cost,
 * is that of the function it names. The class adds no checks and no locking.
 *
 * Errors: the methods of attaching, detaching, deleting, iterating and of
 * the queues' set-up and naming call the _err forms of their functions and
 * throw zel::Error (a std::system_error carrying the code and the message;
 * the object is left as it was) where the plain function would end the
 * process: Attach() on a missing directory throws, and the program carries
 * on with its destructors. AttachExisting() returns false when there is no
 * store. The key operations and the queue moves forward to the plain
 * functions, which still end the process on a failed check (a method called
 * on an object that is not attached passes a NULL handle, which the function
 * reports), and so does damage found under a lock by any method. Results
 * come back in the calling thread's call registers (zel_uid, zel_val,
 * zel_val_len, ...), as with the C-linkage interface.
 */
#ifndef ZEL_STORE_H
#define ZEL_STORE_H

#include <stdint.h>

#include <string>
#include <system_error>

#include "zel.h"


/* Everything this header declares is the library's interface: the library
 * is built with hidden visibility, and these declarations alone are exported. */
#pragma GCC visibility push(default)

/** One attachment of this process to one store (see the file's description). */
class ZelStore {
  public:
    /// Calls zel_init() (a no-op after the first call in the process); the
    /// object starts unattached.
    ZelStore();
    /// Detaches an attached object; an unattached one is left alone.
    ~ZelStore();

    /// zel_detach_err(): zel::Error on an unattached object. Leaves the object
    /// unattached.
    void Detach();
    /// zel_attach_existing_err(): true when attached, false (and unattached)
    /// when there is no store; zel::Error for any other failure (not a store,
    /// a damaged header, permissions). An earlier attachment of this object is
    /// not detached: it stays open, out of reach.
    bool AttachExisting(const char *path, const char *name);
    /// zel_attach_err(): opens the store, creating it when missing; true when
    /// attached, zel::Error when not (the object then keeps what it had). An
    /// earlier attachment of this object is not detached.
    bool Attach(const char *path, const char *name, uint32_t delete_upon_process_exit);
    /// Whether the last Attach() or AttachExisting() attached the object and
    /// no Detach() or Del() came since. Calls nothing.
    bool IsAttached();

    /// zel_make_hash(): makes key the thread's current key (needs no handle).
    void MakeHash(const char *key, uint32_t key_len);
    /// zel_get_key_key_copy(): the current key's bytes into zel_key.
    uint32_t GetKeyKeyCopy();
    /// zel_get_uid_key_copy(): the key of an id into zel_key.
    uint32_t GetUidKeyCopy(uint32_t uid);
    /// zel_get_key_val_copy(): the current key's value into zel_val, its id into zel_uid.
    uint32_t GetKeyValCopy();
    /// zel_get_uid_val_copy(): the value of an id into zel_val.
    uint32_t GetUidValCopy(uint32_t uid);
    /// zel_get_keys_val_copy(): n lookups in one call; returns the keys found.
    uint32_t GetKeysValCopy(ZEL_GET_KEY *keys, uint32_t n);
    /// zel_add_key_val(): the counter of the current key (created when
    /// missing, deleted at 0); the sum in zel_val_long.
    uint32_t AddKeyVal(long add);
    /// zel_add_uid_val(): the counter of an id (deleted at 0, never created).
    uint32_t AddUidVal(uint32_t uid, long add);
    /// zel_put_key_val(): always adds an entry for the current key, stored
    /// or not; the new id in zel_uid.
    uint32_t PutKeyVal(const char *val, uint32_t val_len);
    /// zel_set_key_val(): replace; afterwards the key is stored once, with this value (written over
    /// the stored one when it has the same length).
    uint32_t SetKeyVal(const char *val, uint32_t val_len);
    /// zel_put_key_val_if_absent(): stores the current key only when it is missing.
    uint32_t PutKeyValIfAbsent(const char *val, uint32_t val_len);
    /// zel_del_key_val(): deletes one entry of the current key (zel_ttl honoured).
    uint32_t DelKeyVal();
    /// zel_del_uid_val(): deletes the entry of an id (zel_ttl honoured).
    uint32_t DelUidVal(uint32_t uid);
    /// zel_upd_key_val(): the thread's update callback on the current key's value.
    uint32_t UpdKeyVal();
    /// zel_upd_uid_val(): the thread's update callback on the value of an id.
    uint32_t UpdUidVal(uint32_t uid);
    /// zel_upd_callback_copy(): arms the default callback with a new value
    /// (needs no handle).
    uint32_t UpdCallbackCopy(const char *val, uint32_t val_len);
    /// zel_tab_copy_iterate_err(): copies one tab into zel_tab and moves the
    /// position on; zel::Error for a position out of range.
    void TabCopyIterate(uint32_t *win_addr, uint32_t *tab_addr);
    /// zel_put_key_val_err(): PutKeyVal() with its argument checks thrown as
    /// zel::Error (a NULL key or value of non-zero length, a record too large
    /// for a tab) instead of ending the process; returns the put's result.
    uint32_t PutKeyValErr(const char *val, uint32_t val_len);
    /// zel_get_uid_val_copy_err(): GetUidValCopy() with ZEL_UID_NONE thrown as
    /// zel::Error (EINVAL) instead of taken as the current key.
    uint32_t GetUidValCopyErr(uint32_t uid);
    /// zel_pin_uid_val_err(): the address of the value of an id stored to be
    /// used in place, kept where it is until UnpinErr() or the detach; its
    /// length in *val_len. zel::Error for any other value (ZEL_ERR_NOT_IN_PLACE)
    /// or an id that names no key.
    char *PinUidValErr(uint32_t uid, uint32_t *val_len);
    /// zel_unpin_err(): releases a pin of PinUidValErr(); zel::Error for an
    /// address that is no pin of this object.
    void UnpinErr(const void *val);
    /// zel_del_err(): detaches and removes the store; returns the size report
    /// of what was removed. Leaves the object unattached, unless zel::Error
    /// said the handle was kept (no right to remove the directory).
    char *Del();
    /// zel_debug_get_garbage(): bytes of deleted records in all tabs.
    uint64_t DebugGetGarbage();
    /// zel_debug_verbosity_less() (this thread; needs no handle).
    void DebugVerbosityLess();
    /// zel_debug_verbosity_more() (this thread; needs no handle).
    void DebugVerbosityMore();
    /// zel_set_data_need_factor() (this thread; needs no handle).
    void SetDataNeedFactor(uint32_t data_needed_factor);
    /// zel_set_is_lockable(): 1 locks (the default), 0 takes no window lock.
    void SetIsLockable(uint32_t is_lockable);
    /// zel_set_is_fixed_len(): records without length fields, from now on.
    void SetIsFixedLen(uint32_t fixed_key_len, uint32_t fixed_val_len);
    /// zel_q_new_err(): creates the store's queues (qs > 2, q_items > 2,
    /// q_item_size > 8, 0 < qids_nolock_max < q_items); returns the item area.
    /// zel::Error (ZEL_ERR_QUEUE) for bad counts or a store with queues.
    void *QNew(uint32_t zel_qs, uint32_t zel_q_items, uint32_t zel_q_item_size, uint32_t qids_nolock_max);
    /// zel_q_get_err(): attaches to queues another process created; returns
    /// the item area. zel::Error (ZEL_ERR_QUEUE) when there are none.
    void *QGet();
    /// zel_q_del_err(): removes the queues from the store for every process.
    void QDel();
    /// zel_q_new_name_err(): names this object's next qid; returns it.
    uint32_t QNewName(const char *name, uint32_t name_len);
    /// zel_q_get_name_err(): the qid of a name; zel::Error when it is missing.
    uint32_t QGetName(const char *name, uint32_t name_len);
    /// zel_q_push_head(): batches an item for queue qid (see QFlush()).
    void QPushHead(uint32_t qid, uint32_t qiid);
    /// zel_q_pull_tail(): the oldest item of queue qid visible here, or ZEL_QIID_NONE.
    uint32_t QPullTail(uint32_t qid);
    /// zel_q_push_head_pull_tail(): a push and a pull, one queue lock at most.
    uint32_t QPushHeadPullTail(uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid);
    /// zel_q_flush(): hands every push batch over. pull_qid is the queue to
    /// pull from next, not the queue to flush: a producer passes ZEL_QIID_NONE.
    void QFlush(uint32_t pull_qid);
    /// zel_q_is_ready(), as a bool.
    bool QIsReady();
    /// zel_race_init(): creates a start line.
    void RaceInit(const char *name, uint32_t name_len);
    /// zel_race_start(): waits at the start line for all horses.
    void RaceStart(const char *name, uint32_t name_len, uint32_t horses);
    /// zel_log_set_batch(): the per-thread append batch of the shared log, for
    /// the whole process (0: off).
    static void LogSetBatch(uint32_t batch_bytes);

    /// One object owns one attachment: a copy would detach it twice.
    ZelStore(const ZelStore &) = delete;
    /// Not copyable, as the copy constructor.
    ZelStore &operator=(const ZelStore &) = delete;

  private:
    ZEL *zel;            ///< the handle, NULL while unattached
    uint32_t isAttached; ///< 1 while zel is an attached handle
};

namespace zel {

/// The codes of the _err functions: errno values (positive) compare equal to
/// std::errc values through the generic category; ZEL_ERR_* values have this
/// category, whose messages are zel_strerror()'s.
inline const std::error_category &category()
{
    struct Category : std::error_category {
        const char *name() const noexcept override { return "zel"; }
        std::string message(int code) const override { return zel_strerror(code); }
    };
    static const Category instance;
    return instance;
}

/// A failure the library returned: code() is the error code (errno or
/// ZEL_ERR_*), message() the library's one-line message, what() the message
/// followed by the code's text.
class Error : public std::system_error {
  public:
    /// An error of `code` (an errno when positive, a ZEL_ERR_* code when
    /// negative) with the library's one-line message.
    Error(int code, const std::string &message)
        : std::system_error(
              code > 0 ? std::error_code(code, std::generic_category()) : std::error_code(code, category()), message),
          message_(message)
    {
    }
    /// The library's one-line message, without the code's text.
    const std::string &message() const noexcept { return message_; }

  private:
    std::string message_;
};

/// Throws the Error of a failed _err call (its message from zel_error());
/// returns when rc is 0.
inline void check(int rc)
{
    if (rc != 0)
        throw Error(rc, zel_error());
}

} // namespace zel

#pragma GCC visibility pop

#endif // ZEL_STORE_H
