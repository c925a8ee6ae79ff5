/** @file zel.h
 * ZelStore: a hash table of keys and values in memory-mapped files, shared by
 * any number of processes and threads without a server.
 *
 * Conventions of this interface:
 *  - Keys and results travel through per-thread call registers (zel_uid,
 *    zel_val, ...): hash a key with zel_make_hash(), call an operation, read the
 *    registers. A register keeps its value until the same thread's next
 *    operation that writes it; no call clears a register it does not name.
 *    "The current key" is the hash, key address and key length that the
 *    thread's last zel_make_hash() left (the library's own zel_hash,
 *    zel_hash_key and zel_hash_key_len).
 *  - Each call's contract ends in the same labelled lines: "Reads:" (the
 *    registers and arguments it takes its input from), "Writes:" (the
 *    registers and results it changes), "Returns:", "Ends the process when:"
 *    and "Cost:". "As every lookup" and "as the family" refer to the common
 *    contract at the head of their section.
 *  - Key operations return a result code (ZEL_RET_*); bit 0 is set when the key
 *    was found. A missing key is a result, never a failure.
 *  - A failed check never returns: it prints one assertion line on standard
 *    output (or into the shared log) and ends the process with exit status 1.
 *    "Ends the process" below always means this. The failures a caller can
 *    act on also have calls that return them: the _err family below. Every call that takes a
 *    handle ends the process when the handle is NULL. Warnings go to the
 *    system log and, as the same line, to standard error; the caller carries
 *    on.
 *  - Locks: every key operation holds the lock of the key's window (one of 256)
 *    for its whole duration when the handle locks (the default), and never two
 *    window locks at once. Queue calls have a lock of their own; the shared
 *    log has one for its table of short thread ids, and appends take none.
 *    A waiter checks the owner of a lock once per round of waiting (1,000,000
 *    attempts or half a second) and takes the lock over when the owner is
 *    dead: its thread is gone or a zombie, or its process does not map the
 *    store file the lock lives in (the thread id is a killed owner's given to
 *    an unrelated process, or the owner's process has run another program).
 *    An owner whose process maps the store is never forced, however long it
 *    holds the lock; where the owner's memory map cannot be read (another
 *    user's process), or /proc shows no entry for an owner that still takes
 *    signals (a /proc mounted hidepid=), the waiter says so once on standard
 *    error and waits on.
 *    Nothing is allocated from the heap on the path of a key operation.
 *  - Costs: a lookup reads one row of 16 slots and, for the key found, its
 *    record: about two cache misses when the tab is mapped already (the first
 *    touch of a tab by a process maps its file). A put adds a record write; a
 *    put that finds its row full splits the tab, one that leaves too much
 *    garbage compacts it (both O(size of the tab), under the window lock).
 *
 * Caveats for operators:
 *  - A store lives in its directory's files; on /dev/shm it takes memory and is
 *    gone at reboot. A new store takes about 1 MiB (its header); each tab file
 *    (68 KiB when new) gets its pages when an operation first uses it, so the
 *    first operation of any kind on a window's tab, a lookup too, needs that
 *    room. Growth needs free space on that file system: an operation that finds
 *    none ends the process with a report rather than crash later.
 *  - Each process maps every tab it touches up to the next power of two of the
 *    tab's size, and 512 KiB at least, so that most growth maps nothing new:
 *    512 KiB of address space per tab touched, or up to twice the tab's size
 *    for a larger tab (address space, not memory), which counts against
 *    ulimit -v.
 *  - A process killed with SIGKILL never loses a stored key, nor leaves a half
 *    change: the next holder of the lock it held repairs the window. The queue
 *    items it held are given back by the next recovery (see the queues); the
 *    lines it had not yet handed to the shared log are lost, the one it was
 *    copying in replaced by a marker line (see zel_log_append()). A killed
 *    shared-log writer is replaced by a joined process that can write to its
 *    file (see zel_log_append()). exit() loses no line (see
 *    zel_log_thread_new()); _exit() loses what SIGKILL loses.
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

/* Everything this header declares is the library's interface: the library
 * is built with hidden visibility, and these declarations alone are exported. */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- identifiers and the record formats a tab copy exposes ---------------- */

#define ZEL_UID_NONE 0xFFFFFFFFu  /**< "no id"; never the id of a stored key */
#define ZEL_QIID_NONE 0xFFFFFFFFu /**< "no item" / "no queue" */

#define ZEL_WINS 256               /**< windows of a store, each with its own lock and directory */
#define ZEL_TABS_PER_WIN 2048      /**< tabs a window can have (tab2 values) */
#define ZEL_ROWS 512               /**< rows of a tab */
#define ZEL_REFS 16                /**< key slots (refs) of a row */
#define ZEL_TAB_DATA_OFFSET 65560u /**< first byte of a tab's data area */
#define ZEL_TAB_SIZE_NEW 69632u    /**< size of a freshly created tab file */
#define ZEL_ZEL_MMAP_SIZE 1069056u /**< size of the header file */
#define ZEL_TAB_SIZE_REPLACED 1u   /**< tab_size of a file replaced by compaction */

/** Result codes of key operations; bit 0 is set when the key was found. */
enum ZEL_RET {
    ZEL_RET_FOUND = 1,         /**< found, and the action was done */
    ZEL_RET_VAL_TOO_SHORT = 3, /**< an add found a value shorter than a long; nothing changed */
    ZEL_RET_PUT = 8,           /**< stored (a put's result; 9 = stored over a value found) */
    ZEL_RET_TTL_MISMATCH = 17, /**< a delete found a value not starting with zel_ttl; nothing deleted */
    ZEL_RET_NOT_FOUND = 128,   /**< no such key, or the id names an empty slot; nothing done */
};

/** Error codes of the _err family besides errno values (which are positive). */
enum ZEL_ERR {
    ZEL_ERR_NOT_A_STORE = -30900,  /**< the directory is no store: header missing, not a file or not its size */
    ZEL_ERR_DAMAGED = -30901,      /**< the header holds what no store writes (damaged, or another kind of file) */
    ZEL_ERR_QUEUE = -30902,        /**< queue set-up refused: bad counts, queues there already or none there */
    ZEL_ERR_NOT_IN_PLACE = -30903, /**< the value was not stored to be used in place */
    ZEL_ERR_NOT_ATTACHED = -30904, /**< the handle is NULL, detached or never returned by an attach */
};

/** The key type of a record's type byte; records of this library are STR32
 * (ZEL_DATA_TYPE_LIVE) or deleted. */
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

/** The value type of a record's type byte; records of this library are STR32. */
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

/** The type byte in front of every record of a tab's data area. */
typedef union ZEL_DATA_TYPE {
    struct {
        uint8_t key_type : 3; /* ZEL_KEY_TYPES */
        uint8_t val_type : 4; /* ZEL_VAL_TYPES */
        uint8_t extended : 1;
    } as_type;      /**< the three fields */
    uint8_t as_u08; /**< the whole byte (ZEL_DATA_TYPE_LIVE, ...) */
} ZEL_DATA_TYPE;

#define ZEL_DATA_TYPE_LIVE 0x3E    /**< key and value are STR32 */
#define ZEL_DATA_TYPE_PINNED 0xBE  /**< live, and used in place: never moved */
#define ZEL_DATA_TYPE_DELETED 0xFF /**< garbage until compaction */

/** The 128-bit key hash, four views of the same bytes (little-endian). */
typedef union ZEL_HASH {
    uint64_t u64[2]; /**< the two halves of the hash */
    uint32_t u32[4]; /**< u32[2] & 0x1FFFFF is the check value of a slot */
    uint16_t u16[8]; /**< u16[1] & 0x7FF is the tab2, u16[2] & 0x1FF the row */
    uint8_t u08[16]; /**< u08[0] is the window */
} ZEL_HASH;

/** The 32-bit id of a stored key: window, tab2, row and ref slot. An id names
 * its key for as long as the key is stored, across growth, compaction and
 * splitting; after a delete the slot may be given to another key of the same
 * tab and row, which the old id then names. */
typedef union ZEL_UID {
    uint32_t as_u32; /**< the id as zel_uid holds it */
    struct {
        uint32_t win : 8;
        uint32_t tab : 11; /* tab2, not the tab file number */
        uint32_t row : 9;
        uint32_t ref : 4;
    } as_part; /**< window, tab2, row and slot */
} ZEL_UID;

/** One key slot of a row: 11 bits tab2, 21 bits check value, offset of the
 * record from the start of the tab file (0 = free). */
typedef struct ZEL_REF_MMAP {
    uint32_t tab : 11; /**< tab2 of the key */
    uint32_t rnd : 21; /**< check value: 21 more bits of the key's hash */
    uint32_t pos;      /**< offset of the record in the tab file; 0 = free slot */
} ZEL_REF_MMAP;

/** One row: the 16 slots that keys of the same hash row share. */
typedef struct ZEL_ROW_MMAP {
    ZEL_REF_MMAP ref[ZEL_REFS]; /**< the slots, searched in order */
} ZEL_ROW_MMAP;

/** One tab file: header, 512 rows, then the records back to back; what
 * zel_tab_copy_iterate() copies into zel_tab.
 *
 * The records a copy exposes: for every slot row[r].ref[i] whose pos is not
 * 0, the key's record starts at byte pos of the tab (of zel_tab itself, not of
 * data) and is, in the default (variable-length) mode:
 *  - one type byte (ZEL_DATA_TYPE_LIVE, or ZEL_DATA_TYPE_PINNED for a record
 *    the library uses in place);
 *  - the key length, a uint32 (little-endian, not aligned), and the key;
 *  - the value length, a uint32 (not aligned), and the value.
 *
 * With zel_set_is_fixed_len() the length fields are left out: the type byte,
 * fixed_key_len key bytes, fixed_val_len value bytes. A slot's tab field is
 * the tab2 of its key: several tab2 share one tab file until splits part
 * them, and the walk's position counts tab files, not tab2.
 *
 * Walk the slots, not the data area: between and around the live records lie
 * deleted ones (type byte ZEL_DATA_TYPE_DELETED; in variable-length mode its
 * key length field covers the whole rest of the old record) and fillers that
 * align pinned records. All offsets are below tab_size, which zel_tab_len
 * also gives. */
