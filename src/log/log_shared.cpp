// The shared log: lines of every joined process gathered in one buffer kept in
// the store as the value of "__log", written out by one writer thread in the
// process that owns the file descriptor; and the short ids of threads.
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <stdlib.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/zel.defines.h"
#include "log/zel.log.h"
#include "window/zel.window.h"

#define ZEL_LOG_PAUSE_US 10000u
#define ZEL_LOG_WRITE_AT_ONCE 65536u
#define ZEL_LOG_HI_PERCENT 75.0
#define ZEL_LOG_DRAIN_TRIES 110u // 1.1 s in pauses of the writer

void (*zel_log_step_hook)(uint32_t step) = nullptr;

namespace {

// The writer of this process, if it runs one: the one zel_log_thread_new()
// started, or one that took the place of a writer whose thread ended. The
// writer names its thread in the record's `running` (0: stopped), where an
// appender that waits for room looks whether it still lives. A writer that
// took another's place gives the place up when its process leaves (it writes
// out what is waiting and ends; the next appender that waits takes it), where
// the log's creator stops the log. Threads do not survive a fork, so a child
// never joins its parent's writer.
pthread_t writer;
bool writer_joinable;
bool writer_taken;
bool writer_leave; // asks a writer that took its place over to end
pthread_mutex_t writer_start_lock = PTHREAD_MUTEX_INITIALIZER;

struct WriterStart {
    ZEL_LOG_MMAP *log;
    uint32_t claim; // the thread named in `running` until the writer names itself
};
WriterStart writer_start;

// This process's descriptor of the log's number `fd`, when it is known to be
// the writer's file: only then may the process write the log in the writer's
// place. Learnt when the process starts the writer or joins while the writer
// runs; a forked child keeps what its parent knew. The file's identity is
// kept to see that the number was not closed and used again since.
struct OwnDescriptor {
    bool writers = false;
    double log_time = 0.0; // time_init of the log it was learnt for
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
OwnDescriptor own_descriptor;

// A forked child of the writer's process has no writer: it is joined to the
// log like a process that attached, and leaving never stops the parent's writer.
void forget_writer_in_child()
{
    writer_joinable = false;
    writer_taken = false;
    writer_leave = false;
    pthread_mutex_init(&writer_start_lock, nullptr);
    if (zel_log_thread_instance != nullptr)
        zel_log_thread_instance->log_thread_active = 0;
}

[[gnu::constructor]] void register_fork_handler() { pthread_atfork(nullptr, nullptr, forget_writer_in_child); }


// Threads inside the shared log (appending, registering a short id, waiting
// for the drain) through the joined handle. Leaving clears the joined handle
// and then waits for this count to reach 0 before it releases the log's
// mapping: an appender counts itself in before it reads the handle, so it
// either sees the handle cleared or is waited for.
uint32_t log_users;
__thread uint32_t inside_log; // this thread's part of log_users

// The joined log and its `size` (see size_of).
ZEL_LOG_MMAP *joined_log;
uint32_t joined_size;

// Calls fn(zel, log) with the joined log held against leaving; returns false
// (without calling fn) when no log is joined.
template <typename Fn> bool with_joined_log(Fn fn)
{
    __atomic_add_fetch(&log_users, 1u, __ATOMIC_SEQ_CST);
    inside_log++;
    ZEL *zel = __atomic_load_n(&zel_log_thread_instance, __ATOMIC_SEQ_CST);
    ZEL_LOG_MMAP *log = zel != nullptr ? zel->log : nullptr;
    if (log != nullptr)
        fn(zel, log);
    inside_log--;
    __atomic_sub_fetch(&log_users, 1u, __ATOMIC_RELEASE);
    return log != nullptr;
}

void wait_for_log_users()
{
    while (__atomic_load_n(&log_users, __ATOMIC_ACQUIRE) != 0)
        sched_yield();
}

// The lock guards the thread table; appends take no lock.
void lock_log(ZEL_LOG_MMAP *log) { zel_spin_lock_take_brief(&log->lock); }

void unlock_log(ZEL_LOG_MMAP *log) { zel_spin_unlock(&log->lock); }

// Finds "__log"; leaves its id in zel_uid when found.
uint32_t find_log_key(ZEL *zel)
{
    zel_make_hash(ZEL_LOG_KEY, sizeof ZEL_LOG_KEY - 1);
    return zel_get_key_val_addr(zel);
}

// Maps the value of uid apart from its tab: its address stays valid whatever
// other keys do to the tab, until the pin is released.
ZEL_LOG_MMAP *pin_log(ZEL *zel, uint32_t uid)
{
    uint32_t val_len = 0;
    char *val = zel_pin_uid_val(zel, uid, &val_len);
    ZEL_ASSERT_NOERRNO(val != nullptr, "ERROR: UID must be found; internal error?");
    auto *log = reinterpret_cast<ZEL_LOG_MMAP *>(val);
    ZEL_ASSERT_NOERRNO(val_len >= sizeof(ZEL_LOG_MMAP) && val_len - sizeof(ZEL_LOG_MMAP) >= log->size,
                       "ERROR: value of %s has %u bytes, too few for log size %u", ZEL_LOG_KEY, val_len, log->size);
    return log;
}

// Enters every page of the log into this process's page tables now (the
// store has the pages already): a page first touched by an append would fault
// while the lock is held and stall the appenders of every process. Where the
// kernel cannot do it, the pages fault in as they are used, as before.
void prefault(ZEL_LOG_MMAP *log)
{
#ifdef MADV_POPULATE_WRITE
    uintptr_t first = reinterpret_cast<uintptr_t>(log) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE;
    uintptr_t end = reinterpret_cast<uintptr_t>(log->bytes + log->size);
    (void)madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)log;
#endif
}

void join_log(ZEL *zel, ZEL_LOG_MMAP *log)
{
    prefault(log);
    __atomic_store_n(&joined_size, log->size, __ATOMIC_RELAXED);
    __atomic_store_n(&joined_log, log, __ATOMIC_RELAXED);
    zel->log = log;
    zel_report_log_joined(zel_log_short_id_lookup, zel_log_await_flush);
    __atomic_store_n(&zel_log_thread_instance, zel, __ATOMIC_SEQ_CST);
    zel_log_output_set(zel_log_output_zel_log);
}

// ---- the buffer: a chain of reservations --------------------------------------
//
// From the first 8-aligned address in `bytes` (the same in every process: each
// maps the value at the same offset of a page-aligned mapping) the buffer
// holds an 8-byte count of its emptyings, then a chain of reservations, one
// per append: an 8-byte header {uint32 length and flags, uint32 thread id}
// and the line's bytes, padded to 8. `used` is the chain's length, or less
// while a claim is being made: every byte after the chain is 0. An appender
// claims the word after the chain by one compare-and-swap from 0 to its
// header, so that a reservation names its owner from its first moment, moves
// `used` past it, copies its line without any lock and commits by a store of
// its header. One that finds a claimed word (its failed compare-and-swap
// reads it) goes on after that reservation, so a claimer that ends anywhere
// stalls nobody.
//
// The writer writes the text of the committed prefix, a marker in the place
// of a reservation whose claimer ended before committing it, and waits for
// one whose claimer lives. Then it fences the chain's end, writes what came
// in meanwhile and empties the buffer, counting the emptying first: an
// appender that finds the count changed across its claim claimed from a
// `used` read before the emptying, and takes its claim back. What the writer
// has written of a buffer it could not empty becomes one VOID reservation at
// the start, so that at every moment the chain is whole: a writer that ends
// anywhere in this leaves a chain that the next writer goes on with.

#define ZEL_LOG_CLAIMED 0x80000000u   // a reservation's header
#define ZEL_LOG_COMMITTED 0x40000000u // its bytes are all there
#define ZEL_LOG_LOST 0x20000000u      // its claimer ended first: a marker stands for it
#define ZEL_LOG_VOID 0x10000000u      // written out already, or a claim taken back
#define ZEL_LOG_LEN_MASK 0x0fffffffu
#define ZEL_LOG_FENCE 0xfe11ce000fe11ce5ull // no CLAIMED bit: no header
#define ZEL_LOG_LOST_LINE "[log: a line lost: thread %u ended while logging it]\n"

struct Chain {
    uint64_t *emptied; // the count of emptyings
    char *area;        // the chain
    uint32_t cap;      // bytes of the area, a multiple of 8
};

Chain chain_of(ZEL_LOG_MMAP *log, uint32_t size)
{
    uint32_t pad = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(log->bytes) & 7u);
    char *start = log->bytes + pad;
    return {reinterpret_cast<uint64_t *>(start), start + 8, size >= pad + 16 ? ((size - pad) & ~7u) - 8 : 0};
}

