/* ZelStore: a hash table of keys and values in memory-mapped files, shared by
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
 */
#ifndef ZEL_H
#define ZEL_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- identifiers and the record formats a tab copy exposes ---------------- */

#define ZEL_UID_NONE 0xFFFFFFFFu  /* "no id"; never the id of a stored key */
#define ZEL_QIID_NONE 0xFFFFFFFFu /* "no item" / "no queue" */

#define ZEL_WINS 256
#define ZEL_TABS_PER_WIN 2048
#define ZEL_ROWS 512
#define ZEL_REFS 16
#define ZEL_TAB_DATA_OFFSET 65560u /* first byte of a tab's data area */
#define ZEL_TAB_SIZE_NEW 69632u    /* size of a freshly created tab file */
#define ZEL_ZEL_MMAP_SIZE 1069056u /* size of the header file */
#define ZEL_TAB_SIZE_REPLACED 1u   /* tab_size of a file replaced by compaction */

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

typedef struct ZEL ZEL; /* per-process handle of one attached store */

typedef enum ZEL_SPIN_LOCK_STATUS {
    ZEL_SPIN_LOCK_STATUS_FAILED = 0,
    ZEL_SPIN_LOCK_STATUS_LOCKED = 1,
    ZEL_SPIN_LOCK_STATUS_LOCKED_ALREADY = 2,
} ZEL_LOCK_STATUS;

/* ---- call registers (per thread) ------------------------------------------ */

extern __thread uint32_t zel_uid;           /* id of the key put or found */
extern __thread char *zel_key;              /* copy of the found key (not NUL-terminated) */
extern __thread uint32_t zel_key_len;
extern __thread void *zel_key_addr;         /* found key's bytes inside the store */
extern __thread char *zel_val;              /* copy of the found value (not NUL-terminated) */
extern __thread uint32_t zel_val_len;
extern __thread void *zel_val_addr;         /* found value's bytes inside the store; NULL if not found */
extern __thread long zel_val_long;          /* addend of an atomic add, then the sum */
extern __thread uint32_t zel_ttl;           /* delete only if the value starts with this (0 = always) */
extern __thread ZEL_TAB_MMAP *zel_tab;      /* copy of one tab (iteration) */
extern __thread uint32_t zel_tab_len;
extern __thread uint32_t zel_qiid;          /* item of the last pull */
extern __thread char *zel_qiid_addr;        /* its bytes */
extern __thread uint32_t zel_qiid_addr_len;

extern __thread int32_t zel_debug_disabled; /* raised around the library's own store calls */
extern __thread int32_t zel_snprintf_value; /* result of the last guarded formatting */

extern uint32_t zel_init_called;

/* ---- set-up and process helpers ------------------------------------------- */

/* Once per process, before any attach: checks the page size and makes the
 * calling thread's copy buffers. Later calls do nothing. */
void zel_init(void);
/* Opens the store "path/name.zel". Returns NULL (and creates nothing) when it
 * is not a complete store. Maps only the header; tabs are mapped on demand.
 * Store files are never opened through a symbolic link: a header or tab file
 * that is not a regular file ends the process with a report. */
ZEL *zel_attach_existing(const char *path, const char *name);
/* Opens the store, creating it first when its directory is missing (built under
 * a temporary name, made visible by one rename). With delete_upon_process_exit
 * set, starts zel.monitor (found on PATH) to delete the store when this process
 * ends. */
ZEL *zel_attach(const char *path, const char *name, uint32_t delete_upon_process_exit);
/* Permissions of the directories of the stores this process creates from now
 * on (the store directory and its window directories): 0700 unless set here,
 * so that no other user can list the store or plant files in it. Applied
 * exactly as given, whatever the umask; it must give the owner 0700 (else a
 * report ends the process). Store files are always 0600. Process-wide; not
 * stored in the store, so processes that create stores set it alike. Every
 * file of a new store has its pages allocated when it is made: an empty store
 * takes about 18.5 MB of the file system at once. */
