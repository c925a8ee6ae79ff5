// The shared log: lines of several processes in one file, the writer's timing
// rules (with a replaceable clock), short ids, refusals, and stability while
// other processes grow, compact and split the log's tab.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/store_fixture.h"
#include "base/zel.defines.h"
#include "window/zel.window.h"
#include "log/zel.log.h"

namespace {

void log_line(const char *text)
{
    zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "%s", text);
}

// A one-way signal between processes.
struct Signal {
    int fd[2];
    Signal() { CHILD_CHECK(pipe(fd) == 0); }
    void post() const { CHILD_CHECK(write(fd[1], "x", 1) == 1); }
    void wait() const
    {
        char c;
        CHILD_CHECK(read(fd[0], &c, 1) == 1);
    }
};

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

std::string file_text(const std::string &path)
{
    std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// One line of the shared log: mark "#", elapsed seconds, thread number, text.
struct Line {
    double elapsed;
    uint32_t number;
    std::string text;
};

// Digits from at; returns their count (0: none) and moves at past them.
size_t digits(const std::string &s, size_t *at)
{
    size_t from = *at;
    while (*at < s.size() && isdigit(static_cast<unsigned char>(s[*at])))
        (*at)++;
    return *at - from;
}

// Parsed by hand: the lines are long, and a regular expression over each of
// them costs minutes in the sanitizer builds.
Line parse(const std::string &line)
{
    size_t at = 1;
    bool ok = !line.empty() && line[0] == '#';
    if (ok && at < line.size() && line[at] == '-')
        at++;
    ok = ok && digits(line, &at) > 0 && at < line.size() && line[at++] == '.' && digits(line, &at) == 6 &&
         at < line.size() && line[at++] == ' ';
    size_t number_at = at;
    ok = ok && digits(line, &at) > 0 && at < line.size() && line[at++] == ' ';
    EXPECT_TRUE(ok) << line;
    if (!ok)
        return {0, 0, line};
    return {std::stod(line.substr(1)), static_cast<uint32_t>(std::stoul(line.substr(number_at))), line.substr(at)};
}

// A text "<a>N <b>N ... " with one number after each tag letter, then the rest:
// the numbers in order, or nothing when the text is not of that form.
std::vector<int> tagged_numbers(const std::string &text, const char *tags, std::string *rest)
{
    std::vector<int> numbers;
    size_t at = 0;
    for (const char *tag = tags; *tag; tag++) {
        if (at >= text.size() || text[at] != *tag)
            return {};
        size_t from = ++at;
        if (digits(text, &at) == 0 || at >= text.size() || text[at] != ' ')
            return {};
        numbers.push_back(std::stoi(text.substr(from, at - from)));
        at++;
    }
    *rest = text.substr(at);
    return numbers;
}

std::string notice_for(uint32_t tid) { return "--> auto mapped to thread id " + std::to_string(tid); }

uint32_t our_tid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// A child process starts with a clean slate of process-wide log state.
void fresh_log_process()
{
    zel_log_output_set(zel_log_output_stdout);
    zel_log_thread_instance = nullptr;
    zel_log_time_init = 0.0;
}

class LogSharedTest : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        out_path_ = dir_ + "/out.log";
        out_fd_ = open(out_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0600);
        ASSERT_GE(out_fd_, 0);
    }
    void TearDown() override
    {
        close(out_fd_);
        StoreTest::TearDown();
    }
    std::string out_text() const { return file_text(out_path_); }

    // Waits (up to 10 s) until the output file holds `text`.
    bool out_gets(const std::string &text) const
    {
        for (int i = 0; i < 10000; i++) {
            if (out_text().find(text) != std::string::npos)
                return true;
            usleep(1000);
        }
        return false;
    }

    // Starts a process that runs the writer of store "s" until `done` is
    // posted; returns once the log exists. time_back moves the writer's time
    // base that far into the past; log_size 0 is the default size.
    int spawn_writer(Signal &ready, Signal &done, double time_back = 0.0, uint32_t log_size = 0)
    {
        int pid = spawn([&, time_back, log_size] {
            fresh_log_process();
            if (time_back > 0)
                zel_log_time_init = zel_get_time_in_seconds() - time_back;
            ZEL *z = zel_attach_existing(dir(), "s");
            zel_log_thread_new(z, log_size, out_fd_);
            ready.post();
            done.wait();
            zel_detach(z);
        });
        ready.wait();
        return pid;
    }

    // `procs` processes joined to the log of store "s", each running
    // joined() once and then body(z, process, thread) in `threads` threads,
    // then leaving; returns once all have ended, each with status 0.
    void run_joined(
        int procs, int threads, const std::function<void(ZEL *, int, int)> &body,
        const std::function<void()> &joined = [] {})
    {
        std::vector<int> joiners;
        for (int p = 0; p < procs; p++)
            joiners.push_back(spawn([&, p] {
                fresh_log_process();
                ZEL *z = zel_attach_existing(dir(), "s");
                zel_log_attach_existing(z);
                joined();
                std::vector<std::thread> running;
                for (int t = 0; t < threads; t++)
                    running.emplace_back([&, t] { body(z, p, t); });
                for (std::thread &t : running)
                    t.join();
                zel_detach(z);
            }));
        for (int pid : joiners)
            EXPECT_EQ(wait_exit(pid), 0);
    }

    // A writer process and `procs` joined processes of `threads` threads each,
    // which log `lines` lines "p<process> t<thread> n<number> x..." (fill(n)
    // x) and end; then every thread's lines must be in the file, each whole,
    // in the thread's order, after one auto-mapped notice per thread.
    void flood_and_check(int procs, int threads, int lines, uint32_t batch_bytes, size_t (*fill)(int n))
    {
        ZEL *zel = attach();
        zel_detach(zel);
        Signal ready, done;
        int writer = spawn_writer(ready, done, 100.0); // past second 0: written as it comes
        run_joined(
            procs, threads,
            [&](ZEL *, int p, int t) {
                for (int n = 0; n < lines; n++) {
                    std::string text = "p" + std::to_string(p) + " t" + std::to_string(t) + " n" + std::to_string(n) +
                                       " " + std::string(fill(n), 'x');
                    log_line(text.c_str());
                }
            },
            [&] { zel_log_set_batch(batch_bytes); });
        done.post();
        EXPECT_EQ(wait_exit(writer), 0);

        std::map<std::pair<int, int>, int> next;
        int notices = 0;
        for (const std::string &s : split_lines(out_text())) {
            std::string text = parse(s).text;
            if (text.rfind("--> auto mapped to thread id ", 0) == 0) {
                notices++;
                continue;
            }
            std::string xs;
            std::vector<int> m = tagged_numbers(text, "ptn", &xs);
            ASSERT_EQ(m.size(), 3u) << s.substr(0, 200);
            ASSERT_EQ(xs, std::string(fill(m[2]), 'x')) << s.substr(0, 200);
            int n = m[2];
            int &expected = next[{m[0], m[1]}];
            ASSERT_EQ(n, expected) << s.substr(0, 200);
            expected++;
        }
        EXPECT_EQ(notices, procs * threads);
        ASSERT_EQ(next.size(), static_cast<size_t>(procs * threads));
        for (const auto &[who, count] : next)
            EXPECT_EQ(count, lines) << "process " << who.first << " thread " << who.second;
    }

    std::string out_path_;
    int out_fd_ = -1;
};

