// The lowest layer: what every other one rests on. The report forms
// (zel.defines.h), atomic access to fields of the shared records, the
// per-thread registers of the interface, the calling thread's copy buffers
// and the opening and making of store files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sys/syscall.h>
#include <unistd.h>

#include "base/zel.defines.h"
#include "zel.h"

// Built for the thread checker (gcc says so with a macro, clang by a feature).
#if defined(__SANITIZE_THREAD__)
#define ZEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_TSAN 1
#endif
#endif

// The page size the store files are laid out in; zel_init checks the kernel's.
constexpr uint32_t ZEL_PAGE_SIZE = 4096u;
// The seed of the key hash: every process of a store must place keys alike.
constexpr uint32_t ZEL_HASH_SEED = 12345u;

// ---- atomic access to fields of the packed records ----------------------------

// The shared records are packed, but the fields accessed atomically lie at
// naturally aligned offsets (see the static_asserts above). Going through a
// plain pointer says so to the compiler, which then makes each access one
// instruction rather than a call into a library of atomics.
template <typename T> inline std::remove_volatile_t<T> *zel_aligned(T &field)
{
    return reinterpret_cast<std::remove_volatile_t<T> *>(reinterpret_cast<uintptr_t>(&field));
}
// A relaxed access costs what a plain one does (one move on x86) and tells
// the compiler, and the thread checker, that other threads or processes read
// or write the field meanwhile.
template <typename T> inline std::remove_cv_t<T> zel_load_relaxed(T &field)
{
    return __atomic_load_n(zel_aligned(field), __ATOMIC_RELAXED);
}
template <typename T> inline std::remove_cv_t<T> zel_load_acquire(T &field)
{
    return __atomic_load_n(zel_aligned(field), __ATOMIC_ACQUIRE);
}
template <typename T, typename V> inline void zel_store_relaxed(T &field, V v)
{
    __atomic_store_n(zel_aligned(field), static_cast<std::remove_cv_t<T>>(v), __ATOMIC_RELAXED);
}
template <typename T, typename V> inline void zel_store_release(T &field, V v)
{
    __atomic_store_n(zel_aligned(field), static_cast<std::remove_cv_t<T>>(v), __ATOMIC_RELEASE);
}
// Writes the 8 bytes at p, aligned or not, with one store instruction. A
// process killed by a signal stops between two instructions, so whoever
// takes over its lock finds the bytes all old or all new, never a mix, even
// where two fields that must agree share them. (Other threads never read them
// meanwhile: the caller holds the lock.)
inline void zel_store_8_at_once(char *p, uint64_t v)
{
#if defined(__x86_64__)
    asm volatile("movq %1, (%0)" : : "r"(p), "r"(v) : "memory");
#elif defined(__aarch64__)
    asm volatile("str %1, [%0]" : : "r"(p), "r"(v) : "memory");
#else
#error "zel_store_8_at_once needs this processor's 8-byte store instruction"
#endif
}

// ---- the calling thread ---------------------------------------------------

// The calling thread's id, cached: the lock is taken on every store operation
// and must cost no system call. A forked child renews it (see thread.cpp).
extern __thread uint32_t zel_lock_tid_cached;
extern __thread int32_t zel_lock_pid_cached;
inline uint32_t zel_lock_our_tid()
{
    if (__builtin_expect(zel_lock_tid_cached == 0, 0)) {
        zel_lock_tid_cached = static_cast<uint32_t>(syscall(SYS_gettid));
        zel_lock_pid_cached = getpid();
    }
    return zel_lock_tid_cached;
}

// ---- private per-thread registers ---------------------------------------------

extern __thread ZEL_HASH zel_hash;
extern __thread const char *zel_hash_key;
extern __thread uint32_t zel_hash_key_len;
extern __thread uint32_t zel_key_size;
extern __thread uint32_t zel_val_size;
extern __thread uint32_t zel_tab_size;
extern __thread uint32_t zel_data_needed_factor;
extern __thread char *zel_backticks_buffer; // output of zel_backticks, whole pages

// The pull registers under names that bind inside the library (registers.cpp makes
// them aliases): a pull sets all three after one look-up of the library's
// per-thread block, where the exported names, which another module could
// define, each need a look-up of their own.
#define ZEL_TLS_HERE gnu::visibility("hidden"), gnu::tls_model("local-dynamic")
extern __thread uint32_t zel_qiid_here [[ZEL_TLS_HERE]];
extern __thread char *zel_qiid_addr_here [[ZEL_TLS_HERE]];
extern __thread uint32_t zel_qiid_addr_len_here [[ZEL_TLS_HERE]];
extern __thread uint32_t zel_backticks_buffer_size;
extern __thread uint32_t zel_backticks_buffer_used;

// The current key must have its bytes before they are stored or compared: a
// null key is reported unless its length is 0 (the empty key). A lookup
// checks only when it is about to compare, a put before it writes anything.
[[gnu::cold, gnu::noinline]] void zel_hash_key_null_bad();
inline void zel_hash_key_check()
{
    if (__builtin_expect(zel_hash_key == nullptr, 0))
        zel_hash_key_null_bad();
}

