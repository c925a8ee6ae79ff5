// The report forms every check of the library uses, and the one line each
// writes: the per-thread prefix, the assembly of the line and its routing by
// priority to the process's output function or the system log. A shared log
// adds to this through hooks it installs when a process joins it (the
// thread's short id, the wait for its writer before the process ends); no
// code here calls up into it. Nothing here allocates from the heap.
#include <algorithm>
#include <charconv>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "base/zel.base.h"

__thread int32_t zel_debug_disabled;
__thread int32_t zel_snprintf_value;

__thread uint32_t zel_log_tid;
__thread uint32_t zel_log_tid_id;
__thread char zel_log_prefix[ZEL_LOG_PREFIX_SIZE];
__thread uint32_t zel_log_prefix_len;
double zel_log_time_init;

ZEL_LOG_OUTPUT zel_log_output_indirect = zel_log_output_stdout;
ZEL *zel_log_thread_instance;

namespace {

__thread uint32_t zel_log_output_indirect_failsafe;

// Set by zel_report_log_joined(); read only while a log is joined.
uint32_t (*zel_report_thread_number)(double elapsed, const char **mark);
void (*zel_report_before_exit)(void);

const char zel_log_null_text[] = "(null)"; // a null text reads as "%s" formatting shows it

// The only thread of a forked child has a new thread id, so its cached id and
// the short id that belonged to the parent's thread are both stale.
void forget_thread_in_child()
{
    zel_log_tid = 0;
    zel_log_tid_id = 0;
}

[[gnu::constructor]] void register_fork_handler() { pthread_atfork(nullptr, nullptr, forget_thread_in_child); }

// Appends len bytes of text by the same rule as the formatted appends, and
// leaves the buffer as vsnprintf would: a text that does not fit is cut to the
// room left and NUL-terminated, and *used stays where it was.
bool append_text(char *buf, uint32_t size, uint32_t *used, const char *text, size_t len)
{
    uint32_t left = size - *used;
    if (left == 0)
        return false;
    bool fits = len < left;
    size_t n = fits ? len : left - 1;
    memcpy(buf + *used, text, n);
    buf[*used + n] = '\0';
    if (fits)
        *used += static_cast<uint32_t>(len);
    return fits;
}

bool append_string(char *buf, uint32_t size, uint32_t *used, const char *text)
{
    return append_text(buf, size, used, text, strlen(text));
}

void write_to_system_log(int priority, const char *line, uint32_t len)
{
    setlogmask(255);
    openlog(nullptr, LOG_PERROR | LOG_NDELAY | LOG_CONS | LOG_PID, LOG_USER);
    syslog(priority, "%.*s", static_cast<int>(len), line);
    closelog();
}

// A line logged while this thread is already inside the output function would
// recurse without end: report it on the system log and end the process.
void output_guarded(char *line, uint32_t len)
{
    if (zel_log_output_indirect_failsafe++ != 0)
        zel_report_assert(__LINE__, __FILE__, nullptr, LOG_CRIT,
                          "ERROR: %s() recursive call detected! zel_log*() functions should never use themselves "
                          "to log! tried to log line '%.*s'",
                          "zel_log", static_cast<int>(len), line);
    zel_log_output_get()(line, len);
    zel_log_output_indirect_failsafe--;
}

// A report unwinds in returning mode unless it comes from the logging path or
// the thread holds a lock of the scope's handle (the scope's lock test says,
// see zel_error_call).
bool unwinds(int priority)
{
    return zel_error_scope != nullptr && priority == LOG_INFO &&
           !(zel_error_scope->holds_lock != nullptr && zel_error_scope->holds_lock(zel_error_scope->zel));
}

} // namespace

bool zel_log_safe_append_v(char *buf, uint32_t size, uint32_t *used, const char *format, va_list ap)
{
    uint32_t left = size - *used;
    int n = vsnprintf(buf + *used, left, format, ap);
    if (n < 0 || static_cast<uint32_t>(n) >= left)
        return false;
    *used += static_cast<uint32_t>(n);
    return true;
}