TEST_F(LogSharedTest, LinesOfSeveralProcessesInAppendOrderWithOneTimeBase)
{
    ZEL *zel = attach();
    zel_detach(zel);
    Signal ready, done, a_to_b, b_to_a;
    // A time base well before the joiners' own first prefixes.
    int writer = spawn_writer(ready, done, 100.0);
    uint32_t tids[2] = {0, 0};
    int tid_pipe[2];
    ASSERT_EQ(pipe(tid_pipe), 0);
    auto joiner = [&](int which) {
        fresh_log_process();
        ZEL *z = zel_attach_existing(dir(), "s");
        zel_log_attach_existing(z);
        uint32_t tid = our_tid();
        CHILD_CHECK(write(tid_pipe[1], &tid, 4) == 4);
        const Signal &mine = which == 0 ? a_to_b : b_to_a;
        const Signal &other = which == 0 ? b_to_a : a_to_b;
        for (int round = 1; round <= 2; round++) {
            if (which == 1 || round == 2)
                other.wait();
            log_line((std::string(which == 0 ? "A" : "B") + std::to_string(round)).c_str());
            mine.post();
        }
        zel_detach(z);
    };
    int a = spawn([&] { joiner(0); });
    ASSERT_EQ(read(tid_pipe[0], &tids[0], 4), 4);
    int b = spawn([&] { joiner(1); });
    ASSERT_EQ(read(tid_pipe[0], &tids[1], 4), 4);
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    done.post();
    EXPECT_EQ(wait_exit(writer), 0);

    std::vector<std::string> lines = split_lines(out_text());
    ASSERT_EQ(lines.size(), 6u) << out_text();
    std::vector<Line> l;
    for (const std::string &s : lines)
        l.push_back(parse(s));
    // Each thread's first line comes with its notice; later lines show the short id.
    EXPECT_EQ(l[0].text, notice_for(tids[0]));
    EXPECT_EQ(l[1].text, "A1");
    EXPECT_EQ(l[2].text, notice_for(tids[1]));
    EXPECT_EQ(l[3].text, "B1");
    EXPECT_EQ(l[4].text, "A2");
    EXPECT_EQ(l[5].text, "B2");
    for (int i : {0, 1, 4})
        EXPECT_EQ(l[i].number, 1u);
    for (int i : {2, 3, 5})
        EXPECT_EQ(l[i].number, 2u);
    for (size_t i = 0; i < l.size(); i++) {
        EXPECT_GE(l[i].elapsed, 100.0) << lines[i];
        if (i > 0) {
            EXPECT_GE(l[i].elapsed, l[i - 1].elapsed) << lines[i];
        }
    }
}

// Several processes of several threads append at once, more than the buffer
// holds, while the writer drains it: no line is lost, doubled or mixed with
// another, and each thread's lines keep their order.
TEST_F(LogSharedTest, ConcurrentAppendsOfManyThreadsLoseAndMixNoLine)
{
    flood_and_check(4, 2, 3000, 0, [](int) -> size_t { return 40; });
}

TEST_F(LogSharedTest, DefaultSizeAndValueLength)
{
    ZEL *zel = attach();
    zel_log_thread_new(zel, 0, out_fd_);
    EXPECT_EQ(zel->log->size, 655360u);
    zel_make_hash("__log", 5);
    EXPECT_EQ(zel_get_key_val_copy(zel), static_cast<uint32_t>(ZEL_RET_FOUND));
    EXPECT_EQ(zel_val_len, 131129u + 655360u);
    zel_detach(zel);
    EXPECT_EQ(zel_log_thread_instance, nullptr);
    EXPECT_EQ(zel_log_output_indirect, zel_log_output_stdout);
}

