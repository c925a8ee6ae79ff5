/** @file zel.h
 * ZelStore: a hash table of keys and values in memory-mapped files, shared by
 * any number of processes and threads without a server.
 *
 * Conventions of this interface:
 *  - Keys and results travel through per-thread call registers (zel_uid,
 *    zel_val, ...): hash a key with zel_make_hash(), call an operation, read the
 *    registers. A register keeps its value until the same thread's next
 *    operation that writes it.
 *  - Key operations return a result code (ZEL_RET_*); bit 0 is set when the key
 *    was found.
 *  - A failed check never returns: it prints one assertion line on standard
 *    output (or into the shared log) and ends the process with exit status 1.
 *    "Ends the process" below always means this. Warnings go to the system log
 *    and, as the same line, to standard error; the caller carries on.
 *  - Locks: every key operation holds the lock of the key's window (one of 256)
 *    for its whole duration when the handle locks (the default), and never two
 *    window locks at once. Queue and log calls have a lock of their own each.
 *
 * Caveats for operators:
 *  - A store lives in its directory's files; on /dev/shm it takes memory and is
 *    gone at reboot. Growth needs free space on that file system: a put that
 *    finds none ends the process rather than crash later.
 *  - A process killed with SIGKILL never loses a stored key, but the item
 *    batches it held privately and the lines it had not yet logged are its own.
 *  - All processes of a store must make the same settings (zel_set_is_lockable,
 *    zel_set_is_fixed_len) and be able to read and write its files.
 */
#ifndef ZEL_H
#define ZEL_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "zel_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- identifiers and the record formats a tab copy exposes ---------------- */

#define ZEL_UID_NONE 0xFFFFFFFFu  /**< "no id"; never the id of a stored key */
#define ZEL_QIID_NONE 0xFFFFFFFFu /**< "no item" / "no queue" */

#define ZEL_WINS 256
#define ZEL_TABS_PER_WIN 2048
#define ZEL_ROWS 512
#define ZEL_REFS 16
#define ZEL_TAB_DATA_OFFSET 65560u /**< first byte of a tab's data area */
#define ZEL_TAB_SIZE_NEW 69632u    /**< size of a freshly created tab file */
#define ZEL_ZEL_MMAP_SIZE 1069056u /**< size of the header file */
#define ZEL_TAB_SIZE_REPLACED 1u   /**< tab_size of a file replaced by compaction */

/** Result codes of key operations; bit 0 is set when the key was found. */
enum ZEL_RET {
    ZEL_RET_FOUND = 1,
    ZEL_RET_VAL_TOO_SHORT = 3,
    ZEL_RET_PUT = 8,
    ZEL_RET_TTL_MISMATCH = 17,
    ZEL_RET_NOT_FOUND = 128,
};

typedef enum ZEL_KEY_TYPES {
    ZEL_KEY_TYPE_KEY_IS_UID = 0,
    ZEL_KEY_TYPE_KEY_AT_UID = 1,
    ZEL_KEY_TYPE_KEY_IS_U32 = 2,
    ZEL_KEY_TYPE_KEY_IS_U64 = 3,
    ZEL_KEY_TYPE_KEY_IS_STR08 = 4,
    ZEL_KEY_TYPE_KEY_IS_STR16 = 5,
    ZEL_KEY_TYPE_KEY_IS_STR32 = 6,
    ZEL_KEY_TYPE_KEY_IS_DELETED = 7,
} ZEL_KEY_TYPES;

typedef enum ZEL_VAL_TYPES {
    ZEL_VAL_TYPE_UNUSED = 0,
    ZEL_VAL_TYPE_VAL_AT_UID = 1,
    ZEL_VAL_TYPE_VAL_IS_U32 = 2,
    ZEL_VAL_TYPE_VAL_IS_U64 = 3,
    ZEL_VAL_TYPE_VAL_IS_SHM = 4,
    ZEL_KEY_TYPE_VAL_IS_STR08 = 5,
    ZEL_KEY_TYPE_VAL_IS_STR16 = 6,
    ZEL_KEY_TYPE_VAL_IS_STR32 = 7,
    ZEL_KEY_TYPE_VAL_IS_UNUSED08 = 8,
    ZEL_KEY_TYPE_VAL_IS_UNUSED09 = 9,
    ZEL_KEY_TYPE_VAL_IS_UNUSED10 = 10,
    ZEL_KEY_TYPE_VAL_IS_UNUSED11 = 11,
    ZEL_KEY_TYPE_VAL_IS_UNUSED12 = 12,
    ZEL_KEY_TYPE_VAL_IS_UNUSED13 = 13,
    ZEL_KEY_TYPE_VAL_IS_UNUSED14 = 14,
    ZEL_KEY_TYPE_VAL_IS_UNUSED15 = 15,
} ZEL_VAL_TYPES;

