/** @file zel/tap.h
 * A producer of test results in the Test Anything Protocol, for programs that
 * exercise a store and report what they found.
 *
 * Every character goes through the library's fprintf family (zel_log_fprintf
 * and friends): a line is collected per thread and written whole, without a
 * prefix, through the current log output (standard output, or the shared log
 * once one is attached).
 *
 * Order of calls: one plan (plan_tests, tap_plan, plan_no_plan or
 * plan_skip_all), then results, diag(), skip() and TODO blocks in any order,
 * and at the end typically `return exit_status();`. A summary is written when
 * the process that made the first call exits (never in a forked child).
 *
 * The state is process-wide and unlocked: report from one thread at a time.
 * Nothing here uses the store or its call registers. The reporter is a
 * library of its own (libzel_tap; CMake ZelStore::tap, pkg-config zel-tap),
 * linked beside the store's, so that a program linking only the store gets
 * none of these names. The reporter ends the
 * process itself only with the statuses below (planning errors, the first
 * failure under TAP_FLAG_DIE_ON_FAIL), through exit(), so that the summary
 * is still written.
 */
#ifndef ZEL_TAP_H
#define ZEL_TAP_H

#include <stdint.h>
#include <stdio.h>

/* Everything this header declares is the reporter library's interface: it
 * is built with hidden visibility, and these declarations alone are exported. */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

/** Compares two values; 0 means equal. */
typedef int (*tap_cmp_fn)(const void *got, const void *expected);
/** Turns a value into text for the diagnostics of a failed comparison. */
typedef const char *(*tap_to_str_fn)(const void *value);

/* Bits of the flags of tap_plan(). */
#define TAP_FLAG_DIE_ON_FAIL 1u /**< the first failed test ends the process, its number as status */
#define TAP_FLAG_DEBUG 2u       /**< trace SIGINT / SIGTERM and exit_status() */

/* Exit statuses. A process's status is taken modulo 256, so every status the
 * reporter gives for failures (the number of the failed test under
 * TAP_FLAG_DIE_ON_FAIL, the value of exit_status()) is capped at
 * TAP_STATUS_FAILED_MAX: a run with failures never exits 0. The reporter's
 * own errors (planning twice, planning 0 tests) exit with TAP_STATUS_ERROR. */
#define TAP_STATUS_FAILED_MAX 254 /**< the highest status for failures */
#define TAP_STATUS_ERROR 255      /**< the status of the reporter's own errors */

/* How _gen_result() decides a test; any other value: got is a truth value. */
#define TAP_TYPE_INT 1    /**< got == expected, both integers */
#define TAP_TYPE_STR 2    /**< equal strings */
#define TAP_TYPE_CMP 3    /**< cmp(got, expected) == 0; to_str() prints them */
#define TAP_TYPE_STRN 4   /**< the first n bytes are equal; n is passed as cmp */
#define TAP_TYPE_SUBSTR 5 /**< expected occurs in got */

/** First call of the process: remembers out (NULL: stdout) and the process,
 * registers the exit summary (atexit) and makes out unbuffered; later calls
 * keep the first out. Every other function calls it, so a program need not.
 * While TAP_FLAG_DEBUG is set, every call (re)installs the SIGINT / SIGTERM
 * tracer, which hands the signal on to the handler that was in place before
 * tracing began. The tracer is async-signal-safe: it writes fixed lines ("#
 * tap_debug_sig_hander(sig=N):" and what it does) straight to out's descriptor
 * with write(2), past the log and its lock, then ignores the signal, calls the
 * kept handler, or raises the signal again with its default action (the process
 * then ends by the signal, without the exit summary). */
void tap_init(FILE *out);

/** Plans `tests` tests: writes the plan line "1..N". Planning twice, or 0
 * tests, ends the process with status TAP_STATUS_ERROR (255). */
void plan_tests(unsigned int tests);
/** plan_tests() with flags (TAP_FLAG_*) and an output (NULL: stdout; only the
 * first call of the process chooses it, see tap_init()). */
void tap_plan(unsigned int tests, unsigned int flags, FILE *output);
/** A run without a fixed number: the plan line is written at exit. Planning
 * twice ends the process with status TAP_STATUS_ERROR. */
void plan_no_plan(void);
/** Writes "1..0 # Skip REASON" (just "1..0" for a NULL reason); the caller
 * then ends the run. */
void plan_skip_all(const char *reason);

/** Reports one test (see TAP_TYPE_*): writes "ok N" or "not ok N", the name,
 * and the diagnostics of a failure (the caller's func, file and line, the
 * values); test_name is a printf format for the rest of the arguments, or
 * NULL. Inside a TODO block a failure is marked and not counted. Returns 1 if
 * the test passed, else 0; under TAP_FLAG_DIE_ON_FAIL a failure ends the
 * process with the test's number as status (at most TAP_STATUS_FAILED_MAX).
 * Normally called through the macros below. */
