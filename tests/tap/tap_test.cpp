// The TAP reporter. Its state is per process and its summary comes from an
// exit handler, so every case runs as a small test program in a forked child
// that ends with exit(exit_status()); the test compares the child's whole
// standard output and its exit status. The parent never calls the reporter.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/store_fixture.h"
#include "zel/tap.h"
#include "zel.h"

namespace {

// Runs a body as a whole TAP program. The limit of 10 makes a hang show up as timed_out instead of
// blocking the test run.
ChildResult tap_program(const std::function<void()> &body)
{
    return run_in_child(
        [&] {
            // exit_status() is evaluated before exit() starts the exit handlers, so whatever it
            // traces comes ahead of the summary. A body that ends the process itself never reaches
            // this call, and its status then comes from the reporter.
            body();
            exit(exit_status());
        },
        10);
}

// Checks the timeout first, because a child that was cut off would otherwise show up merely as
// short output. The status message adds standard output and error, which helps when the child
// ended early.
void expect_program(const ChildResult &r, const std::string &out, int status)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.exit_status, status) << r.out << r.err;
}

// Packs an integer into the pointer argument that _gen_result takes for values of all types.
// num(0) is the null pointer, which a truth-value test reads as false.
const void *num(long v) { return reinterpret_cast<const void *>(static_cast<intptr_t>(v)); }

// A truth-value test reported from a fixed place, so that its diagnostics
// read FAILED below.
unsigned result(bool passed, const char *name = nullptr)
{
    // Type 0 is the truth-value test: it needs no expected value, comparison or formatter, and its
    // failure prints no got/expected lines.
    const void *got = num(passed);
    if (name == nullptr)
        return _gen_result(0, got, nullptr, nullptr, nullptr, "f", "t.c", 1, nullptr);
    // The name goes in as an argument of "%s", so a percent sign in it is not taken as a format. A
    // null format above leaves the line without the " - " part.
    return _gen_result(0, got, nullptr, nullptr, nullptr, "f", "t.c", 1, "%s", name);
}
// Must agree with the file, function and line that result() passes: "t.c", "f" and 1.
const std::string FAILED = "#     Failed test (t.c:f() at line 1)\n";

TEST(Tap, ResultLinesCarryNumberNamesCaseNameTodoAndEscapes)
{
    ChildResult r = tap_program([] {
        plan_tests(6);
        result(true);
        result(false, "opens the store");
        tap_set_test_case_name("attach");
        todo_start("not %s", "yet");
        result(true, "put");
        todo_end();
        result(true);
        _gen_result(0, num(1), nullptr, nullptr, nullptr, "f", "t.c", 1, "hash #%d#", 1);
        tap_set_test_case_name(nullptr);
        result(true, "#");
        // Clearing the name must make the getter return null again. abort() ends the child by a
        // signal, so the comparison of output and status fails.
        if (tap_get_test_case_name() != nullptr)
            abort();
    });
    expect_program(r,
                   "1..6\n"
                   "ok 1\n"
                   "not ok 2 - opens the store\n" +
                       FAILED +
                       "ok 3 - attach: put # TODO not yet\n"
                       "ok 4 - attach\n"
                       "ok 5 - attach: hash \\#1\\#\n"
                       "ok 6 - \\#\n"
                       "# Looks like you failed 1 tests of 6.\n",
                   1);
}

// The brackets show where each call of the output function begins and ends. The plan, the result,
// its diagnostic and the exit summary must each arrive in one call with their newline; a line
// split over two calls would show an extra "][".
TEST(Tap, LinesGoThroughTheLogOutputWhole)
{
    ChildResult r = tap_program([] {
        // The lambda captures nothing, so it converts to a plain function pointer. It uses
        // write(), so its pieces do not wait in a stdio buffer.
        zel_log_output_set([](char *line, uint32_t len) {
            (void)!write(1, "[", 1);
            (void)!write(1, line, len);
            (void)!write(1, "]", 1);
        });
        plan_tests(1);
        result(false, "x");
    });
    expect_program(r, "[1..1\n][not ok 1 - x\n][" + FAILED + "][# Looks like you failed 1 tests of 1.\n]", 1);
}

// ---- decisions and diagnostics of each result type -------------------------

int cmp_str(const void *a, const void *b) { return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); }

