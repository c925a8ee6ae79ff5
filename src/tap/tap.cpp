// The TAP result reporter: plan, result, diagnostic, skip and TODO lines, the
// exit summary and the exit status. All text goes through the fprintf family
// of the log, which collects a line per thread and writes it whole.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zel/tap.h"
#include "zel.h"

namespace {

// Process-wide and unlocked: the reporter serves one thread at a time.
FILE *tap_out;
pid_t test_pid;
unsigned int tap_flags;
sighandler_t tap_saved_sig_handler[65]; // zero-initialised: SIG_DFL
unsigned int test_count;
unsigned int failures;
const char *test_case_name;
int todo;
char *todo_msg;
int no_plan;
int have_plan;
int skip_all;
int test_died;
unsigned int e_tests;

const char *const name_malloc_failed = "tap malloc issue";

// Exit statuses are taken modulo 256: a count of failures or of tests is
// capped so that a failed run never exits 0; 255 stays for the reporter's
// own errors.
constexpr unsigned int status_failed_max = 254;
constexpr int status_reporter_error = 255;

int failed_status(unsigned int count)
{
    return static_cast<int>(count < status_failed_max ? count : status_failed_max);
}

// The descriptor of tap_out, for the signal tracer, which may use nothing but
// write(2).
int tap_out_fd = STDOUT_FILENO;

// The reporter's own ends of the process (planning errors, the first failure
// under TAP_FLAG_DIE_ON_FAIL, an untraced signal) carry statuses of the test
// protocol, not the library's status 1 of a failed check, and the exit
// summary must still run: so a plain exit() here.
[[noreturn]] void tap_end_process(int status) { exit(status); }

// Formats into a 1024-byte buffer and returns a heap copy (the first 1023
// bytes of a longer text), or NULL when the formatting or the allocation
// fails. A NULL format reads as the empty text.
char *my_vasprintf(const char *fmt, va_list ap)
{
    char buf[1024];
    int len = vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    if (len < 0)
        return nullptr;
    size_t keep = static_cast<size_t>(len) < sizeof buf ? static_cast<size_t>(len) : sizeof buf - 1;
    char *text = static_cast<char *>(malloc(keep + 1));
    if (text != nullptr)
        memcpy(text, buf, keep + 1);
    return text;
}

// Planning errors: the exit summary reports the death (or, without a plan,
// that nothing was output).
[[noreturn]] void planning_failed(const char *message)
{
    zel_log_fputs(message, tap_out);
    test_died = 1;
    tap_end_process(status_reporter_error);
}

void refuse_second_plan()
{
    if (have_plan)
        planning_failed("You tried to plan twice!\n");
}

// ---- signal tracing --------------------------------------------------------

// Appends text to a fixed buffer; async-signal-safe.
struct SignalText {
    char bytes[160];
    size_t len = 0;
    void add(const char *text)
    {
        while (*text != '\0' && len < sizeof bytes)
            bytes[len++] = *text++;
    }
    void add_number(uintptr_t v, unsigned int base)
    {
        char digits[2 * sizeof v + 1];
        size_t n = 0;
        do
            digits[n++] = "0123456789abcdef"[v % base];
        while ((v /= base) != 0);
        while (n > 0 && len < sizeof bytes)
            bytes[len++] = digits[--n];
    }
};

// Runs inside a signal handler, which may land anywhere, even while this
// thread holds the shared log's lock or is inside the output function: so it
// formats by hand into its own buffer and writes the lines with one write(2),
// past the log; it takes no lock and calls no stdio. A default action is
// carried out as the default: the signal is raised again with it in place.
void tap_debug_sig_handler(int sig)
{
    int saved_errno = errno;
    sighandler_t kept = sig > 0 && sig < 65 ? tap_saved_sig_handler[sig] : SIG_DFL;
    SignalText t;
    t.add("# tap_debug_sig_hander(sig=");
    t.add_number(static_cast<uintptr_t>(sig), 10);
    t.add("):\n");
    if (kept == SIG_DFL) {
        t.add("#     default handling\n");
    } else if (kept == SIG_IGN) {
        t.add("#     signal ignored\n");
    } else {
        t.add("#     forwarding signal to function at 0x");
        t.add_number(reinterpret_cast<uintptr_t>(kept), 16);
        t.add("\n");
    }
    ssize_t written = write(tap_out_fd, t.bytes, t.len);
    (void)written; // nothing to be done about a failed write in a handler
    if (kept == SIG_DFL) {
        signal(sig, SIG_DFL);
        raise(sig);
    } else if (kept != SIG_IGN) {
        kept(sig);
    }
    errno = saved_errno;
}

// Installs the tracer for sig. A repeated installation replaces the tracer by
// itself and must not overwrite the handler kept from before tracing began.
void trace_signal(int sig)
{
    sighandler_t replaced = signal(sig, tap_debug_sig_handler);
    if (replaced != SIG_ERR && replaced != tap_debug_sig_handler)
        tap_saved_sig_handler[sig] = replaced;
}

// ---- result lines ----------------------------------------------------------

const char *text_or_null(const void *s) { return s ? static_cast<const char *>(s) : "(null)"; }

bool strn_eq(const char *a, const char *b, size_t n)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strncmp(a, b, n) == 0;
}