// registers.cpp: make sure the calling thread's copy buffers exist.
void zel_thread_buffers_ensure(void);
void zel_buffer_grow(char **buf, uint32_t *size, uint64_t need);

// Keys and values are mostly short: up to 16 bytes they are copied and
// compared inline, with two loads from each end that may overlap (never a
// byte outside the n), instead of a call into the C library that first
// dispatches on the length. W is the word of the two loads: it covers any n
// from sizeof(W) to twice that.
template <class W> inline void zel_bytes_copy_ends(char *d, const char *s, uint32_t n)
{
    W a, b;
    __builtin_memcpy(&a, s, sizeof a);
    __builtin_memcpy(&b, s + n - sizeof b, sizeof b);
    __builtin_memcpy(d, &a, sizeof a);
    __builtin_memcpy(d + n - sizeof b, &b, sizeof b);
}

template <class W> inline bool zel_bytes_equal_ends(const char *x, const char *y, uint32_t n)
{
    W x0, x1, y0, y1;
    __builtin_memcpy(&x0, x, sizeof x0);
    __builtin_memcpy(&x1, x + n - sizeof x1, sizeof x1);
    __builtin_memcpy(&y0, y, sizeof y0);
    __builtin_memcpy(&y1, y + n - sizeof y1, sizeof y1);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

inline void zel_bytes_copy(void *to, const void *from, uint32_t n)
{
    char *d = static_cast<char *>(to);
    const char *s = static_cast<const char *>(from);
    if (n > 16) {
        __builtin_memcpy(d, s, n);
    } else if (n >= 8) {
        zel_bytes_copy_ends<uint64_t>(d, s, n);
    } else if (n >= 4) {
        zel_bytes_copy_ends<uint32_t>(d, s, n);
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

inline bool zel_bytes_equal(const void *x, const void *y, uint32_t n)
{
    const char *a = static_cast<const char *>(x);
    const char *b = static_cast<const char *>(y);
    if (n > 16)
        return __builtin_memcmp(a, b, n) == 0;
    if (n >= 8)
        return zel_bytes_equal_ends<uint64_t>(a, b, n);
    if (n >= 4)
        return zel_bytes_equal_ends<uint32_t>(a, b, n);
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// What zel_copy_val does, from `from`: inline for the lookups that copy.
inline void zel_val_copy_from(const void *from, uint32_t val_len)
{
    if (__builtin_expect(zel_val == nullptr || zel_val_size < val_len, 0))
        zel_buffer_grow(&zel_val, &zel_val_size, val_len);
    zel_bytes_copy(zel_val, from, val_len);
    zel_val_len = val_len;
}

// file.cpp: opening and making store files. zel_file_open opens a store file
// (flags O_RDONLY or O_RDWR), never through a symbolic link and without
// blocking on a FIFO, and gives its status in *st: the descriptor, or -1 (errno
// set) or ZEL_FILE_NOT_REGULAR when the name is not a regular file.
// zel_file_create_at makes a new, empty file of mode 0600 exclusively (a
// regular file left at the name is removed first; anything else there is
// refused): the descriptor, or -1 or ZEL_FILE_NOT_REGULAR; zel_file_clear_at
// is that removal alone (0 when nothing is left at the name). zel_file_allocate
// allocates len bytes from `from` (growing the file): 0, or -1 with errno set.
// zel_file_error gives the text of a failed open or create for tools that go
// on; zel_file_check reports it (returns when rc is a descriptor).
constexpr int ZEL_FILE_NOT_REGULAR = -2;
struct stat;
int zel_file_open(const char *name, int flags, struct stat *st);
int zel_file_create_at(int dirfd, const char *name);
int zel_file_clear_at(int dirfd, const char *name);
int zel_file_allocate(int fd, uint64_t from, uint64_t len);
const char *zel_file_error(int rc);
void zel_file_check(int rc, const char *name);
// file.cpp: resizes a mapping (mremap, allowed to move); MAP_FAILED on failure.
void *zel_remap(void *addr, size_t old_size, size_t new_size);

// proc.cpp: whether a process maps a file that this process maps (a store's
// header, or the file of a value used in place): the test of whether a
// process, or the process of a thread, still uses a store. A file is named by
// what /proc shows of its mappings: device numbers and inode.
struct ZEL_MAPPED_FILE {
    uint32_t dev_major = 0;
    uint32_t dev_minor = 0;
    uint64_t inode = 0;
};
// The file this process maps at addr; false when addr lies in no mapping of a
// file (anonymous or private memory) or this process's map cannot be read.
bool zel_mapped_file_at(const void *addr, ZEL_MAPPED_FILE *file);
// Whether process or thread `id` maps `file`: `no` also when it has ended
// (or is a zombie, whose memory is gone), `unknown` (errno set) when its map
// cannot be read (another user's process, no file descriptor left).
enum class ZEL_MAPS { no, yes, unknown };
ZEL_MAPS zel_proc_maps(uint32_t id, const ZEL_MAPPED_FILE &file);