#pragma pack(push, 1)

/* The type byte in front of every record of a tab's data area. */
typedef union ZEL_DATA_TYPE {
    struct {
        uint8_t key_type : 3; /* ZEL_KEY_TYPES */
        uint8_t val_type : 4; /* ZEL_VAL_TYPES */
        uint8_t extended : 1;
    } as_type;
    uint8_t as_u08;
} ZEL_DATA_TYPE;

#define ZEL_DATA_TYPE_LIVE 0x3E    /* key and value are STR32 */
#define ZEL_DATA_TYPE_PINNED 0xBE  /* live, and used in place: never moved */
#define ZEL_DATA_TYPE_DELETED 0xFF /* garbage until compaction */

/* The 128-bit key hash, four views of the same bytes (little-endian). */
typedef union ZEL_HASH {
    uint64_t u64[2];
    uint32_t u32[4];
    uint16_t u16[8];
    uint8_t u08[16];
} ZEL_HASH;

/* The 32-bit id of a stored key: window, tab2, row and ref slot. */
typedef union ZEL_UID {
    uint32_t as_u32;
    struct {
        uint32_t win : 8;
        uint32_t tab : 11; /* tab2, not the tab file number */
        uint32_t row : 9;
        uint32_t ref : 4;
    } as_part;
} ZEL_UID;

/* One key slot of a row: 11 bits tab2, 21 bits check value, offset of the
 * record from the start of the tab file (0 = free). */
typedef struct ZEL_REF_MMAP {
    uint32_t tab : 11;
    uint32_t rnd : 21;
    uint32_t pos;
} ZEL_REF_MMAP;

typedef struct ZEL_ROW_MMAP {
    ZEL_REF_MMAP ref[ZEL_REFS];
} ZEL_ROW_MMAP;

/* One tab file: header, 512 rows, then the records back to back. */
typedef struct ZEL_TAB_MMAP {
    uint32_t tab_size;          /* file size; 0 = never mapped, 1 = replaced */
    uint32_t tab_used;          /* end of the appended records */
    uint32_t tab_refs_used;     /* keys stored in this tab */
    uint32_t tab_data_free_pos; /* head of the free-record list (fixed-length mode) */
    uint32_t tab_data_free;     /* bytes of deleted records */
    uint32_t tab_data_used;     /* bytes of live records */
    ZEL_ROW_MMAP row[ZEL_ROWS];
    char data[];
} ZEL_TAB_MMAP;

#pragma pack(pop)

typedef struct ZEL ZEL; /**< per-process handle of one attached store */

typedef enum ZEL_SPIN_LOCK_STATUS {
    ZEL_SPIN_LOCK_STATUS_FAILED = 0,
    ZEL_SPIN_LOCK_STATUS_LOCKED = 1,
    ZEL_SPIN_LOCK_STATUS_LOCKED_ALREADY = 2,
} ZEL_LOCK_STATUS;

/* ---- call registers (per thread) ------------------------------------------ */

extern __thread uint32_t zel_uid;           /**< id of the key put or found */
extern __thread char *zel_key;              /**< copy of the found key (not NUL-terminated) */
extern __thread uint32_t zel_key_len;       /**< bytes in zel_key */
extern __thread void *zel_key_addr;         /**< found key's bytes inside the store */
extern __thread char *zel_val;              /**< copy of the found value (not NUL-terminated) */
extern __thread uint32_t zel_val_len;       /**< bytes in zel_val, or of the value found */
extern __thread void *zel_val_addr;         /**< found value's bytes inside the store; NULL if not found */
extern __thread long zel_val_long;          /**< addend of an atomic add, then the sum */
extern __thread uint32_t zel_ttl;           /**< delete only if the value starts with this (0 = always) */
extern __thread ZEL_TAB_MMAP *zel_tab;      /**< copy of one tab (iteration) */
extern __thread uint32_t zel_tab_len;       /**< bytes in zel_tab: the copied tab's size */
extern __thread uint32_t zel_qiid;          /**< item of the last pull, or ZEL_QIID_NONE */
extern __thread char *zel_qiid_addr;        /**< its bytes inside the store; NULL after an empty pull */
extern __thread uint32_t zel_qiid_addr_len; /**< its size (after set-up: of the whole item area) */