unsigned int _gen_result(int type, const void *got, const void *expected, tap_cmp_fn cmp, tap_to_str_fn to_str,
                         const char *func, const char *file, unsigned int line, const char *test_name, ...)
    __attribute__((format(printf, 9, 10)));

/** Writes "# " and the formatted text as one line; returns the bytes of the
 * text + 3. */
int diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/** Reports n skipped tests, each "ok N # skip MESSAGE", counted as run. */
void skip(unsigned int n, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/** Opens (or renames) a TODO block: failures inside it are written with
 * "# TODO MESSAGE" and not counted. */
void todo_start(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/** Closes the TODO block; results count again. */
void todo_end(void);

/** The exit status the results call for: failures, plus tests planned but not
 * run, or the number of tests run beyond the plan; at most
 * TAP_STATUS_FAILED_MAX (254). Writes nothing (but traces under
 * TAP_FLAG_DEBUG). */
int exit_status(void);

/** A name written before every test name; the pointer is kept, not the text,
 * which must stay valid. NULL: none. */
void tap_set_test_case_name(const char *name);
/** The name set by tap_set_test_case_name(), or NULL. */
const char *tap_get_test_case_name(void);

/* ---- convenience macros ----------------------------------------------------
 * Each takes an optional test name (a printf format and its arguments) after
 * its values, and returns 1 if the test passed. */

/** @cond TAP_INTERNAL */
#ifdef __cplusplus
#define TAP_NULL_ nullptr
#else
#define TAP_NULL_ ((void *)0)
#endif
/* The caller's name and arguments, or a null name when none were given. */
#define TAP_NAME_EMPTY_ TAP_NULL_
#define TAP_NAME_EMPTY_GIVEN
#define TAP_NAME_(...) __VA_ARGS__ TAP_NAME_EMPTY_##__VA_OPT__(GIVEN)

#define TAP_RESULT_(type, got, expected, cmp, to_str, ...) \
    _gen_result((type), (got), (expected), (cmp), (to_str), __func__, __FILE__, __LINE__, TAP_NAME_(__VA_ARGS__))
#define TAP_LONG_(v) ((const void *)(intptr_t)(long)(v))
/** @endcond */

/** Passes when e is true. */
#define ok(e, ...) TAP_RESULT_(0, TAP_LONG_((e) ? 1 : 0), TAP_NULL_, TAP_NULL_, TAP_NULL_, __VA_ARGS__)
/** ok() named after its own expression. */
#define ok1(e) ok((e), "%s", #e)
/** A test that passes. */
#define pass(...) ok(1, __VA_ARGS__)
/** A test that fails. */
#define fail(...) ok(0, __VA_ARGS__)

/** Integers, compared and printed as long. */
#define is_long(got, expected, ...) \
    TAP_RESULT_(TAP_TYPE_INT, TAP_LONG_(got), TAP_LONG_(expected), TAP_NULL_, TAP_NULL_, __VA_ARGS__)
/** Integers that must differ. */
#define isnt_long(got, expected, ...) ok((long)(got) != (long)(expected), __VA_ARGS__)
/** A comparison of two values with any operator: cmp_ok(n, <=, 3, ...). */
#define cmp_ok(got, op, expected, ...) ok((got)op(expected), __VA_ARGS__)

/** Strings (NULL equals only NULL). */
#define is(got, expected, ...) TAP_RESULT_(TAP_TYPE_STR, (got), (expected), TAP_NULL_, TAP_NULL_, __VA_ARGS__)
/** Strings that must differ. */
#define isnt(got, expected, ...) ok(!tap_str_eq((got), (expected)), __VA_ARGS__)
/** The first n bytes of two strings. */
#define is_strn(got, expected, n, ...) \
    TAP_RESULT_(TAP_TYPE_STRN, (got), (expected), (tap_cmp_fn)(uintptr_t)(n), TAP_NULL_, __VA_ARGS__)
/** expected occurs in got. */
#define has_substr(got, expected, ...) \
    TAP_RESULT_(TAP_TYPE_SUBSTR, (got), (expected), TAP_NULL_, TAP_NULL_, __VA_ARGS__)

/** Any values, through the caller's comparator and printer. */
#define is_cmp(got, expected, cmp, to_str, ...) \
    TAP_RESULT_(TAP_TYPE_CMP, (got), (expected), (cmp), (to_str), __VA_ARGS__)
/** Any values that must differ by the caller's comparator. */
#define isnt_cmp(got, expected, cmp, ...) ok((cmp)((got), (expected)) != 0, __VA_ARGS__)

/** The string equality of is(), for isnt(): 1 when both are NULL or equal,
 * 0 otherwise. */
int tap_str_eq(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif /* ZEL_TAP_H */
