// Values used in place: their addresses stay good, in every process, while
// other keys grow, compact and split their tab; their tab is compacted in place.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/store_fixture.h"
#include "window/zel.window.h"
#include "zel.private.h"

namespace {

constexpr uint32_t kWin = 9;

class PinTest : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        zel = attach();
        pinned_key = keys_for(kWin, -1, -1, 1, "pinned")[0];
        others = keys_for(kWin, -1, -1, 6000, "other");
    }
    void TearDown() override
    {
        if (zel)
            zel_detach(zel);
        StoreTest::TearDown();
    }

    // Puts the pinned key with a 256-byte value and returns its pinned address.
    char *put_pinned()
    {
        zel_make_hash(pinned_key.data(), static_cast<uint32_t>(pinned_key.size()));
        zel_put_key_val_pinned(zel, nullptr, 256);
        EXPECT_NE(zel_uid, ZEL_UID_NONE);
        uid = zel_uid;
        uint32_t len = 0;
        char *val = zel_pin_uid_val(zel, uid, &len);
        EXPECT_EQ(len, 256u);
        return val;
    }

    // Puts and deletes keys of the same window until its tabs have grown,
    // split and compacted several times.
    void churn(ZEL *z, size_t count)
    {
        std::string val(40, 'v');
        for (size_t i = 0; i < count && i < others.size(); i++) {
            zel_make_hash(others[i].data(), static_cast<uint32_t>(others[i].size()));
            zel_put_key_val(z, val.data(), static_cast<uint32_t>(val.size()));
            if (i % 2 == 0)
                zel_del_key_val(z);
            zel_get_key_val_copy(z); // lookups compact too
        }
    }

    std::string read_value()
    {
        zel_make_hash(pinned_key.data(), static_cast<uint32_t>(pinned_key.size()));
        EXPECT_EQ(zel_get_key_val_copy(zel), ZEL_RET_FOUND);
        return std::string(zel_val, zel_val_len);
    }

    ZEL *zel = nullptr;
    std::string pinned_key;
    std::vector<std::string> others;
    uint32_t uid = ZEL_UID_NONE;
};

TEST_F(PinTest, ValueIsZeroedAlignedAndStaysPutThroughGrowthSplitsAndCompaction)
{
    char *val = put_pinned();
    ASSERT_NE(val, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(val) % 64, 0u);
    EXPECT_EQ(std::string(val, 256), std::string(256, '\0'));
    struct stat before;
    ASSERT_EQ(stat(tab_path(kWin, 0).c_str(), &before), 0);

    for (int round = 0; round < 4; round++) {
        memset(val, 'a' + round, 256);
        churn(zel, 1500 * (round + 1));
        EXPECT_EQ(read_value(), std::string(256, 'a' + round)) << "round " << round;
    }
    const ZEL_WIN_MMAP &w = zel->zel_mmap->wins[kWin];
    EXPECT_GT(w.tabs_parted, 0u);
    EXPECT_GT(w.tabs_shrunk, 0u);
    EXPECT_GT(w.tabs_mmaps, 1u);
    // The pinned record's tab is still the same file, compacted in place.
    uint32_t tab = w.tabs[ZEL_UID{uid}.as_part.tab].tab;
    struct stat after;
    ASSERT_EQ(stat(tab_path(kWin, tab).c_str(), &after), 0);
    EXPECT_EQ(tab, 0u);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::string problem;
    EXPECT_EQ(verify_store(zel, &problem), 0u) << problem;
}

TEST_F(PinTest, InPlaceCompactionDropsTheGarbageAndKeepsEveryKey)
{
    char *val = put_pinned();
    memcpy(val, "pinned bytes", 12);
    churn(zel, 800); // one tab, no split yet: deletes leave garbage
    uint32_t tab = zel->zel_mmap->wins[kWin].tabs[ZEL_UID{uid}.as_part.tab].tab;
    zel_win_lock(zel, kWin);
    ZEL_TAB_MMAP *t = zel_tab_access(zel, kWin, tab);
    zel_tab_shrink(zel, kWin, static_cast<uint16_t>(tab));
    zel_win_unlock(zel, kWin);
    t = zel->tabs[kWin][tab].tab_mmap;
    // Only the gap in front of the pinned record can remain as garbage.
    EXPECT_LT(t->tab_data_free, 64u + 40u + 2 * 9u + 20u);
    EXPECT_EQ(read_value().substr(0, 12), "pinned bytes");
    for (size_t i = 0; i < 800; i++) {
        zel_make_hash(others[i].data(), static_cast<uint32_t>(others[i].size()));
        EXPECT_EQ(zel_get_key_val_copy(zel), i % 2 ? ZEL_RET_FOUND : ZEL_RET_NOT_FOUND) << i;
    }
    std::string problem;
    EXPECT_EQ(verify_store(zel, &problem), 0u) << problem;
}

