// The one way a check fails: report forms and guarded formatting, and the one
// line a report writes (report.cpp). Every check of the library goes through
// these macros; nothing else prints an error or ends the process.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <syslog.h>

#include "zel.h"

extern "C" {
// Form 1 (str_error = errno text) and form 2 (str_error = NULL): one line at
// LOG_INFO, wait for the shared log, exit status 1.
[[noreturn]] void zel_report_assert(int line, const char *file, const char *str_error, int priority, const char *format,
                                    ...) __attribute__((format(printf, 5, 6)));
// The same with the error code a returning call gives for it (see below); 0
// lets the form choose: errno for form 1, the call's own code for form 2.
[[noreturn]] void zel_report_assert_code(int code, int line, const char *file, const char *str_error, int priority,
                                         const char *format, ...) __attribute__((format(printf, 6, 7)));
// Form 3: warning at LOG_WARNING; the caller carries on.
void zel_report_warn(int line, const char *file, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Guarded formatting into a fixed buffer; reports "too small" / "too big".
void zel_snprintf_guarded(int line, const char *file, char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
}

// ---- the line -------------------------------------------------------------
//
// A report's line is the thread's prefix, the message and the error text; a
// LOG_INFO line goes to the process's output function (zel_log_output_indirect,
// standard output or a shared log), any other to the system log. The log layer
// adds what a joined shared log needs through zel_report_log_joined().

constexpr uint32_t ZEL_LOG_PREFIX_SIZE = 128u;
constexpr uint32_t ZEL_LOG_LINE_SIZE = 4096u;

extern __thread uint32_t zel_log_tid;    // OS thread id, 0 = not read yet
extern __thread uint32_t zel_log_tid_id; // short id from the shared log, 0 = none
extern __thread char zel_log_prefix[ZEL_LOG_PREFIX_SIZE];
extern __thread uint32_t zel_log_prefix_len;
extern double zel_log_time_init; // time base of prefixes, 0.0 = not set

// The process-wide output function and joined handle, read once per use:
// another thread may switch them at any moment (joining or leaving the shared
// log), and a loop must see the switch.
inline ZEL_LOG_OUTPUT zel_log_output_get() { return __atomic_load_n(&zel_log_output_indirect, __ATOMIC_ACQUIRE); }
inline ZEL *zel_log_instance_get() { return __atomic_load_n(&zel_log_thread_instance, __ATOMIC_ACQUIRE); }

// The default output function: "?" becomes "=", the line goes to stdout.
void zel_log_output_stdout(char *log_line, uint32_t log_line_len);

// report.cpp: installed by the log layer before it publishes a joined handle,
// and looked at only while one is joined: thread_number gives the calling thread's number
// for its prefix (it may append to zel_log_prefix and switch *mark), and
// before_exit runs after a report's line, before the process ends (time for
// the log's writer to write the line out).
void zel_report_log_joined(uint32_t (*thread_number)(double elapsed, const char **mark), void (*before_exit)(void));

// Assembles prefix, the formatted text, error text and end-of-line text into
// one line (a line cut short ends in "..") and routes it by priority.
void zel_log_line_v(const char *prefix, const char *str_error, const char *eol, int priority, const char *format_user,
                    va_list ap) __attribute__((format(printf, 5, 0)));

// Appends formatted text at buf + *used when it fits whole with its NUL
// (advancing *used); returns false and leaves *used alone otherwise.
bool zel_log_safe_append(char *buf, uint32_t size, uint32_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
bool zel_log_safe_append_v(char *buf, uint32_t size, uint32_t *used, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Room for the longest "%s%.6f %u " that a one-character mark gives: a double
// in fixed notation has up to 309 digits before the point.
constexpr uint32_t ZEL_LOG_PREFIX_TEXT_MAX = 352u;

// Writes the text of "%s%.6f %u " (mark, elapsed seconds, thread number) into
// out, without a NUL; returns its length.
size_t zel_log_prefix_text(char (&out)[ZEL_LOG_PREFIX_TEXT_MAX], char mark, double elapsed, uint32_t number);

// ---- the forms ----------------------------------------------------------------

// Form 1: assertion report with the errno text.
#define ZEL_ASSERT(cond, ...)                                                                   \
    do {                                                                                        \
        if (__builtin_expect(!(cond), 0)) {                                                     \
            int zel_errno_ = errno;                                                             \
            zel_report_assert(__LINE__, __FILE__, strerror(zel_errno_), LOG_INFO, __VA_ARGS__); \
        }                                                                                       \
    } while (0)

// Form 2: assertion report without errno text.
#define ZEL_ASSERT_NOERRNO(cond, ...)                                              \
    do {                                                                           \
        if (__builtin_expect(!(cond), 0))                                          \
            zel_report_assert(__LINE__, __FILE__, nullptr, LOG_INFO, __VA_ARGS__); \
    } while (0)

// Form 4: from inside the logging path; goes to the system log only.
#define ZEL_ASSERT_CRIT(cond, ...)                                                 \
    do {                                                                           \
        if (__builtin_expect(!(cond), 0))                                          \
            zel_report_assert(__LINE__, __FILE__, nullptr, LOG_CRIT, __VA_ARGS__); \
    } while (0)

// Form 2 with the code a returning call gives for it.
#define ZEL_ASSERT_NOERRNO_CODE(code, cond, ...)                                                \
    do {                                                                                        \
        if (__builtin_expect(!(cond), 0))                                                       \
            zel_report_assert_code((code), __LINE__, __FILE__, nullptr, LOG_INFO, __VA_ARGS__); \
    } while (0)

// Form 3.
#define ZEL_WARN(...) zel_report_warn(__LINE__, __FILE__, __VA_ARGS__)

// Guarded formatting into a char array of 256 bytes.
#define ZEL_SNPRINTF(buf, ...) zel_snprintf_guarded(__LINE__, __FILE__, (buf), sizeof(buf), __VA_ARGS__)

#define ZEL_NULL_HANDLE_MESSAGE "ERROR: zel must not be NULL; have you called zel_attach(_existing)()?"
#define ZEL_ASSERT_HANDLE(zel) ZEL_ASSERT_NOERRNO((zel) != nullptr, ZEL_NULL_HANDLE_MESSAGE)

// ---- returning mode ---------------------------------------------------------
//
// The calls of zel.h that return errors (the _err family) run the same code as
// the calls that end the process, in returning mode: a report of form 1 or 2
// made meanwhile records its message (zel_error()) and unwinds to the call's
// boundary, which returns the code. Only code that owns nothing without a
// destructor or a cleanup runs in this mode. A report made while the thread
// holds a window lock or the queue lock of the scope's handle still ends the
// process (the data under the lock may be half changed), and so does every
// report of form 4 (the logging path).
struct ZEL_ERROR_UNWIND {
    int code;
};
struct ZEL_ERROR_SCOPE {
    const ZEL *zel;                     // whose locks are looked at; null until the handle is known good
    bool (*holds_lock)(const ZEL *zel); // whether this thread holds one of them; null with zel
    int default_code;                   // the code of a report that names none and has no errno
    bool errno_codes;                   // a form 1 report gives its errno (else the default code)
    int32_t debug_disabled;             // restored on the way out
    ZEL_ERROR_SCOPE *outer;
};
extern __thread ZEL_ERROR_SCOPE *zel_error_scope;
// error.cpp: records the message of the failed call for zel_error().
void zel_error_set(const char *text);

// Runs f() in returning mode: 0, or the code of the report that ended it.
// errno_codes false: the errno of a form 1 report is no reason the caller
// can act on (a lookup that found nothing leaves whatever errno was), so the
// default code is given instead.
template <class F> int zel_error_call(int default_code, F &&f, bool errno_codes = true)
{
    ZEL_ERROR_SCOPE scope{nullptr, nullptr, default_code, errno_codes, zel_debug_disabled, zel_error_scope};
    zel_error_scope = &scope;
    int code = 0;
    try {
        f();
    } catch (const ZEL_ERROR_UNWIND &u) {
        code = u.code;
        zel_debug_disabled = scope.debug_disabled;
    }
    zel_error_scope = scope.outer;
    return code;
}