extern __thread int32_t zel_debug_disabled; /**< raised around the library's own store calls */
extern __thread int32_t zel_snprintf_value; /**< result of the last guarded formatting */

extern uint32_t zel_init_called; /**< 1 once zel_init() has run in this process */

/* ---- set-up and process helpers ------------------------------------------- */

/** The version of the library the program runs with, "MAJOR.MINOR.PATCH";
 * compare it with ZEL_VERSION_STRING, the version it was compiled against. */
const char *zel_version(void);

/** Once per process, before any attach: checks the page size (ends the process
 * unless it is 4096) and makes the calling thread's copy buffers. Later calls
 * do nothing. Call it before other threads use the library. */
void zel_init(void);
/** Opens the store "path/name.zel". Returns NULL (and creates nothing) when it
 * is not a complete store. Maps only the header (about 1 MiB); tabs are mapped
 * on demand. Ends the process when called before zel_init(). Store files are
 * never opened through a symbolic link: a header or tab file that is not a
 * regular file ends the process with a report. */
ZEL *zel_attach_existing(const char *path, const char *name);
/** Opens the store, creating it first when its directory is missing (built under
 * a temporary name, made visible by one rename: 256 tab files of 68 KiB and a
 * header). With delete_upon_process_exit set, starts zel.monitor (found on
 * PATH) to delete the store when this process ends; ends the process when
 * zel.monitor cannot be found, and when the directory exists but holds no
 * complete header (not a store). */
ZEL *zel_attach(const char *path, const char *name, uint32_t delete_upon_process_exit);
/** Permissions of the directories of the stores this process creates from now
 * on (the store directory and its window directories): 0700 unless set here,
 * so that no other user can list the store or plant files in it. Applied
 * exactly as given, whatever the umask; it must give the owner 0700 (else a
 * report ends the process). Store files are always 0600. Process-wide; not
 * stored in the store, so processes that create stores set it alike. Every
 * file of a new store has its pages allocated when it is made: an empty store
 * takes about 18.5 MB of the file system at once. */
void zel_set_dir_mode(uint32_t mode);
/** Runs a shell command; returns its standard output without trailing blanks
 * and line ends, in a per-thread buffer valid until the thread's next call. */
char *zel_backticks(const char *command);
/** Forks and executes child_path with argv {child_file, arg1, arg2}; returns
 * the child's pid. A child that cannot execute reports and exits with 1. */
pid_t zel_exec_child(const char *child_path, const char *child_file, const char *child_argument_1,
                     char *child_argument_2);

/** Releases the handle's mappings and heap blocks (counted and checked: a
 * mismatch ends the process) and frees the handle; stops or leaves the shared
 * log it runs. The store stays. Detach, zel_del, iteration, statistics and the
 * handle settings report a handle that is not attached (detached already, or
 * never returned by an attach) instead of using it. The key operations do not
 * look (the check would cost every one of them), so a key operation on a
 * detached handle is still undefined. A handle whose address a later attach
 * happens to reuse is taken for the new one. */
void zel_detach(ZEL *zel);
/** Detaches, then removes the store's directory for every process; returns
 * the size report ("<size>\t<dir>") in the thread's zel_backticks buffer.
 * Other processes still attached keep their mappings of the removed files. */
char *zel_del(ZEL *zel);

/* ---- hashing and copies --------------------------------------------------- */

/** Makes key the current key of this thread (MurmurHash3 x64 128, one pass
 * over the key). The key bytes are not copied: they must stay unchanged until
 * the last operation that uses this hash. A NULL key keeps the previous hash.
 * An insertion of a NULL key whose key_len is not 0 is reported, and so is a
 * lookup that would compare its bytes with a stored key of the same hash and
 * length (a lookup that meets no such key returns ZEL_RET_NOT_FOUND); a NULL
 * key of length 0 is the empty key. */
void zel_make_hash(const char *key, uint32_t key_len);
void zel_copy_key(uint32_t key_len); /**< copies key_len bytes from zel_key_addr to zel_key */
void zel_copy_val(uint32_t val_len); /**< copies val_len bytes from zel_val_addr to zel_val */
/** The published MurmurHash3 x64 128-bit hash; zel_make_hash() uses seed 12345. */
void MurmurHash3_x64_128(const void *key, const int len, const uint32_t seed, void *out);