TEST_F(PinTest, OtherProcessWritesThroughItsPinWhileThisOneChurns)
{
    put_pinned();
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    int pid = spawn([&] {
        ZEL *z = zel_attach_existing(dir(), "s");
        uint32_t len = 0;
        char *v = zel_pin_uid_val(z, uid, &len);
        CHILD_CHECK(v != nullptr && len == 256);
        char c;
        for (char round = 'A'; round < 'E'; round++) {
            CHILD_CHECK(read(go[0], &c, 1) == 1);
            memset(v, round, 256);
            CHILD_CHECK(write(done[1], &c, 1) == 1);
        }
        zel_detach(z);
    });
    for (char round = 'A'; round < 'E'; round++) {
        churn(zel, 1000 * (round - 'A' + 1));
        char c = 0;
        ASSERT_EQ(write(go[1], &c, 1), 1);
        ASSERT_EQ(read(done[0], &c, 1), 1);
        EXPECT_EQ(read_value(), std::string(256, round));
    }
    EXPECT_EQ(wait_exit(pid), 0);
}

// A compaction in place killed while copying its image leaves "<tab>.redo";
// whoever takes the window lock over from the dead owner applies it.
TEST_F(PinTest, RedoLeftByAKilledCompactionIsAppliedByTheNextOwner)
{
    char *val = put_pinned();
    memcpy(val, "survives", 8);
    churn(zel, 800);
    uint32_t tab = zel->zel_mmap->wins[kWin].tabs[ZEL_UID{uid}.as_part.tab].tab;
    std::string path = tab_path(kWin, tab);
    std::vector<uint8_t> before = read_file(path);

    zel_win_lock(zel, kWin);
    zel_tab_shrink(zel, kWin, static_cast<uint16_t>(tab));
    zel_win_unlock(zel, kWin);
    std::vector<uint8_t> compacted = read_file(path);
    ASSERT_NE(before, compacted);

    // Back to the state before the copy, with the redo image beside it.
    ZEL_TAB_MMAP *t = zel->tabs[kWin][tab].tab_mmap;
    memcpy(t, before.data(), std::min<size_t>(before.size(), zel->tabs[kWin][tab].tab_size));
    {
        FILE *f = fopen((path + ".redo").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(compacted.data(), 1, compacted.size(), f);
        fclose(f);
    }
    // The window lock of a process that died inside the compaction.
    int dead = spawn([] {});
    ASSERT_EQ(wait_exit(dead), 0);
    zel->zel_mmap->wins[kWin].lock.lock = static_cast<uint32_t>(dead);
    zel->zel_mmap->wins[kWin].lock.pid = dead;

    EXPECT_EQ(read_value().substr(0, 8), "survives");
    EXPECT_FALSE(std::filesystem::exists(path + ".redo"));
    EXPECT_EQ(read_file(path), compacted);
    std::string problem;
    EXPECT_EQ(verify_store(zel, &problem), 0u) << problem;
}

// Only a value stored to be used in place can be pinned: any other one moves
// with every compaction and split of its tab.
TEST_F(PinTest, ValueNotStoredToBeUsedInPlaceIsRefused)
{
    zel_make_hash(others[0].data(), static_cast<uint32_t>(others[0].size()));
    zel_put_key_val(zel, "plain", 5);
    uint32_t plain = zel_uid;
    uint32_t mmaps = zel->count_mmap;
    ChildResult r = run_in_child([&] {
        uint32_t len = 0;
        zel_pin_uid_val(zel, plain, &len);
    });
    char id[16];
    snprintf(id, sizeof id, "%08x", plain);
    std::string line = expect_report(r, "ERROR: zel_pin_uid_val(): the value of id ");
    EXPECT_NE(line.find(id), std::string::npos) << line;
    EXPECT_NE(line.find("was not stored to be used in place"), std::string::npos) << line;
    EXPECT_EQ(zel->count_mmap, mmaps);
}

// A thread pins and unpins all the time while another forks: the child finds
// the pin table free, pins, and detaches.
class PinThreads : public PinTest {};

TEST_F(PinThreads, ForkWhileAnotherThreadPins)
{
    put_pinned();
    ZEL_POS p = zel_pos_from_hash(zel_hash);
    std::atomic<bool> stop{false};
    std::thread pinner([&] {
        while (!stop.load()) {
            uint32_t len = 0;
            zel_unpin(zel, zel_pin_uid_val(zel, uid, &len));
        }
    });
    ChildResult r;
    int forks = 0;
    for (; forks < 20 && !r.timed_out && (forks == 0 || r.exit_status == 0); forks++)
        r = run_in_child(
            [&] {
                uint32_t len = 0;
                char *v = zel_pin_uid_val(zel, uid, &len);
                CHILD_CHECK(v != nullptr && len == 256);
                zel_detach(zel);
            },
            10);
    stop.store(true);
    pinner.join();
    EXPECT_FALSE(r.timed_out) << "fork " << forks << ": the child hung";
    EXPECT_EQ(r.exit_status, 0) << "fork " << forks << ": " << r.out;
    EXPECT_EQ(zel->zel_mmap->wins[p.win].lock.lock, 0u);
}

} // namespace
