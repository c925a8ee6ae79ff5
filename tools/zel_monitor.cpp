// zel.monitor PID DIR/NAME.zel
//
// Started by zel_attach() with delete_upon_process_exit set: waits until the
// process PID has ended, then removes the store directory DIR/NAME.zel. It
// removes nothing but a store directory (a real directory, not a symlink,
// whose name ends in ".zel" and which holds its header file NAME.zel), and it
// checks that again right before removing, since the tree may have changed
// while it waited.
//
// Exit status: 0 when the store was removed or was already gone, 1 when it
// refused or could not remove everything, 2 on bad arguments.
//
// What it did goes to the system log (ident "zel.monitor", LOG_USER) and, as
// the same line, to standard error. Standard input and output are let go at
// once so that the monitor never holds the attaching process's output pipe.

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int EXIT_REMOVED = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char *USAGE = "usage: zel.monitor PID DIR/NAME.zel\n"
                              "  waits until process PID has ended, then removes the store directory\n";

[[gnu::format(printf, 2, 3)]] void say(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

// A whole decimal number in 1..INT_MAX, nothing else.
bool parse_pid(const char *text, pid_t *pid)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > INT_MAX)
        return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

// "DIR/NAME.zel" without trailing slashes; empty when the name does not end in
// ".zel" or NAME is empty.
std::string store_dir_of(const char *arg)
{
    std::string dir = arg;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (base.size() <= 4 || base.compare(base.size() - 4, 4, ".zel") != 0)
        return {};
    return dir;
}

// What dir is: a store directory (why stays null), missing, or something
// else (why says what is wrong with it).
struct Check {
    bool is_store = false;
    bool is_missing = false;
    const char *why = nullptr;
};

Check check_store(const std::string &dir)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return {false, errno == ENOENT, errno == ENOENT ? "it does not exist" : strerror(errno)};
    if (S_ISLNK(st.st_mode))
        return {false, false, "it is a symbolic link"};
    if (!S_ISDIR(st.st_mode))
        return {false, false, "it is not a directory"};
    size_t slash = dir.rfind('/');
    std::string header = dir + "/" + (slash == std::string::npos ? dir : dir.substr(slash + 1));
    if (lstat(header.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {false, false, "it holds no header file"};
    return {true, false, nullptr};
}

// Blocks until pid has ended. pidfd_open + poll wakes exactly at the end; a
// kernel without pidfds gets a slow probe once a second.
void wait_for_end(pid_t pid)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        close(fd);
        return;
    }
    if (errno == ESRCH)
        return;
    // EPERM still means the process exists (it belongs to someone else).
    while (kill(pid, 0) == 0 || errno == EPERM)
        sleep(1);
}

struct Removal {
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t bytes = 0;
    uint64_t failed = 0;
    int first_errno = 0;
} removal;

int remove_entry(const char *path, const struct stat *st, int type, struct FTW *)
{
    bool is_dir = type == FTW_DP;
    if ((is_dir ? rmdir(path) : unlink(path)) != 0) {
        if (errno != ENOENT && removal.failed++ == 0)
            removal.first_errno = errno;
        return 0; // carry on: remove as much as possible
    }
    if (is_dir) {
        removal.dirs++;
    } else {
        removal.files++;
        if (S_ISREG(st->st_mode))
            removal.bytes += static_cast<uint64_t>(st->st_size);
    }
    return 0;
}

// Removes the tree without following symbolic links and without leaving the
// store's file system.
int remove_store(pid_t pid, const std::string &dir)
{
    if (nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0 && removal.failed++ == 0)
        removal.first_errno = errno;
    if (removal.failed != 0) {
        say(LOG_ERR, "process %d ended; could not remove all of store %s: %" PRIu64 " entries left (%s)", pid,
            dir.c_str(), removal.failed, strerror(removal.first_errno));
        return EXIT_REFUSED;
    }
    say(LOG_INFO, "process %d ended; removed store %s (%" PRIu64 " files, %" PRIu64 " directories, %" PRIu64 " bytes)",
        pid, dir.c_str(), removal.files, removal.dirs, removal.bytes);
    return EXIT_REMOVED;
}

// Input and output of the attaching process are not ours to keep; standard
// error stays for the log line.
void let_go_of_terminal()
{
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        if (null_fd > 2)
            close(null_fd);
    }
    // A new session: a Ctrl-C that ends the attaching process must not end
    // the monitor that cleans up after it.
    setsid();
}

} // namespace

int main(int argc, char **argv)
{
    pid_t pid = 0;
    if (argc != 3) {
        fprintf(stderr, "zel.monitor: expected 2 arguments, got %d\n%s", argc - 1, USAGE);
        return EXIT_USAGE;
    }
    if (!parse_pid(argv[1], &pid)) {
        fprintf(stderr, "zel.monitor: PID must be a positive decimal number, got '%s'\n%s", argv[1], USAGE);
        return EXIT_USAGE;
    }
    std::string dir = store_dir_of(argv[2]);
    if (dir.empty()) {
        fprintf(stderr, "zel.monitor: '%s' is not a store directory name (DIR/NAME.zel)\n%s", argv[2], USAGE);
        return EXIT_USAGE;
    }

    openlog("zel.monitor", LOG_PID | LOG_PERROR, LOG_USER);
    let_go_of_terminal();
    if (Check c = check_store(dir); !c.is_store) {
        say(LOG_ERR, "refusing to watch %s for process %d: not a store directory: %s", dir.c_str(), pid, c.why);
        return EXIT_REFUSED;
    }
    wait_for_end(pid);
    Check c = check_store(dir);
    if (c.is_missing) {
        say(LOG_INFO, "process %d ended; store %s is already gone", pid, dir.c_str());
        return EXIT_REMOVED;
    }
    if (!c.is_store) {
        say(LOG_ERR, "process %d ended; refusing to remove %s: not a store directory: %s", pid, dir.c_str(), c.why);
        return EXIT_REFUSED;
    }
    return remove_store(pid, dir);
}