/* ---- insertion ------------------------------------------------------------ */

/** Stores the current key with a value (val NULL: reserve val_len bytes) as a
 * new entry, even if the key is stored already: a put always adds an entry
 * (use zel_set_key_val() to replace, zel_put_key_val_if_absent() to store
 * once). Returns 8; the new id is in zel_uid, or ZEL_UID_NONE when the key's
 * row can never take it. One row scan and one record write; may grow, compact
 * or split the tab. */
uint32_t zel_put_key_val(ZEL *zel, const char *val, uint32_t val_len);
/** Replace: afterwards the current key is stored exactly once, with this
 * value. Returns ZEL_RET_PUT (8) when the key was missing and
 * ZEL_RET_PUT | ZEL_RET_FOUND (9) when it replaced the stored value; zel_uid
 * is the id of the entry (a replaced key keeps its id), or ZEL_UID_NONE when
 * the key was missing and its row can never take it (the store is then
 * unchanged); zel_key_addr and zel_val_addr are NULL afterwards. Looking the
 * key up and storing it are one hold of the window lock, so concurrent
 * replaces of one key never leave two entries. Of several entries that
 * zel_put_key_val made for the key, the first found is replaced and the
 * others are deleted. */
uint32_t zel_set_key_val(ZEL *zel, const char *val, uint32_t val_len);
/** Stores the current key with this value only when it is missing, in one hold
 * of the window lock: ZEL_RET_PUT (8) when it stored it (zel_uid = the new id,
 * or ZEL_UID_NONE when the row can never take it), ZEL_RET_FOUND (1) when the
 * key was there (nothing changed; zel_uid = its id, zel_val_addr its value). */
uint32_t zel_put_key_val_if_absent(ZEL *zel, const char *val, uint32_t val_len);
/** Free bytes of the file system holding zel_path (reserved blocks included). */
uint64_t zel_get_vfs_available(const char *zel_path);

/* ---- lookup and in-place operations --------------------------------------- */
/* *_key_* find the current key (after zel_make_hash); *_uid_* find by id. Each
 * takes the window lock for its whole duration (when the handle locks). */

/** Finds the current key; its bytes' addresses in zel_key_addr / zel_val_addr
 * and the value's length in zel_val_len. Returns ZEL_RET_FOUND or
 * ZEL_RET_NOT_FOUND. One row scan (16 slots); the addresses stay valid while
 * the key is stored and this process keeps the store attached. */
uint32_t zel_get_key_val_addr(ZEL *zel);
/** As zel_get_key_val_addr(), for the key of an id. */
uint32_t zel_get_uid_val_addr(ZEL *zel, uint32_t uid);
/** Copies the current key's stored bytes into zel_key / zel_key_len. */
uint32_t zel_get_key_key_copy(ZEL *zel);
/** Copies the key of an id into zel_key / zel_key_len; ZEL_RET_NOT_FOUND for
 * an id that names nothing now. */
uint32_t zel_get_uid_key_copy(ZEL *zel, uint32_t uid);
/** Copies the current key's value into zel_val / zel_val_len (the buffer grows
 * as needed) and its id into zel_uid. Returns ZEL_RET_FOUND or
 * ZEL_RET_NOT_FOUND. Cost: one row scan and one copy, under the window lock. */
uint32_t zel_get_key_val_copy(ZEL *zel);
/** As zel_get_key_val_copy(), for the key of an id. */
uint32_t zel_get_uid_val_copy(ZEL *zel, uint32_t uid);
/** Batched lookups: the keys keys[0..n) looked up in order, each with exactly
 * the result, id and value the single call (zel_make_hash, then
 * zel_get_key_val_copy) gives at that moment, each
 * under its own hold of its window lock; between two of them other callers
 * may change the store, as between two single calls. Faster than n single
 * calls because every key is hashed and its indirection entry, row, tab
 * header and record are fetched before the first lookup waits on any of
 * them. Returns the number of keys found.
 * Afterwards the call registers are those the last of the n single calls
 * leaves: zel_hash of keys[n - 1], zel_uid, zel_key_addr, zel_val_addr, and
 * zel_val / zel_val_len (the last value found).
 * Where the values are: each value is copied into a buffer of the calling
 * thread that only this call fills (values back to back, keys[i].val points
 * at key i's copy); the copies stay valid until the thread's next
 * zel_get_keys_val_copy, whatever other calls come between. There is no
 * batch of addresses: a later lookup of the same batch may follow another
 * process's growth of the tab and move this process's mapping of it, which
 * would leave the earlier addresses dangling.
 * Batch size: 8 to 32 keys gives most of the gain (16 is a good default);
 * the keys are worked through in pieces of 32, so larger batches add nothing
 * but latency for the first result; one key costs about a single call. */