size_t strn_of(tap_cmp_fn cmp) { return reinterpret_cast<uintptr_t>(cmp); }

bool test_passed(int type, const void *got, const void *expected, tap_cmp_fn cmp)
{
    const char *g = static_cast<const char *>(got);
    const char *e = static_cast<const char *>(expected);
    switch (type) {
    case TAP_TYPE_INT: return got == expected;
    case TAP_TYPE_STR: return tap_str_eq(g, e);
    case TAP_TYPE_CMP: return cmp(got, expected) == 0;
    case TAP_TYPE_STRN: return strn_eq(g, e, strn_of(cmp));
    case TAP_TYPE_SUBSTR: return g != nullptr && e != nullptr && strstr(g, e) != nullptr;
    default: return got != nullptr;
    }
}

// Digits and white space only, the empty name included.
bool is_number_only(const char *name) { return name[strspn(name, "0123456789 \t\n\v\f\r")] == '\0'; }

// A "#" inside a name would start a directive; it is written as "\#".
void put_escaped(const char *name)
{
    for (const char *hash; (hash = strchr(name, '#')) != nullptr; name = hash + 1)
        zel_log_fprintf(tap_out, "%.*s\\#", static_cast<int>(hash - name), name);
    zel_log_fputs(name, tap_out);
}

// has_name: a test name was given; name: its text, NULL when the formatting
// failed.
void put_result_line(bool passed, bool has_name, const char *name)
{
    if (!passed) {
        zel_log_fputs("not ", tap_out);
        failures++;
    }
    zel_log_fprintf(tap_out, "ok %u", test_count);
    if (has_name || test_case_name != nullptr) {
        zel_log_fputs(" - ", tap_out);
        if (test_case_name != nullptr)
            zel_log_fputs(test_case_name, tap_out);
        if (has_name && test_case_name != nullptr)
            zel_log_fputs(": ", tap_out);
        if (has_name)
            put_escaped(name ? name : name_malloc_failed);
    }
    if (todo) {
        zel_log_fprintf(tap_out, " # TODO %s", todo_msg ? todo_msg : name_malloc_failed);
        if (!passed)
            failures--;
    }
    zel_log_fputc('\n', tap_out);
}

void put_failurediag(int type, const void *got, const void *expected, tap_cmp_fn cmp, tap_to_str_fn to_str,
                     const char *func, const char *file, unsigned int line)
{
    diag("    Failed %stest (%s:%s() at line %u)", todo ? "(TODO) " : "", file, func, line);
    switch (type) {
    case TAP_TYPE_INT:
        diag("         got: %ld", static_cast<long>(reinterpret_cast<intptr_t>(got)));
        diag("    expected: %ld", static_cast<long>(reinterpret_cast<intptr_t>(expected)));
        break;
    case TAP_TYPE_STR:
        diag("         got: \"%s\"", text_or_null(got));
        diag("    expected: \"%s\"", text_or_null(expected));
        break;
    case TAP_TYPE_CMP:
        diag("         got: %s", text_or_null(to_str(got)));
        diag("    expected: %s", text_or_null(to_str(expected)));
        break;
    case TAP_TYPE_STRN: {
        int n = static_cast<int>(strn_of(cmp));
        diag("         got: %.*s", n, text_or_null(got));
        diag("    expected: %.*s", n, text_or_null(expected));
        break;
    }
    case TAP_TYPE_SUBSTR:
        diag("                    got: \"%s\"", text_or_null(got));
        diag("    expected to contain: \"%s\"", text_or_null(expected));
        break;
    default: break;
    }
}

// ---- exit summary ----------------------------------------------------------

void report_failures_of_run()
{
    if (failures != 0)
        diag("Looks like you failed %u tests of %u run.", failures, test_count);
}

