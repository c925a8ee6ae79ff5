// A file system that fills: every operation that makes the store take more
// space either works or ends with its one-line report, never with a signal.
// Each sweep runs in a private mount namespace on a small tmpfs of its own,
// with a filler file leaving 0 to 1,200 KiB free in 16 KiB steps (the store
// creation sweep: around the room a new store takes).
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"
#include "window/zel.window.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSkip = 77;
constexpr uint32_t kWin = 150, kRow = 200;
constexpr uint64_t kKiB = 1024;

uint64_t free_bytes(const std::string &dir)
{
    struct statvfs v;
    CHILD_CHECK(statvfs(dir.c_str(), &v) == 0);
    return uint64_t(v.f_bsize) * v.f_bfree;
}

// Takes all but `leave` free bytes of the file system with a file of
// allocated pages.
void fill_leaving(const std::string &dir, uint64_t leave)
{
    uint64_t free = free_bytes(dir);
    std::string filler = dir + "/filler";
    int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHILD_CHECK(fd >= 0);
    if (free > leave)
        CHILD_CHECK(posix_fallocate(fd, 0, static_cast<off_t>(free - leave)) == 0);
    close(fd);
}

struct Tally {
    int cases = 0, worked = 0, reported = 0, signalled = 0, other = 0;
    std::string first_other;

    // An outcome: worked, or ended with one report that names the cause.
    void add(const ChildResult &r, const std::vector<std::string> &reports)
    {
        cases++;
        if (r.signal != 0) {
            signalled++;
            note("signal " + std::to_string(r.signal));
            return;
        }
        if (r.exit_status == 0 && !r.timed_out) {
            worked++;
            return;
        }
        bool one_line = std::count(r.out.begin(), r.out.end(), '\n') == 1;
        for (const auto &text : reports)
            if (r.exit_status == 1 && one_line && r.out.find(text) != std::string::npos && room_figures_sound(r.out)) {
                reported++;
                return;
            }
        other++;
        note("status " + std::to_string(r.exit_status) + ": " + r.out + r.err);
    }
    // A room report gives the figures of the one growth that did not fit: more
    // than the free bytes, and no more than one step (a new file, or a growth
    // for one record of these tests), never the sum of a file's growth.
    static bool room_figures_sound(const std::string &line)
    {
        size_t at = line.find("requesting to expand tab by ");
        if (at == std::string::npos)
            return true;
        unsigned long growth = 0, available = 0;
        if (sscanf(line.c_str() + at, "requesting to expand tab by %lu but only %lu", &growth, &available) != 2)
            return false;
        return growth > available && growth <= ZEL_TAB_SIZE_NEW;
    }
    void note(const std::string &what)
    {
        if (first_other.empty())
            first_other = what;
    }
    std::string text(const char *path) const
    {
        char buf[256];
        snprintf(buf, sizeof buf, "%s: %d cases, %d worked, %d clean reports, %d signals, %d other", path, cases,
                 worked, reported, signalled, other);
        return buf;
    }
};

const std::vector<std::string> kRoomReports = {"ERROR: requesting to expand tab by ", "No space left on device"};

class FullFs : public CoreTest {
  protected:
    // Runs body in a child inside its own namespace with a tmpfs of `size`
    // (40 MiB by default) at mnt(); skips the test when the machine cannot
    // make one.
    void in_small_tmpfs(const std::function<void()> &body, const char *size = "40m")
    {
        fs::create_directories(mnt());
        ChildResult r = run_in_child(
            [&] {
                std::string why = enter_small_tmpfs(mnt(), size);
                if (!why.empty()) {
                    printf("%s\n", why.c_str());
                    _exit(kSkip);
                }
                body();
            },
            280);
        if (r.exit_status == kSkip)
            GTEST_SKIP() << "no private mount namespace with a tmpfs on this machine: " << r.out;
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        std::printf("%s", r.out.c_str());
    }

    std::string mnt() const { return dir_ + "/mnt"; }

