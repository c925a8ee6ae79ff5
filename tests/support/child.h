// Runs a piece of a test in a forked child and collects what it printed and
// how it ended: the way to test a check that ends the process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// A check inside a forked helper process: one line and status 2 on failure.
#define CHILD_CHECK(cond)                                                   \
    do {                                                                    \
        if (!(cond)) {                                                      \
            printf("child check failed at line %d: %s\n", __LINE__, #cond); \
            fflush(stdout);                                                 \
            _exit(2);                                                       \
        }                                                                   \
    } while (0)

struct ChildResult {
    int exit_status = -1; // exit status, or -1 when killed by a signal
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // everything it wrote on standard output
    std::string err;      // everything it wrote on standard error
    bool timed_out = false;
};

// Forks; the child runs fn and exits 0 when fn returns. The child is killed
// after timeout_s seconds.
ChildResult run_in_child(const std::function<void()> &fn, int timeout_s = 60);

// Checks a death: exit status 1 and exactly one line on standard output that
// contains `message`. Returns the line for further checks.
std::string expect_report(const ChildResult &r, const std::string &message);

// Fork helper for cooperating processes: starts fn in a child, returns its pid.
int spawn(const std::function<void()> &fn);
// Waits for pid; returns its exit status (-1 when killed by a signal).
int wait_exit(int pid);

// Runs fn on a new thread of this process whose stack has stack_bytes, and
// waits for it: code that must work on the small stacks callers give threads.
void run_on_thread_with_stack(const std::function<void()> &fn, size_t stack_bytes);

// Makes this process one of another user (uid and gid 65534, without
// privileges): the way to look at other processes as an unprivileged user
// does. False when this process may not (it does not run as root).
bool become_another_user();
// The status a child ends with when become_another_user() failed.
constexpr int kCannotBecomeAnotherUser = 77;
// Enters a mount namespace of this process's own in which /proc hides other
// users' processes (a proc mounted hidepid=2): to an unprivileged process,
// another user's entries are then missing though the processes live. Needs
// root; returns why not, or an empty text.
std::string enter_proc_hiding_other_users();
// Enters a mount namespace of this process's own (in a user namespace too
// when not privileged) and mounts a tmpfs of `size` (mount's size= text) at
// dir: a file system that fills, for the room reports. Returns why not, or an
// empty text.
std::string enter_small_tmpfs(const std::string &dir, const char *size);
