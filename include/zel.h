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
 * is not a complete store. Maps only the header; tabs are mapped on demand. */
ZEL *zel_attach_existing(const char *path, const char *name);
/* Opens the store, creating it first when its directory is missing (built under
 * a temporary name, made visible by one rename). With delete_upon_process_exit
 * set, starts zel.monitor (found on PATH) to delete the store when this process
 * ends. */
ZEL *zel_attach(const char *path, const char *name, uint32_t delete_upon_process_exit);
/* Runs a shell command; returns its standard output without trailing blanks
 * and line ends, in a per-thread buffer valid until the thread's next call. */
char *zel_backticks(const char *command);
/* Forks and executes child_path with argv {child_file, arg1, arg2}. */
pid_t zel_exec_child(const char *child_path, const char *child_file, const char *child_argument_1,
                     char *child_argument_2);

/* Releases the handle's mappings and heap blocks (counted and checked) and
 * frees the handle; stops or leaves the shared log it runs. */
void zel_detach(ZEL *zel);
/* Detaches, then removes the store's directory; returns the size report
 * ("<size>\t<dir>") in the thread's zel_backticks buffer. */
char *zel_del(ZEL *zel);

/* ---- hashing and copies --------------------------------------------------- */

/* Makes key the current key of this thread. The key bytes are not copied:
 * they must stay unchanged until the last operation that uses this hash. */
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
uint32_t zel_add_key_val_atom(ZEL *zel, long add); /* atomic add to the long at the value's start */
uint32_t zel_add_uid_val_atom(ZEL *zel, uint32_t uid, long add);
uint32_t zel_del_key_val(ZEL *zel); /* honours and clears zel_ttl */
uint32_t zel_del_uid_val(ZEL *zel, uint32_t uid);
uint32_t zel_upd_key_val(ZEL *zel); /* runs the thread's update callback on the value */
uint32_t zel_upd_uid_val(ZEL *zel, uint32_t uid);
/* Counter: add; create the key with the value `add` when missing; delete it
 * when the sum reaches 0. Not atomic as a whole. */
uint32_t zel_add_key_val(ZEL *zel, long add);
uint32_t zel_add_uid_val(ZEL *zel, uint32_t uid, long add);

typedef uint32_t (*ZEL_UPD_CALLBACK)(const char *val, uint32_t val_len);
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
/* Gives back what the handles of ended processes held (see above) and frees
 * their slots. Returns the items given back. Takes the queue lock; reads
 * /proc once per used slot and, per slot given back, every item's links. */
uint32_t zel_q_recover(ZEL *zel);
/* Items that handles of ended processes hold and nobody has given back yet,
 * from copies of the queues' values (a snapshot; takes no queue lock; the
 * handle needs no zel_q_get()). 0 when the store has no queues. */
uint64_t zel_q_held_by_dead(ZEL *zel);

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