void zel_set_dir_mode(uint32_t mode);
/* Runs a shell command; returns its standard output without trailing blanks
 * and line ends, in a per-thread buffer valid until the thread's next call. */
char *zel_backticks(const char *command);
/* Forks and executes child_path with argv {child_file, arg1, arg2}. */
pid_t zel_exec_child(const char *child_path, const char *child_file, const char *child_argument_1,
                     char *child_argument_2);

/* Releases the handle's mappings and heap blocks (counted and checked) and
 * frees the handle; stops or leaves the shared log it runs. Detach, zel_del,
 * iteration, statistics and the handle settings report a handle that is not
 * attached (detached already, or never returned by an attach) instead of
 * using it. The key operations do not look (the check would cost every one of
 * them), so a key operation on a detached handle is still undefined. A
 * handle whose address a later attach happens to reuse is taken for the new
 * one. */
void zel_detach(ZEL *zel);
/* Detaches, then removes the store's directory; returns the size report
 * ("<size>\t<dir>") in the thread's zel_backticks buffer. */
char *zel_del(ZEL *zel);

/* ---- hashing and copies --------------------------------------------------- */

/* Makes key the current key of this thread. The key bytes are not copied:
 * they must stay unchanged until the last operation that uses this hash.
 * A NULL key keeps the previous hash. An insertion of a NULL key whose
 * key_len is not 0 is reported, and so is a lookup that would compare its
 * bytes with a stored key of the same hash and length (a lookup that meets
 * no such key returns ZEL_RET_NOT_FOUND); a NULL key of length 0 is the
 * empty key. */
void zel_make_hash(const char *key, uint32_t key_len);
void zel_copy_key(uint32_t key_len); /* zel_key_addr -> zel_key */
void zel_copy_val(uint32_t val_len); /* zel_val_addr -> zel_val */
void MurmurHash3_x64_128(const void *key, const int len, const uint32_t seed, void *out);

/* ---- insertion ------------------------------------------------------------ */

/* Stores the current key with a value (val NULL: reserve val_len bytes) as a
 * new entry, even if the key is stored already. Returns 8; the new id is in
 * zel_uid, or ZEL_UID_NONE when the key's row can never take it. One row scan
 * and one record write; may grow, compact or split the tab. */
uint32_t zel_put_key_val(ZEL *zel, const char *val, uint32_t val_len);
/* Replace: afterwards the current key is stored exactly once, with this
 * value. Returns ZEL_RET_PUT (8) when the key was missing and
 * ZEL_RET_PUT | ZEL_RET_FOUND (9) when it replaced the stored value; zel_uid
 * is the id of the entry (a replaced key keeps its id), or ZEL_UID_NONE when
 * the key was missing and its row can never take it (the store is then
 * unchanged); zel_key_addr and zel_val_addr are NULL afterwards. Looking the
 * key up and storing it are one hold of the window lock, so concurrent
 * replaces of one key never leave two entries. Of several entries that
 * zel_put_key_val made for the key, the first found is replaced. */
uint32_t zel_set_key_val(ZEL *zel, const char *val, uint32_t val_len);
/* Stores the current key with this value only when it is missing, in one hold
 * of the window lock: ZEL_RET_PUT (8) when it stored it (zel_uid = the new id,
 * or ZEL_UID_NONE when the row can never take it), ZEL_RET_FOUND (1) when the
 * key was there (nothing changed; zel_uid = its id, zel_val_addr its value). */
uint32_t zel_put_key_val_if_absent(ZEL *zel, const char *val, uint32_t val_len);
/* Free bytes of the file system holding zel_path (reserved blocks included). */
uint64_t zel_get_vfs_available(const char *zel_path);

/* ---- lookup and in-place operations --------------------------------------- */
/* *_key_* find the current key (after zel_make_hash); *_uid_* find by id. Each
 * takes the window lock for its whole duration (when the handle locks). */