bool zel_log_safe_append(char *buf, uint32_t size, uint32_t *used, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    bool fits = zel_log_safe_append_v(buf, size, used, format, ap);
    va_end(ap);
    return fits;
}

// Assembles prefix, message, error text and end-of-line text and routes the
// line. A line cut short keeps the parts that fitted and ends in "..\n", so
// that it still reads as one line of its own.
void zel_log_line_v(const char *prefix, const char *str_error, const char *eol, int priority, const char *format_user,
                    va_list ap)
{
    char line[ZEL_LOG_LINE_SIZE];
    uint32_t len = 0;
    bool whole = append_string(line, sizeof line, &len, prefix ? prefix : zel_log_null_text) &&
                 (format_user ? zel_log_safe_append_v(line, sizeof line, &len, format_user, ap)
                              : append_string(line, sizeof line, &len, zel_log_null_text)) &&
                 append_string(line, sizeof line, &len, str_error ? str_error : "") &&
                 append_string(line, sizeof line, &len, eol ? eol : "");
    if (!whole) {
        static const char cut[] = "..\n";
        if (len > sizeof line - sizeof cut)
            len = sizeof line - sizeof cut;
        memcpy(line + len, cut, sizeof cut);
        len += sizeof cut - 1;
    }
    if (priority == LOG_INFO)
        output_guarded(line, len);
    else
        write_to_system_log(priority, line, len);
}

// printf costs more than all the rest of a line; to_chars gives the same
// digits, rounded the same way.
size_t zel_log_prefix_text(char (&out)[ZEL_LOG_PREFIX_TEXT_MAX], char mark, double elapsed, uint32_t number)
{
    char *end = out + sizeof out;
    out[0] = mark;
    char *p = std::to_chars(out + 1, end, elapsed, std::chars_format::fixed, 6).ptr;
    *p++ = ' ';
    p = std::to_chars(p, end, number).ptr;
    *p++ = ' ';
    return static_cast<size_t>(p - out);
}

void zel_log_output_stdout(char *log_line, uint32_t log_line_len)
{
    if (log_line_len > 0 && log_line[0] == '?')
        log_line[0] = '=';
    printf("%.*s", static_cast<int>(log_line_len), log_line);
    fflush(stdout);
}

// The hooks go in before the handle that makes them looked at is published
// (release here, acquire where they are read after the handle).
void zel_report_log_joined(uint32_t (*thread_number)(double elapsed, const char **mark), void (*before_exit)(void))
{
    __atomic_store_n(&zel_report_thread_number, thread_number, __ATOMIC_RELEASE);
    __atomic_store_n(&zel_report_before_exit, before_exit, __ATOMIC_RELEASE);
}