// Formatter for the TAP_TYPE_CMP diagnostics. The buffer is static and the next call overwrites
// it, so the caller must use the text of one value before it formats the other; the expected "[x]"
// then "[y]" depends on that.
const char *bracketed(const void *v)
{
    static char buf[64];
    snprintf(buf, sizeof buf, "[%s]", static_cast<const char *>(v));
    return buf;
}

// For TAP_TYPE_STRN the comparison argument carries the prefix length instead of a function. The
// resulting pointer is a number in disguise and must not be called.
tap_cmp_fn strn(uintptr_t n) { return reinterpret_cast<tap_cmp_fn>(n); }

// One call of _gen_result and what it must lead to. The type decides how got and expected are
// read: integers packed by num(), or pointers to strings.
struct TypeCase {
    const char *what;
    int type;
    const void *got;
    const void *expected;
    // A comparison function for TAP_TYPE_CMP, a length made by strn() for TAP_TYPE_STRN, otherwise
    // null.
    tap_cmp_fn cmp;
    bool passes;
    const char *detail; // the diagnostics after the Failed line
};

// Pairs a passing and a failing input for each type. "abcd" and "abXY" agree over 2 characters but
// not over 3, where the diagnostics show just the compared part, abc and abX. Two null strings are
// equal, while a null against "a" is a failure and not a crash. num(2) shows that any non-zero
// value counts as true, not just 1.
const TypeCase type_cases[] = {
    {"ints equal", TAP_TYPE_INT, num(-7), num(-7), nullptr, true, ""},
    {"ints differ", TAP_TYPE_INT, num(-1), num(4), nullptr, false, "#          got: -1\n#     expected: 4\n"},
    {"strings equal", TAP_TYPE_STR, "abc", "abc", nullptr, true, ""},
    {"strings differ", TAP_TYPE_STR, "abc", "abd", nullptr, false,
     "#          got: \"abc\"\n#     expected: \"abd\"\n"},
    {"both null", TAP_TYPE_STR, nullptr, nullptr, nullptr, true, ""},
    {"one null", TAP_TYPE_STR, "a", nullptr, nullptr, false, "#          got: \"a\"\n#     expected: \"(null)\"\n"},
    {"cmp equal", TAP_TYPE_CMP, "x", "x", cmp_str, true, ""},
    {"cmp differs", TAP_TYPE_CMP, "x", "y", cmp_str, false, "#          got: [x]\n#     expected: [y]\n"},
    {"prefix equal", TAP_TYPE_STRN, "abcd", "abXY", strn(2), true, ""},
    {"prefix differs", TAP_TYPE_STRN, "abcd", "abXY", strn(3), false, "#          got: abc\n#     expected: abX\n"},
    {"contains", TAP_TYPE_SUBSTR, "hello world", "lo w", nullptr, true, ""},
    {"lacks", TAP_TYPE_SUBSTR, "hello world", "xyz", nullptr, false,
     "#                     got: \"hello world\"\n#     expected to contain: \"xyz\"\n"},
    {"true", 0, num(2), nullptr, nullptr, true, ""},
    {"false", 0, num(0), nullptr, nullptr, false, ""},
};

TEST(Tap, EachResultTypeDecidesAndExplainsItsFailure)
{
    for (const TypeCase &c : type_cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = tap_program([&] {
            plan_tests(1);
            // The formatter is passed for all types, yet the table expects brackets in the
            // TAP_TYPE_CMP rows alone, so the other types must ignore it.
            _gen_result(c.type, c.got, c.expected, c.cmp, bracketed, "fn", "src.c", 42, "%s", c.what);
        });
        std::string out = "1..1\n" + std::string(c.passes ? "ok 1 - " : "not ok 1 - ") + c.what + "\n";
        if (!c.passes)
            out += "#     Failed test (src.c:fn() at line 42)\n" + std::string(c.detail) +
                   "# Looks like you failed 1 tests of 1.\n";
        // One failure in a plan of one gives status 1.
        expect_program(r, out, c.passes ? 0 : 1);
    }
}

void passing_macros()
{
    ok(1);
    ok1(2 > 1);
    pass("p %d", 1);
    isnt_long(1, 2, "n");
    cmp_ok(1, <, 2, "lt");
    is("a", "a", "s");
    isnt("a", "b", "ns");
    is_strn("abc", "abd", 2, "pre");
    has_substr("abc", "bc", "sub");
    is_cmp("q", "q", cmp_str, bracketed, "c");
    isnt_cmp("q", "r", cmp_str, "nc");
}