typedef struct ZEL_TAB_MMAP {
    uint32_t tab_size;          /**< file size; 0 = never mapped, 1 = replaced */
    uint32_t tab_used;          /**< end of the appended records */
    uint32_t tab_refs_used;     /**< keys stored in this tab */
    uint32_t tab_data_free_pos; /**< head of the free-record list (fixed-length mode) */
    uint32_t tab_data_free;     /**< bytes of deleted records */
    uint32_t tab_data_used;     /**< bytes of live records */
    ZEL_ROW_MMAP row[ZEL_ROWS]; /**< the key slots, by the row of the key's hash */
    char data[];                /**< the records, from ZEL_TAB_DATA_OFFSET of the file on */
} ZEL_TAB_MMAP;

#pragma pack(pop)

typedef struct ZEL ZEL; /**< per-process handle of one attached store */

/** What taking a spin lock of the store came to. */
typedef enum ZEL_SPIN_LOCK_STATUS {
    ZEL_SPIN_LOCK_STATUS_FAILED = 0,
    ZEL_SPIN_LOCK_STATUS_LOCKED = 1,
    ZEL_SPIN_LOCK_STATUS_LOCKED_ALREADY = 2,
} ZEL_LOCK_STATUS;

/* ---- call registers (per thread) ------------------------------------------
 * Each thread has its own; zel_key, zel_val and zel_tab are buffers of the
 * thread that grow by whole pages and are never given back, and stay valid
 * until the thread's next call that fills them. The addresses zel_key_addr,
 * zel_val_addr and zel_qiid_addr point into the store: they stay usable while
 * the key (item) is stored and no process grows, compacts or splits its tab,
 * and other processes may change the bytes behind them. */

extern __thread uint32_t zel_uid;           /**< id of the key put or found; ZEL_UID_NONE for none */
extern __thread char *zel_key;              /**< copy of the found key (not NUL-terminated) */
extern __thread uint32_t zel_key_len;       /**< bytes in zel_key */
extern __thread void *zel_key_addr;         /**< found key's bytes inside the store */
extern __thread char *zel_val;              /**< copy of the found value (not NUL-terminated) */
extern __thread uint32_t zel_val_len;       /**< bytes in zel_val */
extern __thread void *zel_val_addr;         /**< found value's bytes inside the store; NULL if not found */
extern __thread long zel_val_long;          /**< addend of an atomic add, then the sum */
extern __thread uint32_t zel_ttl;           /**< delete only if the value starts with this (0 = always) */
extern __thread ZEL_TAB_MMAP *zel_tab;      /**< copy of one tab (iteration) */
extern __thread uint32_t zel_tab_len;       /**< bytes in zel_tab: the copied tab's size */
extern __thread uint32_t zel_qiid;          /**< item of the last pull, or ZEL_QIID_NONE */
extern __thread char *zel_qiid_addr;        /**< its bytes inside the store; NULL after an empty pull */
extern __thread uint32_t zel_qiid_addr_len; /**< its size (after set-up: of the whole item area) */

extern __thread int32_t zel_debug_disabled; /**< above 0: the library's own logging is quiet */
extern __thread int32_t zel_snprintf_value; /**< result of the last guarded formatting */

extern uint32_t zel_init_called; /**< 1 once zel_init() has run in this process */

/* ---- set-up and process helpers ------------------------------------------- */

/** The version of the library the program runs with, "MAJOR.MINOR.PATCH";
 * compare it with ZEL_VERSION_STRING, the version it was compiled against.
 *  - Reads: nothing; needs no zel_init().
 *  - Writes: nothing.
 *  - Returns: a constant string.
 *  - Ends the process when: never.
 *  - Cost: none. */
const char *zel_version(void);

/** Once per process, before any attach: checks the page size, sets
 * zel_init_called and makes the calling thread's copy buffers zel_key, zel_val
 * and zel_tab (one page each; other threads get theirs on first use). Later
 * calls do nothing. Call it before other threads use the library.
 *  - Reads: zel_init_called.
 *  - Writes: zel_init_called, zel_key, zel_val, zel_tab (the buffers).
 *  - Returns: nothing.
 *  - Ends the process when: the page size is not 4096.
 *  - Cost: three one-page mappings, once. */
void zel_init(void);
/** Opens the store "path/name.zel". Maps only the header (about 1 MiB); tabs are
 * mapped on demand. The handle starts locking and in variable-length mode.
 * Store files are never opened through a symbolic link.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: a new handle, or NULL (and creates nothing) when it is not a
 *    complete store.
 *  - Ends the process when: called before zel_init(); a system call fails; a
 *    header or tab file is not a regular file (a report).
 *  - Cost: one mapping of the header. */
ZEL *zel_attach_existing(const char *path, const char *name);
/** Opens the store, creating it first when its directory is missing (built under
 * a temporary name, made visible by one rename: 256 tab files of 68 KiB and a
 * header). Processes that create the same store at once end up with one store:
 * the first rename wins, the others attach to it. With
 * delete_upon_process_exit set, starts zel.monitor (found on PATH) to delete
 * the store when this process ends.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: the store's handle; NULL only when another process deletes the
 *    store meanwhile.
 *  - Ends the process when: called before zel_init(); zel.monitor cannot be
 *    found; the directory exists but holds no complete header (not a store); a
 *    system call fails (the file system full included).
 *  - Cost: that of zel_attach_existing(); a creation takes about 1.1 MB of the
 *    file system (the header; the tab files take their pages when first used). */
ZEL *zel_attach(const char *path, const char *name, uint32_t delete_upon_process_exit);
/** Permissions of the directories of the stores this process creates from now
 * on (the store directory and its window directories): 0700 unless set here,
 * so that no other user can list the store or plant files in it. Applied
 * exactly as given, whatever the umask. Store files are always 0600.
 * Process-wide; not stored in the store, so processes that create stores set
 * it alike.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: nothing.
 *  - Ends the process when: mode does not give the owner 0700 (a report).
 *  - Cost: none. */
void zel_set_dir_mode(uint32_t mode);
/** Runs a shell command (popen) and waits for it. The command's exit status is
 * not looked at.
 *  - Reads: nothing.
 *  - Writes: the thread's zel_backticks() buffer.
 *  - Returns: the command's standard output without trailing blanks and line
 *    ends, NUL-terminated, in that buffer, valid until the thread's next
 *    zel_backticks() or zel_del().
 *  - Ends the process when: the command cannot be started; the buffer cannot
 *    grow.
 *  - Cost: the command's; the buffer grows by whole pages. */
char *zel_backticks(const char *command);
/** Forks and executes child_path with argv {child_file, child_argument_1,
 * child_argument_2} (either argument may be NULL to end argv early); the parent
 * must wait for the child.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: the child's pid, to the parent.
 *  - Ends the process when: fork fails; a child that cannot execute reports and
 *    exits with 1.
 *  - Cost: a fork and an exec. */
pid_t zel_exec_child(const char *child_path, const char *child_file, const char *child_argument_1,
                     char *child_argument_2);

/** Releases the handle's mappings and heap blocks and frees the handle; stops or
 * leaves the shared log it runs and gives back the queue items it holds (see
 * the queues below). The store stays. The handle's memory is not given back:
 * it is zeroed and kept for a later attach, so that every call through a
 * detached handle (detached by zel_detach() or zel_del()) is reported ("... is
 * not attached") instead of reading freed memory; the key, queue, log and
 * start-line operations check it with one compare. Detach, zel_del, iteration,
 * statistics and the handle settings also report a pointer that was never
 * returned by an attach. A handle whose memory a later attach reuses is taken
 * for the new one. A process may hold any number of handles at once.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: nothing.
 *  - Ends the process when: the handle is not attached; its counted mappings
 *    and heap blocks do not match.
 *  - Cost: one unmap per tab this process mapped; the queue lock once when the
 *    handle has queues. */
void zel_detach(ZEL *zel);
/** Detaches, then removes the store's directory for every process (du, then
 * rm -rf, through the shell). Other processes still attached keep their
 * mappings of the removed files.
 *  - Reads: nothing.
 *  - Writes: the thread's zel_backticks() buffer.
 *  - Returns: the size report ("SIZE", a tab, then the directory) in that
 *    buffer.
 *  - Ends the process when: the handle is not attached, as zel_detach() does.
 *  - Cost: zel_detach() plus the two commands. */
char *zel_del(ZEL *zel);

/* ---- hashing and copies --------------------------------------------------- */

/** Makes key the current key of this thread (MurmurHash3 x64 128). One hash
 * serves any number of operations after it. The key bytes are not copied: they
 * must stay unchanged until the last operation that uses this hash. A NULL key
 * keeps the previous hash; a NULL key of length 0 is the empty key. An
 * insertion of a NULL key whose key_len is not 0 is reported, and so is a
 * lookup that would compare its bytes with a stored key of the same hash and
 * length (a lookup that meets no such key returns ZEL_RET_NOT_FOUND).
 *  - Reads: nothing.
 *  - Writes: the current key (zel_hash, zel_hash_key, zel_hash_key_len);
 *    nothing else.
 *  - Returns: nothing.
 *  - Ends the process when: never (see above for the operations after it).
 *  - Cost: one pass over the key. */
void zel_make_hash(const char *key, uint32_t key_len);
/** Copies key_len bytes from zel_key_addr into zel_key. The lookups call it
 * under the window lock; called directly it takes no lock, so the bytes may be
 * changing meanwhile.
 *  - Reads: zel_key_addr.
 *  - Writes: zel_key (grows by whole pages as needed), zel_key_len.
 *  - Returns: nothing.
 *  - Ends the process when: zel_key cannot grow.
 *  - Cost: one copy of key_len bytes. */
void zel_copy_key(uint32_t key_len);
/** As zel_copy_key(), from zel_val_addr into zel_val / zel_val_len.
 *  - Reads: zel_val_addr.
 *  - Writes: zel_val, zel_val_len.
 *  - Returns: nothing.
 *  - Ends the process when: zel_val cannot grow.
 *  - Cost: one copy of val_len bytes. */
