// Store files that are not what the store made: a link or a FIFO at a tab's
// name, links planted at the names a split or a compaction creates, and the
// regular files a killed process leaves at those names.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWin = 77, kRow = 300;

enum class Planted { link, fifo, regular };

struct Case {
    const char *what;
    const char *name; // file of window kWin the case plants, by its own name
    Planted planted;
    bool lockable; // a handle without locking makes no spare files
    bool split;    // the put splits tab 0; otherwise it compacts tab 0
};

class Files : public CoreTest {
  protected:
    // Leaves window kWin so that putting the returned key splits tab 0 (its
    // row is full) or, for !split, compacts it (garbage above a fifth).
    std::string prepare(ZEL *zel, bool split)
    {
        if (split) {
            std::vector<std::string> row = keys_for(kWin, -1, kRow, 17);
            for (size_t i = 0; i < 16; i++)
                put(zel, row[i], "v");
            return row[16];
        }
        std::vector<std::string> keys = keys_for(kWin, -1, -1, 11, "c");
        for (size_t i = 0; i < 10; i++)
            put(zel, keys[i], std::string(100, 'x'));
        for (size_t i = 0; i < 5; i++)
            del(zel, keys[i]);
        return keys[10];
    }

    void plant(const std::string &at, Planted kind, const std::string &target)
    {
        switch (kind) {
        case Planted::link: ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); break;
        case Planted::fifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
        case Planted::regular: {
            std::ofstream(at) << std::string(5000, 'L'); // what a killed process left
            break;
        }
        }
    }
};

TEST_F(Files, NothingButARegularFileIsUsedAtAStoreFilesName)
{
    // "0000.tab" is replaced before the window's first use; the other names
    // are those the put makes.
    const std::vector<Case> cases = {
        {"tab is a link", "0000.tab", Planted::link, true, true},
        {"tab is a FIFO", "0000.tab", Planted::fifo, true, true},
        {"next tab is a link, no spare files", "0001.tab", Planted::link, false, true},
        {"next tab is a link, spare files", "0001.tab", Planted::link, true, true},
        {"compaction's new file is a link, no spare files", "0000.tab.new", Planted::link, false, false},
        {"compaction's new file is a link, spare files", "0000.tab.new", Planted::link, true, false},
        {"next tab left by a killed split", "0001.tab", Planted::regular, false, true},
        {"new file left by a killed compaction", "0000.tab.new", Planted::regular, false, false},
    };
    const std::string target = dir_ + "/precious";
    const std::string precious(ZEL_TAB_SIZE_NEW, '\0'); // reads as a fresh tab
    for (size_t c = 0; c < cases.size(); c++) {
        const Case &k = cases[c];
        SCOPED_TRACE(k.what);
        std::string name = "f" + std::to_string(c);
        std::ofstream(target, std::ios::trunc) << precious;
        ZEL *zel = attach(name.c_str());
        zel_set_is_lockable(zel, k.lockable);
        std::string planted_at = tab_path(kWin, 0, name.c_str());
        planted_at = planted_at.substr(0, planted_at.rfind('/') + 1) + k.name;
        bool first_use = std::string(k.name) == "0000.tab";
        if (first_use) {
            ASSERT_EQ(unlink(planted_at.c_str()), 0);
        }
        std::string key = first_use ? keys_for(kWin, -1, -1, 1)[0] : prepare(zel, k.split);
        plant(planted_at, k.planted, target);
        ChildResult r = run_in_child([&] { put(zel, key, "new"); }, 20);
        ASSERT_FALSE(r.timed_out) << "the put hung in open()";
        if (k.planted == Planted::regular) {
            EXPECT_EQ(r.exit_status, 0) << r.out;
            EXPECT_EQ(get(zel, key), "new");
            EXPECT_EQ(verify_store(zel), 0u);
        } else {
            expect_report(r, "ERROR: '" + planted_at + "' is not a regular file");
        }
        EXPECT_EQ(read_file(target).size(), precious.size());
        EXPECT_TRUE(read_file(target) == std::vector<uint8_t>(precious.begin(), precious.end()))
            << "the link's target was written";
        zel_detach(zel);
    }
}

// A ref pointing below the data area is damage: the report names both bounds.
TEST_F(Files, RefBelowTheDataAreaIsReportedWithBothBounds)
{
    ZEL *zel = attach();
    std::string key = keys_for(kWin, -1, -1, 1)[0];
    uint32_t uid = put(zel, key, "v");
    write_u32_at(tab_path(kWin, 0), 24 + uid_row(uid) * 128 + uid_ref(uid) * 8 + 4, 100);
    ChildResult r = run_in_child([&] { get(zel, key); });
    std::string line = expect_report(r, "INTERNAL: expected pos < 69632 but pos is 100 at win 77, tab 0; data area "
                                        "starts at 65560");
    EXPECT_EQ(line.substr(line.size() - 6), "65560\n") << "no errno text after a check of the file's bytes";
    zel_detach(zel);
}

} // namespace