// The offset counts from this line to the fail() call. Keep that distance, and keep the four
// failing calls on consecutive lines without anything between them: the test expects the call at
// index i on line failing_line + i.
const int failing_line = __LINE__ + 4; // of the first test below
void failing_macros()
{
    todo_start("fails");
    fail("f");
    isnt("a", "a", "same");
    cmp_ok(2, <, 1, "gt");
    is_long(1 + 1, 3, "sum");
    todo_end();
}

// Without a plan the "1..15" line comes last, once the count is known: 11 passing calls and 4
// failing ones.
TEST(Tap, MacrosPassTheirPlaceAndDecideLikeTheirTypes)
{
    ChildResult r = tap_program([] {
        plan_no_plan();
        passing_macros();
        failing_macros();
    });
    std::string expected = "ok 1\n"
                           "ok 2 - 2 > 1\n"
                           "ok 3 - p 1\n"
                           "ok 4 - n\n"
                           "ok 5 - lt\n"
                           "ok 6 - s\n"
                           "ok 7 - ns\n"
                           "ok 8 - pre\n"
                           "ok 9 - sub\n"
                           "ok 10 - c\n"
                           "ok 11 - nc\n";
    const char *names[] = {"f", "same", "gt", "sum"};
    // The failing calls follow 11 passing ones, so index 0 is test 12 and index 3 is test 15. The
    // place must be that of the macro's use, hence this file's own __FILE__ and the name
    // failing_macros.
    for (int i = 0; i < 4; i++) {
        expected += "not ok " + std::to_string(12 + i) + " - " + names[i] + " # TODO fails\n";
        expected += "#     Failed (TODO) test (" + std::string(__FILE__) + ":failing_macros() at line " +
                    std::to_string(failing_line + i) + ")\n";
    }
    expected += "#          got: 2\n#     expected: 3\n1..15\n";
    expect_program(r, expected, 0);
}

// ---- TODO, skip, names ------------------------------------------------------

TEST(Tap, TodoFailuresAreMarkedAndNotCounted)
{
    ChildResult r = tap_program([] {
        plan_tests(4);
        todo_start("first");
        todo_start("not %s", "yet"); // replaces the message
        result(false, "a");
        result(true);
        todo_end();
        result(true, "b");
        todo_end(); // closing twice is harmless
        result(true);
    });
    expect_program(r,
                   "1..4\n"
                   "not ok 1 - a # TODO not yet\n"
                   "#     Failed (TODO) test (t.c:f() at line 1)\n"
                   "ok 2 # TODO not yet\n"
                   "ok 3 - b\n"
                   "ok 4\n",
                   0);
}

// skip() with a count of 2 writes two numbered lines, 3 and 4, which fill the plan of 4. A count
// of 0 writes nothing and uses no number.
TEST(Tap, SkipsCountAsPassingTests)
{
    ChildResult r = tap_program([] {
        plan_tests(4);
        result(true);
        result(true);
        skip(0, "none");
        skip(2, "no %s", "network");
    });
    expect_program(r, "1..4\nok 1\nok 2\nok 3 # skip no network\nok 4 # skip no network\n", 0);
}

// The warning covers names made of digits and white space, the empty name included; the letter in
// "4a" is enough to avoid it. It comes before the result line and does not change the outcome, so
// the status is 0.
TEST(Tap, NumberOnlyNamesAreWarnedAbout)
{
    ChildResult r = tap_program([] {
        plan_tests(4);
        result(true, "42");
        result(true, "");
        result(true, " 1\t2 ");
        result(true, "4a");
    });
    auto warning = [](const char *name) {
        return "#     You named your test '" + std::string(name) +
               "'.  You shouldn't use numbers for your test names.\n#     Very confusing.\n";
    };
    expect_program(r,
                   "1..4\n" + warning("42") + "ok 1 - 42\n" + warning("") + "ok 2 - \n" + warning(" 1\t2 ") +
                       "ok 3 -  1\t2 \n"
                       "ok 4 - 4a\n",
                   0);
}

// Uses run_in_child directly because the exit status carries diag's return value: "# 5 bytes" with
// its newline is 10 characters.
TEST(Tap, DiagWritesOneLineAndReturnsItsLength)
{
    ChildResult r = run_in_child([] {
        int n = diag("%d bytes", 5);
        // _exit() does not flush stdio, so without this call buffered output would be lost.
        fflush(stdout);
        _exit(n);
    });
    expect_program(r, "# 5 bytes\n", 10);
}

// ---- plans, exit summary, exit status ---------------------------------------

