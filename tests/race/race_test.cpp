// The start line: horses in several processes and threads wait for each other.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/store_fixture.h"
#include "zel.h"
#include "zel.private.h"

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Memory every process of a test sees.
template <typename T> T *shared_block()
{
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return new (p) T();
}

class RaceTest : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        zel = attach();
    }
    void TearDown() override
    {
        zel_detach(zel);
        StoreTest::TearDown();
    }
    // The count on the race line.
    int count(const std::string &name)
    {
        zel_make_hash(name.data(), static_cast<uint32_t>(name.size()));
        EXPECT_EQ(zel_get_key_val_copy(zel), uint32_t(ZEL_RET_FOUND));
        EXPECT_EQ(zel_val_len, 1u);
        return static_cast<uint8_t>(zel_val[0]);
    }
    ZEL *zel = nullptr;
};

// Horses that are threads of one process.
class RaceThreads : public RaceTest {};

struct Times {
    double last_arrival;
    double returned[3];
};

TEST_F(RaceThreads, ThreeHorsesInProcessesAndThreadsLeaveTogether)
{
    const std::string name = "race-3";
    zel_race_init(zel, name.data(), static_cast<uint32_t>(name.size()));
    EXPECT_EQ(count(name), 0);
    uint32_t mmaps = zel->count_mmap;
    Times *t = shared_block<Times>();

    // Horse 0 in another process, horse 1 in a thread of ours, horse 2 in a
    // second thread that comes last.
    int pid = spawn([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        zel_race_start(other, name.data(), static_cast<uint32_t>(name.size()), 3);
        t->returned[0] = now();
        zel_detach(other);
    });
    std::thread first([&] {
        zel_race_start(zel, name.data(), static_cast<uint32_t>(name.size()), 3);
        t->returned[1] = now();
    });
    usleep(300 * 1000);
    std::thread last([&] {
        t->last_arrival = now();
        zel_race_start(zel, name.data(), static_cast<uint32_t>(name.size()), 3);
        t->returned[2] = now();
    });
    first.join();
    last.join();
    EXPECT_EQ(wait_exit(pid), 0);
    for (double r : t->returned)
        EXPECT_GE(r, t->last_arrival);
    EXPECT_EQ(count(name), 3);
    EXPECT_EQ(zel->count_mmap, mmaps); // every pin was released
    munmap(t, sizeof *t);
}

TEST_F(RaceTest, OneHorseLeavesAtOnce)
{
    zel_race_init(zel, "solo", 4);
    double start = now();
    zel_race_start(zel, "solo", 4, 1);
    EXPECT_LT(now() - start, 1.0);
    EXPECT_EQ(count("solo"), 1);
}

TEST_F(RaceTest, CountThatCannotBeReachedTimesOut)
{
    // The count is one byte: 256 horses never come. The start waits its
    // time out before it reports (only a lower bound: a loaded machine makes
    // the wait longer, never shorter; the child is killed after 20 s).
    zel_race_init(zel, "never", 5);
    double start = now();
    ChildResult r = run_in_child([&] { zel_race_start(zel, "never", 5, 256); }, 20);
    expect_report(r, "ERROR: zel_race_start() timeout waiting for 256 horses but only got 1");
    EXPECT_GE(now() - start, 6.0);
}

TEST_F(RaceTest, ReportsMissingLineAndHandle)
{
    expect_report(run_in_child([&] { zel_race_start(zel, "nope", 4, 2); }),
                  "ERROR: zel_race_start() could not get key: 'nope'");
    const char *null_handle = "ERROR: zel must not be NULL; have you called zel_attach(_existing)()?";
    expect_report(run_in_child([] { zel_race_init(nullptr, "r", 1); }), null_handle);
    expect_report(run_in_child([] { zel_race_start(nullptr, "r", 1, 1); }), null_handle);
}

TEST_F(RaceTest, LineStartsAtZeroInReusedSpace)
{
    // In fixed-length mode a new record takes the place of a deleted one,
    // bytes and all; the race line must still start at 0.
    std::vector<std::string> keys = keys_for(7, -1, -1, 2, "rl");
    zel_set_is_fixed_len(zel, static_cast<uint32_t>(keys[0].size()), 1);
    zel_make_hash(keys[0].data(), static_cast<uint32_t>(keys[0].size()));
    zel_put_key_val(zel, "\x07", 1);
    ASSERT_EQ(zel_del_key_val(zel), uint32_t(ZEL_RET_FOUND));
    zel_race_init(zel, keys[1].data(), static_cast<uint32_t>(keys[1].size()));
    EXPECT_EQ(count(keys[1]), 0);
    zel_race_start(zel, keys[1].data(), static_cast<uint32_t>(keys[1].size()), 1);
    EXPECT_EQ(count(keys[1]), 1);
}