void zel_copy_val(uint32_t val_len);
/** The published MurmurHash3 x64 128-bit hash of len bytes at key;
 * zel_make_hash() uses seed 12345.
 *  - Reads: nothing.
 *  - Writes: 16 bytes at out; no register.
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: one pass over the bytes. */
void MurmurHash3_x64_128(const void *key, const int len, const uint32_t seed, void *out);

/* ---- insertion ------------------------------------------------------------ */

/** Stores the current key with a value (val NULL: reserve val_len bytes, left
 * as the file has them) as a new entry, without looking whether the key is
 * stored already: a put always adds an entry, and a key put twice is stored
 * twice (a lookup finds one of them, a delete removes one). Use
 * zel_set_key_val() to replace, zel_put_key_val_if_absent() to store once.
 *  - Reads: the current key.
 *  - Writes: zel_uid, the new entry's id, or ZEL_UID_NONE when the key's row
 *    can never take it (all 16 slots of the row hold keys that a split cannot
 *    move apart; the store is then unchanged).
 *  - Returns: ZEL_RET_PUT (8), always.
 *  - Ends the process when: the record (the key, the value, a type byte and two
 *    length fields) cannot fit in a tab below 4 GiB; the file system has no
 *    room for the growth (or for the pages of a tab used for the first time);
 *    the current key is NULL with a non-zero length.
 *  - Cost: one row scan and one record write under the window lock; may grow
 *    the tab file (whole pages), compact it (when garbage exceeds a fifth of its
 *    live bytes) or split it (a full row), each O(size of the tab). */
uint32_t zel_put_key_val(ZEL *zel, const char *val, uint32_t val_len);
/** Replace: afterwards the current key is stored exactly once, with this value.
 * A stored key is looked up and replaced in one hold of the window lock; a
 * missing one is looked for again in the hold of the lock that stores it, so
 * concurrent replaces of one key never leave two entries. Of several entries
 * that zel_put_key_val made for the key, the first found is replaced and the
 * others are deleted.
 *
 * In place: a value of the stored length (val not NULL) is written over the
 * stored one where it lies, under the window lock: no new record and no
 * garbage, so no compaction follows. Copies made under the lock
 * (zel_get_key_val_copy() and the other copies) see the old value or the new
 * one whole. A reader of the value through zel_val_addr (or
 * zel_get_key_val_addr()), which reads without the lock, may see it while it
 * is being overwritten: part old, part new (torn), as with zel_upd_key_val().
 * A process killed during the overwrite leaves such a mixed value behind
 * (the store stays sound: lengths and slots are not written); replace it
 * again. Any other length, val NULL, or a value stored to be used in place by
 * the library's queues, shared log or start line gets a new record, the old
 * one becoming garbage; a reader through an address then keeps seeing the old
 * bytes until a compaction.
 *  - Reads: the current key.
 *  - Writes: zel_uid, the id of the entry (a replaced key keeps its id), or
 *    ZEL_UID_NONE when the key was missing and its row can never take it (the
 *    store is then unchanged); zel_key_addr and zel_val_addr, NULL afterwards.
 *  - Returns: ZEL_RET_PUT (8) when the key was missing, ZEL_RET_PUT |
 *    ZEL_RET_FOUND (9) when it replaced the stored value.
 *  - Ends the process when: as zel_put_key_val().
 *  - Cost: a lookup plus the copy of the value in place; a new record costs
 *    the record's write and the old one's retirement more, a missing key a
 *    lookup and then a put. */
uint32_t zel_set_key_val(ZEL *zel, const char *val, uint32_t val_len);
/** Stores the current key with this value only when it is missing, in one hold
 * of the window lock, so that concurrent calls store the key once.
 *  - Reads: the current key.
 *  - Writes: zel_uid (the new id, or ZEL_UID_NONE when the row can never take
 *    it; when the key was there, its id); when it was there, zel_key_addr and
 *    zel_val_addr its bytes, zel_val_len untouched.
 *  - Returns: ZEL_RET_PUT (8) when it stored it, ZEL_RET_FOUND (1) when the key
 *    was there (nothing changed).
 *  - Ends the process when: as zel_put_key_val().
 *  - Cost: that of zel_put_key_val(); a key found costs a lookup. */
uint32_t zel_put_key_val_if_absent(ZEL *zel, const char *val, uint32_t val_len);
/** Free bytes of the file system holding zel_path, from statvfs. Needs no handle.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: the free bytes, reserved blocks included.
 *  - Ends the process when: statvfs fails.
 *  - Cost: one statvfs. */
uint64_t zel_get_vfs_available(const char *zel_path);

/* ---- lookup and in-place operations --------------------------------------- */
/* *_key_* find the current key (after zel_make_hash); *_uid_* find by id. Each
 * takes the window lock for its whole duration (when the handle locks).
 *
 * Common to all of them:
 *  - Reads: the current key (by key), or the id. Writes, by key: zel_uid,
 *    ZEL_UID_NONE when the search starts and the key's id when found; by id,
 *    zel_uid is left as it was. When found, zel_key_addr and zel_val_addr
 *    point at the key's bytes in the store; when not found, zel_val_addr is
 *    NULL (zel_key_addr holds nothing meaningful).
 *  - An id is valid while its key is stored; ZEL_UID_NONE passed as an id
 *    makes the call a lookup of the current key.
 *  - Cost: one row scan (16 slots, the key bytes compared only for a slot
 *    whose 49 hash bits and length agree): about two cache misses. The copies
 *    add the copy, and compact the tab first when its garbage exceeds a
 *    quarter of its live bytes (O(size of the tab), under the lock).
 *  - Ends the process when a slot of the row points outside its tab file (a
 *    damaged store). */

/** Finds the current key. Copies nothing: take the value's length from the
 * record, or use a copy. The caller may read and write the value through
 * zel_val_addr without any lock (outside the store's locking, then); the
 * address shows current data only while no process grows, compacts or splits
 * the tab, which an operation on any other key of the same tab may do. Bytes
 * read through it may also be torn, part old and part new: a replace by a
 * value of the same length (zel_set_key_val()) and an update
 * (zel_upd_key_val()) write over the value where it lies while such a reader
 * reads it. For a consistent value, copy it: zel_get_key_val_copy().
 *  - Reads: as every lookup (above).
 *  - Writes: those of a lookup (zel_key_addr / zel_val_addr: the key's bytes);
 *    zel_key_len and zel_val_len are left as they were.
 *  - Returns: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND.
 *  - Ends the process when: as every lookup.
 *  - Cost: one row scan. */
uint32_t zel_get_key_val_addr(ZEL *zel);
/** As zel_get_key_val_addr(), for the key of an id.
 *  - Reads: the id.
 *  - Writes: as zel_get_key_val_addr(); zel_uid is not written.
 *  - Returns: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND.
 *  - Ends the process when: as every lookup.
 *  - Cost: one row scan. */
uint32_t zel_get_uid_val_addr(ZEL *zel, uint32_t uid);
/** Copies the current key's stored bytes.
 *  - Reads: as every lookup.
 *  - Writes: zel_key / zel_key_len (untouched when not found), and those of a
 *    lookup; afterwards zel_key_addr and zel_val_addr must not be used: the
 *    compaction check may have moved the record.
 *  - Returns: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND.
 *  - Ends the process when: as every lookup; zel_key cannot grow.
 *  - Cost: one row scan and one copy of the key. */
uint32_t zel_get_key_key_copy(ZEL *zel);
/** Copies the key of an id: the way to learn the key of an id.
 *  - Reads: the id.
 *  - Writes: zel_key / zel_key_len, and those of a lookup by id.
 *  - Returns: ZEL_RET_FOUND, or ZEL_RET_NOT_FOUND for an id that names nothing
 *    now.
 *  - Ends the process when: as every lookup; zel_key cannot grow.
 *  - Cost: one row scan and one copy of the key. */
uint32_t zel_get_uid_key_copy(ZEL *zel, uint32_t uid);
/** Copies the current key's value. The copy is consistent: it is made under the
 * window lock.
 *  - Reads: as every lookup.
 *  - Writes: zel_val / zel_val_len (the buffer grows as needed; untouched when
 *    not found), zel_uid (its id; ZEL_UID_NONE when not found); afterwards
 *    zel_key_addr and zel_val_addr must not be used (the record may have
 *    moved).
 *  - Returns: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND.
 *  - Ends the process when: as every lookup; zel_val cannot grow.
 *  - Cost: one row scan and one copy of the value. */
uint32_t zel_get_key_val_copy(ZEL *zel);
/** As zel_get_key_val_copy(), for the key of an id.
 *  - Reads: the id.
 *  - Writes: as zel_get_key_val_copy(); zel_uid is not written.
 *  - Returns: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND.
 *  - Ends the process when: as zel_get_key_val_copy().
 *  - Cost: one row scan and one copy of the value. */
uint32_t zel_get_uid_val_copy(ZEL *zel, uint32_t uid);
/** One key of a batched lookup, zel_get_keys_val_copy(). */
typedef struct ZEL_GET_KEY {
    const char *key;  /**< in: the key's bytes (not copied); NULL only with key_len 0 */
    uint32_t key_len; /**< in */
    uint32_t result;  /**< out: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND */
    uint32_t uid;     /**< out: the key's id; ZEL_UID_NONE when not found */
    uint32_t val_len; /**< out: the value's length; 0 when not found */
    char *val;        /**< out: the value (see zel_get_keys_val_copy()); NULL when not found */
} ZEL_GET_KEY;
/** Batched lookups: the keys keys[0..n) looked up in order, each with exactly
 * the result, id and value the single call (zel_make_hash, then
 * zel_get_key_val_copy) gives at that moment, each under its own hold of its
 * window lock; between two of them other callers may change the store, as
 * between two single calls. n may be 0: nothing is done, no register changes.
 * Where the values are: each value is copied into a buffer of the calling
 * thread that only this call fills (values back to back, keys[i].val points
 * at key i's copy); the copies stay valid, whatever other calls come between,
 * until the thread's second zel_get_keys_val_copy after this one (one that
 * looks up no key does not count): the next call copies into a second buffer,
 * so its keys may point into this call's copies (a value that holds the next
 * key to look up) and it finds them as n single calls would. There is no
 * batch of addresses: a later lookup of the same batch may follow another
 * process's growth of the tab and move this process's mapping of it, which
 * would leave the earlier addresses dangling.
 * Batch size: 8 to 32 keys gives most of the gain (16 is a good default);
 * the keys are worked through in pieces of 32, so larger batches add nothing
 * but latency for the first result.
 *  - Reads: keys[0..n) (key, key_len).
 *  - Writes: keys[i].result, uid, val_len and val; the call registers the last
 *    of the n single calls leaves: zel_hash of keys[n - 1], zel_uid,
 *    zel_key_addr, zel_val_addr, and zel_val / zel_val_len (the last value
 *    found).
 *  - Returns: the number of keys found.
 *  - Ends the process when: as the single calls do; the copy buffer cannot
 *    grow.
 *  - Cost: less than n single calls, because every key is hashed and its
 *    indirection entry, row, tab header and record are fetched before the
 *    first lookup waits on any of them; one key costs about a single call. */
