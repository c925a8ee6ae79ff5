/*
 * Moves a forked child through its code under ptrace, so that a test can look at it between moves.
 * spawn_traced returns the child in its first stop, and a Stepper takes over its pid. Each next()
 * goes through resume(), which restarts the child, waits for it and keeps the wait status and any
 * signal still to be delivered. After the child has ended, that status tells how.
 */
#include "support/trace.h"

#include <sys/user.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child.h"

int spawn_traced(const char *dir, const char *name, const std::function<void(ZEL *)> &before,
                 const std::function<void(ZEL *)> &run)
{
    int pid = spawn([&] {
        ZEL *z = zel_attach_existing(dir, name);
        CHILD_CHECK(z != nullptr);
        before(z);
        CHILD_CHECK(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
        raise(SIGSTOP);
        run(z);
    });
    int status = 0;
    // Without WUNTRACED, waitpid() reports a stop only for a traced child, so a stopped status
    // also shows that PTRACE_TRACEME took effect.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the child could not be traced";
    return pid;
}

std::vector<FileMapping> file_mappings(int pid)
{
    std::vector<FileMapping> maps;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);) {
        unsigned long start = 0, end = 0, offset = 0;
        char perms[8] = {};
        int path_at = 0;
        // %n is not counted in the result, hence 4. Anonymous mappings and names such as [heap]
        // have no slash at path_at and are left out.
        if (sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms, &offset, &path_at) == 4 &&
            path_at > 0 && line[static_cast<size_t>(path_at)] == '/')
            maps.push_back({start, end, offset, perms[2] == 'x', line.substr(static_cast<size_t>(path_at))});
    }
    return maps;
}

Stepper::Stepper(int pid, StepOptions options)
    : pid_(pid), options_(std::move(options)), ready_(!options_.ready || options_.ready())
{
    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    for (const FileMapping &m : file_mappings(getpid()))
        if (m.exec && m.path == exe)
            own_code_.emplace_back(m.start, m.end);
}

bool Stepper::in_own_code(uint64_t at) const
{
    return std::any_of(own_code_.begin(), own_code_.end(), [&](auto &r) { return at >= r.first && at < r.second; });
}

bool Stepper::next()
{
    // Taken before ready() is asked again: the move after which it first holds still ran from one
    // system call stop to another.
    ran_freely_ = !ready_;
    if (!ready_) {
        if (!resume(PTRACE_SYSCALL))
            return false;
        ready_ = options_.ready();
        return true;
    }
    if (!resume(PTRACE_SINGLESTEP))
        return false;
    steps_++;
#if defined(__x86_64__)
    if (!options_.run_calls_out)
        return true;
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0)
        return false;
    bool in_own = in_own_code(regs.rip);
    // The return address is on top of the stack, or two words below it when
    // the call goes through the lazy binder first (the procedure linkage
    // table pushes the relocation and the module).
    for (uint64_t word = 0; word < 3 && !in_own && was_in_own_; word++) {
        // The peeked word is the return value, so -1 can be real data and only errno tells a
        // failure.
        errno = 0;
        auto back = static_cast<uint64_t>(ptrace(PTRACE_PEEKDATA, pid_, regs.rsp + 8 * word, nullptr));
        if (errno == 0 && in_own_code(back)) {
            ran_freely_ = true;
            return run_to(back);
        }
    }
    was_in_own_ = in_own;
#endif
    return true;
}

bool Stepper::exited_ok() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

void Stepper::kill_child()
{
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
}

bool Stepper::resume(__ptrace_request how)
{
    if (ptrace(how, pid_, nullptr, sig_) != 0 || waitpid(pid_, &status_, 0) != pid_ || !WIFSTOPPED(status_))
        return false;
    // SIGTRAP comes from the tracing itself and is dropped; another signal is handed to the child
    // on the next resume.
    sig_ = WSTOPSIG(status_) == SIGTRAP ? 0 : WSTOPSIG(status_);
    return true;
}

// Runs the child until it comes to `at`: an int3 there, and on its trap the
// byte put back and the instruction pointer set back onto it.
bool Stepper::run_to([[maybe_unused]] uint64_t at)
{
#if defined(__x86_64__)
    errno = 0;
    long word = ptrace(PTRACE_PEEKTEXT, pid_, at, nullptr);
    // x86 is little-endian, so the word's low byte is the one at the target address; the others
    // are written back unchanged.
    if (errno != 0 || ptrace(PTRACE_POKETEXT, pid_, at, (word & ~0xFFL) | 0xCC) != 0)
        return false;
    user_regs_struct regs;
    // Stops for other signals go round again with the int3 still in place. Its trap leaves rip one
    // byte further: 0x1001 for a target of 0x1000.
    do {
        if (!resume(PTRACE_CONT) || ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0)
            return false;
    } while (WSTOPSIG(status_) != SIGTRAP || regs.rip != at + 1);
    regs.rip = at;
    return ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) == 0 && ptrace(PTRACE_POKETEXT, pid_, at, word) == 0;
#else
    return false;
#endif
}