typedef struct ZEL_GET_KEY {
    const char *key;  /**< in: the key's bytes (not copied); NULL only with key_len 0 */
    uint32_t key_len; /**< in */
    uint32_t result;  /**< out: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND */
    uint32_t uid;     /**< out: the key's id; ZEL_UID_NONE when not found */
    uint32_t val_len; /**< out: the value's length; 0 when not found */
    char *val;        /**< out: the value (see above); NULL when not found */
} ZEL_GET_KEY;
uint32_t zel_get_keys_val_copy(ZEL *zel, ZEL_GET_KEY *keys, uint32_t n);
/** Adds `add` atomically to the long at the start of the current key's value
 * and leaves the sum in zel_val_long: always one hardware atomic, whatever the
 * value's alignment, so adds made at the same time through zel_val_addr with
 * atomics of the caller's own are not lost either. ZEL_RET_VAL_TOO_SHORT when
 * the value is shorter than a long; ZEL_RET_NOT_FOUND when the key is missing
 * (nothing is created). */
uint32_t zel_add_key_val_atom(ZEL *zel, long add);
/** As zel_add_key_val_atom(), for the key of an id. */
uint32_t zel_add_uid_val_atom(ZEL *zel, uint32_t uid, long add);
/** Deletes one entry of the current key (a key put twice has two). With
 * zel_ttl non-zero, deletes only when the value starts with that uint32, else
 * returns ZEL_RET_TTL_MISMATCH; clears zel_ttl either way. */
uint32_t zel_del_key_val(ZEL *zel);
/** Deletes the entry of an id (honours and clears zel_ttl the same way). */
uint32_t zel_del_uid_val(ZEL *zel, uint32_t uid);
/** Runs the thread's update callback on the current key's value, in place,
 * under the window lock: the callback must not touch the same window. */
uint32_t zel_upd_key_val(ZEL *zel);
/** As zel_upd_key_val(), for the key of an id. */
uint32_t zel_upd_uid_val(ZEL *zel, uint32_t uid);
/** Counter: add; create the key with the value `add` when missing; delete it
 * when the sum reaches 0. Each call is one hold of the window lock, so no
 * count is lost and the key is never created twice, across threads and
 * processes. Returns ZEL_RET_FOUND (1) with the sum in zel_val_long (also
 * when it created the key), ZEL_RET_VAL_TOO_SHORT (3), or ZEL_RET_NOT_FOUND
 * (128) with zel_uid = ZEL_UID_NONE when the key was missing and its row can
 * never take it (nothing stored; zel_val_long is still the addend). */
uint32_t zel_add_key_val(ZEL *zel, long add);
/** The same by id, in one hold of the lock; a missing id gives 128 and creates
 * nothing. */
uint32_t zel_add_uid_val(ZEL *zel, uint32_t uid, long add);

/** An update callback: gets the value's bytes in the store and their length;
 * its result is the operation's result. */
typedef uint32_t (*ZEL_UPD_CALLBACK)(const char *val, uint32_t val_len);
/** Sets this thread's update callback; NULL installs the default one,
 * zel_upd_callback_copy. */
void zel_upd_callback_set(ZEL_UPD_CALLBACK zel_upd_callback_new);
/** Default callback. Called directly it arms (val, val_len); called as the
 * callback it copies the armed bytes over a value of the same length. */
uint32_t zel_upd_callback_copy(const char *val, uint32_t val_len);

/* ---- iteration, statistics, settings -------------------------------------- */

/** Copies tab (*win_addr, *tab_addr) into zel_tab / zel_tab_len and advances the
 * position; a walk from (0, 0) ends when it returns to (0, 0). Holds the
 * window's lock for the one copy only, so each tab copy is consistent but the
 * walk as a whole is not a snapshot: a split between two calls can move keys
 * to a tab already passed. Cost: one memory copy of the tab (68 KiB and up). */
void zel_tab_copy_iterate(ZEL *zel, uint32_t *win_addr, uint32_t *tab_addr);
/** Bytes of deleted records in all tabs, read from the tab files' headers:
 * takes no lock (callable from an update callback) and maps no tab; a figure
 * of a moment while the store is in use. One open and read per tab. */