uint32_t zel_get_keys_val_copy(ZEL *zel, ZEL_GET_KEY *keys, uint32_t n);
/** Adds `add` atomically to the long at the start of the current key's value:
 * always one hardware atomic, whatever the value's alignment, so adds made at
 * the same time through zel_val_addr with atomics of the caller's own are not
 * lost either. Unlike zel_add_key_val() it never creates or deletes the key.
 *  - Reads: the current key.
 *  - Writes: zel_val_long (first the addend, then the sum; still the addend
 *    when the value is too short), and those of a lookup.
 *  - Returns: ZEL_RET_FOUND; ZEL_RET_VAL_TOO_SHORT when the value is shorter
 *    than a long (nothing changed); ZEL_RET_NOT_FOUND when the key is missing
 *    (nothing is created).
 *  - Ends the process when: as every lookup.
 *  - Cost: one row scan and one atomic add. */
uint32_t zel_add_key_val_atom(ZEL *zel, long add);
/** As zel_add_key_val_atom(), for the key of an id.
 *  - Reads: the id.
 *  - Writes: as zel_add_key_val_atom(), by id.
 *  - Returns: as zel_add_key_val_atom().
 *  - Ends the process when: as every lookup.
 *  - Cost: one row scan and one atomic add. */
uint32_t zel_add_uid_val_atom(ZEL *zel, uint32_t uid, long add);
/** Deletes one entry of the current key (a key put twice has two). With zel_ttl
 * non-zero, deletes only when the value starts with that uint32 (a value
 * shorter than 4 bytes never does); a conditional delete that deletes first
 * copies the value into zel_val / zel_val_len, so the caller sees what it
 * removed. The record's bytes become garbage, counted in the tab until a
 * compaction drops them; the slot is free for another key at once.
 *  - Reads: the current key, zel_ttl.
 *  - Writes: zel_ttl (cleared when the key was found, deleted or not; left set
 *    when it was missing), zel_uid (ZEL_UID_NONE after a delete), the lookup's
 *    addresses (they name the deleted bytes); zel_val / zel_val_len after a
 *    conditional delete.
 *  - Returns: ZEL_RET_FOUND when it deleted, ZEL_RET_TTL_MISMATCH when the
 *    value does not start with zel_ttl (nothing deleted), ZEL_RET_NOT_FOUND
 *    when the key is missing.
 *  - Ends the process when: as every lookup.
 *  - Cost: one row scan; a compaction when the tab's garbage exceeds a quarter
 *    of its live bytes. */
uint32_t zel_del_key_val(ZEL *zel);
/** Deletes the entry of an id, honouring and clearing zel_ttl the same way.
 *  - Reads: the id, zel_ttl.
 *  - Writes: as zel_del_key_val().
 *  - Returns: as zel_del_key_val().
 *  - Ends the process when: as every lookup.
 *  - Cost: as zel_del_key_val(). */
uint32_t zel_del_uid_val(ZEL *zel, uint32_t uid);
/** Runs the thread's update callback on the current key's value, in place,
 * under the window lock: the callback may change the value's bytes, not their
 * number, and must not call the store on the same window (it would wait on
 * the lock its thread holds).
 *  - Reads: the current key, the callback (zel_upd_callback_set()).
 *  - Writes: those of a lookup.
 *  - Returns: the callback's result with bit 0 set, or ZEL_RET_NOT_FOUND (the
 *    callback is not called).
 *  - Ends the process when: as every lookup; an update is nested (a report).
 *  - Cost: one row scan and the callback. */
uint32_t zel_upd_key_val(ZEL *zel);
/** As zel_upd_key_val(), for the key of an id.
 *  - Reads: the id, the callback.
 *  - Writes: those of a lookup by id.
 *  - Returns: as zel_upd_key_val().
 *  - Ends the process when: as zel_upd_key_val().
 *  - Cost: one row scan and the callback. */
uint32_t zel_upd_uid_val(ZEL *zel, uint32_t uid);
/** Counter: add to the long that is the current key's value; create the key
 * with the value `add` when missing (also for an add of 0, which creates a
 * counter at 0); delete it when the sum reaches 0. Each call is one hold of the
 * window lock, so no count is lost and the key is never created twice, across
 * threads and processes. The lock is what excludes other adds: on a value
 * that is not pinned (whose record a compaction may move) an add made
 * meanwhile through zel_val_addr with an atomic of the caller's own may be
 * lost; zel_add_key_val_atom() is the add for that use.
 *  - Reads: the current key.
 *  - Writes: zel_val_long (the sum; still the addend when nothing was stored),
 *    zel_uid (the counter's id; ZEL_UID_NONE once it is deleted, or when the
 *    key was missing and its row can never take it), zel_key_addr /
 *    zel_val_addr.
 *  - Returns: ZEL_RET_FOUND (1) with the sum in zel_val_long (also when it
 *    created the key), ZEL_RET_VAL_TOO_SHORT (3), or ZEL_RET_NOT_FOUND (128)
 *    when the key was missing and its row can never take it (nothing stored).
 *  - Ends the process when: as zel_put_key_val().
 *  - Cost: one lookup; when the key is missing, a put after it (which looks for
 *    the key again in the hold of the lock that stores it). */
uint32_t zel_add_key_val(ZEL *zel, long add);
/** The same by id, in one hold of the lock; a missing id creates nothing.
 *  - Reads: the id.
 *  - Writes: zel_val_long (the sum; the key is deleted when it is 0), and those
 *    of a lookup by id.
 *  - Returns: ZEL_RET_FOUND with the sum in zel_val_long,
 *    ZEL_RET_VAL_TOO_SHORT, or ZEL_RET_NOT_FOUND for a missing id.
 *  - Ends the process when: as every lookup.
 *  - Cost: one row scan. */
uint32_t zel_add_uid_val(ZEL *zel, uint32_t uid, long add);

/** An update callback: gets the value's bytes in the store and their length;
 * its result is the operation's result. */
typedef uint32_t (*ZEL_UPD_CALLBACK)(const char *val, uint32_t val_len);
/** Sets this thread's update callback (each thread starts with
 * zel_upd_callback_copy); NULL installs the default one again. Also resets the
 * thread's update nesting count.
 *  - Reads: nothing.
 *  - Writes: the thread's callback; no register.
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: none. */
void zel_upd_callback_set(ZEL_UPD_CALLBACK zel_upd_callback_new);
/** Default callback. Called directly (outside an update) it arms (val,
 * val_len): the pointer is kept, not the bytes, which must stay valid until the
 * update that uses them. Called as the callback it copies the armed bytes over
 * a value of the same length, or changes nothing when the lengths differ. The
 * replace-in-place idiom:
 * @code
 * zel_upd_callback_copy(new_val, len);  // arm
 * zel_make_hash(key, key_len);
 * zel_upd_key_val(zel);                 // 1: replaced; 5: another length
 * @endcode
 * zel_set_key_val() does the same in one call (and stores a value of another
 * length as a new record).
 *  - Reads: the armed bytes (as the callback).
 *  - Writes: the value's bytes (as the callback); no register.
 *  - Returns: 0 when it arms or copies (the update's result is then 1); 4 when
 *    the lengths differ (the update's result is 5).
 *  - Ends the process when: never.
 *  - Cost: one copy of the value. */
uint32_t zel_upd_callback_copy(const char *val, uint32_t val_len);

/* ---- iteration, statistics, settings -------------------------------------- */

/** Copies tab (*win_addr, *tab_addr) into zel_tab and advances the position to
 * the window's next tab in use, or to tab 0 of the next window (after window
 * 255: window 0); a walk from (0, 0) has seen every tab when it is back at
 * (0, 0). The records of the copy are described at ZEL_TAB_MMAP. Holds the
 * window's lock for the one copy only, so each tab copy is consistent but the
 * walk as a whole is not a snapshot: a split between two calls can move keys
 * to a tab already passed, and a key may be seen twice or not at all.
 *  - Reads: *win_addr, *tab_addr.
 *  - Writes: zel_tab, zel_tab_len, *win_addr, *tab_addr; no other register.
 *  - Returns: nothing.
 *  - Ends the process when: the handle is not attached; the position is
 *    outside the store (window 256 or more, tab 2048 or more).
 *  - Cost: one memory copy of the tab (68 KiB and up: the whole file), the
 *    zel_tab buffer growing to the largest tab copied. */
void zel_tab_copy_iterate(ZEL *zel, uint32_t *win_addr, uint32_t *tab_addr);
/** Bytes of deleted records in all tabs, read from the tab files' headers:
 * takes no lock (callable from an update callback) and maps no tab; a figure
 * of a moment while the store is in use.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: the bytes of deleted records.
 *  - Ends the process when: the handle is not attached; a tab file cannot be
 *    opened or read.
 *  - Cost: one open and read per tab in use. */
