// The two process helpers of the interface: a command's output, and a child
// that runs another program.
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/zel.base.h"

__thread char *zel_backticks_buffer;
__thread uint32_t zel_backticks_buffer_size;
__thread uint32_t zel_backticks_buffer_used;

extern "C" char *zel_backticks(const char *command)
{
    if (zel_backticks_buffer == nullptr) {
        zel_backticks_buffer_size = ZEL_PAGE_SIZE;
        void *p = mmap(nullptr, zel_backticks_buffer_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
        zel_backticks_buffer = static_cast<char *>(p);
    }
    FILE *fp = popen(command, "r");
    ZEL_ASSERT(fp != nullptr, "popen('%s'): %u: ", command, errno);
    zel_backticks_buffer_used = 0;
    for (;;) {
        size_t room = zel_backticks_buffer_size - zel_backticks_buffer_used - 1;
        size_t got = fread(zel_backticks_buffer + zel_backticks_buffer_used, 1, room, fp);
        if (got == 0)
            break;
        zel_backticks_buffer_used += static_cast<uint32_t>(got);
        if (zel_backticks_buffer_size - zel_backticks_buffer_used <= 1) {
            void *p = zel_remap(zel_backticks_buffer, zel_backticks_buffer_size,
                                zel_backticks_buffer_size + ZEL_PAGE_SIZE);
            ZEL_ASSERT(p != MAP_FAILED, "mremap(): %u: ", errno);
            zel_backticks_buffer = static_cast<char *>(p);
            zel_backticks_buffer_size += ZEL_PAGE_SIZE;
        }
    }
    while (zel_backticks_buffer_used > 0) {
        char c = zel_backticks_buffer[zel_backticks_buffer_used - 1];
        if (c != ' ' && c != '\r' && c != '\n')
            break;
        zel_backticks_buffer_used--;
    }
    zel_backticks_buffer[zel_backticks_buffer_used] = '\0';
    (void)pclose(fp);
    return zel_backticks_buffer;
}

extern "C" pid_t zel_exec_child(const char *child_path, const char *child_file, const char *child_argument_1,
                                char *child_argument_2)
{
    pid_t pid = fork();
    ZEL_ASSERT(pid >= 0, "fork(): %d: ", errno);
    if (pid == 0) {
        execl(child_path, child_file, child_argument_1, child_argument_2, static_cast<char *>(nullptr));
        ZEL_ASSERT(false, "execl(child_path='%s', ...): %d: ", child_path, errno);
    }
    return pid;
}