    // For every free amount of the sweep: a fresh store prepared by `prepare`
    // (which returns the key the case works on), the file system filled, then
    // `act` in a child. Afterwards: which outcomes, and what `after` checks
    // of the store once the filler is gone.
    void sweep(const char *path, const std::function<std::string(ZEL *)> &prepare,
               const std::function<void(ZEL *, const std::string &)> &act,
               const std::function<void(const std::string &)> &planted = nullptr)
    {
        in_small_tmpfs([&] {
            Tally tally;
            for (uint64_t leave = 0; leave <= 1200 * kKiB; leave += 16 * kKiB) {
                ZEL *zel = zel_attach(mnt().c_str(), "s", 0);
                CHILD_CHECK(zel != nullptr);
                std::string key = prepare(zel);
                if (planted)
                    planted(mnt() + "/s.zel");
                fill_leaving(mnt(), leave);
                ChildResult r = run_in_child([&] { act(zel, key); }, 60);
                std::vector<std::string> reports = kRoomReports;
                if (planted)
                    reports.push_back("is not a regular file");
                tally.add(r, reports);
                CHILD_CHECK(!(planted && r.exit_status == 0)); // a planted link is never used
                unlink((mnt() + "/filler").c_str());
                if (r.exit_status == 0)
                    CHILD_CHECK(get(zel, key).has_value());
                zel_detach(zel);
                fs::remove_all(mnt() + "/s.zel");
            }
            printf("%s\n", tally.text(path).c_str());
            if (!tally.first_other.empty())
                printf("first unexpected outcome: %s\n", tally.first_other.c_str());
            CHILD_CHECK(tally.signalled == 0 && tally.other == 0);
            CHILD_CHECK(tally.reported > 0 && (planted || tally.worked > 0)); // the sweep crossed the boundary
        });
    }
};

// About 800 KB of records in tab 0 of kWin and 16 keys in row kRow: the
// returned key's put splits the tab.
const std::vector<std::string> &big_keys()
{
    static const std::vector<std::string> keys = keys_for(kWin, -1, -1, 100, "big");
    return keys;
}

std::string prepare_split(ZEL *zel)
{
    for (const auto &k : big_keys())
        put(zel, k, std::string(8000, 'b'));
    static const std::vector<std::string> row = keys_for(kWin, -1, kRow, 17);
    for (size_t i = 0; i < 16; i++)
        put(zel, row[i], "v");
    return row[16];
}

// About 560 KB live and 240 KB deleted in tab 0 of kWin: a copy lookup of
// the returned key compacts the tab (a delete never does).
std::string prepare_compaction(ZEL *zel)
{
    const std::vector<std::string> &keys = big_keys();
    for (const auto &k : keys)
        put(zel, k, std::string(8000, 'b'));
    for (size_t i = 0; i < 30; i++)
        del(zel, keys[i]);
    return keys.back();
}

void put_key(ZEL *zel, const std::string &key) { put(zel, key, "new"); }
void look_up(ZEL *zel, const std::string &key) { CHILD_CHECK(get(zel, key).has_value()); }

TEST_F(FullFs, PutThatSplitsNeverEndsBySignal) { sweep("put that splits", prepare_split, put_key); }

TEST_F(FullFs, LookupThatCompactsNeverEndsBySignal) { sweep("lookup that compacts", prepare_compaction, look_up); }

// A link planted at the names a split or a compaction makes, on a file system
// so full that no spare file can be made: the files are made by name, and the
// link's target is never written.
TEST_F(FullFs, PlantedLinksAreNotFollowedWhenNoSpareFileFits)
{
    const std::string target = dir_ + "/precious";
    std::ofstream(target) << "precious";
    auto plant = [&](const char *rel) {
        return [&, rel](const std::string &store) {
            std::string at = store + "/150/" + rel;
            CHILD_CHECK(symlink(target.c_str(), at.c_str()) == 0);
        };
    };
    sweep("put that splits, next tab a link", prepare_split, put_key, plant("0001.tab"));
    sweep("lookup that compacts, new file a link", prepare_compaction, look_up, plant("0000.tab.new"));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious");
}