void _cleanup()
{
    if (getpid() != test_pid)
        return; // a forked child inherited the handler; its parent reports
    if (!no_plan && !have_plan && !skip_all) {
        diag("Looks like your test died before it could output anything.");
        return;
    }
    if (test_died) {
        diag("Looks like your test died just after %u.", test_count);
        return;
    }
    if (no_plan && !skip_all)
        zel_log_fprintf(tap_out, "1..%u\n", test_count);
    if (have_plan && !no_plan && e_tests < test_count) {
        diag("Looks like you planned %u tests but ran %u extra.", e_tests, test_count - e_tests);
        report_failures_of_run();
        return;
    }
    if ((have_plan || !no_plan) && e_tests > test_count) {
        diag("Looks like you planned %u tests but only ran %u.", e_tests, test_count);
        report_failures_of_run();
        return;
    }
    if (failures != 0)
        diag("Looks like you failed %u tests of %u.", failures, test_count);
}

} // namespace

extern "C" {

int tap_str_eq(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

void tap_init(FILE *out)
{
    static int run_once;
    if (!run_once) {
        tap_out = out ? out : stdout;
        tap_out_fd = fileno(tap_out);
        test_pid = getpid();
        atexit(_cleanup);
        setbuf(tap_out, nullptr);
        run_once = 1;
    }
    if (tap_flags & TAP_FLAG_DEBUG) {
        trace_signal(SIGINT);
        trace_signal(SIGTERM);
    }
}

void tap_plan(unsigned int tests, unsigned int flags, FILE *output)
{
    tap_flags = flags;
    tap_init(output ? output : stdout);
    refuse_second_plan();
    if (tests == 0)
        planning_failed("You said to run 0 tests!  You've got to run something.\n");
    have_plan = 1;
    zel_log_fprintf(tap_out, "1..%u\n", tests);
    e_tests = tests;
}

void plan_tests(unsigned int tests) { tap_plan(tests, 0, nullptr); }

void plan_no_plan(void)
{
    tap_init(stdout);
    refuse_second_plan();
    have_plan = 1;
    no_plan = 1;
}

void plan_skip_all(const char *reason)
{
    tap_init(stdout);
    skip_all = 1;
    zel_log_fputs("1..0", tap_out);
    if (reason != nullptr)
        zel_log_fprintf(tap_out, " # Skip %s", reason);
    zel_log_fputc('\n', tap_out);
}

unsigned int _gen_result(int type, const void *got, const void *expected, tap_cmp_fn cmp, tap_to_str_fn to_str,
                         const char *func, const char *file, unsigned int line, const char *test_name, ...)
{
    bool passed = test_passed(type, got, expected, cmp);
    test_count++;
    char *name = nullptr;
    if (test_name != nullptr) {
        va_list ap;
        va_start(ap, test_name);
        name = my_vasprintf(test_name, ap);
        va_end(ap);
        if (name != nullptr && is_number_only(name)) {
            diag("    You named your test '%s'.  You shouldn't use numbers for your test names.", name);
            diag("    Very confusing.");
        }
    }
    put_result_line(passed, test_name != nullptr, name);
    if (!passed)
        put_failurediag(type, got, expected, cmp, to_str, func, file, line);
    free(name);
    if (!passed && (tap_flags & TAP_FLAG_DIE_ON_FAIL))
        tap_end_process(failed_status(test_count));
    return passed ? 1 : 0;
}

int diag(const char *fmt, ...)
{
    tap_init(stdout);
    zel_log_fputs("# ", tap_out);
    va_list ap;
    va_start(ap, fmt);
    int n = zel_log_vfprintf(tap_out, fmt, ap);
    va_end(ap);
    zel_log_fputc('\n', tap_out);
    return n + 3;
}

void skip(unsigned int n, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *message = my_vasprintf(fmt, ap);
    va_end(ap);
    for (unsigned int i = 0; i < n; i++) {
        test_count++;
        zel_log_fprintf(tap_out, "ok %u # skip %s\n", test_count, message ? message : "tap():malloc() failed");
    }
    free(message);
}

void todo_start(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    free(todo_msg); // a second todo_start replaces the message
    todo_msg = my_vasprintf(fmt, ap);
    va_end(ap);
    todo = 1;
}

void todo_end(void)
{
    todo = 0;
    free(todo_msg);
    todo_msg = nullptr;
}

int exit_status(void)
{
    if (tap_flags & TAP_FLAG_DEBUG)
        diag("tap_debug: exit_status(): entering");
    if (no_plan || !have_plan)
        return failed_status(failures);
    if (e_tests < test_count)
        return failed_status(test_count - e_tests);
    unsigned int r = e_tests - test_count + failures;
    if (tap_flags & TAP_FLAG_DEBUG)
        diag("tap_debug: exit_status(): returning %u", r);
    return failed_status(r);
}

void tap_set_test_case_name(const char *name) { test_case_name = name; }

const char *tap_get_test_case_name(void) { return test_case_name; }

} // extern "C"
