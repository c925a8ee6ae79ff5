// The one way a check fails: report forms and guarded formatting. Every check
// of the library goes through these macros; nothing else prints an error or
// ends the process.
#pragma once

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include "zel.h"

extern "C" {
// Form 1 (str_error = errno text) and form 2 (str_error = NULL): one line at
// LOG_INFO, wait for the shared log, exit status 1.
[[noreturn]] void zel_report_assert(int line, const char *file, const char *str_error, int priority, const char *format,
                                    ...) __attribute__((format(printf, 5, 6)));
// Form 3: warning at LOG_WARNING; the caller carries on.
void zel_report_warn(int line, const char *file, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Guarded formatting into a fixed buffer; reports "too small" / "too big".
void zel_snprintf_guarded(int line, const char *file, char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
}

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

// Form 3.
#define ZEL_WARN(...) zel_report_warn(__LINE__, __FILE__, __VA_ARGS__)

// Guarded formatting into a char array of 256 bytes.
#define ZEL_SNPRINTF(buf, ...) zel_snprintf_guarded(__LINE__, __FILE__, (buf), sizeof(buf), __VA_ARGS__)

#define ZEL_NULL_HANDLE_MESSAGE "ERROR: zel must not be NULL; have you called zel_attach(_existing)()?"
#define ZEL_ASSERT_HANDLE(zel) ZEL_ASSERT_NOERRNO((zel) != nullptr, ZEL_NULL_HANDLE_MESSAGE)