extern "C" {

// The kind text, line and file name the kind of report for the reader of the
// source; the line itself goes from the prefix straight to the message.
void zel_log(char *prefix, const char *format_type, int line, const char *file, const char *str_error, const char *eol,
             int priority, const char *format_user, ...)
{
    (void)format_type;
    (void)line;
    (void)file;
    va_list ap;
    va_start(ap, format_user);
    zel_log_line_v(prefix, str_error, eol, priority, format_user, ap);
    va_end(ap);
}

char *zel_log_prefix_get(void)
{
    zel_log_prefix_len = 0;
    if (zel_log_time_init == 0.0)
        zel_log_time_init = zel_get_time_in_seconds();
    double elapsed = zel_get_time_in_seconds() - zel_log_time_init;
    if (zel_log_tid == 0)
        zel_log_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    const char *mark = "?";
    uint32_t number;
    uint32_t (*thread_number)(double, const char **) = nullptr;
    if (zel_log_tid_id != 0)
        number = zel_log_tid_id;
    else if (zel_log_instance_get() == nullptr ||
             (thread_number = __atomic_load_n(&zel_report_thread_number, __ATOMIC_ACQUIRE)) == nullptr)
        number = zel_log_tid;
    else
        number = thread_number(elapsed, &mark);
    char text[ZEL_LOG_PREFIX_TEXT_MAX];
    size_t text_len = zel_log_prefix_text(text, mark[0], elapsed, number);
    if (!append_text(zel_log_prefix, sizeof zel_log_prefix, &zel_log_prefix_len, text, text_len))
        memcpy(zel_log_prefix + sizeof zel_log_prefix - 4, "..\n", 4);
    return zel_log_prefix;
}

void zel_log_init(void)
{
    zel_log_tid = 0;
    zel_log_tid_id = 0;
}

void zel_log_output_set(ZEL_LOG_OUTPUT zel_log_output_new)
{
    __atomic_store_n(&zel_log_output_indirect, zel_log_output_new, __ATOMIC_RELEASE);
    zel_log_output_indirect_failsafe = 0;
}

double zel_get_time_in_seconds(void)
{
    struct timeval tv;
    ZEL_ASSERT(gettimeofday(&tv, nullptr) == 0, "gettimeofday(): %u: ", errno);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// Forms 1, 2 (LOG_INFO, with or without errno text) and 4 (LOG_CRIT, system
// log only). Never returns: ends the process, or, in returning mode, unwinds
// to the boundary of the returning call.
// Several messages end in a newline of their own; the report is still one
// line: that newline becomes the ": " in front of the errno text, or gives way
// to the end of the line.
[[noreturn]] static void zel_report_assert_code_v(int code, int err, int line, const char *file, const char *str_error,
                                                  int priority, const char *format, va_list ap)
    __attribute__((format(printf, 7, 0)));

static void zel_report_assert_code_v(int code, int err, int line, const char *file, const char *str_error, int priority,
                                     const char *format, va_list ap)
{
    char message[ZEL_LOG_LINE_SIZE];
    int n = vsnprintf(message, sizeof message, format, ap);
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof message - 1);
    const char *separator = "";
    if (len > 0 && message[len - 1] == '\n') {
        message[--len] = '\0';
        separator = str_error ? ": " : "";
    }
    if (unwinds(priority)) {
        char text[ZEL_LOG_LINE_SIZE + 256];
        snprintf(text, sizeof text, "%s%s%s", message, separator, str_error ? str_error : "");
        zel_error_set(text);
        if (code == 0)
            code = str_error && zel_error_scope->errno_codes ? (err ? err : EIO) : zel_error_scope->default_code;
        throw ZEL_ERROR_UNWIND{code};
    }
    char *prefix = zel_log_prefix_get();
    zel_log(prefix, "%05u:%s: ERROR: assertion: ", line, file, str_error, "\n", priority, "%s%s", message, separator);
    void (*before_exit)(void) = __atomic_load_n(&zel_report_before_exit, __ATOMIC_ACQUIRE);
    if (before_exit != nullptr)
        before_exit();
    exit(1);
}

void zel_report_assert(int line, const char *file, const char *str_error, int priority, const char *format, ...)
{
    int err = errno;
    va_list ap;
    va_start(ap, format);
    zel_report_assert_code_v(0, err, line, file, str_error, priority, format, ap);
}

void zel_report_assert_code(int code, int line, const char *file, const char *str_error, int priority,
                            const char *format, ...)
{
    int err = errno;
    va_list ap;
    va_start(ap, format);
    zel_report_assert_code_v(code, err, line, file, str_error, priority, format, ap);
}

// Form 3: a warning on the system log; the caller carries on.
void zel_report_warn(int line, const char *file, const char *format, ...)
{
    (void)line;
    (void)file;
    char *prefix = zel_log_prefix_get();
    va_list ap;
    va_start(ap, format);
    zel_log_line_v(prefix, nullptr, nullptr, LOG_WARNING, format, ap);
    va_end(ap);
}

void zel_snprintf_guarded(int line, const char *file, char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    zel_snprintf_value = vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (zel_snprintf_value < 0) {
        int e = errno;
        zel_report_assert(line, file, strerror(e), LOG_INFO, "%d=snprintf() too small!", zel_snprintf_value);
    }
    if (static_cast<size_t>(zel_snprintf_value) >= size) {
        int e = errno;
        zel_report_assert_code(ENAMETOOLONG, line, file, strerror(e), LOG_INFO, "%d=snprintf() too big!",
                               zel_snprintf_value);
    }
}

} // extern "C"