uint64_t zel_debug_get_garbage(ZEL *zel);
/** This thread's growth factor: a tab grows by factor times what a record
 * needs, rounded up to whole pages. A larger factor means fewer, larger growths
 * (each a file resize and a remap in every process that uses the tab) at the
 * price of unused file space. Not stored: per thread, 1 until set. Needs no
 * handle.
 *  - Reads: nothing.
 *  - Writes: the thread's factor; no register.
 *  - Returns: nothing.
 *  - Ends the process when: the factor is 0.
 *  - Cost: none. */
void zel_set_data_need_factor(uint32_t data_needed_factor);

/** The window counters and the tab headers, summed by zel_get_stats(). */
typedef struct ZEL_STATS {
    uint64_t tabs;            /**< tab files in use */
    uint64_t keys;            /**< stored keys (refs in use) */
    uint64_t bytes_live;      /**< bytes of live records */
    uint64_t bytes_garbage;   /**< bytes of deleted records */
    uint64_t bytes_files;     /**< bytes of the tab files */
    uint64_t tabs_mmaps;      /**< mappings of tab files by any process */
    uint64_t tabs_mremaps;    /**< followings of another process's growth of a tab (a remapping only where it passed the
                                 span this process had mapped) */
    uint64_t tabs_shrunk;     /**< compactions */
    uint64_t tabs_parted;     /**< splits */
    uint64_t tabs_parted_old; /**< records a split left in place */
    uint64_t tabs_parted_new; /**< records a split moved */
    uint64_t keylen_misses;   /**< candidates whose key length differed */
    uint64_t memcmp_misses;   /**< candidates whose key bytes differed */
} ZEL_STATS;
/** Fills stats for one window or, with win ZEL_WINS, for all. Takes each
 * window's lock in turn and maps every tab that an operation has used (which
 * counts as mappings); a tab never used is read from its file, not mapped,
 * so that it takes no room. Each window's figures are consistent, the sum
 * over windows is not.
 *  - Reads: nothing.
 *  - Writes: *stats; no register.
 *  - Returns: nothing.
 *  - Ends the process when: the handle is not attached; win is above ZEL_WINS.
 *  - Cost: O(tabs of the windows), a first mapping of every used tab this
 *    process has not mapped yet. */
void zel_get_stats(ZEL *zel, uint32_t win, ZEL_STATS *stats);
/** 1 (default): key operations of this handle take the window locks; 0: they
 * take none (one process, one thread only: nothing else may use the store
 * meanwhile, or its files can be damaged). Queue and log locks are not
 * affected.
 *  - Reads: nothing.
 *  - Writes: the handle's setting; no register.
 *  - Returns: nothing.
 *  - Ends the process when: the value is neither 0 nor 1; the handle is not
 *    attached.
 *  - Cost: none. */
void zel_set_is_lockable(ZEL *zel, uint32_t is_lockable);
/** From now on this handle reads and writes records without length fields:
 * every key fixed_key_len bytes, every value fixed_val_len bytes. Every
 * process of the store must do the same right after attaching, before any key
 * operation: the setting is not stored, and a store read in the other mode
 * reads garbage. The caller puts only keys and values of exactly these
 * lengths. Deleted records of 8 bytes or more go on a free list that puts
 * reuse. There is no way back for the handle.
 *  - Reads: nothing.
 *  - Writes: the handle's setting; no register.
 *  - Returns: nothing.
 *  - Ends the process when: the handle is not attached.
 *  - Cost: none. */
void zel_set_is_fixed_len(ZEL *zel, uint32_t fixed_key_len, uint32_t fixed_val_len);

/* ---- queues ---------------------------------------------------------------
 * A pool of q_items items moved between qs queues without copying; each
 * handle batches its pushes and pulls privately (qids_nolock_max per queue)
 * and takes the queue lock once per batch.
 *
 * Life of an item: zel_q_pull_tail() hands it to the caller (its bytes at
 * zel_qiid_addr, to use in place); zel_q_push_head() hands it on. Between the
 * two the item belongs to the caller alone; an item must not be pushed twice
 * without a pull between, nor used after it was pushed.
 *
 * The queues live in reserved keys of the store ("__qs", "__q_items",
 * "__q_item_size", "__qids_nolock_max", "__qids", "__qiids", "__q_lock",
 * "__q_items_addr", "__q_slots"; "__q_maker" while a set-up is under way)
 * and queue names are keys too: the set-up and naming calls overwrite the
 * thread's current key and the lookup registers (zel_uid, zel_key_addr,
 * zel_val_addr, zel_val, zel_val_len). The item
 * operations touch only zel_qiid, zel_qiid_addr and zel_qiid_addr_len.
 * The item, naming, flush, recovery and removal calls end the process for a
 * handle whose queues are not set up (see zel_q_is_ready()) and for a qid or
 * qiid out of range, before they change anything; every queue call ends it
 * when it finds links naming no item (damaged queues).
 *
 * Nothing a process holds is lost when it ends:
 *  - zel_detach() gives back what the handle holds privately: its pushed
 *    batches go to their queues as zel_q_flush() would hand them over; its
 *    pulled batches, and the items pulled to the caller and not pushed again,
 *    go back to the tail end of the queue they came from (they are delivered
 *    again, before everything the queue holds), in order: the items in the
 *    caller's hand in the order they were pulled, then the pulled batch. (An
 *    item pulled again after it was pushed on counts from its last pull; items
 *    whose order the links no longer tell, around an item pushed on since,
 *    keep the order of their qiids.) The recovery of an ended process's slot
 *    gives back in the same order.
 *  - A process killed (SIGKILL) cannot give back. Each handle owns a slot of
 *    the reserved key "__q_slots" (64 slots at most; fewer for very many
 *    queues) that holds its private batches, and an item pulled to the caller
 *    carries the slot and its queue in its links. The slot of a process that
 *    has ended (gone, a zombie, or its pid reused) or that no longer maps the
 *    store (it has run another program through exec, so no handle of it can
 *    give back) is given back as detach would by the next zel_q_get() or
 *    zel_q_new() in any process, by the next flush that takes the queue lock
 *    over from it, and by zel_q_recover(). A slot whose process cannot be
 *    looked up is kept with its items: a process that has no file descriptor
 *    left cannot tell, and one that may not read the other's memory map
 *    (another user's process), or finds no /proc entry for a process that
 *    still takes signals (a /proc mounted hidepid=), cannot tell either and
 *    says so with a warning.
 *    A handle that finds every slot held by a live handle works without one
 *    (with a warning): what it holds is lost if its process is killed.
 *  - A set-up is seen whole or not at all. "__qs" is put last, once every
 *    other value is written; while a set-up is under way the reserved key
 *    "__q_maker" names its process (pid and start time, the way a slot's
 *    owner is recognised). A set-up whose process has ended half-way (killed,
 *    or ended by a failed check) leaves values that no call takes for queues:
 *    zel_q_get() answers as on a store without queues, and the next
 *    zel_q_new() deletes them and makes the queues afresh. While the maker
 *    lives, zel_q_get() and zel_q_new() in other processes wait for it.
 *  - A process killed while it holds the queue lock leaves no half-made
 *    change: every change under the lock is recorded first, and the thread
 *    that takes the lock over does it again.
 * The shared lists and their order are exactly those of batches handed over
 * one by one; an item handed from one handle to another by other means than
 * the queues belongs to the handle that pulled it until it is pushed. */

/** Creates the store's queues: a pool of q_items items of q_item_size bytes
 * and qs queues, all items on queue 0 in order (item i starts with its id as
 * eight lower-case hex digits and a NUL). Each process moves items in
 * private batches of up to qids_nolock_max per queue and takes the queue lock
 * once per batch. Call it once per store, through one handle: other handles
 * attach with zel_q_get(). While another live process's set-up is under way
 * this call waits for it and is then refused; what a set-up whose process has
 * ended left behind is deleted and made anew. Other processes call zel_q_get()
 * after this has returned (a start line, zel_race_start(), orders them), or
 * while it runs: zel_q_get() waits for a set-up under way.
 *  - Reads: nothing (the set-up overwrites the current key and the lookup
 *    registers, see above).
 *  - Writes: zel_qiid_addr / zel_qiid_addr_len (the item area), and the
 *    registers the set-up overwrites.
 *  - Returns: the item area (q_items times q_item_size bytes, item i at i times
 *    q_item_size).
 *  - Ends the process when, each checked before the store is touched (with the
 *    message in quotes): qs <= 2 ("qs must be > 2"); q_items <= 2 ("q_items
 *    must be > 2"); qids_nolock_max is not between 0 and q_items (both
 *    excluded); q_item_size <= 8 (no room for the id text); a shared array is
 *    4 GiB or more (the item area, q_items times q_item_size bytes, is the
 *    largest); the handle has queues already ("zel_q_new() already called");
 *    the store's file system lacks room for the whole set-up: each value in a
 *    new tab file that then grows by the value and a page (the item area and
 *    some 700 KiB beyond it), else the room report ("requesting to expand tab
 *    by ... but only ... bytes available ..."); a set-up that would fit in room
 *    the tabs have already may be refused by this bound. Also when the store
 *    has queues already (made through another handle or by another process,
 *    even one racing this call): "the store has queues already; attach to them
 *    with zel_q_get()".
 *  - Cost: linear in qs and q_items (the arrays are written once). */
void *zel_q_new(ZEL *zel, uint32_t qs, uint32_t q_items, uint32_t q_item_size, uint32_t qids_nolock_max);
/** Attaches this handle to queues another process created. On the way it gives
 * back what handles of ended processes held. Waits while another live
 * process's zel_q_new() is under way.
 *  - Reads: nothing (overwrites the current key and the lookup registers).
 *  - Writes: zel_qiid_addr / zel_qiid_addr_len (the item area).
 *  - Returns: the item area.
 *  - Ends the process when: the store has no queues ("could not get key
 *    '__qs'"; also for the remains of a set-up whose process ended half-way);
 *    this handle has them set up already.
 *  - Cost: a few lookups, plus a recovery (see zel_q_recover()) when an ended
 *    process held a slot. */