TEST_F(LogSharedTest, LinesThatCanNeverFitAreDroppedWithAWarning)
{
    ChildResult r = run_in_child(
        [&] {
            fresh_log_process();
            ZEL *z = attach();
            zel_log_thread_new(z, 4096, out_fd_);
            std::string full(4096, 'f');
            zel_log_append(z, full.c_str(), 4096);
            zel_log_prefix_get(); // a prefix allowance of some 20 bytes (and this thread's short id)
            // Fits the buffer bare, but not with its 8-byte header and padding.
            std::string framed(4090, 'h');
            zel_log_append(z, framed.c_str(), 4090);
            // Fits with its header, but not with the prefix allowance.
            std::string almost(4060, 'g');
            zel_log_append(z, almost.c_str(), 4060);
            log_line("kept");
            zel_detach(z);
        },
        20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("zel_log_append() // WARN: ignoring log line with size 4096 >= log size 4096"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("zel_log_append() // WARN: ignoring log line with size 4090: with its header it does "
                         "not fit log size 4096"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("zel_log_append() // WARN: ignoring log line with size 4060 + prefix allowance"),
              std::string::npos)
        << r.err;
    std::vector<std::string> lines = split_lines(out_text());
    ASSERT_EQ(lines.size(), 1u) << out_text();
    EXPECT_EQ(parse(lines[0]).text, "kept");
}

TEST_F(LogSharedTest, Refusals)
{
    for (const char *name : {"s", "t"})
        zel_detach(attach(name));
    struct Case {
        const char *name;
        std::function<void()> run;
        std::string message;
    };
    const std::string once = "ERROR: zel->log must be NULL; only call zel_log_thread_new() once!";
    const Case cases[] = {
        {"second zel_log_thread_new after zel_log_thread_del",
         [&] {
             ZEL *z = zel_attach_existing(dir(), "t");
             zel_log_thread_new(z, 0, out_fd_);
             zel_log_thread_del(z);
             zel_log_thread_new(z, 0, out_fd_);
         },
         once},
        {"attach to a store without a shared log",
         [&] {
             ZEL *z = zel_attach_existing(dir(), "s");
             zel_log_attach_existing(z);
         },
         "ERROR: zel->log must be not NULL; only call zel_log_attach_existing() after you have called "
         "zel_log_thread_new() in the other thread/process!"},
        {"delete through a handle that is not joined", [&] { zel_log_thread_del(zel_attach_existing(dir(), "s")); },
         "ERROR: zel 0x"},
        {"null handle", [] { zel_log_thread_new(nullptr, 0, 1); }, ZEL_NULL_HANDLE_MESSAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = run_in_child([&] {
            fresh_log_process();
            c.run();
        });
        expect_report(r, c.message);
    }

    // Another process, while the writer runs.
    Signal ready, done;
    int writer = spawn_writer(ready, done);
    ChildResult r = run_in_child([&] {
        fresh_log_process();
        zel_log_thread_new(zel_attach_existing(dir(), "s"), 0, out_fd_);
    });
    expect_report(r, once);
    done.post();
    EXPECT_EQ(wait_exit(writer), 0);
}

TEST_F(LogSharedTest, AfterDelLinesGoToStdoutAndEverythingBeforeIsInTheFile)
{
    ChildResult r = run_in_child([&] {
        fresh_log_process();
        ZEL *z = attach();
        zel_log_thread_new(z, 0, out_fd_);
        for (const char *t : {"one", "two", "three"})
            log_line(t);
        zel_log_thread_del(z);
        log_line("after");
        zel_detach(z); // no second stop of the writer
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(=\d+\.\d{6} 1 after\n)"))) << r.out;
    std::vector<std::string> lines = split_lines(out_text());
    ASSERT_EQ(lines.size(), 4u) << out_text();
    EXPECT_EQ(parse(lines[1]).text, "one");
    EXPECT_EQ(parse(lines[2]).text, "two");
    EXPECT_EQ(parse(lines[3]).text, "three");
}

TEST_F(LogSharedTest, ForkedChildOfTheWriterLeavesWithoutStoppingIt)
{
    ChildResult r = run_in_child([&] {
        fresh_log_process();
        ZEL *z = attach();
        zel_log_thread_new(z, 0, out_fd_);
        int child = spawn([&] {
            log_line("from child");
            zel_detach(z);
        });
        CHILD_CHECK(wait_exit(child) == 0);
        CHILD_CHECK(z->log->running != 0 && z->log->stopped == 0);
        log_line("parent after");
        zel_detach(z);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    std::vector<std::string> lines = split_lines(out_text());
    ASSERT_EQ(lines.size(), 4u) << out_text();
    EXPECT_EQ(parse(lines[1]).text, "from child");
    EXPECT_EQ(parse(lines[3]).text, "parent after");
    EXPECT_NE(parse(lines[1]).number, parse(lines[3]).number);
}

TEST_F(LogSharedTest, AssertionWhileJoinedIsWrittenOutBeforeTheExit)
{
    ChildResult r = run_in_child([&] {
        fresh_log_process();
        ZEL *z = attach();
        zel_log_thread_new(z, 0, out_fd_);
        log_line("before");
        ZEL_ASSERT_NOERRNO(false, "ERROR: joined failure %d", 42);
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = split_lines(out_text());
    ASSERT_EQ(lines.size(), 3u) << out_text();
    EXPECT_EQ(parse(lines[2]).text, "ERROR: joined failure 42");
}

std::atomic<double> fake_now;
std::atomic<uint64_t> fake_reads;

double fake_clock()
{
    fake_reads++;
    return fake_now;
}

// Lets the writer run a few cycles (each reads the clock once).
void writer_cycles(uint64_t n)
{
    uint64_t until = fake_reads + n;
    while (fake_reads < until)
        usleep(1000);
}

TEST_F(LogSharedTest, WriterWritesOncePerSecondUnless64KiBAreWaiting)
{
    ChildResult r = run_in_child(
        [&] {
            fresh_log_process();
            fake_now = 1000.0;
            zel_log_time_init = 1000.0;
            zel_log_get_time_in_seconds = fake_clock;
            ZEL *z = attach();
            zel_log_thread_new(z, 0, out_fd_);
            CHILD_CHECK(z->log->time_init == 1000.0);

            log_line("second 0");
            writer_cycles(3);
            CHILD_CHECK(out_text().empty()); // nothing is written in second 0
            fake_now = 1001.5;
            CHILD_CHECK(out_gets("second 0"));

            log_line("second 1");
            writer_cycles(3);
            CHILD_CHECK(out_text().find("second 1") == std::string::npos); // once a second
            std::string burst(1000, 'b');
            for (int i = 0; i < 70; i++)
                log_line(burst.c_str());
            CHILD_CHECK(out_gets("second 1")); // 64 KiB waiting: written at once
            // A read of the file can see a write still under way: the size
            // counts once the writer has gone on to its next cycles.
            writer_cycles(2);
            size_t size_after_burst = out_text().size();
            CHILD_CHECK(size_after_burst >= 65536);

            log_line("second 2");
            writer_cycles(3);
            CHILD_CHECK(out_text().size() == size_after_burst);
            fake_now = 1002.0;
            CHILD_CHECK(out_gets("second 2"));
            zel_detach(z);
        },
        30);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

void *log_one(void *text)
{
    log_line(static_cast<const char *>(text));
    return nullptr;
}

void *log_two(void *text)
{
    log_line(static_cast<const char *>(text));
    log_line(static_cast<const char *>(text));
    return nullptr;
}

void in_thread(void *(*fn)(void *), const char *text)
{
    pthread_t t;
    CHILD_CHECK(pthread_create(&t, nullptr, fn, const_cast<char *>(text)) == 0);
    pthread_join(t, nullptr);
}

TEST_F(LogSharedTest, ShortIdsWrapAndLargeThreadIdsShowThemselves)
{
    ChildResult r = run_in_child([&] {
        fresh_log_process();
        ZEL *z = attach();
        zel_log_thread_new(z, 0, out_fd_);
        z->log->tid_id = 254;
        in_thread(log_one, "last");
        in_thread(log_two, "wrapped");
        zel_log_tid = 200000; // beyond the table: no short id, no end of the process
        log_line("large");
        zel_log_tid = 0;
        zel_detach(z);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    std::vector<std::string> lines = split_lines(out_text());
    ASSERT_EQ(lines.size(), 7u) << out_text();
    std::vector<Line> l;
    for (const std::string &s : lines)
        l.push_back(parse(s));
    EXPECT_EQ(l[0].number, 255u);
    EXPECT_EQ(l[1].number, 255u);
    EXPECT_EQ(l[1].text, "last");
    // The registration that wraps to 0: the thread id in both places of the notice.
    uint32_t tid = l[2].number;
    EXPECT_EQ(l[2].text, notice_for(tid));
    EXPECT_EQ(l[3].number, tid);
    EXPECT_EQ(l[3].text, "wrapped");
    // ... and it registers again at its next line, from 1.
    EXPECT_EQ(l[4].number, 1u);
    EXPECT_EQ(l[4].text, notice_for(tid));
    EXPECT_EQ(l[5].number, 1u);
    EXPECT_EQ(l[5].text, "wrapped");
    EXPECT_EQ(l[6].number, 200000u);
    EXPECT_EQ(l[6].text, "large");
}

// Several processes log while others put and delete enough keys in the log's
// own window that its tab grows, compacts and splits: no line is lost or
// corrupted and the store stays sound.
TEST_F(LogSharedTest, StableWhileOtherKeysGrowCompactAndSplitTheLogsTab)
{
    ZEL *zel = attach();
    zel_make_hash("__log", 5);
    uint32_t log_win = zel_pos_from_hash(zel_hash).win;
    const uint32_t churners = 2, per_churner = 3000, loggers = 3;
    std::vector<std::string> keys = keys_for(static_cast<int>(log_win), -1, -1, churners * per_churner, "churn");

    Signal ready, done;
    int writer = spawn_writer(ready, done);

    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::vector<int> pids;
    for (uint32_t p = 0; p < loggers; p++)
        pids.push_back(spawn([&, p] {
            fresh_log_process();
            close(stop[1]);
            ZEL *z = zel_attach_existing(dir(), "s");
            zel_log_attach_existing(z);
            char text[128];
            uint32_t seq = 0;
            for (pollfd pfd{stop[0], POLLIN, 0}; poll(&pfd, 1, 0) == 0 || seq < 100; seq++) {
                snprintf(text, sizeof text, "L%u %u payload-%08u-0123456789abcdef", p, seq, seq * 7 + p);
                log_line(text);
                usleep(200);
            }
            snprintf(text, sizeof text, "L%u END %u", p, seq);
            log_line(text);
            zel_detach(z);
        }));
    std::vector<int> churn_pids;
    for (uint32_t c = 0; c < churners; c++)
        churn_pids.push_back(spawn([&, c] {
            close(stop[1]);
            ZEL *z = zel_attach_existing(dir(), "s");
            std::string val(400, 'v');
            for (int round = 0; round < 4; round++) {
                for (uint32_t i = c * per_churner; i < (c + 1) * per_churner; i++) {
                    zel_make_hash(keys[i].data(), static_cast<uint32_t>(keys[i].size()));
                    zel_put_key_val(z, val.data(), 50 + (i * 13 + round * 101) % 350);
                }
                if (round == 3) // the last round's keys stay: both churners' keys then fill rows past 16
                    break;
                for (uint32_t i = c * per_churner; i < (c + 1) * per_churner; i++) {
                    zel_make_hash(keys[i].data(), static_cast<uint32_t>(keys[i].size()));
                    zel_del_key_val(z);
                }
            }
            zel_detach(z);
        }));
    for (int pid : churn_pids)
        EXPECT_EQ(wait_exit(pid), 0);
    close(stop[1]);
    for (int pid : pids)
        EXPECT_EQ(wait_exit(pid), 0);
    done.post();
    EXPECT_EQ(wait_exit(writer), 0);
    close(stop[0]);

    // The churn did what it was meant to do to the log's window.
    ZEL_WIN_MMAP *w = zel_win(zel, log_win);
    EXPECT_GT(w->tabs_used, 1u);
    EXPECT_GT(w->tabs_shrunk, 0u);
    std::string problem;
    EXPECT_EQ(verify_store(zel, &problem), 0u) << problem;
    zel_detach(zel);

    std::map<uint32_t, uint32_t> next_seq, end_seq;
    for (const std::string &s : split_lines(out_text())) {
        Line line = parse(s);
        if (line.text.find("-->") != std::string::npos)
            continue;
        unsigned p, seq, v;
        char tail[64];
        if (sscanf(line.text.c_str(), "L%u END %u", &p, &seq) == 2) {
            end_seq[p] = seq;
            continue;
        }
        ASSERT_EQ(sscanf(line.text.c_str(), "L%u %u payload-%08u-%63s", &p, &seq, &v, tail), 4) << s;
        EXPECT_EQ(v, seq * 7 + p) << s;
        EXPECT_STREQ(tail, "0123456789abcdef") << s;
        EXPECT_EQ(seq, next_seq[p]) << "lost or reordered line before: " << s;
        next_seq[p] = seq + 1;
    }
    for (uint32_t p = 0; p < loggers; p++) {
        EXPECT_EQ(end_seq.count(p), 1u) << p;
        EXPECT_EQ(next_seq[p], end_seq[p]) << p;
    }
}



// The marker the writer puts in the place of a line whose appender ended
// between its reservation and its commit.
std::string lost_marker(uint32_t tid)
{
    return "[log: a line lost: thread " + std::to_string(tid) + " ended while logging it]";
}

// The thread (in any process) that the step hook names when it runs, in a
// page all processes of a test share.
std::atomic<uint32_t> *hook_aim;

void aim_at_append(uint32_t step)
{
    static uint32_t appends;
    if (step != ZEL_LOG_STEP_CLAIMED && step != ZEL_LOG_STEP_COPIED)
        return;
    hook_aim->store(our_tid());
    if (appends++ % 4 == 0) // a window that a kill lands in
        for (int i = 0; i < 20; i++)
            sched_yield();
    hook_aim->store(0);
}

std::atomic<uint32_t> *map_shared_word()
{
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHILD_CHECK(page != MAP_FAILED);
    return new (page) std::atomic<uint32_t>(0);
}

// Appending processes are killed while they append, between the claim of a
// reservation and its commit (the kills aimed through the step hook): the
// other appenders and the writer never wait for a killed one, the buffer's
// count stays within its size, and every line in the file is whole and in
// its process's order, a lost one replaced by its marker.
TEST_F(LogSharedTest, KillsInsideAppendsLeaveWholeLines)
{
    const uint32_t appenders = 3, kills = 150;
    ChildResult r = run_in_child(
        [&] {
            fresh_log_process();
            hook_aim = map_shared_word();
            ZEL *z = attach();
            zel_log_thread_new(z, 0, out_fd_);
            ZEL_LOG_MMAP *log = z->log;
            uint32_t incarnation = 0;
            auto start = [&](uint32_t w) {
                uint32_t inc = incarnation++;
                return spawn([&, w, inc] {
                    fresh_log_process();
                    ZEL *a = zel_attach_existing(dir(), "s");
                    zel_log_attach_existing(a);
                    zel_log_step_hook = aim_at_append;
                    char text[2100];
                    const std::string body(2000, 'x'); // a long copy
                    for (uint32_t n = 0;; n++) {
                        snprintf(text, sizeof text, "w%u i%u n%u %s", w, inc, n, body.c_str());
                        log_line(text);
                    }
                });
            };
            std::vector<int> pids;
            for (uint32_t w = 0; w < appenders; w++)
                pids.push_back(start(w));
            // The wait for an aim is bounded: an appender may be waiting for room.
            for (uint32_t k = 0; k < kills; k++) {
                uint32_t w = k % appenders;
                uint32_t tid = static_cast<uint32_t>(pids[w]);
                for (uint32_t spins = 0; spins < 200000 && hook_aim->load() != tid; spins++)
                    sched_yield();
                kill(pids[w], SIGKILL);
                CHILD_CHECK(wait_exit(pids[w]) == -1);
                CHILD_CHECK(zel_load_acquire(log->used) <= log->size);
                pids[w] = start(w);
            }
            for (int pid : pids) {
                kill(pid, SIGKILL);
                wait_exit(pid);
            }
            CHILD_CHECK(zel_load_acquire(log->used) <= log->size);
            zel_log_thread_del(z);
            zel_detach(z);
        },
        120);
    ASSERT_EQ(r.exit_status, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    const std::string body(2000, 'x');
    std::map<std::pair<int, int>, int> next;
    size_t lines = 0, markers = 0;
    std::string text = out_text();
    ASSERT_TRUE(text.empty() || text.back() == '\n');
    for (const std::string &s : split_lines(text)) {
        if (s.rfind("[log: a line lost: thread ", 0) == 0) {
            markers++;
            continue;
        }
        std::string t = parse(s).text;
        if (t.rfind("--> auto mapped to thread id ", 0) == 0)
            continue;
        std::string rest;
        std::vector<int> m = tagged_numbers(t, "win", &rest);
        ASSERT_TRUE(m.size() == 3 && rest == body) << s.substr(0, 200);
        int &expected = next[{m[0], m[1]}];
        ASSERT_EQ(m[2], expected) << s.substr(0, 200);
        expected++;
        lines++;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_GT(markers, 0u); // some kills landed between a claim and its commit
    EXPECT_LE(markers, kills + appenders);
}

// ---- reservations ------------------------------------------------------------------

class LogReservations : public LogSharedTest {};

// Many processes of many threads append raw records, with and without a
// line end and with a NUL inside, to a small buffer that the writer empties
// over and over: the file is exactly the records, each whole, once, in each
// thread's order.
TEST_F(LogReservations, RawAppendsOfManyProcessesArriveWholeOnceInOrder)
{
    const int procs = 4, threads = 3, records = 3000;
    auto record = [](int p, int t, int n) {
        std::string r = "<" + std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(n) + ":";
        if (n % 3 == 0)
            r += "line>\n";
        else if (n % 3 == 1)
            r += "no end>";
        else
            r += std::string("a\0nul>\n", 7);
        return r;
    };
    ZEL *zel = attach();
    zel_detach(zel);
    Signal ready, done;
    // Past second 0: written as it comes.
    int writer = spawn_writer(ready, done, 100.0, 128 * 1024);
    run_joined(procs, threads, [&](ZEL *z, int p, int t) {
        for (int n = 0; n < records; n++) {
            std::string r = record(p, t, n);
            zel_log_append(z, r.data(), static_cast<uint32_t>(r.size()));
        }
    });
    done.post();
    EXPECT_EQ(wait_exit(writer), 0);

    std::string text = out_text();
    std::map<std::pair<int, int>, int> next;
    size_t at = 0;
    while (at < text.size()) {
        int p = -1, t = -1, n = -1;
        ASSERT_EQ(sscanf(text.c_str() + at, "<%d.%d.%d:", &p, &t, &n), 3) << text.substr(at, 100);
        std::string expected = record(p, t, n);
        ASSERT_EQ(text.compare(at, expected.size(), expected), 0) << text.substr(at, 100);
        int &expected_n = next[std::make_pair(p, t)];
        ASSERT_EQ(n, expected_n) << text.substr(at, 100);
        expected_n++;
        at += expected.size();
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(procs * threads));
    for (const auto &[who, count] : next)
        EXPECT_EQ(count, records) << "process " << who.first << " thread " << who.second;
}

// Where the step hook parks the appender.
struct Park {
    uint32_t step;
    const Signal *parked;
    const Signal *resume; // null: parked for good
};
Park park;

void park_at_step(uint32_t step)
{
    if (step != park.step)
        return;
    park.step = 0; // once
    park.parked->post();
    if (park.resume != nullptr)
        park.resume->wait();
    else
        for (;;)
            pause();
}

// An appender parked between its claim and its commit: killed there, its
// reservation is passed by the other appenders and replaced by one marker in
// the file, and leaving the log does not wait for it; alive, the writer waits
// for its line and writes it in its place.
TEST_F(LogReservations, AppenderParkedBetweenClaimAndCommit)
{
    struct Case {
        const char *name;
        uint32_t step;
        bool killed;
    };
    for (Case c :
         {Case{"killed after its claim", ZEL_LOG_STEP_CLAIMED, true},
          Case{"killed after its copy", ZEL_LOG_STEP_COPIED, true}, Case{"alive", ZEL_LOG_STEP_CLAIMED, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ftruncate(out_fd_, 0), 0);
        std::string store = std::string("p") + std::to_string(c.step) + (c.killed ? "k" : "a");
        ChildResult r = run_in_child(
            [&] {
                fresh_log_process();
                zel_log_time_init = zel_get_time_in_seconds() - 100.0;
                ZEL *z = attach(store.c_str());
                zel_log_thread_new(z, 0, out_fd_);
                zel_log_append(z, "before\n", 7);
                Signal parked, resume;
                int victim = spawn([&] {
                    park = {c.step, &parked, c.killed ? nullptr : &resume};
                    zel_log_step_hook = park_at_step;
                    zel_log_append(z, "parked\n", 7);
                    zel_detach(z);
                });
                parked.wait();
                if (c.killed) {
                    kill(victim, SIGKILL);
                    CHILD_CHECK(wait_exit(victim) == -1);
                }
                char text[32];
                for (int n = 0; n < 200; n++) {
                    int len = snprintf(text, sizeof text, "after %d\n", n);
                    zel_log_append(z, text, static_cast<uint32_t>(len));
                }
                if (c.killed) {
                    CHILD_CHECK(out_gets("after 199\n"));
                } else {
                    resume.post();
                    CHILD_CHECK(wait_exit(victim) == 0);
                }
                zel_log_thread_del(z);
                zel_detach(z);
                printf("victim %d\n", victim);
            },
            60);
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err.substr(0, 1000);
        int victim = 0;
        ASSERT_EQ(sscanf(r.out.c_str(), "victim %d", &victim), 1) << r.out;
        std::string expected = "before\n";
        expected += c.killed ? lost_marker(static_cast<uint32_t>(victim)) + "\n" : "parked\n";
        for (int n = 0; n < 200; n++)
            expected += "after " + std::to_string(n) + "\n";
        EXPECT_EQ(out_text(), expected);
    }
}

// ---- leaving while other threads log -----------------------------------------

// A thread floods the log while the main thread leaves it, by each of the ways
// out: leaving must wait for the lines in flight, and every line of the
// flooder ends up exactly once, in order: the first ones in the file, the
// rest on standard output with "=".
class LogThreads : public LogSharedTest {};

enum class Leave { thread_del, detach, detach_existing };

TEST_F(LogThreads, LeavingWhileAnotherThreadAppends)
{
    const uint32_t rounds = 8, lines_before = 200, lines_after = 50;
    for (Leave how : {Leave::thread_del, Leave::detach, Leave::detach_existing}) {
        SCOPED_TRACE(static_cast<int>(how));
        ASSERT_EQ(ftruncate(out_fd_, 0), 0);
        ChildResult r = run_in_child([&] {
            fresh_log_process();
            for (uint32_t round = 0; round < rounds; round++) {
                std::string name = "v" + std::to_string(static_cast<int>(how)) + "r" + std::to_string(round);
                ZEL *z = zel_attach(dir(), name.c_str(), 0);
                zel_log_thread_new(z, 0, out_fd_);
                std::atomic<uint32_t> logged{0};
                std::atomic<bool> stop{false};
                std::thread flooder([&] {
                    char text[64];
                    for (uint32_t n = 0; !stop.load(); n++) {
                        snprintf(text, sizeof text, "r%u n%u", round, n);
                        log_line(text);
                        logged.store(n + 1);
                    }
                });
                while (logged.load() < lines_before)
                    sched_yield();
                if (how == Leave::thread_del)
                    zel_log_thread_del(z);
                else if (how == Leave::detach_existing)
                    zel_log_detach_existing(z);
                uint32_t left_at = logged.load();
                if (how == Leave::detach) {
                    zel_detach(z);
                    z = nullptr;
                }
                while (logged.load() < left_at + lines_after)
                    sched_yield();
                stop = true;
                flooder.join();
                if (z != nullptr)
                    zel_detach(z);
            }
        });
        ASSERT_EQ(r.exit_status, 0) << r.out.substr(r.out.size() > 1000 ? r.out.size() - 1000 : 0)
                                    << r.err.substr(0, 1000);
        // Per round, the numbers seen: the file's ("#") first, then stdout's ("=").
        std::map<uint32_t, std::vector<uint32_t>> seen;
        static const std::regex re(R"([#=]\d+\.\d{6} \d+ r(\d+) n(\d+))");
        auto collect = [&](const std::string &text, char mark) {
            for (const std::string &line : split_lines(text)) {
                std::smatch m;
                if (line.find("-->") != std::string::npos)
                    continue;
                ASSERT_TRUE(std::regex_match(line, m, re)) << line;
                ASSERT_EQ(line[0], mark) << line;
                seen[static_cast<uint32_t>(std::stoul(m[1]))].push_back(static_cast<uint32_t>(std::stoul(m[2])));
            }
        };
        collect(out_text(), '#');
        collect(r.out, '=');
        ASSERT_EQ(seen.size(), rounds);
        for (auto &[round, numbers] : seen) {
            SCOPED_TRACE(round);
            ASSERT_GE(numbers.size(), lines_before + lines_after);
            for (uint32_t i = 0; i < numbers.size(); i++)
                ASSERT_EQ(numbers[i], i);
        }
    }
}

} // namespace

// ---- per-thread batches ---------------------------------------------------------

namespace {

// What the shared buffer holds now, for a log whose writer writes nothing yet.
std::string buffered(ZEL *z) { return zel_log_shared_text(z->log); }

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A thread that logs what it is told and ends when told: a live thread
// whose batch holds lines while another thread acts.
class Logger {
  public:
    Logger() : thread_([this] { run(); }) {}
    ~Logger() { finish(); }
    // Logs text on the thread and returns once it is logged.
    void log(const std::string &text) { send(text); }
    void finish()
    {
        if (thread_.joinable()) {
            send("");
            thread_.join();
        }
    }

  private:
    void send(const std::string &text)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        text_ = text;
        pending_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return !pending_; });
    }
    void run()
    {
        for (;;) {
            std::unique_lock<std::mutex> hold(mutex_);
            changed_.wait(hold, [this] { return pending_; });
            std::string text = text_;
            if (!text.empty())
                log_line(text.c_str());
            pending_ = false;
            changed_.notify_all();
            if (text.empty())
                return;
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool pending_ = false;
    std::thread thread_;
};

} // namespace

class LogBatchTest : public LogSharedTest {
  protected:
    // In a child: the shared log of store "s" with this process as its writer,
    // and batching on. A writer held in second 0 writes nothing until it
    // stops, so that the buffer shows what went in; otherwise it is past
    // second 0 and writes as lines come.
    enum Writer { held, writing };
    ZEL *writer_with_batches(Writer how, uint32_t batch_bytes)
    {
        fresh_log_process();
        if (how == held) {
            fake_now = 1000.0;
            zel_log_time_init = 1000.0;
            zel_log_get_time_in_seconds = fake_clock;
        } else {
            zel_log_time_init = zel_get_time_in_seconds() - 100.0;
        }
        ZEL *z = attach();
        zel_log_thread_new(z, 0, out_fd_);
        zel_log_set_batch(batch_bytes);
        return z;
    }
};

// Suites with threads of the test's own, which the thread checker runs.
class LogBatchThreads : public LogBatchTest {};

TEST_F(LogBatchThreads, LinesOfThreadsAndProcessesArriveWholeInThreadOrder)
{
    // Now and then a line longer than the batch, which goes in directly; the
    // threads end with lines in their batches.
    flood_and_check(3, 3, 2000, 1000, [](int n) -> size_t { return n % 97 == 0 ? 1100 : 40; });
}

// Each way a batch goes in while the process stays joined, seen in the buffer
// at once; then leaving writes in the batch of a thread that is still alive.
TEST_F(LogBatchThreads, BatchGoesInAtThreadEndBatchingOffAndLeaving)
{
    ChildResult r = run_in_child([&] {
        ZEL *z = writer_with_batches(held, 4096);
        log_line("main 1");
        CHILD_CHECK(z->log->used == 0);

        std::thread([] {
            log_line("ending 1");
            log_line("ending 2");
        }).join();
        std::string in = buffered(z);
        CHILD_CHECK(in.find("ending 1") < in.find("ending 2") && in.find("ending 2") != std::string::npos);
        CHILD_CHECK(in.find("main 1") == std::string::npos);

        zel_log_set_batch(0);
        CHILD_CHECK(buffered(z).find("main 1") != std::string::npos);

        zel_log_set_batch(4096);
        Logger alive;
        alive.log("alive 1");
        log_line("main 2");
        CHILD_CHECK(buffered(z).find("alive 1") == std::string::npos);
        zel_log_thread_del(z);
        alive.log("alive 2"); // to standard output now
        alive.finish();
        zel_detach(z);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(=\d+\.\d{6} \d+ alive 2\n)"))) << r.out;
    std::string out = out_text();
    for (const char *text : {"main 1", "ending 1", "ending 2", "alive 1", "main 2"})
        EXPECT_EQ(count_of(out, std::string(" ") + text + "\n"), 1u) << text << "\n" << out;
    EXPECT_LT(out.find("main 1"), out.find("main 2"));
}

TEST_F(LogBatchThreads, ProcessThatExitsWithoutLeavingLosesNoBatchedLine)
{
    ZEL *zel = attach();
    zel_detach(zel);
    Signal ready, done;
    int writer = spawn_writer(ready, done, 100.0);
    int joiner = spawn([&] {
        fresh_log_process();
        ZEL *z = zel_attach_existing(dir(), "s");
        zel_log_attach_existing(z);
        zel_log_set_batch(4096);
        static Logger *alive = new Logger; // still running at the exit
        alive->log("alive");
        log_line("main");
        exit(0);
    });
    EXPECT_EQ(wait_exit(joiner), 0);
    done.post();
    EXPECT_EQ(wait_exit(writer), 0);
    std::string out = out_text();
    for (const char *text : {" alive\n", " main\n"})
        EXPECT_EQ(count_of(out, text), 1u) << text << "\n" << out;
}

TEST_F(LogBatchThreads, BatchGoesInOnceItsOldestLineIsASecondOld)
{
    ChildResult r = run_in_child([&] {
        ZEL *z = writer_with_batches(writing, 4096);
        log_line("lonely");
        CHILD_CHECK(out_gets("lonely"));
        zel_detach(z);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(out_text(), " lonely\n"), 1u) << out_text();
}

TEST_F(LogBatchThreads, FailedCheckWritesInTheBatchesOfAllThreads)
{
    ChildResult r = run_in_child([&] {
        writer_with_batches(writing, 4096);
        log_line("before");
        Logger other;
        other.log("other");
        ZEL_ASSERT_NOERRNO(false, "ERROR: batched failure %d", 7);
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    std::string out = out_text();
    for (const char *text : {" before\n", " other\n", " ERROR: batched failure 7\n"})
        EXPECT_EQ(count_of(out, text), 1u) << text << "\n" << out;
}

// No thread of the test's own: a child that starts threads after a fork is
// out of the thread checker's reach.
TEST_F(LogBatchTest, ForkedChildDoesNotRepeatItsParentsBatchedLines)
{
    ChildResult r = run_in_child([&] {
        ZEL *z = writer_with_batches(writing, 4096);
        log_line("parent 1");
        int child = spawn([&] {
            log_line("from child");
            zel_detach(z);
        });
        CHILD_CHECK(wait_exit(child) == 0);
        log_line("parent 2");
        zel_detach(z);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    std::string out = out_text();
    for (const char *text : {" parent 1\n", " from child\n", " parent 2\n"})
        EXPECT_EQ(count_of(out, text), 1u) << text << "\n" << out;
    EXPECT_LT(out.find("parent 1"), out.find("parent 2"));
}

// ---- the writer's process ends ------------------------------------------------

// Numbered lines "<tag> n<k> x..." of about 120 bytes with their prefix.
void log_numbered(const char *tag, int lines)
{
    for (int n = 0; n < lines; n++)
        log_line((std::string(tag) + " n" + std::to_string(n) + " " + std::string(90, 'x')).c_str());
}

// How many of the file's lines tagged `tag` came in order 0, 1, ...; a line
// out of that order or not whole fails the test.
int numbered_in(const std::string &text, const std::string &tag)
{
    int next = 0;
    for (const std::string &s : split_lines(text)) {
        std::string t = parse(s).text;
        if (t.rfind(tag + " n", 0) != 0)
            continue;
        EXPECT_EQ(t, tag + " n" + std::to_string(next) + " " + std::string(90, 'x')) << s.substr(0, 200);
        next++;
    }
    return next;
}

class LogWriterEnds : public LogSharedTest {};

// A static object of the program whose destructor logs, armed in a child.
struct LogsWhenDestroyed {
    const char *text = nullptr;
    ~LogsWhenDestroyed()
    {
        if (text != nullptr)
            log_line(text);
    }
};
LogsWhenDestroyed logs_when_destroyed;

// The writer's process ends through exit() without leaving the log, from its
// main thread or another one, with batching off and on: what it logged is
// written out first, the lines of the program's exit handlers and static
// destructors included.
TEST_F(LogWriterEnds, ExitWritesOutWhatTheWritersProcessLogged)
{
    struct Case {
        uint32_t batch;
        bool from_thread;
    };
    const char *stores[] = {"a", "b", "c", "d"};
    int i = 0;
    for (Case c : {Case{0, false}, Case{4096, false}, Case{0, true}, Case{4096, true}}) {
        const char *store = stores[i++];
        SCOPED_TRACE(testing::Message() << "batch " << c.batch << (c.from_thread ? ", exit from a thread" : ""));
        ASSERT_EQ(ftruncate(out_fd_, 0), 0);
        ChildResult r = run_in_child(
            [&] {
                fresh_log_process();
                ZEL *z = attach(store);
                zel_log_thread_new(z, 0, out_fd_);
                zel_log_set_batch(c.batch);
                logs_when_destroyed.text = "from a static destructor";
                atexit([] { log_line("from an exit handler"); });
                log_numbered("w", 500);
                if (c.from_thread)
                    std::thread([] {
                        log_numbered("t", 10);
                        exit(0);
                    }).join();
                exit(0);
            },
            30);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        std::string out = out_text();
        EXPECT_EQ(numbered_in(out, "w"), 500) << out.substr(0, 300);
        EXPECT_EQ(numbered_in(out, "t"), c.from_thread ? 10 : 0);
        for (const char *text : {" from an exit handler\n", " from a static destructor\n"})
            EXPECT_EQ(count_of(out, text), 1u) << text << r.out;
    }
}

// A joined process appends more than the buffer holds after the writer's
// process has ended. After exit() the writer has stopped: the lines are
// dropped with a warning. After SIGKILL a process whose descriptor of the
// log's number is the writer's own file takes the writer's place and every
// line is written; one whose number names another file cannot, and drops the
// lines that find no room, writing nothing anywhere. No case waits for ever.
TEST_F(LogWriterEnds, AppendersNeverWaitForAGoneWriter)
{
    struct Case {
        const char *store;
        bool killed;
        bool same_file;
        int written;
        const char *warning;
    };
    for (Case c : {Case{"a", false, true, 0, "the log writer has stopped"}, Case{"b", true, true, 3000, nullptr},
                   Case{"c", true, false, 0, "the log writer has ended"}}) {
        SCOPED_TRACE(testing::Message() << (c.killed ? "SIGKILL" : "exit()")
                                        << (c.same_file ? "" : ", another file at the number"));
        ASSERT_EQ(ftruncate(out_fd_, 0), 0);
        std::string other_path = dir_ + "/other.log";
        ChildResult r = run_in_child(
            [&] {
                fresh_log_process();
                ZEL *z = attach(c.store);
                Signal ready, done;
                int writer = spawn([&] {
                    fresh_log_process();
                    ZEL *w = zel_attach_existing(dir(), c.store);
                    zel_log_thread_new(w, 256 * 1024, out_fd_);
                    ready.post();
                    done.wait();
                    if (c.killed)
                        raise(SIGKILL);
                    exit(0);
                });
                ready.wait();
                if (!c.same_file) {
                    int other = open(other_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0600);
                    CHILD_CHECK(other >= 0 && dup2(other, out_fd_) == out_fd_);
                    close(other);
                }
                zel_log_attach_existing(z);
                done.post();
                int status;
                CHILD_CHECK(waitpid(writer, &status, 0) == writer);
                log_numbered("j", 3000);
                zel_detach(z);
            },
            60);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err.substr(0, 500);
        EXPECT_EQ(numbered_in(out_text(), "j"), c.written);
        if (!c.same_file) {
            EXPECT_EQ(file_text(other_path), "");
        }
        if (c.warning != nullptr) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err.substr(0, 500);
        }
    }
}

// A gone writer is replaced once 64 KiB are waiting, which a live writer
// writes at once: lines that fit the buffer are not left there.
TEST_F(LogWriterEnds, GoneWriterIsReplacedBeforeTheBufferFills)
{
    ChildResult r = run_in_child(
        [&] {
            fresh_log_process();
            ZEL *z = attach();
            Signal ready, done;
            int writer = spawn([&] {
                fresh_log_process();
                ZEL *w = zel_attach_existing(dir(), "s");
                zel_log_thread_new(w, 0, out_fd_);
                ready.post();
                done.wait();
                raise(SIGKILL);
            });
            ready.wait();
            zel_log_attach_existing(z);
            done.post();
            int status;
            CHILD_CHECK(waitpid(writer, &status, 0) == writer);
            log_numbered("j", 1000); // 120 KB of 640 KiB
            CHILD_CHECK(out_gets(" j n999 "));
            zel_detach(z);
        },
        60);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err.substr(0, 500);
    EXPECT_EQ(numbered_in(out_text(), "j"), 1000);
}

// The writer's process is killed inside an emptying of the buffer, after it
// fenced the buffer and in the middle of clearing it, while a joined process
// that writes to the same file appends: that process takes the writer's
// place, finishes the emptying, and every line is written once, in order.
TEST_F(LogWriterEnds, WriterKilledInsideAnEmptyingIsTakenOver)
{
    for (uint32_t step : {ZEL_LOG_STEP_FENCED, ZEL_LOG_STEP_EMPTYING}) {
        SCOPED_TRACE(step);
        ASSERT_EQ(ftruncate(out_fd_, 0), 0);
        std::string store = "e" + std::to_string(step);
        ChildResult r = run_in_child(
            [&] {
                fresh_log_process();
                ZEL *z = attach(store.c_str());
                Signal ready, parked;
                int writer = spawn([&] {
                    fresh_log_process();
                    zel_log_time_init = zel_get_time_in_seconds() - 100.0;
                    park = {step, &parked, nullptr};
                    zel_log_step_hook = park_at_step;
                    ZEL *w = zel_attach_existing(dir(), store.c_str());
                    zel_log_thread_new(w, 256 * 1024, out_fd_);
                    ready.post();
                    for (;;)
                        pause();
                });
                ready.wait();
                zel_log_attach_existing(z);
                std::thread killer([&] {
                    parked.wait();
                    kill(writer, SIGKILL);
                    CHILD_CHECK(wait_exit(writer) == -1);
                });
                log_numbered("j", 3000);
                killer.join();
                zel_detach(z);
            },
            60);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err.substr(0, 500);
        EXPECT_EQ(numbered_in(out_text(), "j"), 3000);
    }
}

// The writer writes to a pipe that takes less than a cycle's text at a time
// (non-blocking, of one page, read slowly): the writes stop part-way through
// lines, long and short, and the writer goes on where each stopped, so that
// the reader gets every line once, whole and in order.
TEST_F(LogWriterEnds, WritesCutShortGoOnWhereTheyStopped)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    ASSERT_GT(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
    int child = spawn([&] {
        fresh_log_process();
        close(p[0]);
        zel_log_time_init = zel_get_time_in_seconds() - 100.0;
        ZEL *z = attach();
        zel_log_thread_new(z, 256 * 1024, p[1]);
        for (int n = 0; n < 400; n++) {
            std::string line = "n" + std::to_string(n) + " " + std::string(n % 5 == 0 ? 1500 : 30, 'y') + "\n";
            zel_log_append(z, line.data(), static_cast<uint32_t>(line.size()));
        }
        // All written before the writer stops: its last write is tried once.
        while (zel_load_acquire(z->log->used) != 0)
            usleep(1000);
        zel_detach(z);
    });
    close(p[1]);
    std::string got;
    char buf[700];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            usleep(200);
        } else if (n == 0) {
            break;
        } else {
            ASSERT_EQ(errno, EAGAIN);
            usleep(1000);
        }
    }
    close(p[0]);
    EXPECT_EQ(wait_exit(child), 0);
    std::string expected;
    for (int n = 0; n < 400; n++)
        expected += "n" + std::to_string(n) + " " + std::string(n % 5 == 0 ? 1500 : 30, 'y') + "\n";
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << got.substr(0, 300);
}
