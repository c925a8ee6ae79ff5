// Whether a process maps a file: the file this process maps at an address,
// and the answer for processes and threads in each stage of their lives.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/zel.base.h"
#include "support/child.h"
#include "support/store_fixture.h"

namespace {

class MapsTest : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        std::string name = std::string(dir()) + "/mapped";
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8192), 0);
        ASSERT_EQ(fstat(fd, &st_), 0);
        map_ = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(map_, MAP_FAILED);
        close(fd);
    }
    void TearDown() override
    {
        munmap(map_, 8192);
        StoreTest::TearDown();
    }

    struct stat st_ {};
    char *map_ = nullptr;
};

} // namespace

// The file at any byte of the mapping is the mapped file (on a plain file
// system what stat says of it); memory that is no file's has none.
TEST_F(MapsTest, TheFileAtAnAddressIsTheMappedOne)
{
    ZEL_MAPPED_FILE file;
    for (char *at : {map_, map_ + 8191}) {
        ASSERT_TRUE(zel_mapped_file_at(at, &file));
        EXPECT_EQ(file.dev_major, major(st_.st_dev));
        EXPECT_EQ(file.dev_minor, minor(st_.st_dev));
        EXPECT_EQ(file.inode, st_.st_ino);
    }
    int on_stack = 0;
    std::string on_heap(100, 'x');
    EXPECT_FALSE(zel_mapped_file_at(&on_stack, &file));
    EXPECT_FALSE(zel_mapped_file_at(on_heap.data(), &file));
}

// Maps it: this process, any thread of it by its own id, a forked child.
// Does not: a child that has run another program, a zombie, a process gone.
TEST_F(MapsTest, ProcessesAndThreadsThatMapTheFile)
{
    ZEL_MAPPED_FILE file;
    ASSERT_TRUE(zel_mapped_file_at(map_, &file));
    std::atomic<long> thread_tid{0};
    std::atomic<bool> stop{false};
    std::thread thread([&] {
        thread_tid = syscall(SYS_gettid);
        while (!stop)
            usleep(1000);
    });
    while (thread_tid == 0)
        usleep(1000);
    int forked = spawn([] {
        for (;;)
            pause();
    });
    int execed_pipe[2];
    ASSERT_EQ(pipe2(execed_pipe, O_CLOEXEC), 0);
    int execed = spawn([] { execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr)); });
    close(execed_pipe[1]);
    char c;
    EXPECT_EQ(read(execed_pipe[0], &c, 1), 0); // closed by the exec
    close(execed_pipe[0]);
    int zombie = spawn([] {});
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    int gone = spawn([] {});
    ASSERT_EQ(wait_exit(gone), 0);
    struct Case {
        const char *name;
        long id;
        ZEL_MAPS maps;
    } cases[] = {
        {"this process", getpid(), ZEL_MAPS::yes}, {"a thread of this process", thread_tid, ZEL_MAPS::yes},
        {"a forked child", forked, ZEL_MAPS::yes}, {"a child that runs another program", execed, ZEL_MAPS::no},
        {"a zombie", zombie, ZEL_MAPS::no},        {"a process gone", gone, ZEL_MAPS::no},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(zel_proc_maps(static_cast<uint32_t>(k.id), file), k.maps);
    }
    stop = true;
    thread.join();
    for (int pid : {forked, execed})
        kill(pid, SIGKILL);
    for (int pid : {forked, execed, zombie})
        wait_exit(pid);
}