TEST_F(RaceThreads, WaitingHorsesSeeLaterHorsesAcrossSplitsAndCompaction)
{
    // The first horse waits in a thread of ours while we grow, fill with
    // garbage and overflow the rows of the race line's tab through the same
    // handle; the later horses come from other processes.
    std::vector<std::string> line = keys_for(-1, -1, -1, 1, "line");
    ZEL_HASH h;
    MurmurHash3_x64_128(line[0].data(), static_cast<int>(line[0].size()), 12345, &h);
    ZEL_POS p = zel_pos_from_hash(h);
    std::vector<std::string> same_tab = keys_for(p.win, p.tab2, -1, 16, "tab");
    std::vector<std::string> same_row = keys_for(p.win, -1, p.row, 24, "row");
    const char *name = line[0].data();
    const auto len = static_cast<uint32_t>(line[0].size());
    zel_race_init(zel, name, len);

    std::thread first([&] { zel_race_start(zel, name, len, 3); });
    usleep(100 * 1000);
    std::string val(500, 'x');
    ZEL_WIN_MMAP *win = &zel->zel_mmap->wins[p.win];
    uint64_t parted = win->tabs_parted, shrunk = win->tabs_shrunk;
    for (int round = 0; round < 4; round++)
        for (const auto *keys : {&same_tab, &same_row}) {
            for (const auto &k : *keys) {
                zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
                zel_put_key_val(zel, val.data(), static_cast<uint32_t>(val.size()) - round);
            }
            for (const auto &k : *keys) {
                zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
                ASSERT_EQ(zel_del_key_val(zel), uint32_t(ZEL_RET_FOUND));
            }
        }
    EXPECT_GT(uint64_t(win->tabs_parted), parted);
    EXPECT_GT(uint64_t(win->tabs_shrunk), shrunk);
    std::vector<int> later;
    for (int i = 0; i < 2; i++)
        later.push_back(spawn([&] {
            ZEL *other = zel_attach_existing(dir(), "s");
            zel_race_start(other, name, len, 3);
            zel_detach(other);
        }));
    for (int pid : later)
        EXPECT_EQ(wait_exit(pid), 0);
    first.join();
    EXPECT_EQ(count(line[0]), 3);
}

TEST_F(RaceThreads, ManyThreadsOfOneHandleRaceRepeatedly)
{
    // Horses of one handle pin and unpin the same line at the same moments.
    const int threads = 8, races = 20;
    for (int r = 0; r < races; r++) {
        std::string name = "many-" + std::to_string(r);
        zel_race_init(zel, name.data(), static_cast<uint32_t>(name.size()));
        uint32_t mmaps = zel->count_mmap;
        std::vector<std::thread> horses;
        for (int i = 0; i < threads; i++)
            horses.emplace_back([&] { zel_race_start(zel, name.data(), static_cast<uint32_t>(name.size()), threads); });
        for (auto &h : horses)
            h.join();
        ASSERT_EQ(count(name), threads);
        ASSERT_EQ(zel->count_mmap, mmaps);
    }
}

// A race may have 255 horses, and they may all be threads of one handle.
TEST_F(RaceThreads, TwoHundredFiftyFiveHorsesOfOneHandle)
{
    ChildResult r = run_in_child([&] {
        ZEL *zel = zel_attach(dir(), "s", 0);
        const std::string name = "crowd";
        zel_race_init(zel, name.data(), static_cast<uint32_t>(name.size()));
        uint32_t mmaps = zel->count_mmap;
        std::latch all_made(255);
        std::vector<std::thread> horses;
        for (int i = 0; i < 255; i++)
            horses.emplace_back([&] {
                all_made.arrive_and_wait();
                zel_race_start(zel, name.data(), static_cast<uint32_t>(name.size()), 255);
            });
        for (auto &h : horses)
            h.join();
        zel_make_hash(name.data(), static_cast<uint32_t>(name.size()));
        CHILD_CHECK(zel_get_key_val_copy(zel) == ZEL_RET_FOUND && static_cast<uint8_t>(zel_val[0]) == 255);
        CHILD_CHECK(zel->count_mmap == mmaps);
        zel_detach(zel);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

} // namespace