uint32_t zel_get_key_val_addr(ZEL *zel); /* addresses in zel_key_addr / zel_val_addr */
uint32_t zel_get_uid_val_addr(ZEL *zel, uint32_t uid);
uint32_t zel_get_key_key_copy(ZEL *zel); /* copy into zel_key / zel_key_len */
uint32_t zel_get_uid_key_copy(ZEL *zel, uint32_t uid);
uint32_t zel_get_key_val_copy(ZEL *zel); /* copy into zel_val / zel_val_len */
uint32_t zel_get_uid_val_copy(ZEL *zel, uint32_t uid);
/* Batched lookups: the keys keys[0..n) looked up in order, each with exactly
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
    const char *key;  /* in: the key's bytes (not copied); NULL only with key_len 0 */
    uint32_t key_len; /* in */
    uint32_t result;  /* out: ZEL_RET_FOUND or ZEL_RET_NOT_FOUND */
    uint32_t uid;     /* out: the key's id; ZEL_UID_NONE when not found */
    uint32_t val_len; /* out: the value's length; 0 when not found */
    char *val;        /* out: the value (see above); NULL when not found */
} ZEL_GET_KEY;
uint32_t zel_get_keys_val_copy(ZEL *zel, ZEL_GET_KEY *keys, uint32_t n);
/* Atomic add to the long at the value's start: always one hardware atomic,
 * whatever the value's alignment, so adds made at the same time through
 * zel_val_addr with atomics of the caller's own are not lost either. */
uint32_t zel_add_key_val_atom(ZEL *zel, long add);
uint32_t zel_add_uid_val_atom(ZEL *zel, uint32_t uid, long add);
uint32_t zel_del_key_val(ZEL *zel); /* honours and clears zel_ttl */
uint32_t zel_del_uid_val(ZEL *zel, uint32_t uid);
uint32_t zel_upd_key_val(ZEL *zel); /* runs the thread's update callback on the value */
uint32_t zel_upd_uid_val(ZEL *zel, uint32_t uid);
/* Counter: add; create the key with the value `add` when missing; delete it
 * when the sum reaches 0. Each call is one hold of the window lock, so no
 * count is lost and the key is never created twice, across threads and
 * processes. Returns ZEL_RET_FOUND (1) with the sum in zel_val_long (also
 * when it created the key), ZEL_RET_VAL_TOO_SHORT (3), or ZEL_RET_NOT_FOUND
 * (128) with zel_uid = ZEL_UID_NONE when the key was missing and its row can
 * never take it (nothing stored; zel_val_long is still the addend). */
uint32_t zel_add_key_val(ZEL *zel, long add);
/* The same by id, in one hold of the lock; a missing id gives 128 and creates
 * nothing. */
uint32_t zel_add_uid_val(ZEL *zel, uint32_t uid, long add);

typedef uint32_t (*ZEL_UPD_CALLBACK)(const char *val, uint32_t val_len);
/* Installs the calling thread's update callback; NULL installs the default
 * one, zel_upd_callback_copy. */
void zel_upd_callback_set(ZEL_UPD_CALLBACK zel_upd_callback_new);
/* Default callback. Called directly it arms (val, val_len); called as the
 * callback it copies the armed bytes over a value of the same length. */
uint32_t zel_upd_callback_copy(const char *val, uint32_t val_len);

/* ---- iteration, statistics, settings -------------------------------------- */

/* Copies tab (*win_addr, *tab_addr) into zel_tab / zel_tab_len and advances the
 * position; a walk from (0, 0) ends when it returns to (0, 0). */
void zel_tab_copy_iterate(ZEL *zel, uint32_t *win_addr, uint32_t *tab_addr);
uint64_t zel_debug_get_garbage(ZEL *zel); /* bytes of deleted records in all tabs */
void zel_set_data_need_factor(uint32_t data_needed_factor); /* per thread, > 0 */

