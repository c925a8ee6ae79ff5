// Log lines and the report forms: what a failing check, a warning and the
// fprintf-like collector actually print.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/child.h"
#include "base/zel.defines.h"
#include "log/zel.log.h"

namespace {

std::vector<std::string> captured;

void capture(char *line, uint32_t len) { captured.emplace_back(line, len); }

// An output function that logs: the recursion every output function must avoid.
void logging_output(char *line, uint32_t len)
{
    (void)line;
    (void)len;
    zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "inner line");
}

int vfprintf_of(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = zel_log_vfprintf(stdout, format, ap);
    va_end(ap);
    return n;
}

std::string tid_text() { return std::to_string(syscall(SYS_gettid)); }

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        captured.clear();
        zel_log_output_set(capture);
    }
    void TearDown() override { zel_log_output_set(zel_log_output_stdout); }
};

// A fresh thread id in the child (the parent's cached one is stale after fork)
// and a start time close to the child's first prefix.
void fresh_process_log()
{
    zel_log_output_set(zel_log_output_stdout);
    zel_log_time_init = 0.0;
}

TEST_F(LogTest, AssertionLineHoldsPrefixMessageErrnoTextAndNewlineOnly)
{
    zel_log_prefix_get(); // caches this thread's id before the fork
    std::string parent_tid = tid_text();
    ChildResult r = run_in_child([] {
        fresh_process_log();
        errno = EAGAIN;
        ZEL_ASSERT(false, "fork(): %d: ", errno);
    });
    std::string line = expect_report(r, "fork(): 11: Resource temporarily unavailable\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(R"(=(\d+\.\d{6}) (\d+) fork\(\): 11: Resource temporarily unavailable\n)")))
        << line;
    EXPECT_LT(std::stod(m[1]), 0.5);
    EXPECT_NE(m[2], parent_tid) << "a forked child must show its own thread id";
}

TEST_F(LogTest, ReportFormsAndTheirRoutes)
{
    struct Case {
        const char *name;
        void (*fail)();
        int exit_status;
        const char *stdout_re; // empty: nothing on standard output
        const char *stderr_has;
    };
    const Case cases[] = {
        {"form 2: no errno text", [] { ZEL_ASSERT_NOERRNO(false, "ERROR: bad %s", "arg"); }, 1,
         R"(=\d+\.\d{6} \d+ ERROR: bad arg\n)", ""},
        {"form 3: warning to the system log, caller goes on",
         [] {
             errno = EAGAIN;
             ZEL_WARN("%s // WARN: something %d", "fn", 7);
         },
         0, "", "fn // WARN: something 7"},
        {"form 4: from inside the logging path", [] { ZEL_ASSERT_CRIT(false, "ERROR: crit %d", 3); }, 1, "",
         "ERROR: crit 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = run_in_child([&] {
            fresh_process_log();
            c.fail();
        });
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        if (*c.stdout_re)
            EXPECT_TRUE(std::regex_match(r.out, std::regex(c.stdout_re))) << r.out;
        else
            EXPECT_EQ(r.out, "");
        if (*c.stderr_has) {
            // The system log's copy on standard error keeps the "?" mark and
            // carries no errno text.
            std::smatch m;
            EXPECT_TRUE(std::regex_search(r.err, m, std::regex(std::string(R"(\?\d+\.\d{6} \d+ )") + c.stderr_has)))
                << r.err;
            EXPECT_EQ(r.err.find("Resource temporarily"), std::string::npos) << r.err;
        }
    }
}

TEST_F(LogTest, OutputChangesOnlyALeadingQuestionMark)
{
    char q[] = "?1.0 7 ";
    char x[] = "x";
    zel_log(q, "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "a%d", 1);
    zel_log(x, "", __LINE__, __FILE__, "E", nullptr, LOG_INFO, "b");
    ChildResult r = run_in_child([] {
        for (const std::string &l : captured) {
            std::string copy = l;
            zel_log_output_stdout(copy.data(), static_cast<uint32_t>(copy.size()));
        }
    });
    EXPECT_EQ(r.out, "=1.0 7 a1\nxbE");
}

TEST_F(LogTest, PrefixShowsThreadIdAndIsCutAt128Bytes)
{
    std::string prefix = zel_log_prefix_get();
    EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\?\d+\.\d{6} )" + tid_text() + " "))) << prefix;
    EXPECT_EQ(zel_log_prefix_len, prefix.size());

    double saved = zel_log_time_init;
    zel_log_time_init = -1e130; // an elapsed time of 131 digits cannot fit
    prefix = zel_log_prefix_get();
    zel_log_time_init = saved;
    EXPECT_EQ(prefix.size(), 127u);
    EXPECT_EQ(prefix.substr(0, 2), "?1");
    EXPECT_EQ(prefix.substr(124), "..\n");
    EXPECT_EQ(zel_log_prefix_len, 0u);
}

// The prefix is formatted without printf; its text must still be printf's,
// rounding included (exact halves go to the even digit).
TEST(LogPrefixText, IsTheTextOfPrintf)
{
    const double elapsed[] = {0.0,     -0.0,    1e-7,           4.9999999e-7,  0.0078125, 0.0234375,
                              1.5,     -3.25,   123456.7890125, 4294967296.5,  1e20,      -1e130,
                              DBL_MAX, DBL_MIN, 5e-324,         86399.9999995, 1.0 / 3.0, -2.0000005};
    for (double e : elapsed)
        for (uint32_t number : {0u, 7u, 4294967295u}) {
            char text[ZEL_LOG_PREFIX_TEXT_MAX];
            size_t len = zel_log_prefix_text(text, '#', e, number);
            char expected[ZEL_LOG_PREFIX_TEXT_MAX];
            int n = snprintf(expected, sizeof expected, "%s%.6f %u ", "#", e, number);
            EXPECT_EQ(std::string(text, len), std::string(expected, static_cast<size_t>(n))) << e;
        }
}

