// Stepping a child process one instruction at a time. A process can be
// killed between any two of its instructions, and random kills land on most
// of those moments once in thousands of runs; a test that steps the process
// looks at every one of them.
#pragma once

#include <sys/ptrace.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zel.h"

// Starts a child that attaches to store `name` under dir, runs before(z) and
// stops to be traced; run(z) is what it does then, until it exits with
// status 0. Returns its pid, the child stopped.
int spawn_traced(const char *dir, const char *name, const std::function<void(ZEL *)> &before,
                 const std::function<void(ZEL *)> &run);

// One line of /proc/<pid>/maps that maps a file.
struct FileMapping {
    uintptr_t start, end;
    uint64_t offset;
    bool exec;
    std::string path;
    bool operator==(const FileMapping &) const = default;
};
std::vector<FileMapping> file_mappings(int pid);

// How a Stepper moves a child on where stepping each instruction is not
// needed. Any change the test looks for over such a stretch must count as a
// failure (ran_freely()), never be passed over.
struct StepOptions {
    // Until it holds, the child runs from system call to system call (for
    // example until it has mapped the values of interest by itself).
    std::function<bool()> ready;
    // On x86-64, each call out of this program's code (into the C library:
    // formatting, /proc reads) runs at full speed to its return address. Off
    // where the stepped code writes what is looked at through such a call
    // (memcpy).
    bool run_calls_out = false;
};

// Moves a traced, stopped child on, one instruction at a time.
class Stepper {
  public:
    Stepper(int pid, StepOptions options = {});
    // Moves the child on; false when it has ended.
    bool next();
    uint32_t steps() const { return steps_; }
    // Whether the last move ran more than one instruction.
    bool ran_freely() const { return ran_freely_; }
    bool exited_ok() const;
    void kill_child();

  private:
    bool resume(__ptrace_request how);
    bool run_to(uint64_t at);
    bool in_own_code(uint64_t at) const;

    int pid_;
    StepOptions options_;
    bool ready_;
    std::vector<std::pair<uintptr_t, uintptr_t>> own_code_; // a forked child runs it at the same addresses
    bool was_in_own_ = false;
    bool ran_freely_ = false;
    int status_ = 0, sig_ = 0;
    uint32_t steps_ = 0;
};
