// One log for many processes.
//
// The parent creates a shared log in the store and starts its writer thread,
// which writes the log's lines to one file descriptor, here a file. Child
// processes join the log; from then on their log lines of priority LOG_INFO
// go into a buffer in the store (a copy under a short lock, no system call)
// and come out of the one writer, in one stream with one time base. Each line
// starts with "#", the seconds since the log started and the thread's short
// id; the first line of each thread tells which system thread the id stands for.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "zel.h"

// A log line with this thread's prefix.
#define LOG(...) zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, __VA_ARGS__)

namespace {

constexpr int kChildren = 3;
constexpr int kLinesPerChild = 4;

void child(const std::string &dir, int c)
{
    ZEL *zel = zel_attach_existing(dir.c_str(), "logging");
    zel_log_attach_existing(zel); // join the log the parent made
    for (int i = 0; i < kLinesPerChild; i++)
        LOG("child %d (pid %d): line %d", c, getpid(), i);
    zel_detach(zel); // leaves the log as well
}

} // namespace

int main()
{
    zel_init();
    std::string dir = "/dev/shm/zel_shared_log." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    ZEL *zel = zel_attach(dir.c_str(), "logging", 0);

    std::string log_name = dir + "/log.txt";
    int fd = open(log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    zel_log_thread_new(zel, 0, fd); // 0: the default buffer size
    LOG("parent: log started");

    pid_t pids[kChildren];
    for (int c = 0; c < kChildren; c++) {
        pids[c] = fork();
        if (pids[c] == 0) {
            child(dir, c);
            _exit(0);
        }
    }
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    LOG("parent: all children done");
    zel_log_thread_del(zel); // writes what is left, stops the writer
    close(fd);

    std::ifstream in(log_name);
    int ours = 0; // the lines this program logged
    for (std::string line; std::getline(in, line);) {
        printf("%s\n", line.c_str());
        ours += line.find(" child ") != std::string::npos || line.find(" parent: ") != std::string::npos;
    }
    zel_del(zel);
    unlink(log_name.c_str());
    rmdir(dir.c_str());
    printf("%d of our lines came through the shared log\n", ours);
    return ours == 2 + kChildren * kLinesPerChild ? 0 : 1;
}