TEST_F(LogTest, OverlongLineKeepsThePartsThatFitAndEndsInANewline)
{
    std::string big(5000, 'm');
    char p[] = "?p ";
    zel_log(p, "", __LINE__, __FILE__, "errtext", "\n", LOG_INFO, "%s", big.c_str());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], "?p ..\n");

    captured.clear();
    std::string almost(4090, 'm');
    zel_log(p, "", __LINE__, __FILE__, "errtext", "\n", LOG_INFO, "%s", almost.c_str());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].size(), 4095u);
    EXPECT_EQ(captured[0].substr(0, 4), "?p m");
    EXPECT_EQ(captured[0].substr(4092), "..\n");
}

// A null prefix or format reads as "%s" formatting shows a null string.
TEST_F(LogTest, NullPrefixOrFormatReadsAsNull)
{
    ChildResult r = run_in_child([] {
        zel_log_output_set(zel_log_output_stdout);
        char p[] = "?p ";
        const char *no_format = nullptr;
        using LogFn = void (*)(char *, const char *, int, const char *, const char *, const char *, int, const char *,
                               ...);
        LogFn log = zel_log; // the call is made as a caller without the format check would make it
        log(nullptr, "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "%s", "message");
        log(p, "", __LINE__, __FILE__, "errtext", "\n", LOG_INFO, no_format);
        log(nullptr, "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, no_format);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "(null)message\n=p (null)errtext\n(null)(null)\n");
}

TEST_F(LogTest, RecursionFromInsideTheOutputFunctionEndsTheProcess)
{
    ChildResult r = run_in_child([] {
        zel_log_output_set(logging_output);
        char p[] = "?0.1 9 ";
        zel_log(p, "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "outer line");
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ERROR: zel_log() recursive call detected! zel_log*() functions should never use "
                         "themselves to log! tried to log line '"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("inner line"), std::string::npos) << r.err;
}

TEST_F(LogTest, FprintfCollectsUntilNewlineAndWritesWithoutPrefix)
{
    zel_log_fputs("abc", stdout);
    zel_log_fprintf(stdout, " %d", 5);
    EXPECT_TRUE(captured.empty());
    zel_log_fputc('\n', stdout);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], "abc 5\n");

    // A piece that does not fit cuts the line: what fits is kept before "..",
    // the rest of the line is dropped up to its newline, and the line is
    // written whole with it; the next line is not touched.
    std::string a(4000, 'a'), b(200, 'b');
    EXPECT_EQ(vfprintf_of("%s", a.c_str()), 4000);
    EXPECT_EQ(vfprintf_of("%s", b.c_str()), 92);
    EXPECT_EQ(vfprintf_of("%s", b.c_str()), 0);
    EXPECT_TRUE(captured.size() == 1u);
    EXPECT_EQ(vfprintf_of("\n"), 0);
    EXPECT_EQ(vfprintf_of("next\n"), 5);
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[1], a + std::string(92, 'b') + "..\n");
    EXPECT_EQ(captured[2], "next\n");
}

// However a line grows beyond the collector, in one piece or many, ending in
// its own piece or not, it is written cut to 4095 bytes and the next line is
// written as it is.
TEST_F(LogTest, FprintfLineBeyondTheCollectorIsWrittenCut)
{
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        std::string kept;
    };
    const std::string fill(4093, 'f'), huge(100000, 'h');
    const Case cases[] = {
        {"newline alone does not fit", {"# ", fill, "\n"}, "# " + fill.substr(0, 4090)},
        {"one huge piece ending the line", {huge + "\n"}, huge.substr(0, 4092)},
        {"huge piece, then the newline", {"x", huge, "y", "\n"}, "x" + huge.substr(0, 4091)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        captured.clear();
        for (const std::string &p : c.pieces)
            zel_log_fputs(p.c_str(), stdout);
        zel_log_fputs("after\n", stdout);
        ASSERT_EQ(captured.size(), 2u);
        EXPECT_EQ(captured[0].size(), 4095u);
        EXPECT_EQ(captured[0], c.kept + "..\n");
        EXPECT_EQ(captured[1], "after\n");
    }
}

TEST_F(LogTest, GuardedFormatting)
{
    char buf[8];
    ZEL_SNPRINTF(buf, "%s", "1234567");
    EXPECT_EQ(zel_snprintf_value, 7);
    EXPECT_STREQ(buf, "1234567");

    ChildResult r = run_in_child([] {
        fresh_process_log();
        char small[8];
        ZEL_SNPRINTF(small, "%s", "12345678");
    });
    std::string line = expect_report(r, " 8=snprintf() too big!");
    EXPECT_EQ(line.find("assertion"), std::string::npos) << line;
}

TEST_F(LogTest, AwaitFlushWaitsOnlyWhileASharedLogIsAttached)
{
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    zel_log_await_flush();
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(500));

    // A joined handle whose log holds nothing to write: only the one second.
    ZEL *joined = static_cast<ZEL *>(calloc(1, sizeof(ZEL)));
    zel_log_thread_instance = joined;
    t0 = clock::now();
    zel_log_await_flush();
    zel_log_thread_instance = nullptr;
    free(joined);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(990));
}

} // namespace