// Creating a store and putting a key into nearly every window, with less
// room than that takes: a report, and either nothing of the store left behind
// (the creation failed) or a sound store (a put did); with the room, a sound
// store.
TEST_F(FullFs, CreatingAStoreNeverEndsBySignal)
{
    const std::vector<std::string> keys = keys_for(-1, -1, -1, 300); // a key in nearly every window
    auto create_and_fill = [&] {
        ZEL *z = zel_attach(mnt().c_str(), "s", 0);
        CHILD_CHECK(z != nullptr);
        for (const auto &k : keys)
            put(z, k, "v");
        CHILD_CHECK(verify_store(z) == 0);
    };
    in_small_tmpfs([&] {
        uint64_t before = free_bytes(mnt());
        ChildResult first = run_in_child(create_and_fill);
        CHILD_CHECK(first.exit_status == 0);
        uint64_t need = before - free_bytes(mnt());
        fs::remove_all(mnt() + "/s.zel");
        Tally tally;
        for (uint64_t leave :
             {uint64_t(0), need / 6, need / 3, need / 2, need * 5 / 6, need - 16 * kKiB, need, need + 16 * kKiB}) {
            fill_leaving(mnt(), leave);
            ChildResult r = run_in_child(create_and_fill);
            tally.add(r, kRoomReports);
            unlink((mnt() + "/filler").c_str());
            if (r.exit_status != 0 && !fs::is_empty(mnt())) {
                CHILD_CHECK(fs::exists(mnt() + "/s.zel/s.zel")); // the store, no temporary tree
                CHILD_CHECK(std::distance(fs::directory_iterator(mnt()), fs::directory_iterator()) == 1);
                ChildResult check = run_in_child([&] {
                    ZEL *z = zel_attach_existing(mnt().c_str(), "s");
                    CHILD_CHECK(z != nullptr && verify_store(z) == 0);
                });
                CHILD_CHECK(check.exit_status == 0);
            }
            fs::remove_all(mnt() + "/s.zel");
        }
        printf("%s (a new store with 300 keys takes %lu bytes)\n", tally.text("creating a store").c_str(),
               static_cast<unsigned long>(need));
        if (!tally.first_other.empty())
            printf("first unexpected outcome: %s\n", tally.first_other.c_str());
        CHILD_CHECK(tally.signalled == 0 && tally.other == 0 && tally.worked == 2);
    });
}

// What a process killed while it allocated a fresh tab leaves behind (none,
// some or all of the tab's pages, its header still zero, the window lock
// still its own), on a file system without room: the next put into the tab
// stores its key when every page is there, and otherwise makes the room
// report for exactly the missing pages; never a signal. With room again the
// put works and the store is sound.
TEST_F(FullFs, TabLeftPartlyAllocatedIsFinishedOrReported)
{
    const std::string key = keys_for(kWin, -1, -1, 1)[0];
    const uint32_t pages_all = ZEL_TAB_SIZE_NEW / ZEL_PAGE_SIZE;
    in_small_tmpfs([&] {
        for (uint32_t pages : {0u, 1u, 9u, pages_all}) {
            ZEL *zel = zel_attach(mnt().c_str(), "s", 0);
            CHILD_CHECK(zel != nullptr);
            std::string tab = mnt() + "/s.zel/150/0000.tab";
            int fd = open(tab.c_str(), O_RDWR);
            CHILD_CHECK(fd >= 0 && (pages == 0 || posix_fallocate(fd, 0, pages * ZEL_PAGE_SIZE) == 0));
            close(fd);
            ChildResult dead = run_in_child([&] { // dies holding the lock, as the allocating process did
                zel_win_lock(zel, kWin);
                _exit(0);
            });
            CHILD_CHECK(dead.exit_status == 0);
            fill_leaving(mnt(), 0);
            ChildResult r = run_in_child([&] { put(zel, key, "v"); });
            printf("%u of %u pages allocated: status %d %s", pages, pages_all, r.exit_status, r.out.c_str());
            if (pages == pages_all) {
                CHILD_CHECK(r.exit_status == 0);
            } else {
                bool one_line = std::count(r.out.begin(), r.out.end(), '\n') == 1;
                std::string want = "ERROR: requesting to expand tab by " +
                                   std::to_string((pages_all - pages) * ZEL_PAGE_SIZE) + " but only ";
                CHILD_CHECK(r.signal == 0 && r.exit_status == 1 && one_line);
                CHILD_CHECK(r.out.find(want) != std::string::npos && Tally::room_figures_sound(r.out));
            }
            unlink((mnt() + "/filler").c_str());
            ChildResult again = run_in_child([&] {
                ZEL *z = zel_attach_existing(mnt().c_str(), "s");
                CHILD_CHECK(z != nullptr);
                if (!get(z, key).has_value())
                    put(z, key, "v");
                CHILD_CHECK(get(z, key) == "v" && verify_store(z) == 0);
            });
            CHILD_CHECK(again.exit_status == 0);
            zel_detach(zel);
            fs::remove_all(mnt() + "/s.zel");
        }
    });
}

