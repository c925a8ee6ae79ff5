/*
 * Runs test code in forked children or on threads with a chosen stack size, and changes the user
 * or mounts that a test sees. run_in_child collects both output pipes through drain and then reaps
 * the child, and expect_report judges the result. spawn and wait_exit split fork and reap, so
 * several children can run at once. The user and namespace functions act on the calling process
 * itself.
 */
#include "support/child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace {

// Does one read per call. End of file or a real error clears open; EINTR and EAGAIN leave it set
// for another round.
void drain(int fd, std::string &into, bool &open)
{
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        open = false;
}

} // namespace

ChildResult run_in_child(const std::function<void()> &fn, int timeout_s)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        abort();
    // Text still buffered at the fork would be copied into the child and flushed there too, ending
    // up in r.out or r.err.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        fn();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors copied from the parent, and stdio's
        // flush with them, hence the explicit flushes above.
        _exit(0);
    }
    // A pipe reports end of file only once no write end is open, so the parent must drop its own.
    close(out[1]);
    close(err[1]);
    ChildResult r;
    bool out_open = true, err_open = true;
    // Counts whole seconds: with timeout_s 60 and a start at 100, the deadline is 160 and the kill
    // comes once the clock reads 161.
    time_t deadline = time(nullptr) + timeout_s;
    while (out_open || err_open) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // Waking after 200 ms at the latest lets the deadline be checked while the child is
        // silent.
        int n = poll(fds, 2, 200);
        if (n > 0) {
            if (out_open && (fds[0].revents & (POLLIN | POLLHUP)))
                drain(out[0], r.out, out_open);
            if (err_open && (fds[1].revents & (POLLIN | POLLHUP)))
                drain(err[0], r.err, err_open);
        }
        if (time(nullptr) > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    // Also reaps a child killed above: signal is then SIGKILL and exit_status stays -1.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

std::string expect_report(const ChildResult &r, const std::string &message)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << "stdout: " << r.out << "\nstderr: " << r.err;
    size_t lines = 0;
    for (char c : r.out)
        lines += c == '\n';
    EXPECT_EQ(lines, 1u) << r.out;
    EXPECT_NE(r.out.find(message), std::string::npos) << "expected '" << message << "' in: " << r.out;
    return r.out;
}

int spawn(const std::function<void()> &fn)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        fflush(stdout);
        _exit(0);
    }
    return pid;
}

int wait_exit(int pid)
{
    int status = 0;
    // -2 marks a failed wait, apart from -1 for death by a signal.
    if (waitpid(pid, &status, 0) != pid)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void *run_function(void *fn)
{
    (*static_cast<const std::function<void()> *>(fn))();
    return nullptr;
}

} // namespace

void run_on_thread_with_stack(const std::function<void()> &fn, size_t stack_bytes)
{
    pthread_attr_t attr;
    pthread_t th;
    // A wide guard below the stack: an overrun faults instead of landing in
    // whatever memory lies there.
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stack_bytes) != 0 ||
        pthread_attr_setguardsize(&attr, 1u << 20) != 0 ||
        pthread_create(&th, &attr, run_function, const_cast<std::function<void()> *>(&fn)) != 0)
        abort();
    // The thread uses fn by address, so it must end before this returns.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

bool become_another_user()
{
    constexpr unsigned kNobody = 65534;
    // Group first: once the user ids are dropped, the right to change group ids is gone.
    return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0;
}

namespace {

bool write_text(const char *file, const std::string &text)
{
    std::ofstream out(file);
    out << text;
    return bool(out.flush());
}

} // namespace

std::string enter_proc_hiding_other_users()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(): ") + strerror(errno);
    // Without this, mounts made here could propagate back to the namespace it was copied from.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount(MS_PRIVATE): ") + strerror(errno);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0)
        return std::string("mount(proc, hidepid=2): ") + strerror(errno);
    return "";
}

std::string enter_small_tmpfs(const std::string &dir, const char *size)
{
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before unshare: in a new user namespace without a map, getuid() gives the overflow
        // id.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("unshare(): ") + strerror(errno);
        // An unprivileged process may write gid_map only after denying setgroups. For uid 1000 the
        // map "0 1000 1" makes it root inside.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map the user namespace's ids";
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount(MS_PRIVATE): ") + strerror(errno);
    if (mount("zeltest", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
        return std::string("mount(tmpfs): ") + strerror(errno);
    return "";
}