/* The window counters and the tab headers, summed over one window or, with
 * win ZEL_WINS, over all. Takes each window's lock in turn and maps every tab. */
typedef struct ZEL_STATS {
    uint64_t tabs;            /* tab files in use */
    uint64_t keys;            /* stored keys (refs in use) */
    uint64_t bytes_live;      /* bytes of live records */
    uint64_t bytes_garbage;   /* bytes of deleted records */
    uint64_t bytes_files;     /* bytes of the tab files */
    uint64_t tabs_mmaps;      /* mappings of tab files by any process */
    uint64_t tabs_mremaps;    /* remappings after another process grew a tab */
    uint64_t tabs_shrunk;     /* compactions */
    uint64_t tabs_parted;     /* splits */
    uint64_t tabs_parted_old; /* records a split left in place */
    uint64_t tabs_parted_new; /* records a split moved */
    uint64_t keylen_misses;   /* candidates whose key length differed */
    uint64_t memcmp_misses;   /* candidates whose key bytes differed */
} ZEL_STATS;
void zel_get_stats(ZEL *zel, uint32_t win, ZEL_STATS *stats);
void zel_set_is_lockable(ZEL *zel, uint32_t is_lockable);  /* 0 or 1 */
void zel_set_is_fixed_len(ZEL *zel, uint32_t fixed_key_len, uint32_t fixed_val_len);

/* ---- queues --------------------------------------------------------------- */

void *zel_q_new(ZEL *zel, uint32_t qs, uint32_t q_items, uint32_t q_item_size, uint32_t qids_nolock_max);
void *zel_q_get(ZEL *zel);
void zel_q_del(ZEL *zel);
uint32_t zel_q_new_name(ZEL *zel, const char *name, uint32_t name_len);
uint32_t zel_q_get_name(ZEL *zel, const char *name, uint32_t name_len);
uint32_t zel_q_is_ready(ZEL *zel);
void zel_q_push_head(ZEL *zel, uint32_t push_qid, uint32_t push_qiid);
uint32_t zel_q_pull_tail(ZEL *zel, uint32_t pull_qid);
uint32_t zel_q_push_head_pull_tail(ZEL *zel, uint32_t push_qid, uint32_t push_qiid, uint32_t pull_qid);
void zel_q_flush(ZEL *zel, uint32_t pull_qid);

/* ---- logging -------------------------------------------------------------- */

typedef void (*ZEL_LOG_OUTPUT)(char *log_line, uint32_t log_line_len);
extern ZEL_LOG_OUTPUT zel_log_output_indirect;
extern ZEL *zel_log_thread_instance;
extern double (*zel_log_get_time_in_seconds)(void);

void zel_log(char *prefix, const char *format_type, int line, const char *file, const char *str_error,
             const char *eol, int priority, const char *format_user, ...)
    __attribute__((format(printf, 8, 9)));
char *zel_log_prefix_get(void);
void zel_log_init(void);
void zel_log_output_set(ZEL_LOG_OUTPUT zel_log_output_new);
void zel_log_await_flush(void);
void zel_debug_verbosity_less(void);
void zel_debug_verbosity_more(void);
double zel_get_time_in_seconds(void);
int zel_log_vfprintf(FILE *stream, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
void zel_log_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
void zel_log_fputs(const char *string, FILE *stream);
void zel_log_fputc(int character, FILE *stream);

void zel_log_thread_new(ZEL *zel, uint32_t log_size, int log_fd);
void zel_log_thread_del(ZEL *zel);
void zel_log_attach_existing(ZEL *zel);
void zel_log_detach_existing(ZEL *zel);
void zel_log_append(ZEL *zel, const char *log_line, uint32_t log_line_len);
void zel_log_output_zel_log(char *log_line, uint32_t log_line_len);

/* ---- start line ----------------------------------------------------------- */

void zel_race_init(ZEL *zel, const char *name, uint32_t name_len);
void zel_race_start(ZEL *zel, const char *name, uint32_t name_len, uint32_t horses);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