void *zel_q_get(ZEL *zel);
/** Removes the queues from the store for every process (their reserved keys
 * are deleted, "__qs" first; queue names stay; a "__q_maker" left by a maker
 * that ended once its queues were whole goes too). Items batched in any
 * handle's private lists are gone with them; other handles attached to the
 * queues must not use them again.
 *  - Reads: nothing (overwrites the current key and the lookup registers).
 *  - Writes: the lookup registers.
 *  - Returns: nothing.
 *  - Ends the process when: this handle has no queues.
 *  - Cost: about one delete per reserved key. */
void zel_q_del(ZEL *zel);
/** Gives the next qid of this handle (0, 1, ... in the order of the calls) a
 * name, a store key any process can look up with zel_q_get_name(). Names are
 * made through one handle only (each handle counts its own qids).
 *  - Reads: nothing (overwrites the current key and the lookup registers).
 *  - Writes: the lookup registers.
 *  - Returns: the qid.
 *  - Ends the process when: the name exists already; all qs qids are named.
 *  - Cost: a few key operations. */
uint32_t zel_q_new_name(ZEL *zel, const char *name, uint32_t name_len);
/** The qid of a name made by zel_q_new_name() in any process.
 *  - Reads: nothing (overwrites the current key and the lookup registers).
 *  - Writes: the lookup registers.
 *  - Returns: the qid.
 *  - Ends the process when: there is no such name; its value is no qid of
 *    these queues.
 *  - Cost: one lookup. */
uint32_t zel_q_get_name(ZEL *zel, const char *name, uint32_t name_len);
/** Whether zel_q_new() or zel_q_get() has set up this handle's queues.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: 1 when they are set up, else 0 (also after zel_q_del()).
 *  - Ends the process when: the handle is NULL (as every call that takes one).
 *  - Cost: none. */
uint32_t zel_q_is_ready(ZEL *zel);
/** Puts an item at the head of this process's private batch for push_qid; a
 * full batch (qids_nolock_max items) goes to the shared queue at once. Until
 * then other processes cannot pull it: see zel_q_flush(). Pushing
 * ZEL_QIID_NONE does nothing (so the result of an empty pull can be pushed
 * on).
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: nothing.
 *  - Ends the process when: as every item operation (above).
 *  - Cost: constant time; the queue lock and a pass over the qs queues only
 *    when the batch is handed over. */
void zel_q_push_head(ZEL *zel, uint32_t push_qid, uint32_t push_qiid);
/** Takes the oldest item of pull_qid: from this process's private batch, which
 * an empty batch refills from the shared queue under the queue lock (up to
 * qids_nolock_max items). Its bytes are the caller's to use in place until
 * pushed again. Items come out oldest first, as pushed; items pushed by
 * another process are visible once its batch is handed over. Does not wait: a
 * consumer that finds nothing polls again.
 *  - Reads: nothing.
 *  - Writes: zel_qiid, zel_qiid_addr, zel_qiid_addr_len (ZEL_QIID_NONE, NULL,
 *    0 when no item is visible to this process).
 *  - Returns: the item's qiid, or ZEL_QIID_NONE.
 *  - Ends the process when: as every item operation.
 *  - Cost: constant time; the queue lock only when the private batch is
 *    empty. */
uint32_t zel_q_pull_tail(ZEL *zel, uint32_t pull_qid);
/** Pushes push_qiid onto push_qid (unless ZEL_QIID_NONE) and pulls from
 * pull_qid, as the two calls would, with at most one hold of the queue lock
 * for both: the cheap way to move an item along a pipeline.
 *  - Reads: nothing.
 *  - Writes: as zel_q_pull_tail().
 *  - Returns: as zel_q_pull_tail().
 *  - Ends the process when: as every item operation.
 *  - Cost: that of the two calls, with at most one hold of the queue lock. */
uint32_t zel_q_push_head_pull_tail(ZEL *zel, uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid);
/** Hands every private push batch of this process to the shared queues and,
 * unless pull_qid is ZEL_QIID_NONE, refills the private pull batch of pull_qid.
 *
 * pull_qid is not the queue to flush: every push batch is flushed whatever it
 * is. It names the queue this handle is about to pull from, and moves up to
 * qids_nolock_max of that queue's items into this handle's private batch,
 * out of every other consumer's reach until this handle pulls them or
 * detaches. Passing the queue one pushes to (the consumers' queue) therefore
 * takes the work back from the consumers: a consumer waiting for it waits
 * for ever. Pass ZEL_QIID_NONE unless the next call of this handle is a pull
 * from pull_qid.
 *
 * The flush idiom: a producer that has pushed its last item calls
 * zel_q_flush(zel, ZEL_QIID_NONE), or its last items stay in its private
 * batch where no consumer sees them. A producer that finds no free item
 * flushes too, naming the queue it pulls from: its unpublished work may be
 * what the consumers need before they can give items back.
 * @code
 * for (i = 0; i < n;) {
 *     uint32_t item = zel_q_pull_tail(zel, FREE_Q);  // an empty item
 *     if (item == ZEL_QIID_NONE) {
 *         zel_q_flush(zel, FREE_Q);  // publish the work, refill from FREE_Q
 *         continue;
 *     }
 *     fill(zel_qiid_addr, i++);
 *     zel_q_push_head(zel, WORK_Q, item);
 * }
 * zel_q_flush(zel, ZEL_QIID_NONE);  // publish the rest; never WORK_Q here
 * @endcode
 * A consumer needs no flush to see items; it flushes what it pushed (to give
 * items back to the free queue, say) the same way when it stops pushing.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: nothing.
 *  - Ends the process when: as every item operation.
 *  - Cost: one hold of the queue lock: one pass over the qs queues plus the
 *    batch pulled. */
void zel_q_flush(ZEL *zel, uint32_t pull_qid);
/** Gives back what the handles of ended processes held (see above) and frees
 * their slots.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: the items given back.
 *  - Ends the process when: as every item operation.
 *  - Cost: the queue lock; a /proc read per used slot (the process's status
 *    and, for a live one, its memory map, O(its mappings)) and, per slot given
 *    back, every item's links (O(q_items)). */
uint32_t zel_q_recover(ZEL *zel);
/** Items that handles of ended processes hold and nobody has given back yet,
 * from copies of the queues' values (a snapshot; takes no queue lock; the
 * handle needs no zel_q_get()).
 *  - Reads: nothing (overwrites the current key and the lookup registers).
 *  - Writes: the current key and the lookup registers (zel_val, zel_val_len,
 *    ...).
 *  - Returns: the items, 0 when the store has no queues.
 *  - Ends the process when: the queues' links name no item (damaged queues).
 *  - Cost: copies of the item links (O(q_items)) and a /proc look per used
 *    slot (as zel_q_recover() does). */
uint64_t zel_q_held_by_dead(ZEL *zel);

/* ---- logging --------------------------------------------------------------
 * A log line is the thread's prefix, the message and a line end. The prefix
 * is a mark ("=" on standard output, "#" in the shared log, "?" for the
 * system log), the seconds since the process's (or the shared log's) start
 * with six decimals, and the thread's id (its short id in a shared log). The
 * line functions (zel_log() to zel_log_fputc()) use no call register of the
 * store. */

/** Where lines of priority LOG_INFO go: gets one whole line with its end. */
typedef void (*ZEL_LOG_OUTPUT)(char *log_line, uint32_t log_line_len);
/** The process's output function: standard output, or the shared log while
 * this process is joined to one. Set it with zel_log_output_set(). */
extern ZEL_LOG_OUTPUT zel_log_output_indirect;
/** The handle whose shared log this process writes to, or NULL; set by
 * zel_log_thread_new() and zel_log_attach_existing(), cleared when the log is
 * left. Read it, do not write it. */
extern ZEL *zel_log_thread_instance;
/** The clock of the shared log's time base (seconds; zel_get_time_in_seconds()
 * unless replaced); replace it before zel_log_thread_new(). */
extern double (*zel_log_get_time_in_seconds)(void);

/** Writes one log line: the thread's prefix (mark, seconds since start, thread
 * id), the formatted message, the errno text str_error (or none) and eol.
 * LOG_INFO lines go to the output function; any other priority to the system
 * log and standard error. A line longer than 4,095 bytes is cut and ends in
 * "..". format_type, line and file name the kind of report for the reader of
 * the source and are not written; a NULL prefix or format is written as a
 * fixed text. prefix is normally zel_log_prefix_get().
 *  - Reads: the output function; no call register of the store.
 *  - Writes: no register.
 *  - Returns: nothing.
 *  - Ends the process when: the output function logs itself: the line would
 *    recurse (a report on the system log).
 *  - Cost: one formatting into a line on the stack; never allocates. */
void zel_log(char *prefix, const char *format_type, int line, const char *file, const char *str_error, const char *eol,
             int priority, const char *format_user, ...) __attribute__((format(printf, 8, 9)));
/** Builds this thread's prefix for a line about to be written. The first call
 * of the process sets the start time of the seconds; the first call of a
 * thread reads its thread id (see zel_log_init()).
 *  - Reads: the thread's ids, the start time.
 *  - Writes: the thread's prefix buffer; no call register of the store.
 *  - Returns: the prefix, in a per-thread buffer valid until the thread's next
 *    call.
 *  - Ends the process when: the clock cannot be read.
 *  - Cost: a clock read; a system call at a thread's first line; while joined
 *    to a shared log, a thread's first line registers its short id. */
char *zel_log_prefix_get(void);
/** Forgets the calling thread's thread id and short id, so that its next prefix
 * reads them again. The start time of the prefix's seconds is not touched.
 *  - Reads: nothing.
 *  - Writes: the thread's ids; no call register of the store.
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: none. */
void zel_log_init(void);
/** Replaces the process's output function (see zel_log_output_indirect) for
 * every thread, atomically; it gets each LOG_INFO line whole and must not log
 * itself (see zel_log()). Joining or leaving a shared log sets it again.
 *  - Reads: nothing.
 *  - Writes: zel_log_output_indirect; no call register of the store.
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: one atomic store. */
void zel_log_output_set(ZEL_LOG_OUTPUT zel_log_output_new);
/** While joined to a shared log: sleeps one second, time for the writer to
 * write out what is waiting. Assertion reports call it before ending the
 * process (it is their wait before the end, installed when a log is joined);
 * otherwise it returns at once.
 *  - Reads: zel_log_thread_instance.
 *  - Writes: no register.
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: one second, a little more while the log still holds lines; none
 *    when no log is joined. */