uint64_t zel_debug_get_garbage(ZEL *zel);
/** This thread's growth factor (> 0, else the process ends): a tab grows by
 * factor times what a record needs, rounded up to whole pages. */
void zel_set_data_need_factor(uint32_t data_needed_factor);

/** The window counters and the tab headers, summed by zel_get_stats(). */
typedef struct ZEL_STATS {
    uint64_t tabs;            /**< tab files in use */
    uint64_t keys;            /**< stored keys (refs in use) */
    uint64_t bytes_live;      /**< bytes of live records */
    uint64_t bytes_garbage;   /**< bytes of deleted records */
    uint64_t bytes_files;     /**< bytes of the tab files */
    uint64_t tabs_mmaps;      /**< mappings of tab files by any process */
    uint64_t tabs_mremaps;    /**< remappings after another process grew a tab */
    uint64_t tabs_shrunk;     /**< compactions */
    uint64_t tabs_parted;     /**< splits */
    uint64_t tabs_parted_old; /**< records a split left in place */
    uint64_t tabs_parted_new; /**< records a split moved */
    uint64_t keylen_misses;   /**< candidates whose key length differed */
    uint64_t memcmp_misses;   /**< candidates whose key bytes differed */
} ZEL_STATS;
/** Fills stats for one window or, with win ZEL_WINS, for all. Takes each
 * window's lock in turn and maps every tab (which counts as mappings). */
void zel_get_stats(ZEL *zel, uint32_t win, ZEL_STATS *stats);
/** 1 (default): key operations of this handle take the window locks; 0: they
 * take none (one process, one thread only). Other values end the process. */
void zel_set_is_lockable(ZEL *zel, uint32_t is_lockable);
/** From now on this handle reads and writes records without length fields:
 * every key fixed_key_len bytes, every value fixed_val_len bytes. Every
 * process of the store must do the same right after attaching. */
void zel_set_is_fixed_len(ZEL *zel, uint32_t fixed_key_len, uint32_t fixed_val_len);

/* ---- queues ---------------------------------------------------------------
 * A pool of q_items items moved between qs queues without copying; each
 * handle batches its pushes and pulls privately (qids_nolock_max per queue)
 * and takes the queue lock once per batch.
 *
 * Nothing a process holds is lost when it ends:
 *  - zel_detach() gives back what the handle holds privately: its pushed
 *    batches go to their queues as zel_q_flush() would hand them over; its
 *    pulled batches, and the items pulled to the caller and not pushed again,
 *    go back to the tail end of the queue they came from (they are delivered
 *    again, before everything the queue holds), in order.
 *  - A process killed (SIGKILL) cannot give back. Each handle owns a slot of
 *    the reserved key "__q_slots" (64 slots at most; fewer for very many
 *    queues) that holds its private batches, and an item pulled to the caller
 *    carries the slot and its queue in its links. The slot of a process that
 *    has ended (gone, a zombie, or its pid reused) is given back as detach
 *    would by the next zel_q_get() or zel_q_new() in any process, by the next
 *    flush that takes the queue lock over from it, and by zel_q_recover().
 *    A handle that finds every slot held by a live handle works without one
 *    (with a warning): what it holds is lost if its process is killed.
 *  - A process killed while it holds the queue lock leaves no half-made
 *    change: every change under the lock is recorded first, and the thread
 *    that takes the lock over does it again.
 * The shared lists and their order are exactly those of batches handed over
 * one by one; an item handed from one handle to another by other means than
 * the queues belongs to the handle that pulled it until it is pushed. */

/** Creates the store's queues: a pool of q_items items of q_item_size bytes
 * (more than 8) and qs queues (more than 2), all items on queue 0 in order.
 * Each process moves items in private batches of up to qids_nolock_max (at
 * least 1, less than q_items) per queue and takes the queue lock once per
 * batch. Returns the item area and sets zel_qiid_addr / zel_qiid_addr_len to
 * it. Ends the process on bad sizes or when called twice on a handle. Cost:
 * linear in qs and q_items. Other processes call zel_q_get() only after this
 * has returned (a start line, zel_race_start(), orders them). */
void *zel_q_new(ZEL *zel, uint32_t qs, uint32_t q_items, uint32_t q_item_size, uint32_t qids_nolock_max);
/** Attaches this handle to queues another process created; returns the item
 * area (and sets zel_qiid_addr / zel_qiid_addr_len). Ends the process when the
 * store has no queues. */