struct PlanCase {
    const char *what;
    std::function<void()> body;
    std::string out;
    // Failures plus planned tests that did not run, or the number of extra tests when more ran
    // than planned.
    int status; // exit_status(), or 255 for a planning error
};

TEST(Tap, PlansSummariesAndExitStatus)
{
    const PlanCase cases[] = {
        {"all planned pass",
         [] {
             plan_tests(3);
             result(true);
             result(true);
             result(true);
         },
         "1..3\nok 1\nok 2\nok 3\n", 0},
        {"failures",
         [] {
             plan_tests(2);
             result(false);
             result(true);
         },
         "1..2\nnot ok 1\n" + FAILED + "ok 2\n# Looks like you failed 1 tests of 2.\n", 1},
        {"fewer than planned",
         [] {
             // One failure plus one planned test that never ran gives status 2.
             plan_tests(3);
             result(true);
             result(false);
         },
         "1..3\nok 1\nnot ok 2\n" + FAILED +
             "# Looks like you planned 3 tests but only ran 2.\n# Looks like you failed 1 tests of 2 run.\n",
         2},
        {"more than planned",
         [] {
             plan_tests(2);
             result(true);
             result(true);
             result(true);
         },
         "1..2\nok 1\nok 2\nok 3\n# Looks like you planned 2 tests but ran 1 extra.\n", 1},
        {"more than planned, with a failure",
         [] {
             // Two tests beyond the plan give status 2; the failure is reported in the summary but
             // not added to the number of extras.
             plan_tests(1);
             result(false);
             result(true);
             result(true);
         },
         "1..1\nnot ok 1\n" + FAILED +
             "ok 2\nok 3\n"
             "# Looks like you planned 1 tests but ran 2 extra.\n# Looks like you failed 1 tests of 3 run.\n",
         2},
        {"no plan",
         [] {
             plan_no_plan();
             result(true);
             result(false);
         },
         "ok 1\nnot ok 2\n" + FAILED + "1..2\n# Looks like you failed 1 tests of 2.\n", 1},
        {"no plan, no tests", [] { plan_no_plan(); }, "1..0\n", 0},
        {"skip all", [] { plan_skip_all("no %s here"); }, "1..0 # Skip no %s here\n", 0},
        {"skip all without reason", [] { plan_skip_all(nullptr); }, "1..0\n", 0},
        {"plan twice",
         [] {
             plan_tests(1);
             result(true);
             // The second plan ends the program inside this call with 255, so the exit_status() in
             // tap_program is not reached. The exit handler still reports how far the run got.
             plan_tests(1);
         },
         "1..1\nok 1\nYou tried to plan twice!\n# Looks like your test died just after 1.\n", 255},
        {"no plan after a plan",
         [] {
             plan_tests(1);
             plan_no_plan();
         },
         "1..1\nYou tried to plan twice!\n# Looks like your test died just after 0.\n", 255},
        {"zero tests", [] { plan_tests(0); },
         "You said to run 0 tests!  You've got to run something.\n"
         "# Looks like your test died before it could output anything.\n",
         255},
        {"no plan at all", [] { diag("hello"); },
         "# hello\n# Looks like your test died before it could output anything.\n", 0},
        {"die on the first failure",
         [] {
             // The process ends inside the failing result(), so the third test leaves no line. The
             // summary is still written, because the reporter leaves in a way that runs exit
             // handlers.
             tap_plan(3, TAP_FLAG_DIE_ON_FAIL, nullptr);
             result(true);
             result(false);
             result(true);
         },
         "1..3\nok 1\nnot ok 2\n" + FAILED +
             "# Looks like you planned 3 tests but only ran 2.\n# Looks like you failed 1 tests of 2 run.\n",
         2},
        {"exit status trace",
         [] {
             // The trace lines come before the summary because tap_program calls exit_status()
             // first and the exit handler runs after it.
             tap_plan(2, TAP_FLAG_DEBUG, stdout);
             result(false);
             result(true);
         },
         "1..2\nnot ok 1\n" + FAILED +
             "ok 2\n# tap_debug: exit_status(): entering\n# tap_debug: exit_status(): returning 1\n"
             "# Looks like you failed 1 tests of 2.\n",
         1},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.what);
        expect_program(tap_program(c.body), c.out, c.status);
    }
}