void zel_log_await_flush(void);
/** Quiets the library's own logging in this thread; nests.
 *  - Reads: zel_debug_disabled.
 *  - Writes: zel_debug_disabled (raised by one).
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: none. */
void zel_debug_verbosity_less(void);
/** Undoes one zel_debug_verbosity_less().
 *  - Reads: zel_debug_disabled.
 *  - Writes: zel_debug_disabled (lowered by one).
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: none. */
void zel_debug_verbosity_more(void);
/** Wall-clock seconds with microseconds (gettimeofday).
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: the seconds.
 *  - Ends the process when: the clock cannot be read.
 *  - Cost: one clock read. */
double zel_get_time_in_seconds(void);
/** fprintf-like calls that collect text in a per-thread buffer and send each
 * whole line, without a prefix, through the output function (so a line of many
 * calls stays one line). stream is not used.
 *  - Reads: nothing.
 *  - Writes: the thread's collector; no call register of the store.
 *  - Returns: the bytes appended; a line too long for the collector is cut (it
 *    ends in "..") and written once its end arrives.
 *  - Ends the process when: as zel_log().
 *  - Cost: one formatting; a line written when its end arrives. */
int zel_log_vfprintf(FILE *stream, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
/** See zel_log_vfprintf().
 *  - Reads: nothing.
 *  - Writes: as zel_log_vfprintf().
 *  - Returns: nothing.
 *  - Ends the process when: as zel_log().
 *  - Cost: as zel_log_vfprintf(). */
void zel_log_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
/** See zel_log_vfprintf().
 *  - Reads: nothing.
 *  - Writes: as zel_log_vfprintf().
 *  - Returns: nothing.
 *  - Ends the process when: as zel_log().
 *  - Cost: as zel_log_vfprintf(). */
void zel_log_fputs(const char *string, FILE *stream);
/** See zel_log_vfprintf().
 *  - Reads: nothing.
 *  - Writes: as zel_log_vfprintf().
 *  - Returns: nothing.
 *  - Ends the process when: as zel_log().
 *  - Cost: as zel_log_vfprintf(). */
void zel_log_fputc(int character, FILE *stream);

/** Creates the store's shared log, a buffer of log_size bytes (0: 640 KiB) kept
 * in the store as the reserved key "__log", joins this process to it and
 * starts the one writer thread of the library, which writes the buffer to
 * log_fd at most once a second unless 64 KiB or more are waiting (it wakes
 * every 10 ms). From now on this process's LOG_INFO lines (its reports
 * included) go into the buffer. log_fd stays the caller's: it is not closed.
 * The writer names its thread in the log, so that the other processes see when
 * it has ended. A process that ends through exit() (from any thread) without
 * leaving the log leaves it then, as zel_detach() would: its batches go in,
 * and a writer it runs writes out what is waiting and stops (this one) or
 * gives its place up (one taken over, see zel_log_append()). This runs after
 * the program's own exit handlers and static destructors, whose lines are
 * written too; not when exit() comes from inside the log's own work (a failed
 * check of the writer, or with the log's lock held by the exiting thread).
 *  - Reads: nothing (overwrites the current key).
 *  - Writes: the current key, zel_uid; zel_log_thread_instance and
 *    zel_log_output_indirect (joined).
 *  - Returns: nothing.
 *  - Ends the process when: the store has a shared log already; this process
 *    runs a writer already; the thread cannot be started.
 *  - Cost: one put of the buffer's key and a thread. */
void zel_log_thread_new(ZEL *zel, uint32_t log_size, int log_fd);
/** Stops the writer after it has written what is waiting, waits for it, and
 * leaves the log; lines go to standard output again. Only through the handle
 * that started it (zel_detach() calls it for that handle). The buffer stays in
 * the store. A writer whose thread has ended counts as stopped. In a process
 * that took the writer's place (see zel_log_append()), it gives the place up
 * instead of stopping the log.
 *  - Reads: zel_log_thread_instance.
 *  - Writes: zel_log_thread_instance and zel_log_output_indirect (left).
 *  - Returns: nothing, once the writer has stopped.
 *  - Ends the process when: called through another handle.
 *  - Cost: the writer's last write and the wait for its thread. */
void zel_log_thread_del(ZEL *zel);
/** Joins this process to the shared log another process created: its LOG_INFO
 * lines go into the buffer, with the log's time base and a short thread id.
 * While the writer runs, it also learns whether this process's descriptor of
 * the log's number is the writer's file: the same open file (inherited), or
 * where the kernel cannot compare open files (kcmp), the same pipe, socket or
 * terminal, or the same regular file opened here with O_APPEND. Only such a
 * process may take the writer's place (see zel_log_append()); a forked child
 * keeps what its parent learnt, and one that joins after the writer ended
 * keeps what it knew.
 *  - Reads: nothing (overwrites the current key).
 *  - Writes: the current key and the lookup registers; zel_log_thread_instance
 *    and zel_log_output_indirect (joined).
 *  - Returns: nothing.
 *  - Ends the process when: the store has no shared log.
 *  - Cost: one lookup and the look at the descriptor. */
void zel_log_attach_existing(ZEL *zel);
/** Stops sending this process's lines to the shared log (zel_detach() calls it
 * for a joined handle); lines go to standard output again. A writer this
 * process runs in another's place writes out what is waiting and gives the
 * place up; when the writer has ended and lines wait, a process that may take
 * its place writes them out first.
 *  - Reads: zel_log_thread_instance.
 *  - Writes: zel_log_thread_instance and zel_log_output_indirect (left).
 *  - Returns: nothing.
 *  - Ends the process when: zel is not the handle joined
 *    (zel_log_thread_instance).
 *  - Cost: the batches of the process written in; a write of what waits when
 *    this process writes in the writer's place. */
void zel_log_detach_existing(ZEL *zel);
/** Copies one line into the buffer without any lock, waiting (in short
 * sleeps) while the buffer is full; drops a line that can never fit, or that
 * finds the writer stopped, with a warning. While it waits it looks whether
 * the writer's thread has ended (its process was killed, called _exit() or
 * exec'd): then this process takes the writer's place, starting a writer
 * thread of its own that writes to the log's descriptor number here, when it
 * knows that number to be the writer's file (see zel_log_attach_existing());
 * otherwise the line is dropped with a warning ("the log writer has ended and
 * this process cannot write to its descriptor"). An append that finds 64 KiB
 * or more waiting (a live writer writes them at once) looks too, at most
 * every 100 ms per thread; below that, lines of a gone writer's log wait in
 * the buffer for the next such look or for a process leaving the log. A
 * writer killed inside a write loses nothing but may leave that write's
 * lines written twice, the first of them perhaps cut.
 * The line takes an 8-byte header and padding to 8 bytes in the buffer (a
 * line that does not fit the buffer with them is dropped with a warning).
 * The appender claims its room at the buffer's end with one compare-and-swap
 * of that header, which names its thread, and commits the line after the
 * copy; a process killed between the two loses that line alone, which the
 * writer replaces with the line "[log: a line lost: thread TID ended while
 * logging it]"; other appenders and the writer never wait for it. The writer
 * waits for a line whose appender lives, however slow or stopped. Every
 * process that joins a store's shared log must run this protocol: a version
 * of the library that appends under the log's lock must not share the log.
 *  - Reads: the line; zel's shared log.
 *  - Writes: the log's buffer; no register.
 *  - Returns: nothing, once the line is in the buffer or dropped.
 *  - Ends the process when: (system log only) the handle is NULL or has no
 *    shared log.
 *  - Cost: two compare-and-swaps and one copy of the line, no lock. */
void zel_log_append(ZEL *zel, const char *log_line, uint32_t log_line_len);
/** The output function of a joined process: zel_log_append() to
 * zel_log_thread_instance, the mark "?" turned into "#"; a line that finds the
 * log left meanwhile goes to standard output.
 *  - Reads: zel_log_thread_instance.
 *  - Writes: no register.
 *  - Returns: nothing.
 *  - Ends the process when: as zel_log_append().
 *  - Cost: as zel_log_append(). */
void zel_log_output_zel_log(char *log_line, uint32_t log_line_len);

#define ZEL_LOG_BATCH_MAX 65536u /**< the largest batch of zel_log_set_batch(), in bytes */

/** Per-thread append batch of the shared log, for the whole process; off (0)
 * unless set. With batch_bytes > 0, each thread of a joined process gathers
 * its LOG_INFO lines in a private batch of up to batch_bytes bytes (at most
 * ZEL_LOG_BATCH_MAX, and at most a quarter of the log's size) and copies the
 * batch into the shared buffer as one reservation: the lines of a thread
 * arrive in their order, each whole, in the same record as without it.
 * A line longer than the batch goes in directly, after the batch. Lines sit in
 * the process, unseen by the writer, until the batch fills, its oldest line is
 * a second old (a flusher thread of the process looks every 50 ms), its thread
 * ends, the process leaves the log (zel_log_detach_existing(),
 * zel_log_thread_del(), zel_detach()), batching is set to 0, or the process
 * ends through exit() or a failed check. A process killed by a signal
 * (SIGKILL) or ending through _exit() loses the lines still in its batches.
 * zel_log_append() writes the calling thread's batch in before its line.
 * Setting 0 writes in every batch of the process; the setting holds across
 * leaving and joining again. A forked child starts with batching off (its
 * parent keeps and writes the lines batched before the fork).
 *  - Reads: nothing.
 *  - Writes: the process's setting; no register.
 *  - Returns: nothing.
 *  - Ends the process when: never.
 *  - Cost: none; setting 0 writes in every batch of the process. */
void zel_log_set_batch(uint32_t batch_bytes);

/* ---- start line ----------------------------------------------------------- */

/** Creates the start line `name`, a one-byte counter at 0 stored as a key of
 * that name; once, by one party, before any horse starts (a second call puts a
 * second key of the same name). Each race needs a name of its own: a line is
 * never reset.
 *  - Reads: nothing (overwrites the current key).
 *  - Writes: the current key, zel_uid.
 *  - Returns: nothing.
 *  - Ends the process when: the line cannot be stored.
 *  - Cost: one put. */
void zel_race_init(ZEL *zel, const char *name, uint32_t name_len);
/** Counts the caller as one of `horses` (at most 255) processes or threads and
 * returns when all have arrived, spinning on the counter (yielding the
 * processor between reads, never sleeping). Every horse passes the same
 * `horses`.
 *  - Reads: nothing (overwrites the current key).
 *  - Writes: the current key and the lookup registers (zel_uid, zel_key_addr,
 *    zel_val_addr).
 *  - Returns: nothing, once all horses have come.
 *  - Ends the process when: the line does not exist or is not one byte; 6
 *    seconds pass without all horses (a horse too many finds the count past
 *    `horses` and times out too).
 *  - Cost: one lookup and one atomic add, then reads of the counter until all
 *    have come. */
void zel_race_start(ZEL *zel, const char *name, uint32_t name_len, uint32_t horses);

/* ---- errors that return ---------------------------------------------------
 *
 * Each call named NAME_err does what NAME does, with these differences: it
 * returns 0 on success, or an error code (an errno value such as ENOENT,
 * EACCES, ENOTDIR, ENAMETOOLONG, EINVAL, or a ZEL_ERR_* value) where NAME
 * would end the process; results come back through the pointer arguments
 * (each must not be NULL: EINVAL); and the message NAME would have printed
 * (without the line's prefix) is left for the calling thread, see
 * zel_error(). A failed call leaves no mapping, descriptor, heap block or
 * half-made store behind, and the pointer results untouched unless said.
 *
 * What still ends the process, through these calls too: damage found while
 * the call holds a window lock or the queue lock (the data under the lock
 * may be half changed, and only the end of the process leaves its repair to
 * the next owner of the lock), and every failure inside the logging path.
 * The checks run before a lock is taken (arguments, the handle, the store's
 * header, the queue set-up's preconditions) and the system calls of attaching
 * and creating always return. The handle is looked up in the table of
 * attached handles (ZEL_ERR_NOT_ATTACHED), which costs a scan of it; the
 * plain calls stay as they are. */

/** The message of the calling thread's last _err call that failed.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: one line, no line end ("" before any), valid until that thread's
 *    next failed _err call.
 *  - Ends the process when: never.
 *  - Cost: none. */
const char *zel_error(void);
/** A short text for a code of the _err family.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: a constant text; strerror() for errno values.
 *  - Ends the process when: never.
 *  - Cost: none. */
const char *zel_strerror(int code);
/** zel_attach(), returning its errors. A new store is created under a
 * temporary name as zel_attach() does, and a failed creation removes what it
 * made.
 *  - Reads: nothing.
 *  - Writes: *zel, the handle.
 *  - Returns: 0, or ENOENT, EACCES, ENOTDIR (as the system calls give them: a
 *    missing or unwritable parent directory, a file in the way);
 *    ZEL_ERR_NOT_A_STORE (the directory holds no complete header);
 *    ZEL_ERR_DAMAGED (a header with window entries no store writes); EACCES for
 *    a store of another user this process may not open; ENAMETOOLONG; EINVAL
 *    for NULL path or name, or before zel_init(); the errors of starting
 *    zel.monitor (its not being found among them), after which no handle is
 *    left attached.
 *  - Ends the process when: as the family (above).
 *  - Cost: zel_attach() plus a read of the header (1 MiB). */
int zel_attach_err(const char *path, const char *name, uint32_t delete_upon_process_exit, ZEL **zel);
/** zel_attach_existing(), returning its errors; nothing is created.
 *  - Reads: nothing.
 *  - Writes: *zel, the handle.
 *  - Returns: 0, ENOENT when there is no store, otherwise the errors of
 *    zel_attach_err().
 *  - Ends the process when: as the family.
 *  - Cost: zel_attach_existing() plus a read of the header. */
int zel_attach_existing_err(const char *path, const char *name, ZEL **zel);
/** zel_detach(), returning its error.
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: 0, or ZEL_ERR_NOT_ATTACHED for a handle that is not attached;
 *    nothing else returns.
 *  - Ends the process when: the handle's counts do not match, as zel_detach().
 *  - Cost: zel_detach() plus the scan of the handle table. */
int zel_detach_err(ZEL *zel);
/** zel_del(), returning its errors.
 *  - Reads: nothing.
 *  - Writes: *report, the size report.
 *  - Returns: 0; ZEL_ERR_NOT_ATTACHED (nothing done); EACCES when this process
 *    may not remove the store's directory from its parent (checked first: the
 *    handle stays attached); EBUSY when the directory is still there after the
 *    removal (the handle is detached).
 *  - Ends the process when: as the family.
 *  - Cost: zel_del(). */
int zel_del_err(ZEL *zel, char **report);
/** zel_q_new(), returning its errors.
 *  - Reads: as zel_q_new().
 *  - Writes: *items, the item area; the registers zel_q_new() writes.
 *  - Returns: 0; ZEL_ERR_QUEUE for the preconditions (the counts, "already
 *    called", a store with queues already), the store then unchanged. A
 *    refusal after the checks (a row that cannot take a queue key) returns its
 *    code too, and takes what the set-up made with it: the queue keys and the
 *    set-up's marker, so that the next zel_q_new() of any process starts
 *    afresh; a refusal once "__qs" is stored leaves the whole queues to the
 *    other handles, which zel_q_get() then attaches to. ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family; a full file system found under a
 *    window lock.
 *  - Cost: zel_q_new(). */
int zel_q_new_err(ZEL *zel, uint32_t qs, uint32_t q_items, uint32_t q_item_size, uint32_t qids_nolock_max,
                  void **items);
/** zel_q_get(), returning its errors.
 *  - Reads: as zel_q_get().
 *  - Writes: *items, the item area; the registers zel_q_get() writes.
 *  - Returns: 0; ZEL_ERR_QUEUE when the store has no queues (or this handle is
 *    attached to them already), or a queue key has the wrong size;
 *    ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family.
 *  - Cost: zel_q_get(). */
int zel_q_get_err(ZEL *zel, void **items);
/** zel_q_del(), returning its errors.
 *  - Reads: as zel_q_del().
 *  - Writes: as zel_q_del().
 *  - Returns: 0; ZEL_ERR_QUEUE when the handle has no queues or a queue key is
 *    missing; ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family.
 *  - Cost: zel_q_del(). */
int zel_q_del_err(ZEL *zel);
/** zel_q_new_name(), returning its errors.
 *  - Reads: as zel_q_new_name().
 *  - Writes: *qid; the registers zel_q_new_name() writes.
 *  - Returns: 0; ZEL_ERR_QUEUE when the handle has no queues, the name exists
 *    or all queues are named; ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family.
 *  - Cost: zel_q_new_name(). */
int zel_q_new_name_err(ZEL *zel, const char *name, uint32_t name_len, uint32_t *qid);
/** zel_q_get_name(), returning its errors.
 *  - Reads: as zel_q_get_name().
 *  - Writes: *qid; the registers zel_q_get_name() writes.
 *  - Returns: 0; ZEL_ERR_QUEUE when the handle has no queues, or the name is
 *    missing or holds no qid; ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family.
 *  - Cost: zel_q_get_name(). */
int zel_q_get_name_err(ZEL *zel, const char *name, uint32_t name_len, uint32_t *qid);
/** Maps the value of uid apart from its tab, for use in place: its address and
 * length stay good, in every process, while other keys grow, compact and split
 * the tab, until zel_unpin_err() or the handle's detach. Only values the
 * library stores to be used in place (the queues' arrays, the shared log, the
 * start lines) can be pinned.
 *  - Reads: the id.
 *  - Writes: *val, the address; *val_len, the length.
 *  - Returns: 0; ZEL_ERR_NOT_IN_PLACE for any other value, ENOENT for an id
 *    that names no key, EINVAL for ZEL_UID_NONE, ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family.
 *  - Cost: the id's window lock once; one mapping per pin. */
int zel_pin_uid_val_err(ZEL *zel, uint32_t uid, char **val, uint32_t *val_len);
/** Releases a pin of zel_pin_uid_val_err().
 *  - Reads: nothing.
 *  - Writes: no register.
 *  - Returns: 0; EINVAL for an address that is no pin of this handle;
 *    ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family.
 *  - Cost: one unmap. */
int zel_unpin_err(ZEL *zel, const void *val);
/** zel_put_key_val(), returning its errors.
 *  - Reads: as zel_put_key_val().
 *  - Writes: *result, its result; the registers zel_put_key_val() writes.
 *  - Returns: 0; EINVAL when the current key is NULL with a non-zero length,
 *    or when val is NULL with a non-zero val_len (use zel_put_key_val() to
 *    reserve bytes); E2BIG when the record would not fit in a tab;
 *    ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family (a full file system found under the
 *    window lock among them).
 *  - Cost: zel_put_key_val(). */
int zel_put_key_val_err(ZEL *zel, const char *val, uint32_t val_len, uint32_t *result);
/** zel_get_uid_val_copy(), returning its errors.
 *  - Reads: as zel_get_uid_val_copy().
 *  - Writes: *result, its result; the registers zel_get_uid_val_copy() writes.
 *  - Returns: 0; EINVAL for ZEL_UID_NONE (which the plain call takes as "the
 *    current key"); ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family.
 *  - Cost: zel_get_uid_val_copy(). */
int zel_get_uid_val_copy_err(ZEL *zel, uint32_t uid, uint32_t *result);
/** zel_tab_copy_iterate(), returning its errors.
 *  - Reads: as zel_tab_copy_iterate().
 *  - Writes: as zel_tab_copy_iterate().
 *  - Returns: 0; EINVAL for a window or tab number out of range;
 *    ZEL_ERR_NOT_ATTACHED.
 *  - Ends the process when: as the family; damage found in the copied tab (it
 *    is found under the window lock).
 *  - Cost: zel_tab_copy_iterate(). */
int zel_tab_copy_iterate_err(ZEL *zel, uint32_t *win_addr, uint32_t *tab_addr);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif /* ZEL_H */