uint64_t emptied_now(const Chain &c) { return __atomic_load_n(c.emptied, __ATOMIC_SEQ_CST); }
// The count is odd while the writer empties the buffer: no claim is made then.
bool emptying(const Chain &c) { return (emptied_now(c) & 1) != 0; }

uint64_t *word_at(const Chain &c, uint32_t pos) { return reinterpret_cast<uint64_t *>(c.area + pos); }
uint64_t load_word(const Chain &c, uint32_t pos) { return __atomic_load_n(word_at(c, pos), __ATOMIC_ACQUIRE); }
void store_word(const Chain &c, uint32_t pos, uint64_t w) { __atomic_store_n(word_at(c, pos), w, __ATOMIC_RELEASE); }
bool cas_word(const Chain &c, uint32_t pos, uint64_t expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(word_at(c, pos), &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// An appender that claimed from a stale position may touch any word of the
// area until it sees so and takes its claim back, and the protocol leaves no
// harm from that. The thread checker cannot know it: built for it, the area
// is accessed only by whole atomic words; otherwise lines are copied and
// cleared in bulk.
#if defined(__SANITIZE_THREAD__)
#define ZEL_LOG_WORDWISE 1
#else
#define ZEL_LOG_WORDWISE 0
#endif

void copy_in(const Chain &c, uint32_t pos, const char *from, uint32_t len)
{
    if (!ZEL_LOG_WORDWISE) {
        memcpy(c.area + pos, from, len);
        return;
    }
    uint64_t *to = word_at(c, pos);
    uint32_t whole = len / 8;
    for (uint32_t i = 0; i < whole; i++) {
        uint64_t w;
        memcpy(&w, from + 8 * i, 8);
        __atomic_store_n(to + i, w, __ATOMIC_RELAXED);
    }
    if (len % 8 != 0) {
        uint64_t w = 0;
        memcpy(&w, from + 8 * whole, len % 8);
        __atomic_store_n(to + whole, w, __ATOMIC_RELAXED);
    }
}

// Copies len bytes from the area, starting `skip` bytes after the word at pos.
void copy_out(char *to, const Chain &c, uint32_t pos, uint32_t skip, uint32_t len)
{
    if (!ZEL_LOG_WORDWISE) {
        memcpy(to, c.area + pos + skip, len);
        return;
    }
    const uint64_t *from = word_at(c, pos + (skip & ~7u));
    uint32_t in = skip & 7u;
    if (in != 0) {
        uint64_t w = __atomic_load_n(from++, __ATOMIC_RELAXED);
        uint32_t n = 8 - in < len ? 8 - in : len;
        memcpy(to, reinterpret_cast<const char *>(&w) + in, n);
        to += n;
        len -= n;
    }
    for (; len >= 8; len -= 8, to += 8) {
        uint64_t w = __atomic_load_n(from++, __ATOMIC_RELAXED);
        memcpy(to, &w, 8);
    }
    if (len > 0) {
        uint64_t w = __atomic_load_n(from, __ATOMIC_RELAXED);
        memcpy(to, &w, len);
    }
}

void clear(const Chain &c, uint32_t from, uint32_t to)
{
    if (!ZEL_LOG_WORDWISE) {
        memset(c.area + from, 0, to - from);
        return;
    }
    for (uint32_t at = from; at < to; at += 8)
        __atomic_store_n(word_at(c, at), uint64_t(0), __ATOMIC_RELAXED);
}

uint32_t framed(uint32_t len) { return 8 + ((len + 7) & ~7u); }
bool is_header(uint64_t w) { return (static_cast<uint32_t>(w) & ZEL_LOG_CLAIMED) != 0; }
bool has(uint64_t w, uint32_t flag) { return (static_cast<uint32_t>(w) & flag) != 0; }
uint32_t len_of(uint64_t w) { return static_cast<uint32_t>(w) & ZEL_LOG_LEN_MASK; }
uint32_t tid_of(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
uint64_t header(uint32_t len, uint32_t flags, uint32_t tid) { return uint64_t(tid) << 32 | len | flags; }

// The position after the reservation at pos; 0 when its header does not fit
// the area (a header read in a buffer emptied meanwhile).
uint32_t next_of(const Chain &c, uint32_t pos, uint64_t w)
{
    uint64_t next = uint64_t(pos) + framed(len_of(w));
    return next <= c.cap ? static_cast<uint32_t>(next) : 0;
}

// Whether a word follows pos in the area.
bool word_fits(const Chain &c, uint32_t pos) { return pos + 8 <= c.cap; }

// The chain's first reservation not written out yet.
uint32_t first_unwritten(const Chain &c)
{
    uint64_t w = word_fits(c, 0) ? load_word(c, 0) : 0;
    return is_header(w) && has(w, ZEL_LOG_VOID) ? next_of(c, 0, w) : 0;
}

bool advance_used(ZEL_LOG_MMAP *log, uint32_t from, uint32_t to)
{
    return __atomic_compare_exchange_n(zel_aligned(log->used), &from, to, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

void step_hook(uint32_t step)
{
    if (__builtin_expect(zel_log_step_hook != nullptr, 0))
        zel_log_step_hook(step);
}

__thread ZEL_LOCK_WAIT claimer_watch; // the claimer this thread waits for

// Whether the thread that claimed the reservation at pos (header w) has
// ended, judged as a lock's owner is.
bool claimer_has_ended(const Chain &c, uint32_t pos, uint64_t w)
{
    return zel_thread_is_dead(&claimer_watch, tid_of(w), word_at(c, pos));
}

// ---- the writer's side ----------------------------------------------------------

enum WRITE_RESULT { WRITE_ALL, WRITE_AGAIN, WRITE_INTERRUPTED, WRITE_FAILED };

// The writer's copy of the text it writes next, and how far an earlier
// partial write got into the reservation at skip_pos. One writer thread per
// process at a time.
// Short lines are copied into the writer's buffer, which is cheaper than a
// piece of a gathered write each (measured); long ones are written from the
// buffer in place.
#define ZEL_LOG_WRITE_IN_PLACE 512u
#define ZEL_LOG_PIECES 1024 // IOV_MAX
struct Text {
    char *bytes = nullptr; // the copies
    uint32_t cap = 0;
    uint32_t copied = 0;
    uint32_t len = 0; // text bytes in all pieces
    iovec pieces[ZEL_LOG_PIECES];
    int count = 0;
};
Text text;
uint32_t skip_pos = UINT32_MAX;
uint32_t skip_len;

void text_room(uint32_t cap)
{
    if (text.cap >= cap)
        return;
    void *p = text.bytes == nullptr ? mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : mremap(text.bytes, text.cap, cap, MREMAP_MAYMOVE);
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", cap);
    text.bytes = static_cast<char *>(p);
    text.cap = cap;
}

// What the committed reservation at pos writes: its line, or the marker of a
// lost one (in marker).
// (null: the reservation's own bytes, from pos + 8 on).
const char *text_of(const Chain &, uint32_t, uint64_t w, char (&marker)[96], uint32_t *len)
{
    if (!has(w, ZEL_LOG_LOST)) {
        *len = len_of(w);
        return nullptr;
    }
    int n = snprintf(marker, sizeof marker, ZEL_LOG_LOST_LINE, tid_of(w));
    *len = n > 0 ? static_cast<uint32_t>(n) : 0;
    return marker;
}

// The header at pos once it is settled: committed, or marked lost when its
// claimer has ended; otherwise what was read.
uint64_t settled(const Chain &c, uint32_t pos, uint64_t w, bool judge)
{
    if (has(w, ZEL_LOG_COMMITTED) || !judge || !claimer_has_ended(c, pos, w))
        return w;
    cas_word(c, pos, w, w | ZEL_LOG_COMMITTED | ZEL_LOG_LOST);
    return load_word(c, pos);
}

enum GATHER { GATHER_END, GATHER_BLOCKED, GATHER_FULL };

// Copies the text of the reservations from *pos on (up to end) into the
// writer's copy, moving *pos past them; stops at the chain's end, at one whose
// claimer is still writing it (or, with judge, lives), or when the copy is full.
// Adds n bytes at from (in the area when in_area) to the writer's pieces;
// false when they are full.
bool add_piece(const Chain &c, uint32_t pos, uint32_t skip, const char *from, uint32_t n)
{
    bool in_place = from == nullptr && !ZEL_LOG_WORDWISE && n >= ZEL_LOG_WRITE_IN_PLACE;
    iovec *last = text.count > 0 ? &text.pieces[text.count - 1] : nullptr;
    if (in_place) {
        if (text.count == ZEL_LOG_PIECES)
            return false;
        text.pieces[text.count++] = {c.area + pos + 8 + skip, n};
    } else {
        if (text.copied + n > text.cap) {
            if (text.len > 0)
                return false;
            text_room(n);
        }
        char *to = text.bytes + text.copied;
        bool follows = last != nullptr && static_cast<char *>(last->iov_base) + last->iov_len == to;
        if (!follows && text.count == ZEL_LOG_PIECES)
            return false;
        if (from != nullptr)
            memcpy(to, from + skip, n);
        else
            copy_out(to, c, pos + 8, skip, n);
        text.copied += n;
        if (follows)
            last->iov_len += n;
        else
            text.pieces[text.count++] = {to, n};
    }
    text.len += n;
    return true;
}

GATHER gather(const Chain &c, uint32_t *pos, uint32_t end, bool judge)
{
    text.len = 0;
    text.copied = 0;
    text.count = 0;
    while (*pos < end && word_fits(c, *pos)) {
        uint64_t w = load_word(c, *pos);
        uint32_t next = is_header(w) ? next_of(c, *pos, w) : 0;
        if (next == 0)
            return GATHER_END;
        if (!has(w, ZEL_LOG_VOID)) {
            w = settled(c, *pos, w, judge);
            if (!has(w, ZEL_LOG_COMMITTED))
                return GATHER_BLOCKED;
            char marker[96];
            uint32_t len;
            const char *from = text_of(c, *pos, w, marker, &len);
            uint32_t skip = *pos == skip_pos && skip_len < len ? skip_len : 0;
            if (len > skip && !add_piece(c, *pos, skip, from, len - skip))
                return GATHER_FULL;
        }
        *pos = next;
    }
    return GATHER_END;
}

// The position of the first reservation from `from` on that the first `done`
// bytes of the copy did not write whole; remembers how far they got into it.
uint32_t written_through(const Chain &c, uint32_t from, uint32_t done)
{
    uint32_t pos = from;
    for (;;) {
        uint64_t w = load_word(c, pos);
        char marker[96];
        uint32_t len = 0;
        if (!has(w, ZEL_LOG_VOID))
            text_of(c, pos, w, marker, &len);
        uint32_t skip = pos == skip_pos && skip_len < len ? skip_len : 0;
        if (len - skip > done) {
            skip_len = skip + done;
            skip_pos = pos;
            return pos;
        }
        done -= len - skip;
        pos = next_of(c, pos, w);
    }
}

// Writes the writer's copy; the bytes written are in *done.
WRITE_RESULT write_text(ZEL_LOG_MMAP *log, uint32_t *done)
{
    *done = 0;
    for (int first = 0; first < text.count;) {
        zel_store_release(log->writing, 1);
        ssize_t n = writev(log->fd, text.pieces + first, text.count - first);
        if (n > 0) {
            *done += static_cast<uint32_t>(n);
            for (size_t left = static_cast<size_t>(n); left > 0 && first < text.count;) {
                iovec &piece = text.pieces[first];
                if (left >= piece.iov_len) {
                    left -= piece.iov_len;
                    first++;
                } else {
                    piece.iov_base = static_cast<char *>(piece.iov_base) + left;
                    piece.iov_len -= left;
                    left = 0;
                }
            }
            continue;
        }
        if (n == 0 || errno == EAGAIN)
            return WRITE_AGAIN;
        if (errno == EINTR) {
            ZEL_WARN("%s() // WARN: write() returned EINTR", "zel_log_thread");
            return WRITE_INTERRUPTED;
        }
        int e = errno;
        ZEL_WARN("%s() // WARN: write() returned %ld: errno=%d=%s ", "zel_log_thread", static_cast<long>(n), e,
                 strerror(e));
        return WRITE_FAILED;
    }
    return WRITE_ALL;
}

// Waits a moment for a claimer that is still copying its line.
void pause_for_claimer(uint32_t *spins)
{
    if (++*spins < 64)
        zel_cpu_relax();
    else
        sched_yield();
}

// Writes the reservations from *pos up to end, waiting for claimers that are
// still copying when wait is set (otherwise it stops at the first of them);
// *pos ends at the first reservation not written whole.
WRITE_RESULT write_chain(ZEL_LOG_MMAP *log, const Chain &c, uint32_t *pos, uint32_t end, bool wait)
{
    uint32_t spins = 0;
    for (;;) {
        uint32_t from = *pos;
        // A claimer is judged only after a while: it is nearly always
        // copying its line, and the judgement reads /proc.
        GATHER g = gather(c, pos, end, wait && spins % 1024 == 1023);
        if (text.len > 0) {
            uint32_t done;
            WRITE_RESULT result = write_text(log, &done);
            if (result != WRITE_ALL) {
                *pos = written_through(c, from, done);
                return result;
            }
            skip_pos = UINT32_MAX;
        }
        if (g == GATHER_END || (g == GATHER_BLOCKED && !wait))
            return WRITE_ALL;
        if (g == GATHER_BLOCKED)
            pause_for_claimer(&spins);
    }
}

// What is written before pos becomes one VOID reservation, and its bytes are
// cleared while the appenders go on: the count moves first (by 2: no
// emptying), so that an appender that claims a cleared word from a `used`
// read before takes its claim back.
void void_front(const Chain &c, uint32_t pos)
{
    uint32_t start = first_unwritten(c);
    if (pos == 0 || pos == start)
        return;
    store_word(c, 0, header(pos - 8, ZEL_LOG_CLAIMED | ZEL_LOG_COMMITTED | ZEL_LOG_VOID, 0));
    __atomic_store_n(c.emptied, emptied_now(c) + 2, __ATOMIC_SEQ_CST);
    uint32_t from = start > 8 ? start : 8;
    clear(c, from, pos);
}

// Stops new claims: the writer takes the word after the chain itself, first
// moving `used` past any claim made meanwhile. A fence that a writer left when
// it ended is taken as it is. Returns the chain's end.
uint32_t fence_chain(ZEL_LOG_MMAP *log, const Chain &c)
{
    for (uint32_t u = zel_load_acquire(log->used);;) {
        if (!word_fits(c, u))
            return u; // full to the last byte: no claim can come
        uint64_t w = load_word(c, u);
        if (w == ZEL_LOG_FENCE)
            return u;
        uint32_t next = is_header(w) ? next_of(c, u, w) : 0;
        if (next != 0) {
            advance_used(log, u, next);
            u = next;
        } else if (w == 0 && cas_word(c, u, 0, ZEL_LOG_FENCE)) {
            advance_used(log, zel_load_acquire(log->used), u);
            while (zel_load_acquire(log->used) != u)
                advance_used(log, zel_load_acquire(log->used), u);
            return u;
        }
    }
}

void unfence(const Chain &c, uint32_t end)
{
    if (word_fits(c, end))
        cas_word(c, end, ZEL_LOG_FENCE, 0);
}

// Empties the buffer once every reservation before the fence at end is
// written. The emptying is counted before any byte changes; the order then
// leaves a whole chain at every step: the written chain becomes one VOID
// reservation, its bytes are cleared, the start clears, `used` comes back to
// 0 and the fence goes.
void empty_chain(ZEL_LOG_MMAP *log, const Chain &c, uint32_t end)
{
    if (!emptying(c))
        __atomic_store_n(c.emptied, emptied_now(c) + 1, __ATOMIC_SEQ_CST);
    if (end > 0) {
        uint32_t start = first_unwritten(c); // the bytes before it are cleared already
        store_word(c, 0, header(end - 8, ZEL_LOG_CLAIMED | ZEL_LOG_COMMITTED | ZEL_LOG_VOID, 0));
        uint32_t from = start > 8 ? start : 8;
        clear(c, from, end);
        step_hook(ZEL_LOG_STEP_EMPTYING);
        store_word(c, 0, 0);
        unfence(c, end);
    }
    zel_store_release(log->used, 0);
    __atomic_store_n(c.emptied, emptied_now(c) + 1, __ATOMIC_SEQ_CST);
    skip_pos = UINT32_MAX;
}

// An emptying that a writer left unfinished when it ended after `used` came
// back to 0: only the count is left to finish.
void finish_emptying(ZEL_LOG_MMAP *log)
{
    Chain c = chain_of(log, zel_load_relaxed(log->size));
    if (word_fits(c, 0) && emptying(c) && zel_load_acquire(log->used) == 0)
        __atomic_store_n(c.emptied, emptied_now(c) + 1, __ATOMIC_SEQ_CST);
}

// Writes what waits and empties the buffer; what a failed write left stays,
// its written part void, and appenders go on behind it.
WRITE_RESULT write_out(ZEL_LOG_MMAP *log)
{
    Chain c = chain_of(log, zel_load_relaxed(log->size));
    text_room(c.cap);
    uint32_t pos = first_unwritten(c);
    WRITE_RESULT result = write_chain(log, c, &pos, c.cap, false);
    void_front(c, pos);
    if (result == WRITE_ALL) {
        uint32_t end = fence_chain(log, c);
        step_hook(ZEL_LOG_STEP_FENCED);
        result = write_chain(log, c, &pos, end, true);
        if (result == WRITE_ALL) {
            empty_chain(log, c, end);
            return result;
        }
        void_front(c, pos);
        unfence(c, end);
    }
    return result;
}

// The text bytes of the reservations not written yet.
uint32_t text_waiting(ZEL_LOG_MMAP *log)
{
    Chain c = chain_of(log, zel_load_relaxed(log->size));
    uint32_t bytes = 0;
    for (uint32_t pos = first_unwritten(c), next; word_fits(c, pos); pos = next) {
        uint64_t w = load_word(c, pos);
        next = is_header(w) ? next_of(c, pos, w) : 0;
        if (next == 0)
            break;
        if (!has(w, ZEL_LOG_VOID))
            bytes += len_of(w) - (pos == skip_pos && skip_len < len_of(w) ? skip_len : 0);
    }
    return bytes;
}

void report_new_high(ZEL_LOG_MMAP *log)
{
    if (!log->used_hi_new)
        return;
    log->used_hi_new = 0;
    double percent = log->used_hi * 100.0 / log->size;
    if (percent > ZEL_LOG_HI_PERCENT)
        ZEL_WARN("%s() // log reached new hi: %u of %u bytes or %f%%; increase log shared memory?\n", "zel_log_thread",
                 log->used_hi, log->size, percent);
}

// One cycle of the writer: writes the buffer at most once a second, unless
// 64 KiB or more are waiting. Returns whether the next cycle should pause.
bool writer_cycle(ZEL_LOG_MMAP *log)
{
    uint32_t second = static_cast<uint32_t>(floor(zel_log_get_time_in_seconds() - log->time_init));
    finish_emptying(log);
    uint32_t u = zel_load_acquire(log->used);
    if (u == 0 || second == log->write_fail)
        return true;
    if (u > log->used_hi) {
        log->used_hi = u;
        log->used_hi_new = 1;
    }
    if (second == log->second && u < ZEL_LOG_WRITE_AT_ONCE)
        return true;
    WRITE_RESULT result = write_out(log);
    zel_store_release(log->writing, 0);
    if (result == WRITE_FAILED)
        log->write_fail = second;
    if (second != log->second) {
        report_new_high(log);
        log->second = second;
    }
    return result != WRITE_AGAIN;
}

void writer_shutdown(ZEL_LOG_MMAP *log)
{
    finish_emptying(log);
    WRITE_RESULT result = zel_load_acquire(log->used) != 0 ? write_out(log) : WRITE_ALL;
    zel_store_release(log->writing, 0);
    if (result != WRITE_ALL)
        ZEL_WARN("%s() // WARN: failed to write %u bytes of remaining log lines when log thread shutting down",
                 "zel_log_thread", text_waiting(log));
}

uint32_t running_cas(ZEL_LOG_MMAP *log, uint32_t expected, uint32_t desired)
{
    __atomic_compare_exchange_n(zel_aligned(log->running), &expected, desired, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected; // the value found
}

void *zel_log_thread(void *arg)
{
    // The writer is handed its log: the process may leave the log (clearing
    // zel_log_thread_instance) before this thread first runs.
    auto *start = static_cast<WriterStart *>(arg);
    ZEL_LOG_MMAP *log = start->log;
    ZEL_ASSERT_NOERRNO(log != nullptr, "ERROR: INTERNAL: zel_log_thread_instance is NULL\n");
    uint32_t me = zel_lock_our_tid();
    // Taken from the thread that started this one; lost only when the log
    // was stopped meanwhile (or this writer was taken for dead).
    bool mine = running_cas(log, start->claim, me) == start->claim;
    bool pause = true;
    while (mine && zel_load_acquire(log->running) == me && !__atomic_load_n(&writer_leave, __ATOMIC_ACQUIRE)) {
        if (pause)
            usleep(ZEL_LOG_PAUSE_US);
        zel_debug_verbosity_less();
        pause = writer_cycle(log);
        zel_debug_verbosity_more();
    }
    uint32_t running = zel_load_acquire(log->running);
    if (!mine || (running != 0 && running != me))
        return nullptr;
    zel_debug_verbosity_less();
    writer_shutdown(log);
    zel_debug_verbosity_more();
    if (running == 0) {
        __atomic_store_n(&zel_log_output_indirect, &zel_log_output_stdout, __ATOMIC_RELEASE);
        __atomic_add_fetch(zel_aligned(log->stopped), 1u, __ATOMIC_RELEASE);
    }
    return nullptr;
}

// Starts this process's writer, which takes `running` over from claim; the
// caller holds writer_start_lock or is the only thread that starts one.
void start_writer(ZEL_LOG_MMAP *log, uint32_t claim, bool taken)
{
    writer_start = {log, claim};
    writer_taken = taken;
    errno = pthread_create(&writer, nullptr, zel_log_thread, &writer_start);
    ZEL_ASSERT(errno == 0, "pthread_create(): %d: ", errno);
    writer_joinable = true;
}

void join_writer()
{
    errno = pthread_join(writer, nullptr);
    ZEL_ASSERT(errno == 0, "pthread_join(): %d: ", errno);
    writer_joinable = false;
    writer_taken = false;
    __atomic_store_n(&writer_leave, false, __ATOMIC_RELEASE);
}

// A writer that took another's place writes out what is waiting and ends;
// `running` keeps naming its thread, so that the next appender to wait for
// room sees it ended and takes the place.
void give_up_writer()
{
    pthread_mutex_lock(&writer_start_lock);
    if (writer_joinable && writer_taken) {
        __atomic_store_n(&writer_leave, true, __ATOMIC_RELEASE);
        join_writer();
    }
    pthread_mutex_unlock(&writer_start_lock);
}

// ---- a writer that ended ------------------------------------------------------

__thread ZEL_LOCK_WAIT writer_watch; // what this thread saw of the writer's thread

// Whether the thread named as the writer has ended; *tid is that thread (0:
// the writer was stopped, which `stopped` tells).
bool writer_has_ended(ZEL_LOG_MMAP *log, uint32_t *tid)
{
    *tid = zel_load_acquire(log->running);
    return *tid != 0 && zel_thread_is_dead(&writer_watch, *tid, &log->running);
}

void remember_descriptor(ZEL_LOG_MMAP *log)
{
    struct stat st = {};
    OwnDescriptor d;
    d.writers = fstat(log->fd, &st) == 0;
    d.log_time = log->time_init;
    d.fd = log->fd;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    pthread_mutex_lock(&writer_start_lock);
    own_descriptor = d;
    pthread_mutex_unlock(&writer_start_lock);
}

void forget_descriptor()
{
    pthread_mutex_lock(&writer_start_lock);
    own_descriptor.writers = false;
    pthread_mutex_unlock(&writer_start_lock);
}

enum SAME_FILE { SAME_FILE_YES, SAME_FILE_NO, SAME_FILE_UNKNOWN };

// Whether this process's descriptor fd is the running writer's (thread tid)
// descriptor of the same number: the same open file, or where the kernel
// does not compare open files for us, the same pipe, socket or terminal, or
// the same regular file opened here for appending (so that a write here
// never lands on what the writer wrote). Unknown once the writer is gone.
SAME_FILE same_file_as_writer(uint32_t tid, int fd)
{
    struct stat ours;
    if (fstat(fd, &ours) != 0)
        return SAME_FILE_NO;
    long open_file = syscall(SYS_kcmp, getpid(), static_cast<pid_t>(tid), KCMP_FILE, fd, fd);
    if (open_file == 0)
        return SAME_FILE_YES;
    if (open_file > 0)
        return SAME_FILE_NO;
    char name[64];
    ZEL_SNPRINTF(name, "/proc/%u/fd/%d", tid, fd);
    struct stat theirs;
    if (stat(name, &theirs) != 0)
        return SAME_FILE_UNKNOWN;
    int flags = fcntl(fd, F_GETFL);
    bool appends = flags >= 0 && (flags & O_APPEND) != 0;
    bool same = ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
    return same && (!S_ISREG(ours.st_mode) || appends) ? SAME_FILE_YES : SAME_FILE_NO;
}

// On joining: learn whether this process may write in the writer's place.
void learn_descriptor(ZEL_LOG_MMAP *log)
{
    uint32_t tid = zel_load_acquire(log->running);
    SAME_FILE same = tid != 0 ? same_file_as_writer(tid, log->fd) : SAME_FILE_UNKNOWN;
    if (same == SAME_FILE_YES)
        remember_descriptor(log);
    else if (same == SAME_FILE_NO)
        forget_descriptor();
}

// The caller holds writer_start_lock.
bool may_write_in_writers_place(ZEL_LOG_MMAP *log)
{
    const OwnDescriptor &d = own_descriptor;
    struct stat st;
    return d.writers && d.log_time == log->time_init && d.fd == log->fd && fstat(d.fd, &st) == 0 &&
           st.st_dev == d.dev && st.st_ino == d.ino;
}

// The writer's thread (dead) has ended: this process takes its place when it
// may write to the writer's file. True when the place has a new holder (this
// process's writer, or another's that came first): room will come.
bool take_writers_place(ZEL_LOG_MMAP *log, uint32_t dead)
{
    pthread_mutex_lock(&writer_start_lock);
    bool may = may_write_in_writers_place(log);
    if (may) {
        if (writer_joinable)
            join_writer(); // one that lost its place: it has ended or is ending
        uint32_t me = zel_lock_our_tid();
        if (running_cas(log, dead, me) == dead)
            start_writer(log, me, true);
    }
    pthread_mutex_unlock(&writer_start_lock);
    return may;
}

// A process leaving a log whose writer has ended writes out what is waiting
// when it may: it takes the place and gives it up at once.
void write_out_for_ended_writer(ZEL_LOG_MMAP *log)
{
    uint32_t tid;
    if (zel_load_acquire(log->used) == 0 || zel_load_acquire(log->stopped) != 0 || !writer_has_ended(log, &tid))
        return;
    if (take_writers_place(log, tid))
        give_up_writer();
}

// Stops the writer this handle started and waits until it has written what
// was left. A process that did not start it (a forked child) polls `stopped`.
// A writer whose thread has ended counts as stopped once this is asked.
// One that took another's place only gives the place up.
void stop_writer(ZEL *zel)
{
    ZEL_LOG_MMAP *log = zel->log;
    if (writer_taken) {
        give_up_writer();
    } else if (log != nullptr) {
        uint32_t tid = zel_load_acquire(log->running);
        if (tid != 0) {
            zel_store_release(log->running, 0);
            ZEL_LOCK_WAIT watch;
            while (!writer_joinable && zel_load_acquire(log->stopped) == 0) {
                if (zel_thread_is_dead(&watch, tid, &log->running)) {
                    __atomic_add_fetch(zel_aligned(log->stopped), 1u, __ATOMIC_RELEASE);
                    break;
                }
                usleep(1000);
            }
        }
    }
    if (writer_joinable)
        join_writer();
    zel->log_thread_active = 0;
}

void stop_flusher();
void flush_all_batches(ZEL_LOG_MMAP *log);

// Lines go to standard output from here on: the output switches before the
// handle is cleared, so that a line never finds the shared log's output with
// no log joined, and the threads still inside the log are waited for; then no
// line enters a batch any more, and the batches go in. Done before the writer
// stops, so that every line that made it into the buffer is written out by
// the writer's last drain.
void fence_out_log(ZEL_LOG_MMAP *log)
{
    zel_log_output_set(zel_log_output_stdout);
    __atomic_store_n(&zel_log_thread_instance, nullptr, __ATOMIC_SEQ_CST);
    wait_for_log_users();
    stop_flusher();
    if (log != nullptr)
        flush_all_batches(log);
    __atomic_store_n(&joined_log, nullptr, __ATOMIC_RELAXED);
}

void release_log(ZEL *zel)
{
    if (zel->log != nullptr) {
        zel_unpin(zel, zel->log);
        zel->log = nullptr;
    }
}

enum APPEND_RESULT { APPENDED, TOO_LONG, TOO_LONG_WITH_HEADER, TOO_LONG_WITH_PREFIX, WRITER_STOPPED, WRITER_ENDED };

// The size of a log never changes. The joined log's is kept in the process:
// the record's copy shares the cache line of `used`, which the appenders of
// every process pass around, and reading it would cost a miss.
uint32_t size_of(ZEL_LOG_MMAP *log)
{
    if (log == __atomic_load_n(&joined_log, __ATOMIC_RELAXED))
        return __atomic_load_n(&joined_size, __ATOMIC_RELAXED);
    return zel_load_relaxed(log->size);
}

// A live writer writes 64 KiB or more at its next cycle: a thread that finds
// that much waiting looks (at most every 100 ms) whether the writer has
// ended, so that a gone writer is replaced before the buffer fills.
#define ZEL_LOG_LATE_LOOK_NS 100000000ull
__thread uint64_t late_looked_ns;

void look_at_late_writer(ZEL_LOG_MMAP *log)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    uint64_t now = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    if (now - late_looked_ns < ZEL_LOG_LATE_LOOK_NS)
        return;
    late_looked_ns = now;
    uint32_t tid;
    if (writer_has_ended(log, &tid))
        (void)take_writers_place(log, tid);
}

enum CLAIM { CLAIM_MADE, CLAIM_NO_ROOM, CLAIM_FENCED };

// A claim at pos made from a `used` read before the buffer was emptied:
// where the chain now has pos inside a reservation, the word was that line's
// and its 0 comes back; elsewhere someone may have gone on after it as after
// a reservation, so it stays one, void.
// Waits for an emptying under way as an appender waits on a fence; false
// when no writer will finish it (the log stopped, or its writer ended and
// this process cannot take its place).
bool emptying_ends(ZEL_LOG_MMAP *log, const Chain &c)
{
    for (uint32_t waits = 1; emptying(c); waits++) {
        if (waits % 1024 != 0) {
            sched_yield();
            continue;
        }
        uint32_t tid;
        if (zel_load_acquire(log->stopped) != 0 || (writer_has_ended(log, &tid) && !take_writers_place(log, tid)))
            return false;
    }
    return true;
}

void take_claim_back(ZEL_LOG_MMAP *log, const Chain &c, uint32_t pos, uint64_t mine)
{
    for (;;) {
        if (!emptying_ends(log, c)) {
            cas_word(c, pos, mine, mine | ZEL_LOG_COMMITTED | ZEL_LOG_VOID);
            return;
        }
        uint64_t emptied = emptied_now(c);
        if (emptied & 1)
            continue;
        uint32_t at = first_unwritten(c);
        at = at <= pos ? at : 0;
        while (at < pos && word_fits(c, at)) {
            uint64_t w = load_word(c, at);
            uint32_t next = is_header(w) ? next_of(c, at, w) : 0;
            if (next == 0)
                break;
            at = next;
        }
        if (emptied_now(c) != emptied)
            continue;
        cas_word(c, pos, mine, at > pos ? 0 : mine | ZEL_LOG_COMMITTED | ZEL_LOG_VOID);
        return;
    }
}

// Claims framed(len) bytes for the header `mine` at the chain's end, when
// room_needed bytes are free there; *at is the reservation's position. It
// follows the chain from `used` to its end; a claim that lost to another
// goes on after the winner's reservation.
CLAIM claim(ZEL_LOG_MMAP *log, const Chain &c, uint64_t mine, uint32_t room_needed, uint32_t *at)
{
    uint32_t pl = framed(len_of(mine));
    for (;;) {
        uint64_t emptied = emptied_now(c);
        if (emptied & 1)
            return CLAIM_FENCED;
        uint32_t from = zel_load_acquire(log->used);
        uint32_t u = from;
        bool claimed = false;
        for (;;) {
            if (!word_fits(c, u))
                return CLAIM_NO_ROOM;
            // Tried at once: the word after the chain is 0, and a failed
            // claim reads the word anyway.
            if (c.cap - u < room_needed)
                return CLAIM_NO_ROOM;
            uint64_t w = 0;
            claimed = __atomic_compare_exchange_n(word_at(c, u), &w, mine, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE);
            if (claimed)
                break;
            uint32_t next = is_header(w) ? next_of(c, u, w) : 0;
            if (next == 0)
                break; // the writer's fence, or a word read across an emptying
            u = next;
        }
        if (!claimed) {
            if (zel_load_acquire(log->used) == from && emptied_now(c) == emptied)
                return CLAIM_FENCED;
            continue;
        }
        if (emptied_now(c) != emptied) {
            take_claim_back(log, c, u, mine);
            continue;
        }
        step_hook(ZEL_LOG_STEP_CLAIMED);
        // Until this reservation is committed the buffer is not emptied, so
        // `used` only grows meanwhile: it moves to the claim's end unless
        // another claim moved it further.
        uint32_t now = from;
        while (now < u + pl && !__atomic_compare_exchange_n(zel_aligned(log->used), &now, u + pl, false,
                                                            __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        }
        *at = u;
        return CLAIM_MADE;
    }
}

// Copies the line in when it fits with the caller's prefix allowance, waiting
// while the writer makes room; *tries counts the looks for room. Whether the
// line can fit at all is settled before.
APPEND_RESULT append_when_room(ZEL_LOG_MMAP *log, const char *line, uint32_t len, uint32_t allowance, uint64_t *tries)
{
    *tries = 0;
    uint32_t size = size_of(log);
    if (len >= size)
        return TOO_LONG;
    Chain c = chain_of(log, size);
    if (len > ZEL_LOG_LEN_MASK || framed(len) > c.cap)
        return TOO_LONG_WITH_HEADER;
    if (allowance > c.cap - framed(len))
        return TOO_LONG_WITH_PREFIX;
    *tries = 1;
    if (len == 0)
        return APPENDED;
    uint64_t mine = header(len, ZEL_LOG_CLAIMED, zel_lock_our_tid());
    uint32_t room_needed = framed(len) + allowance;
    for (uint32_t waits = 0;;) {
        uint32_t at;
        CLAIM got = claim(log, c, mine, room_needed, &at);
        if (got == CLAIM_MADE) {
            copy_in(c, at + 8, line, len);
            step_hook(ZEL_LOG_STEP_COPIED);
            store_word(c, at, mine | ZEL_LOG_COMMITTED);
            if (__builtin_expect(at + framed(len) >= ZEL_LOG_WRITE_AT_ONCE, 0))
                look_at_late_writer(log);
            return APPENDED;
        }
        // The writer is emptying the buffer (a short wait), or it is full.
        if (got == CLAIM_FENCED && ++waits % 1024 != 0) {
            sched_yield();
            continue;
        }
        if (zel_load_acquire(log->stopped) != 0)
            return WRITER_STOPPED;
        uint32_t tid;
        if (writer_has_ended(log, &tid) && !take_writers_place(log, tid))
            return WRITER_ENDED;
        if (got == CLAIM_NO_ROOM) {
            ++*tries;
            usleep(ZEL_LOG_PAUSE_US);
        }
    }
}

// Copies one line into the buffer, waiting while the writer makes room. Lines
// that could never fit are dropped with a warning rather than waited for.
void append_line(ZEL_LOG_MMAP *log, const char *log_line, uint32_t log_line_len, uint32_t allowance)
{
    zel_debug_verbosity_less();
    uint64_t tries;
    APPEND_RESULT result = append_when_room(log, log_line, log_line_len, allowance, &tries);
    if (result == TOO_LONG)
        ZEL_WARN("%s() // WARN: ignoring log line with size %u >= log size %u\n", "zel_log_append", log_line_len,
                 log->size);
    else if (result == TOO_LONG_WITH_HEADER)
        ZEL_WARN("%s() // WARN: ignoring log line with size %u: with its header it does not fit log size %u\n",
                 "zel_log_append", log_line_len, log->size);
    else if (result == TOO_LONG_WITH_PREFIX)
        ZEL_WARN("%s() // WARN: ignoring log line with size %u + prefix allowance %u > log size %u\n", "zel_log_append",
                 log_line_len, allowance, log->size);
    else if (result == WRITER_STOPPED)
        ZEL_WARN("%s() // WARN: ignoring log line with size %u: the log writer has stopped\n", "zel_log_append",
                 log_line_len);
    else if (result == WRITER_ENDED)
        ZEL_WARN("%s() // WARN: ignoring log line with size %u: the log writer has ended and this process cannot "
                 "write to its descriptor\n",
                 "zel_log_append", log_line_len);
    else if (tries > 1)
        ZEL_WARN("%s() // waited %lu iterations for writer to finish; increase log shared memory?", "zel_log_append",
                 static_cast<unsigned long>(tries));
    zel_debug_verbosity_more();
}

// The short id of the calling thread, registered in the log's table at its
// first line while joined.
uint32_t short_id_of_thread(ZEL_LOG_MMAP *log, double elapsed, const char **mark)
{
    if (zel_log_tid >= ZEL_LOG_TIDS)
        return zel_log_tid;
    volatile uint8_t *entry = &log->tids[zel_log_tid];
    if (*entry != 0) {
        zel_log_tid_id = *entry;
        return zel_log_tid_id;
    }
    zel_debug_verbosity_less();
    lock_log(log);
    if (*entry == 0)
        *entry = ++log->tid_id;
    unlock_log(log);
    zel_debug_verbosity_more();
    zel_log_tid_id = *entry;
    uint32_t number = zel_log_tid_id != 0 ? zel_log_tid_id : zel_log_tid;
    zel_log_safe_append(zel_log_prefix, sizeof zel_log_prefix, &zel_log_prefix_len,
                        "?%.6f %u --> auto mapped to thread id %u\n", elapsed, number, zel_log_tid);
    *mark = "#";
    return number;
}

// ---- per-thread batches ------------------------------------------------------
//
// With batching on, a line goes into its thread's batch, a private buffer,
// and the batch goes into the shared buffer as one copy under one taking of
// the lock: the lines of a thread stay in their order and each stays whole,
// as the writer sees nothing but whole lines either way. A batch is written
// in when the next line would overfill it, by a flusher thread of the process
// once its oldest line is a second old, when its thread ends, when the
// process leaves the log or turns batching off, and before the process ends
// through exit() or a failed check.

#define ZEL_LOG_BATCH_AGE_S 1.0
#define ZEL_LOG_BATCH_TICK_NS 50000000l // how often the flusher looks

struct Batch {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER; // its thread adds, any thread empties
    char *bytes = nullptr;                            // ZEL_LOG_BATCH_MAX bytes
    uint32_t used = 0;
    double since = 0.0; // when its oldest line came in (monotonic seconds)
    Batch *next = nullptr;
};

// The batches of this process's threads, and the flusher that watches their
// age. Lock order: the list, then a batch, then the log.
pthread_mutex_t batches_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t flusher_wake = PTHREAD_COND_INITIALIZER;
Batch *batches;
pthread_t flusher;
bool flusher_running; // under batches_lock; read unlocked only as a hint
bool flusher_stop;

uint32_t batch_setting; // bytes; 0: off

// The batch this thread writes in now (whose lock it holds): a line it logs
// meanwhile (a warning or a failed check of the copy) goes straight to the
// shared buffer. And whether it holds the list: a failed check that ends the
// process must not wait for what its own thread holds.
__thread Batch *batch_flushing;
__thread bool batches_held;
__thread Batch *this_batch;

void lock_batches()
{
    pthread_mutex_lock(&batches_lock);
    batches_held = true;
}

void unlock_batches()
{
    batches_held = false;
    pthread_mutex_unlock(&batches_lock);
}

// Quarter of the buffer at most: a batch always finds room once the writer
// has drained the buffer, whatever the other processes' batches hold.
uint32_t batch_capacity()
{
    uint32_t setting = __atomic_load_n(&batch_setting, __ATOMIC_RELAXED);
    uint32_t quarter = __atomic_load_n(&joined_size, __ATOMIC_RELAXED) / 4;
    return setting < quarter ? setting : quarter;
}

double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The caller holds b->lock.
void flush_batch(ZEL_LOG_MMAP *log, Batch *b)
{
    if (b->used == 0)
        return;
    Batch *outer = batch_flushing;
    batch_flushing = b;
    append_line(log, b->bytes, b->used, 0);
    b->used = 0;
    batch_flushing = outer;
}

// Writes in every batch of the process but the one this thread is writing in
// already; with only_old, only those whose oldest line is a second old. The
// caller holds the list.
void flush_batches(ZEL_LOG_MMAP *log, bool only_old)
{
    double now = only_old ? monotonic_seconds() : 0.0;
    for (Batch *b = batches; b != nullptr; b = b->next) {
        if (b == batch_flushing)
            continue;
        pthread_mutex_lock(&b->lock);
        if (!only_old || (b->used != 0 && now - b->since >= ZEL_LOG_BATCH_AGE_S))
            flush_batch(log, b);
        pthread_mutex_unlock(&b->lock);
    }
}

// Taking the list unless this thread holds it already (a failed check in the
// middle of a flush).
void flush_all_batches(ZEL_LOG_MMAP *log)
{
    bool take = !batches_held;
    if (take)
        lock_batches();
    flush_batches(log, false);
    if (take)
        unlock_batches();
}

void *batch_flusher(void *)
{
    lock_batches();
    while (!flusher_stop) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += ZEL_LOG_BATCH_TICK_NS;
        if (until.tv_nsec >= 1000000000l) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000l;
        }
        batches_held = false;
        pthread_cond_timedwait(&flusher_wake, &batches_lock, &until);
        batches_held = true;
        if (!flusher_stop)
            with_joined_log([](ZEL *, ZEL_LOG_MMAP *log) { flush_batches(log, true); });
    }
    unlock_batches();
    return nullptr;
}

void ensure_flusher()
{
    if (__atomic_load_n(&flusher_running, __ATOMIC_RELAXED))
        return;
    lock_batches();
    if (!flusher_running && !flusher_stop) {
        errno = pthread_create(&flusher, nullptr, batch_flusher, nullptr);
        ZEL_ASSERT(errno == 0, "pthread_create(): %d: ", errno);
        __atomic_store_n(&flusher_running, true, __ATOMIC_RELAXED);
    }
    unlock_batches();
}

void stop_flusher()
{
    lock_batches();
    bool running = flusher_running;
    flusher_stop = true;
    pthread_cond_signal(&flusher_wake);
    unlock_batches();
    if (running) {
        errno = pthread_join(flusher, nullptr);
        ZEL_ASSERT(errno == 0, "pthread_join(): %d: ", errno);
    }
    lock_batches();
    __atomic_store_n(&flusher_running, false, __ATOMIC_RELAXED);
    flusher_stop = false;
    unlock_batches();
}

// A thread's batch lives as long as the thread: its end writes the batch in.
struct BatchOwner {
    Batch batch;
    ~BatchOwner();
};
thread_local BatchOwner batch_owner;

BatchOwner::~BatchOwner()
{
    pthread_mutex_lock(&batch.lock);
    with_joined_log([this](ZEL *, ZEL_LOG_MMAP *log) { flush_batch(log, &batch); });
    pthread_mutex_unlock(&batch.lock);
    lock_batches();
    for (Batch **p = &batches; *p != nullptr; p = &(*p)->next)
        if (*p == &batch) {
            *p = batch.next;
            break;
        }
    unlock_batches();
    munmap(batch.bytes, ZEL_LOG_BATCH_MAX);
    this_batch = nullptr;
}

Batch *start_batch()
{
    Batch *b = &batch_owner.batch;
    void *bytes = mmap(nullptr, ZEL_LOG_BATCH_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ZEL_ASSERT(bytes != MAP_FAILED, "mmap(): %u: ", errno);
    b->bytes = static_cast<char *>(bytes);
    lock_batches();
    b->next = batches;
    batches = b;
    unlock_batches();
    this_batch = b;
    return b;
}

// Puts the line into the thread's batch; false when it is to go straight in
// (batching off, or a line longer than a batch), after the batch, so that it
// does not overtake the thread's earlier lines.
bool batch_line(ZEL_LOG_MMAP *log, const char *line, uint32_t len)
{
    if (batch_flushing)
        return false;
    uint32_t capacity = batch_capacity();
    Batch *b = this_batch;
    if (b == nullptr) {
        if (capacity == 0)
            return false;
        b = start_batch();
    }
    pthread_mutex_lock(&b->lock);
    if (b->used + len > capacity)
        flush_batch(log, b);
    bool fits = len <= capacity;
    bool first = fits && b->used == 0;
    if (fits) {
        if (first)
            b->since = monotonic_seconds();
        memcpy(b->bytes + b->used, line, len);
        b->used += len;
    }
    pthread_mutex_unlock(&b->lock);
    if (first)
        ensure_flusher();
    return fits;
}

// Lines the thread batched go in before a line it appends itself to the same
// log.
void flush_own_batch(ZEL_LOG_MMAP *log)
{
    Batch *b = this_batch;
    if (b == nullptr || batch_flushing || log != __atomic_load_n(&joined_log, __ATOMIC_RELAXED))
        return;
    pthread_mutex_lock(&b->lock);
    flush_batch(log, b);
    pthread_mutex_unlock(&b->lock);
}

// The batches of the other threads stay with the parent, which writes them;
// only the forking thread lives on here, with an empty batch, and batching is
// off: a flusher started in the child of a process with threads could find
// locks that those threads held at the fork (the allocator's, for one). The
// list is held
// across the fork, so that no other thread is inside it or inside a batch
// (only holders of the list empty other threads' batches); the forking thread
// holds no batch of its own then.
void batches_prepare_fork() { pthread_mutex_lock(&batches_lock); }

void batches_after_fork_in_parent() { pthread_mutex_unlock(&batches_lock); }

void batches_after_fork_in_child()
{
    batch_setting = 0;
    pthread_cond_init(&flusher_wake, nullptr);
    flusher_running = false;
    flusher_stop = false;
    batches = this_batch;
    if (this_batch != nullptr) {
        this_batch->used = 0;
        this_batch->next = nullptr;
    }
    pthread_mutex_unlock(&batches_lock);
}

// A process that ends through exit() without leaving the log: the ending
// thread's batch goes in by its end, the batches of the threads still running
// go in here; then the process leaves the log as a detach does, so that its
// writer writes out what is waiting (and stops, or gives its place up). Not
// from inside the log's own work (a failed check of the writer, the flusher
// or an append, or with the log's lock held for a short id): the writer could
// not finish.
// A destructor of the library rather than an exit handler: it runs after
// every exit handler and the destructors of all static objects, whatever
// order they were registered in, and their lines are written too.
[[gnu::destructor]] void leave_log_at_exit()
{
    zel_log_batches_flush();
    ZEL *zel = zel_log_instance_get();
    ZEL_LOG_MMAP *log = zel != nullptr ? zel->log : nullptr;
    if (log == nullptr || inside_log != 0 || batches_held || batch_flushing != nullptr)
        return;
    if ((writer_joinable && pthread_equal(pthread_self(), writer)) ||
        (flusher_running && pthread_equal(pthread_self(), flusher)))
        return;
    if (zel_load_relaxed(log->lock.lock) == zel_lock_our_tid())
        return;
    fence_out_log(log);
    if (zel->log_thread_active || writer_taken)
        stop_writer(zel);
    else
        write_out_for_ended_writer(log);
}

[[gnu::constructor]] void register_batch_handlers()
{
    pthread_atfork(batches_prepare_fork, batches_after_fork_in_parent, batches_after_fork_in_child);
}

} // namespace

extern "C" {

void zel_log_set_batch(uint32_t batch_bytes)
{
    uint32_t bytes = batch_bytes < ZEL_LOG_BATCH_MAX ? batch_bytes : ZEL_LOG_BATCH_MAX;
    __atomic_store_n(&batch_setting, bytes, __ATOMIC_RELAXED);
    if (bytes == 0)
        with_joined_log([](ZEL *, ZEL_LOG_MMAP *log) { flush_all_batches(log); });
}

void zel_log_thread_new(ZEL *zel, uint32_t log_size, int log_fd)
{
    zel_assert_attached(zel);
    // One writer per process: the process has one log destination.
    ZEL_ASSERT_NOERRNO(!writer_joinable, "ERROR: zel->log must be NULL; only call %s() once!", "zel_log_thread_new");
    zel_debug_verbosity_less();
    ZEL_ASSERT_NOERRNO(find_log_key(zel) == ZEL_RET_NOT_FOUND, "ERROR: zel->log must be NULL; only call %s() once!",
                       "zel_log_thread_new");
    uint32_t size = log_size != 0 ? log_size : ZEL_LOG_SIZE_DEFAULT;
    ZEL_ASSERT_NOERRNO(size <= UINT32_MAX - sizeof(ZEL_LOG_MMAP), "ERROR: could not put key: %s", ZEL_LOG_KEY);
    zel_put_key_val_pinned(zel, nullptr, static_cast<uint32_t>(sizeof(ZEL_LOG_MMAP) + size));
    ZEL_ASSERT_NOERRNO(zel_uid != ZEL_UID_NONE, "ERROR: could not put key: %s", ZEL_LOG_KEY);
    uint32_t uid = zel_uid;
    uint32_t val_len = 0;
    auto *log = reinterpret_cast<ZEL_LOG_MMAP *>(zel_pin_uid_val(zel, uid, &val_len));
    ZEL_ASSERT_NOERRNO(log != nullptr, "ERROR: UID must be found; internal error?");
    zel_debug_verbosity_more();

    memset(log, 0, sizeof(ZEL_LOG_MMAP) + size);
    log->stopped = 0;
    log->fd = log_fd;
    // Named as the writer until the writer's thread names itself.
    uint32_t claim = zel_lock_our_tid();
    log->running = claim;
    log->size = size;
    // The time base is fixed before anyone can attach, so that every joined
    // process counts from the same moment; this process keeps its own start
    // time when it has one.
    log->time_init = zel_log_time_init != 0.0 ? zel_log_time_init : zel_log_get_time_in_seconds();
    if (zel_log_time_init == 0.0)
        zel_log_time_init = log->time_init;
    zel->log_thread_active = 1;
    join_log(zel, log);
    remember_descriptor(log);

    start_writer(log, claim, false);
    while (zel_load_acquire(log->running) == claim)
        usleep(100);
}

void zel_log_thread_del(ZEL *zel)
{
    zel_assert_attached(zel);
    ZEL *joined = zel_log_instance_get();
    ZEL_ASSERT_NOERRNO(zel == joined, "ERROR: zel %p != zel_log_thread_instance %p", static_cast<void *>(zel),
                       static_cast<void *>(joined));
    fence_out_log(zel->log);
    stop_writer(zel);
    release_log(zel);
}

void zel_log_attach_existing(ZEL *zel)
{
    zel_assert_attached(zel);
    zel_debug_verbosity_less();
    ZEL_ASSERT_NOERRNO(find_log_key(zel) == ZEL_RET_FOUND,
                       "ERROR: zel->log must be not NULL; only call %s() after you have called "
                       "zel_log_thread_new() in the other thread/process!",
                       "zel_log_attach_existing");
    ZEL_LOG_MMAP *log = zel->log != nullptr ? zel->log : pin_log(zel, zel_uid);
    zel_debug_verbosity_more();
    learn_descriptor(log);
    join_log(zel, log);
    zel_log_time_init = log->time_init;
}

// The writer cannot outlive the mapping it drains: leaving through the handle
// that runs it in this process stops it first.
void zel_log_detach_existing(ZEL *zel)
{
    zel_assert_attached(zel);
    ZEL_ASSERT_NOERRNO(zel == zel_log_instance_get(), "ERROR: log is not already attached to zel");
    fence_out_log(zel->log);
    if (zel->log_thread_active || writer_taken)
        stop_writer(zel);
    else if (zel->log != nullptr)
        write_out_for_ended_writer(zel->log);
    release_log(zel);
}

// A line that finds the log left meanwhile (its thread read the output
// function before the switch) goes to standard output, as every line after
// leaving does; only an output set to this function without a joined log is
// an error.
void zel_log_output_zel_log(char *log_line, uint32_t log_line_len)
{
    ZEL_ASSERT_CRIT(zel_log_instance_get() != nullptr || zel_log_output_get() != zel_log_output_zel_log,
                    "ERROR: zel_log_thread_instance must never be NULL; called zel_log_thread_new()?\n");
    bool appended = with_joined_log([&](ZEL *, ZEL_LOG_MMAP *log) {
        if (log_line_len > 0 && log_line[0] == '?')
            log_line[0] = '#';
        if (!batch_line(log, log_line, log_line_len))
            append_line(log, log_line, log_line_len, zel_log_prefix_len);
    });
    if (!appended)
        zel_log_output_stdout(log_line, log_line_len);
}

void zel_log_append(ZEL *zel, const char *log_line, uint32_t log_line_len)
{
    zel_assert_attached(zel, LOG_CRIT);
    __atomic_add_fetch(&log_users, 1u, __ATOMIC_SEQ_CST);
    inside_log++;
    ZEL_LOG_MMAP *log = zel->log;
    ZEL_ASSERT_CRIT(log != nullptr,
                    "ERROR: zel->log must be not NULL; only call %s() after you have called "
                    "zel_log_thread_new() in the other thread/process!",
                    "zel_log_append");
    flush_own_batch(log);
    append_line(log, log_line, log_line_len, zel_log_prefix_len);
    inside_log--;
    __atomic_sub_fetch(&log_users, 1u, __ATOMIC_RELEASE);
}

} // extern "C"

void zel_log_shared_drain_wait(void)
{
    with_joined_log([](ZEL *, ZEL_LOG_MMAP *log) {
        for (uint32_t i = 0;
             i < ZEL_LOG_DRAIN_TRIES && zel_load_relaxed(log->used) != 0 && zel_load_acquire(log->stopped) == 0; i++)
            usleep(ZEL_LOG_PAUSE_US);
    });
}

std::string zel_log_shared_text(ZEL_LOG_MMAP *log)
{
    Chain c = chain_of(log, zel_load_relaxed(log->size));
    std::string lines;
    for (uint32_t pos = first_unwritten(c), next; word_fits(c, pos); pos = next) {
        uint64_t w = load_word(c, pos);
        next = is_header(w) ? next_of(c, pos, w) : 0;
        if (next == 0 || !has(w, ZEL_LOG_COMMITTED))
            break;
        if (has(w, ZEL_LOG_VOID))
            continue;
        char marker[96];
        uint32_t len;
        const char *from = text_of(c, pos, w, marker, &len);
        size_t at = lines.size();
        lines.resize(at + len);
        if (from != nullptr)
            memcpy(&lines[at], from, len);
        else
            copy_out(&lines[at], c, pos + 8, 0, len);
    }
    return lines;
}

// Thread ids beyond the table (normal where pid_max is large) get no short id
// and show their OS thread id, like a thread whose registration wrapped to 0.
uint32_t zel_log_short_id_lookup(double elapsed, const char **mark)
{
    uint32_t number = zel_log_tid;
    with_joined_log([&](ZEL *, ZEL_LOG_MMAP *log) { number = short_id_of_thread(log, elapsed, mark); });
    return number;
}

// The process ends: what its threads batched goes in first, but for a batch
// that this thread was writing in when a check failed.
void zel_log_batches_flush(void)
{
    with_joined_log([](ZEL *, ZEL_LOG_MMAP *log) { flush_all_batches(log); });
}