void *zel_q_get(ZEL *zel);
/** Removes the queues from the store for every process. */
void zel_q_del(ZEL *zel);
/** Gives the next free qid (0, 1, ...) a name, a store key any process can
 * look up. Names are made through one handle only; the process ends when the
 * name exists or all qs qids are named. */
uint32_t zel_q_new_name(ZEL *zel, const char *name, uint32_t name_len);
/** The qid of a name; ends the process when there is none. */
uint32_t zel_q_get_name(ZEL *zel, const char *name, uint32_t name_len);
/** 1 when zel_q_new() or zel_q_get() has set up this handle's queues. */
uint32_t zel_q_is_ready(ZEL *zel);
/** Puts an item at the head of this process's private batch for push_qid;
 * a full batch (qids_nolock_max items) goes to the shared queue at once.
 * Until then other processes cannot pull it: see zel_q_flush(). Pushing
 * ZEL_QIID_NONE does nothing. Constant time; the queue lock only when the
 * batch is handed over. */
void zel_q_push_head(ZEL *zel, uint32_t push_qid, uint32_t push_qiid);
/** Takes the oldest item of pull_qid: from this process's private batch, which
 * an empty batch refills from the shared queue under the queue lock (up to
 * qids_nolock_max items). Returns its qiid, also in zel_qiid, with its bytes at
 * zel_qiid_addr (zel_qiid_addr_len bytes) to use in place until pushed again;
 * ZEL_QIID_NONE (and NULL, 0) when no item is visible to this process. */
uint32_t zel_q_pull_tail(ZEL *zel, uint32_t pull_qid);
/** Pushes push_qiid onto push_qid (unless ZEL_QIID_NONE) and pulls from
 * pull_qid, as the two calls would, with at most one hold of the queue lock
 * for both. */
uint32_t zel_q_push_head_pull_tail(ZEL *zel, uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid);
/** Hands every private push batch of this process to the shared queues and,
 * unless pull_qid is ZEL_QIID_NONE, refills the private pull batch of pull_qid.
 * One hold of the queue lock; cost: one pass over the qs queues plus the
 * batch pulled.
 *
 * The flush idiom: a producer that has pushed its last item calls
 * zel_q_flush(zel, ZEL_QIID_NONE), or its last items stay in its private
 * batch where no consumer sees them:
 * @code
 * for (i = 0; i < n; i++) {
 *     uint32_t item = zel_q_pull_tail(zel, FREE_Q);  // an empty item
 *     fill(zel_qiid_addr, i);
 *     zel_q_push_head(zel, WORK_Q, item);
 * }
 * zel_q_flush(zel, ZEL_QIID_NONE);                   // publish the rest
 * @endcode */
void zel_q_flush(ZEL *zel, uint32_t pull_qid);
/* Gives back what the handles of ended processes held (see above) and frees
 * their slots. Returns the items given back. Takes the queue lock; reads
 * /proc once per used slot and, per slot given back, every item's links. */
uint32_t zel_q_recover(ZEL *zel);
/* Items that handles of ended processes hold and nobody has given back yet,
 * from copies of the queues' values (a snapshot; takes no queue lock; the
 * handle needs no zel_q_get()). 0 when the store has no queues. */
uint64_t zel_q_held_by_dead(ZEL *zel);

/* ---- logging -------------------------------------------------------------- */

/** Where lines of priority LOG_INFO go: gets one whole line with its end. */
typedef void (*ZEL_LOG_OUTPUT)(char *log_line, uint32_t log_line_len);
/** The process's output function: standard output, or the shared log while
 * this process is joined to one. */
extern ZEL_LOG_OUTPUT zel_log_output_indirect;
/** The handle whose shared log this process writes to, or NULL. */
extern ZEL *zel_log_thread_instance;
/** The clock of the log writer (seconds); replaceable. */
extern double (*zel_log_get_time_in_seconds)(void);

/** Writes one log line: the thread's prefix (mark, seconds since start, thread
 * id), the formatted message, the errno text str_error (or none) and eol.
 * LOG_INFO lines go to the output function; any other priority to the system
 * log and standard error. A line longer than 256 bytes is cut and ends in
 * "..". Never allocates. */
void zel_log(char *prefix, const char *format_type, int line, const char *file, const char *str_error,
             const char *eol, int priority, const char *format_user, ...)
    __attribute__((format(printf, 8, 9)));