// A store on a file system of 8 MiB: it is created, and keys (of values that
// make some tabs grow) go in until a put finds no room for a tab, which it
// reports; no process ends by a signal, and a fresh process finds every key
// whose put returned, checks the store, and reports (or finds nothing) when
// a lookup needs a tab nobody has used.
TEST_F(FullFs, StoreOnAnEightMiBFileSystemTakesKeysUntilTheRoomReport)
{
    auto key = [](uint32_t i) { return "key-" + std::to_string(i); };
    auto val = [](uint32_t i) { return std::string(400 + i * 37 % 1500, char('a' + i % 26)); };
    in_small_tmpfs(
        [&] {
            auto *returned = static_cast<uint32_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
            CHILD_CHECK(returned != MAP_FAILED);
            ChildResult r = run_in_child(
                [&] {
                    ZEL *zel = zel_attach(mnt().c_str(), "s", 0);
                    CHILD_CHECK(zel != nullptr);
                    for (uint32_t i = 0; i < 100000; i++) {
                        put(zel, key(i), val(i));
                        *returned = i + 1;
                    }
                },
                120);
            bool one_line = std::count(r.out.begin(), r.out.end(), '\n') == 1;
            printf("%u puts returned; then: %s", *returned, r.out.c_str());
            CHILD_CHECK(r.signal == 0 && r.exit_status == 1 && one_line);
            CHILD_CHECK(r.out.find("ERROR: requesting to expand tab by ") != std::string::npos);
            CHILD_CHECK(Tally::room_figures_sound(r.out));
            CHILD_CHECK(*returned > 0);

            std::vector<bool> used(ZEL_WINS);
            for (uint32_t i = 0; i <= *returned; i++)
                used[pos_of(key(i)).win] = true;
            std::string unused_key;
            for (uint32_t i = 0; unused_key.empty(); i++)
                if (!used[pos_of(key(i)).win])
                    unused_key = key(i);
            ChildResult check = run_in_child([&] {
                ZEL *zel = zel_attach_existing(mnt().c_str(), "s");
                CHILD_CHECK(zel != nullptr);
                CHILD_CHECK(verify_store(zel) == 0);
                for (uint32_t i = 0; i < *returned; i++)
                    CHILD_CHECK(get(zel, key(i)) == val(i));
                printf("all found\n");
                fflush(stdout);
                CHILD_CHECK(!get(zel, unused_key).has_value());
            });
            printf("check: %s", check.out.c_str());
            CHILD_CHECK(check.signal == 0 && check.out.rfind("all found\n", 0) == 0);
            bool reported = check.exit_status == 1 && Tally::room_figures_sound(check.out) &&
                            check.out.find("ERROR: requesting to expand tab by ") != std::string::npos;
            CHILD_CHECK(check.exit_status == 0 || reported);
        },
        "8m");
}

} // namespace