// Parent and child both number their next test 2, since the counter is copied at the fork and then
// kept separately. The expected text holds "1..3" and "ok 1" once, so lines written before the
// fork must not wait in a buffer that the child would flush again.
TEST(Tap, ForkedChildWritesNoSummary)
{
    ChildResult r = tap_program([] {
        plan_tests(3);
        result(true);
        pid_t pid = fork();
        if (pid == 0) {
            result(false); // inherited state: numbered 2, and no summary of its own
            exit(exit_status());
        }
        int status = 0;
        // Waiting here puts the child's line ahead of the parent's and so fixes the order of the
        // output.
        waitpid(pid, &status, 0);
        // The child planned 3, ran 2 and failed 1, so its status is 1 + 1 = 2. The parent has no
        // failure of its own but ran just 2 of 3, which gives status 1.
        result(WIFEXITED(status) && WEXITSTATUS(status) == 2, "child's status");
    });
    expect_program(r,
                   "1..3\nok 1\nnot ok 2\n" + FAILED +
                       "ok 2 - child's status\n"
                       "# Looks like you planned 3 tests but only ran 2.\n",
                   1);
}

// ---- signal tracing ---------------------------------------------------------

volatile sig_atomic_t caught;
void on_signal(int sig) { caught = sig; }

// The parent can work out the address that the child prints, because a forked child keeps the same
// address layout.
std::string address_of(void (*fn)(int))
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", reinterpret_cast<void *>(fn));
    return buf;
}

TEST(Tap, SignalTracingForwardsToTheHandlerInPlaceBefore)
{
    ChildResult r = tap_program([] {
        // Both dispositions must be set before the plan: the tracer takes over what it finds and
        // forwards to it. Set later, they would replace the tracer and no trace line would appear.
        signal(SIGTERM, on_signal);
        signal(SIGINT, SIG_IGN);
        tap_plan(2, TAP_FLAG_DEBUG, nullptr);
        diag("again"); // installs the tracer a second time
        // raise() returns after the handler has run, so caught can be tested straight away. The
        // expected address is that of on_signal, so the second installation must not have recorded
        // the tracer itself as the earlier handler.
        raise(SIGTERM);
        result(caught == SIGTERM, "forwarded");
        raise(SIGINT);
        // signal() returns the handler that was in place, which must be the tracer even though the
        // signal was ignored before.
        result(signal(SIGINT, SIG_DFL) != SIG_IGN, "tracer installed");
    });
    expect_program(r,
                   "1..2\n# again\n"
                   "# tap_debug_sig_hander(sig=15):\n"
                   "#     forwarding signal to function at " +
                       address_of(on_signal) +
                       "\n"
                       "ok 1 - forwarded\n"
                       "# tap_debug_sig_hander(sig=2):\n"
                       "#     signal ignored\n"
                       "ok 2 - tracer installed\n"
                       "# tap_debug: exit_status(): entering\n"
                       "# tap_debug: exit_status(): returning 0\n",
                   0);
}

// The default action is the default's: the process ends by the signal.
TEST(Tap, TracedDefaultSignalEndsTheRunByTheSignal)
{
    ChildResult r = tap_program([] {
        tap_plan(2, TAP_FLAG_DEBUG, nullptr);
        result(true);
        // The process dies here, so test 2 is missing, and so is the summary, because exit
        // handlers do not run on death by a signal. That is why the output and the signal are
        // compared directly and expect_program is not used.
        raise(SIGTERM);
        result(true);
    });
    EXPECT_EQ(r.out, "1..2\nok 1\n"
                     "# tap_debug_sig_hander(sig=15):\n"
                     "#     default handling\n");
    EXPECT_EQ(r.signal, SIGTERM);
}

// The tracer may land while the thread is inside the log: holding the shared
// log's lock, or inside the output function. It must neither take the lock
// again nor log from inside the output.
class TapThreads : public StoreTest {};

// Counted on the logging thread, read on the main one: a lock-free atomic is
// both safe in a signal handler and seen by the other thread.
std::atomic<int> signals_seen{0};
// A handler may interrupt the very thread that is using the atomic; one built on a lock could then
// wait for itself.
static_assert(std::atomic<int>::is_always_lock_free);
void count_signal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