/** This thread's current prefix text. */
char *zel_log_prefix_get(void);
/** Sets the process's log start time, the zero of the prefix's seconds. */
void zel_log_init(void);
/** Replaces the process's output function (see zel_log_output_indirect). */
void zel_log_output_set(ZEL_LOG_OUTPUT zel_log_output_new);
/** While joined to a shared log: sleeps one second, time for the writer to
 * write out what is waiting. Assertion reports call it before ending the
 * process; otherwise it returns at once. */
void zel_log_await_flush(void);
/** Quiets the library's own logging in this thread (nests). */
void zel_debug_verbosity_less(void);
/** Undoes one zel_debug_verbosity_less(). */
void zel_debug_verbosity_more(void);
/** Wall-clock seconds with microseconds. */
double zel_get_time_in_seconds(void);
/** fprintf-like calls that collect text in a per-thread buffer and send each
 * whole line through zel_log() (so a line of many calls stays one line). */
int zel_log_vfprintf(FILE *stream, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
/** See zel_log_vfprintf(). */
void zel_log_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
/** See zel_log_vfprintf(). */
void zel_log_fputs(const char *string, FILE *stream);
/** See zel_log_vfprintf(). */
void zel_log_fputc(int character, FILE *stream);

/** Creates the store's shared log, a buffer of log_size bytes (0: 640 KiB) kept
 * in the store, joins this process to it and starts the one writer thread of
 * the library, which writes the buffer to log_fd at most once a second unless
 * 64 KiB or more are waiting (it wakes every 10 ms). Ends the process when the
 * store has a shared log already. */
void zel_log_thread_new(ZEL *zel, uint32_t log_size, int log_fd);
/** Stops the writer after it has written what is waiting, waits for it, and
 * leaves the log; only in the process that started it (zel_detach() calls it
 * for that handle). */
void zel_log_thread_del(ZEL *zel);
/** Joins this process to the shared log another process created: its LOG_INFO
 * lines go into the buffer, with the log's time base and a short thread id.
 * Ends the process when the store has no shared log. */
void zel_log_attach_existing(ZEL *zel);
/** Stops sending this process's lines to the shared log (zel_detach() calls it
 * for a joined handle); lines go to standard output again. */
void zel_log_detach_existing(ZEL *zel);
/** Copies one line into the buffer under the log's lock, waiting while the
 * buffer is full; drops a line that can never fit, with a warning. */
void zel_log_append(ZEL *zel, const char *log_line, uint32_t log_line_len);
/** The output function of a joined process: zel_log_append() to
 * zel_log_thread_instance. */
void zel_log_output_zel_log(char *log_line, uint32_t log_line_len);

/** Per-thread append batch of the shared log, for the whole process; off (0)
 * unless set. With batch_bytes > 0, each thread of a joined process gathers
 * its LOG_INFO lines in a private batch of up to batch_bytes bytes (at most
 * ZEL_LOG_BATCH_MAX, and at most a quarter of the log's size) and copies the
 * batch into the shared buffer in one taking of the log's lock: the lines of
 * a thread arrive in their order, each whole, in the same record as without
 * it. A line longer than the batch goes in directly, after the batch.
 * The cost: lines sit in the process, unseen by the writer, until the batch
 * fills, its oldest line is a second old (a flusher thread of the process
 * looks every 50 ms), its thread ends, the process leaves the log
 * (zel_log_detach_existing(), zel_log_thread_del(), zel_detach()), batching is
 * set to 0, or the process ends through exit() or a failed check. A process
 * killed by a signal (SIGKILL) or ending through _exit() loses the lines still
 * in its batches. zel_log_append() writes the calling thread's batch in before
 * its line. Setting 0 writes in every batch of the process; the setting holds
 * across leaving and joining again. A forked child starts with batching off
 * (its parent keeps and writes the lines batched before the fork). */
#define ZEL_LOG_BATCH_MAX 65536u
void zel_log_set_batch(uint32_t batch_bytes);

/* ---- start line ----------------------------------------------------------- */

/** Creates the start line `name`, a one-byte counter stored as a key of that
 * name; once, by one party, before any horse starts. Each race needs a name of
 * its own: a line is never reset. Overwrites the thread's current key. */
void zel_race_init(ZEL *zel, const char *name, uint32_t name_len);
/** Counts the caller as one of `horses` (at most 255) processes or threads and
 * returns when all have arrived, spinning on the counter without sleeping.
 * Ends the process when the line does not exist, or after 6 seconds without
 * all horses. Overwrites the thread's current key. */
void zel_race_start(ZEL *zel, const char *name, uint32_t name_len, uint32_t horses);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
