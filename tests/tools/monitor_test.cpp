// zel.monitor: removes a store once the process that attached it has ended,
// and nothing that is not a store directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/store_fixture.h"

namespace fs = std::filesystem;

namespace {

// ZEL_MONITOR_DIR has to be a string literal supplied by the build, since it is joined to the name
// by placing the two side by side.
const std::string MONITOR = ZEL_MONITOR_DIR "/zel.monitor";

// Returns after the monitor has ended, so it suits cases where the watched process is already gone
// or the arguments are refused.
ChildResult run_monitor(const std::vector<std::string> &args) { return run_program(MONITOR, "zel.monitor", args); }

// The pid of a process that has already ended.
std::string ended_pid()
{
    int pid = spawn([] {});
    // Waiting also reaps the child, so its pid no longer names even a zombie when the monitor
    // looks it up.
    wait_exit(pid);
    return std::to_string(pid);
}

// A process that lives until release() is called.
struct Sleeper {
    // The child blocks reading fds[0] and nothing is ever written; closing the last copy of fds[1]
    // is what wakes it.
    int fds[2];
    int pid;
    Sleeper()
    {
        // Close-on-exec matters for a monitor started later: it inherits fds[1] across the fork,
        // and holding it past the exec would keep the sleeper asleep after release().
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid = spawn([this] {
            // Without this the child would hold a write end itself and its read would never see
            // the end of the pipe.
            close(fds[1]);
            char c;
            (void)!read(fds[0], &c, 1);
        });
        close(fds[0]);
    }
    // Ends the child and returns its exit status. Call it once, because it closes the descriptor
    // and reaps the pid.
    int release()
    {
        close(fds[1]);
        return wait_exit(pid);
    }
};

// Just the shape the monitor recognises: DIR/NAME.zel holding NAME.zel, plus
// a window directory with a tab file.
void make_store_shape(const fs::path &store_dir)
{
    fs::create_directories(store_dir / "000");
    // The header carries the directory's own name, as in s.zel/s.zel. Its 6 bytes and the 3 of the
    // tab file make up the 9 bytes that a removal reports.
    std::ofstream(store_dir / store_dir.filename()) << "header";
    std::ofstream(store_dir / "000" / "0000.tab") << "tab";
}

// Tests the condition before the deadline, so it is checked at least once. The steady clock keeps
// changes of the system time from stretching or cutting the wait.
bool wait_until(const std::function<bool()> &done, int seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A file that does not exist yet reads as an empty string, so a log can be polled before anything
// has created it.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MonitorTest : public StoreTest {};

TEST_F(MonitorTest, StoreAttachedWithDeleteFlagGoesWhenTheProcessEnds)
{
    const fs::path log = fs::path(dir()) / "monitor.log";
    // ready tells the test that the stores are attached; go keeps the attaching process alive
    // until the test closes it.
    int go[2], ready[2];
    // Close-on-exec: the monitor must not hold the ends open.
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    int pid = spawn([&] {
        // The child's own copy of the write end would keep its read on go from ever returning.
        close(go[1]);
        close(ready[0]);
        // The monitor inherits standard error: its log line lands in the file.
        if (!freopen(log.c_str(), "w", stderr))
            _exit(3);
        // Must come before zel_attach, which looks for zel.monitor on the PATH when the delete
        // flag is set.
        setenv("PATH", (std::string(ZEL_MONITOR_DIR) + ":" + getenv("PATH")).c_str(), 1);
        zel_init();
        ZEL *doomed = zel_attach(dir(), "s", 1);
        ZEL *kept = zel_attach(dir(), "t", 0);
        if (!doomed || !kept)
            _exit(4);
        // One store is detached and the other is still attached at _exit, so the removal cannot
        // depend on an orderly detach.
        zel_detach(kept);
        (void)!write(ready[1], "r", 1);
        char c;
        (void)!read(go[0], &c, 1);
        _exit(0);
    });
    // With this copy closed, a child that gives up early makes the read below return 0 and fail
    // the test instead of blocking it.
    close(ready[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The monitor waits for the process, not for anything else.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(store_dir("s") + "/s.zel"));
    // Closes the last write end: the child's read returns and the process ends, which is the event
    // the monitor waits for.
    close(go[1]);
    EXPECT_EQ(wait_exit(pid), 0);

    EXPECT_TRUE(wait_until([&] { return !fs::exists(store_dir("s")); })) << "store still there";
    // Polled separately because the directory can be gone before the log line has been written.
    EXPECT_TRUE(wait_until([&] { return slurp(log).find("removed store") != std::string::npos; })) << slurp(log);
    std::string line = slurp(log);
    EXPECT_NE(line.find("process " + std::to_string(pid) + " ended; removed store " + store_dir("s")),
              std::string::npos)
        << line;
    EXPECT_TRUE(fs::exists(store_dir("t") + "/t.zel")) << "a store attached without the flag stays";
    close(ready[0]);
}

TEST_F(MonitorTest, WithoutMonitorOnPathAttachReports)
{
    ChildResult r = run_in_child([&] {
        // Leaves out the monitor's directory, so the lookup fails and the report quotes this PATH.
        setenv("PATH", "/usr/bin:/bin", 1);
        zel_attach(dir(), "s", 1);
    });
    expect_report(r, "ERROR: 'which zel.monitor' found nothing; ensure zel.monitor can be found in the PATH if "
                     "calling zel_attach() with delete_upon_process_exit=1; PATH=/usr/bin:/bin");
}

TEST_F(MonitorTest, RemovesTheTreeWithoutFollowingLinks)
{
    const fs::path outside = fs::path(dir()) / "outside";
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "sub" / "keep") << "keep";
    const fs::path store = store_dir("s");
    make_store_shape(store);
    // One link sits inside a window directory and the other, 001, stands where a window directory
    // would. Both lead to the outside tree, whose file must survive.
    fs::create_directory_symlink(outside, store / "000" / "link");
    fs::create_directory_symlink(outside / "sub", store / "001");

    ChildResult r = run_monitor({ended_pid(), store.string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // symlink_status looks at the path itself, so a leftover link would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store)));
    EXPECT_EQ(slurp(outside / "sub" / "keep"), "keep");
    // The 4 files are the header, the tab file and the two links, which are removed as entries;
    // the 2 directories are the store and 000. The links add nothing to the 9 bytes.
    EXPECT_NE(r.err.find("removed store " + store.string() + " (4 files, 2 directories, 9 bytes)"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << "standard output belongs to the attaching process";
}

TEST_F(MonitorTest, RefusesWhatIsNotAStoreDirectory)
{
    // A proper store for the link cases to point at; it must come through all of them untouched.
    const fs::path real = fs::path(dir()) / "real.zel";
    make_store_shape(real);
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> make;
    } cases[] = {
        {"empty directory", [](const fs::path &p) { fs::create_directory(p); }},
        {"header is a directory", [](const fs::path &p) { fs::create_directories(p / p.filename()); }},
        {"header under another name",
         [](const fs::path &p) {
             fs::create_directory(p);
             std::ofstream(p / "other.zel") << "x";
         }},
        {"header is a symbolic link",
         [&](const fs::path &p) {
             fs::create_directory(p);
             fs::create_symlink(real / "real.zel", p / p.filename());
         }},
        {"symbolic link to a store", [&](const fs::path &p) { fs::create_directory_symlink(real, p); }},
        {"plain file", [](const fs::path &p) { std::ofstream(p) << "x"; }},
        {"missing", [](const fs::path &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The same path serves all cases, so it is cleared at the end of each round. For the link
        // to a store, remove_all takes away the link and not its target.
        const fs::path p = fs::path(dir()) / "x.zel";
        c.make(p);
        ChildResult r = run_monitor({ended_pid(), p.string()});
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("refusing to watch " + p.string()), std::string::npos) << r.err;
        // The refused object must still be there afterwards. Not following links means that the
        // link itself is what gets checked; "missing" is the one case where nothing may exist.
        EXPECT_EQ(fs::exists(fs::symlink_status(p)), std::string(c.what) != "missing");
        EXPECT_TRUE(fs::exists(real / "000" / "0000.tab"));
        fs::remove_all(p);
    }
}

// True once pid has a pidfd open: the monitor is past its first check and
// asleep on the watched process.
bool holds_pidfd(int pid)
{
    // With an error code, a process that has already gone yields an empty listing instead of an
    // exception, and the answer is false.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]")
            return true;
    return false;
}

TEST_F(MonitorTest, WaitsAsleepAndChecksAgainBeforeRemoving)
{
    // A store while the process lives, no longer one when it ends.
    const fs::path store = store_dir("s");
    const fs::path log = fs::path(dir()) / "monitor.log";
    make_store_shape(store);
    Sleeper sleeper;
    // Started by hand because the test has to act while the monitor is running, whereas
    // run_monitor returns after it has ended.
    int monitor = spawn([&] {
        if (!freopen(log.c_str(), "w", stderr))
            _exit(3);
        execl(MONITOR.c_str(), "zel.monitor", std::to_string(sleeper.pid).c_str(), store.c_str(), nullptr);
        // Reached only if the exec fails; 127 then differs from the status 1 expected below.
        _exit(127);
    });
    ASSERT_TRUE(wait_until([&] { return holds_pidfd(monitor); })) << slurp(log);
    // Taken away after the first check has passed and before the watched process ends, so that
    // only a second check can notice it.
    fs::remove(store / "s.zel");
    EXPECT_EQ(sleeper.release(), 0);
    // Refusing at the end gives the same status as refusing at the start; the log text "refusing
    // to remove" tells them apart from "refusing to watch".
    EXPECT_EQ(wait_exit(monitor), 1);
    EXPECT_NE(slurp(log).find("ended; refusing to remove " + store.string()), std::string::npos) << slurp(log);
    EXPECT_TRUE(fs::exists(store / "000" / "0000.tab"));
}

TEST_F(MonitorTest, BadArgumentsExitWithStatus2)
{
    const std::string store = store_dir("s");
    // The store is real, so a refusal in the cases that name it comes from the other arguments and
    // not from the directory.
    make_store_shape(store);
    make_store_shape(fs::path(dir()) / "noext");
    // Has the right shape, noext/noext, and fails for its missing .zel ending alone.
    const std::string noext = std::string(dir()) + "/noext";
    // The process number must be plain digits and above zero: signs, trailing letters and an empty
    // string are refused, and so is 99999999999, which does not fit in 32 bits. ".zel" has the
    // ending but no name before it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"1"},
        {"1", store, "extra"},
        {"abc", store},
        {"0", store},
        {"-3", store},
        {"+3", store},
        {"12x", store},
        {"", store},
        {"99999999999", store},
        {"1", ""},
        {"1", ".zel"},
        {"1", noext},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ChildResult r = run_monitor(args);
        // Status 2 is for arguments that make no sense, apart from the 1 given for a well-formed
        // path that is not a store.
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find("usage: zel.monitor PID DIR/NAME.zel"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::exists(store + "/s.zel"));
    EXPECT_TRUE(fs::exists(noext + "/noext"));
}

} // namespace
