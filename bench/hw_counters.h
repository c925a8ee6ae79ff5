// Cycles and instructions of the calling process, read from the CPU's
// hardware counters around a piece of work: figures that hold still on a
// shared machine where wall-clock rates do not. The kernel may refuse the
// counters (no PMU in a VM, perf_event_paranoid, a container's seccomp
// filter); then available() is false and the work is timed by the clock only.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zb {

class HwCounters {
  public:
    struct Counts {
        double cycles = -1, insns = -1; // -1: not counted
    };

    // Counts user and kernel work; where the kernel allows only user space,
    // user space (user_only() says so).
    HwCounters()
    {
        for (bool user : {false, true}) {
            user_only_ = user;
            if (open_group())
                return;
        }
        error_ = errno;
    }
    ~HwCounters()
    {
        for (int fd : {insns_, cycles_})
            if (fd >= 0)
                close(fd);
    }
    HwCounters(const HwCounters &) = delete;
    HwCounters &operator=(const HwCounters &) = delete;

    bool available() const { return cycles_ >= 0; }
    bool user_only() const { return user_only_; }
    int error() const { return error_; }

    void start()
    {
        if (!available())
            return;
        ioctl(cycles_, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
        ioctl(cycles_, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
    }

    // The counts since start(), scaled up when the kernel had to share the
    // counters with other users for part of the time.
    Counts stop()
    {
        Counts c;
        if (!available())
            return c;
        ioctl(cycles_, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
        struct {
            uint64_t nr, enabled, running, values[2];
        } r{};
        if (read(cycles_, &r, sizeof r) != static_cast<ssize_t>(sizeof r) || r.nr != 2 || r.running == 0)
            return c;
        double scale = double(r.enabled) / double(r.running);
        c.cycles = double(r.values[0]) * scale;
        c.insns = double(r.values[1]) * scale;
        return c;
    }

  private:
    int open_one(uint64_t config, int group)
    {
        perf_event_attr a;
        memset(&a, 0, sizeof a);
        a.size = sizeof a;
        a.type = PERF_TYPE_HARDWARE;
        a.config = config;
        a.disabled = group < 0;
        a.exclude_kernel = user_only_;
        a.exclude_hv = 1;
        a.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
        return static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, group, 0));
    }
    bool open_group()
    {
        cycles_ = open_one(PERF_COUNT_HW_CPU_CYCLES, -1);
        if (cycles_ < 0)
            return false;
        insns_ = open_one(PERF_COUNT_HW_INSTRUCTIONS, cycles_);
        if (insns_ >= 0)
            return true;
        int e = errno;
        close(cycles_);
        cycles_ = -1;
        errno = e;
        return false;
    }

    int cycles_ = -1, insns_ = -1;
    bool user_only_ = false;
    int error_ = 0;
};

} // namespace zb