TEST_F(TapThreads, SignalsLandingWhileLinesAreLoggedToTheSharedLog)
{
    const int rounds = 400;
    std::string dir = dir_;
    ChildResult r = tap_program([&] {
        ZEL *zel = zel_attach(dir.c_str(), "s", 0);
        int fd = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        zel_log_thread_new(zel, 0, fd);
        // Installed before the plan, so that the tracer has this function to forward to.
        signal(SIGINT, count_signal);
        tap_plan(1, TAP_FLAG_DEBUG, nullptr);
        // Static storage lets the thread's lambda use the flag without capturing it.
        static std::atomic<bool> stop{false};
        std::thread logger([] {
            for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); n++)
                zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "line %u", n);
        });
        for (int i = 0; i < rounds; i++) {
            pthread_kill(logger.native_handle(), SIGINT);
            // Sends the next signal after the last one was counted. Pending signals of the same
            // number merge into one, so a burst of 400 could arrive as fewer. If the tracer
            // blocked on the log, this loop would not end and the limit in tap_program would stop
            // the child.
            while (signals_seen != i + 1)
                sched_yield();
        }
        stop = true;
        // The thread must be finished before zel_log_thread_del below takes away the log it writes
        // to.
        logger.join();
        result(signals_seen == rounds, "all signals handed on");
        zel_log_thread_del(zel);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    std::string one = "# tap_debug_sig_hander(sig=2):\n#     forwarding signal to function at " +
                      address_of(count_signal) + "\n";
    size_t traced = 0;
    // Looks for the two trace lines as one piece, so a pair broken up by other output is not
    // counted. Each signal must have left exactly one whole pair.
    for (size_t at = 0; (at = r.out.find(one, at)) != std::string::npos; at += one.size())
        traced++;
    EXPECT_EQ(traced, static_cast<size_t>(rounds));
}

// ---- lines beyond the collector, statuses beyond 255 -------------------------

TEST(Tap, OverlongDiagnosticsAndNamesLoseNoLaterOutput)
{
    // Both lengths are just past what fits. "# " plus 4093 characters and the newline makes 4096,
    // one more than the 4095 that are kept. The second result line would be 7 + 4086 + 3 + 1 =
    // 4097.
    const std::string text(4093, 'd'), case_name(4086, 'c');
    ChildResult r = tap_program([&] {
        plan_tests(3);
        diag("%s", text.c_str());
        result(true);
        tap_set_test_case_name(case_name.c_str());
        result(true, "x");
        tap_set_test_case_name(nullptr);
        result(false);
    });
    // A cut line keeps 4092 characters and ends in ".." and a newline, 4095 in all: 2 + 4090 here,
    // and 7 + 4085 for the result line below. The newline has to survive, or the next line would
    // run on from this one.
    std::string cut_diag = "# " + text.substr(0, 4090) + "..\n";
    std::string cut_result = "ok 2 - " + case_name.substr(0, 4085) + "..\n";
    expect_program(r,
                   "1..3\n" + cut_diag + "ok 1\n" + cut_result + "not ok 3\n" + FAILED +
                       "# Looks like you failed 1 tests of 3.\n",
                   1);
}

struct StatusCase {
    const char *what;
    std::function<void()> body;
    int status;
};

// A process exit status keeps 8 bits, so a count of 256 would come out as 0 and look like success.
// Larger counts are held at 254, which leaves 255 to planning errors.
TEST(Tap, FailedRunsNeverExitZero)
{
    const StatusCase cases[] = {
        {"die on failing test 256",
         [] {
             // One failure and 44 tests not run would add up to 45. The expected 254 fits the
             // number of the failing test instead, 256, held to the limit.
             tap_plan(300, TAP_FLAG_DIE_ON_FAIL, nullptr);
             for (int i = 1; i < 256; i++)
                 result(true);
             result(false);
         },
         254},
        {"256 failures",
         [] {
             plan_no_plan();
             for (int i = 0; i < 256; i++)
                 result(false);
         },
         254},
        {"256 tests not run",
         [] {
             // 257 planned and 1 run leaves 256 missing, with no failure to make the status
             // non-zero by itself.
             plan_tests(257);
             result(true);
         },
         254},
        {"256 extra tests",
         [] {
             // 257 tests against a plan of 1 are 256 extras, all of them passing.
             plan_tests(1);
             for (int i = 0; i < 257; i++)
                 result(true);
         },
         254},
        {"253 failures",
         [] {
             // Just below the limit, so the count must come through unchanged.
             plan_no_plan();
             for (int i = 0; i < 253; i++)
                 result(false);
         },
         253},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = tap_program(c.body);
        // Compares the status alone; the hundreds of result lines are left out of the check.
        EXPECT_EQ(r.exit_status, c.status);
    }
}

} // namespace
