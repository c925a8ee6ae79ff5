// The wrapper class: its attach state, and one round trip per family of the
// interface through an object (results come back in the call registers).
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ZelStore.h"
#include "support/child.h"
#include "support/store_fixture.h"
#include "base/zel.defines.h"

namespace {

// Drives the wrapper class against a store in the fixture's directory. A typical test attaches an
// object, makes a key current with MakeHash, and then calls methods that take no key of their own,
// so the order of these calls matters. Return codes come back directly, while ids, values, lengths
// and item addresses are read from shared zel_ variables after the call. Cases in which the
// library may end the process run in a child, and the parent judges its exit and output.
class ZelStoreTest : public StoreTest {};

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether this process still maps any file of the directory.
bool maps_files_of(const std::string &dir)
{
    // The kernel lists each mapping of this process here with the path of its file. The match is
    // by substring, so a directory whose path merely begins with dir would count too.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(dir) != std::string::npos)
            return true;
    return false;
}

// Built from pointer and length, so the value needs no terminating zero and may contain zero
// bytes.
std::string val_text() { return std::string(zel_val, zel_val_len); }

TEST_F(ZelStoreTest, AttachStateFollowsEachLifetimeCall)
{
    std::string dir = dir_;
    ChildResult r = run_in_child([&] {
        struct Step {
            const char *what;
            std::function<bool(ZelStore &)> call; // its result, where it has one
            bool result;
            bool attached;
        };
        const char *d = dir.c_str();
        const Step steps[] = {
            {"constructed", [](ZelStore &) { return false; }, false, false},
            {"AttachExisting of a missing store", [&](ZelStore &s) { return s.AttachExisting(d, "s"); }, false, false},
            {"Attach creates it", [&](ZelStore &s) { return s.Attach(d, "s", 0); }, true, true},
            {"Detach",
             [](ZelStore &s) {
                 s.Detach();
                 // Detach gives no result; this false only matches the false expected in the
                 // table.
                 return false;
             },
             false, false},
            {"AttachExisting after Detach", [&](ZelStore &s) { return s.AttachExisting(d, "s"); }, true, true},
            {"Del", [](ZelStore &s) { return s.Del() != nullptr; }, true, false},
            {"AttachExisting after Del", [&](ZelStore &s) { return s.AttachExisting(d, "s"); }, false, false},
        };
        // One object goes through all steps, so each row starts from the state the row before it
        // left; reordering rows changes what they expect.
        ZelStore s;
        for (const Step &step : steps) {
            bool result = step.call(s);
            if (result != step.result || s.IsAttached() != step.attached) {
                printf("%s: result %d attached %d\n", step.what, result, s.IsAttached());
                _exit(2);
            }
        }
        // s goes out of scope unattached: the destructor must not detach
    });
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(store_dir()));
}

TEST_F(ZelStoreTest, DestructorDetachesAnAttachedObject)
{
    {
        ZelStore s;
        ASSERT_TRUE(s.Attach(dir(), "s", 0));
        s.MakeHash("k", 1);
        s.PutKeyVal("v", 1); // maps a tab besides the header
        // Shows that the check can see the mappings; without it the EXPECT_FALSE after the scope
        // could pass for nothing.
        EXPECT_TRUE(maps_files_of(store_dir()));
    }
    EXPECT_FALSE(maps_files_of(store_dir()));
}

TEST_F(ZelStoreTest, UnattachedObjectPassesTheNullHandleOn)
{
    const std::function<void(ZelStore &)> calls[] = {
        [](ZelStore &s) { s.Detach(); },
        [](ZelStore &s) {
            s.MakeHash("k", 1);
            s.GetKeyValCopy();
        },
    };
    for (const auto &call : calls) {
        // A report ends the process, so each call gets a child of its own.
        ChildResult r = run_in_child([&] {
            ZelStore s;
            call(s);
        });
        expect_report(r, ZEL_NULL_HANDLE_MESSAGE);
    }
}

TEST_F(ZelStoreTest, PutAndGetRoundTrip)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    s.MakeHash("key", 3);
    EXPECT_EQ(s.PutKeyVal("value", 5), uint32_t(ZEL_RET_PUT));
    // Kept in a local because later calls may set the shared variable again.
    uint32_t uid = zel_uid;
    ASSERT_NE(uid, ZEL_UID_NONE);
    EXPECT_EQ(s.GetKeyValCopy(), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(val_text(), "value");
    EXPECT_EQ(s.GetUidKeyCopy(uid), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(std::string(zel_key, zel_key_len), "key");
}

TEST_F(ZelStoreTest, ReplaceAndPutIfAbsentRoundTrip)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    s.MakeHash("user:42", 7);
    EXPECT_EQ(s.PutKeyValIfAbsent("ann", 3), uint32_t(ZEL_RET_PUT));
    uint32_t uid = zel_uid;
    EXPECT_EQ(s.PutKeyValIfAbsent("bob", 3), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(s.SetKeyVal("carol", 5), uint32_t(ZEL_RET_PUT | ZEL_RET_FOUND));
    // The replacement keeps the id of the first put, so ids held elsewhere still lead to this key.
    EXPECT_EQ(zel_uid, uid);
    EXPECT_EQ(s.GetKeyValCopy(), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(val_text(), "carol");
}

TEST_F(ZelStoreTest, CounterRoundTrip)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    s.MakeHash("hits", 4);
    EXPECT_EQ(s.AddKeyVal(5), uint32_t(ZEL_RET_FOUND)); // created with 5
    EXPECT_EQ(s.AddKeyVal(2), uint32_t(ZEL_RET_FOUND));
    // 5 + 2 = 7, which the next addend of -7 brings back to exactly 0.
    EXPECT_EQ(zel_val_long, 7);
    EXPECT_EQ(s.AddKeyVal(-7), uint32_t(ZEL_RET_FOUND)); // reaches 0: deleted
    EXPECT_EQ(s.GetKeyValCopy(), uint32_t(ZEL_RET_NOT_FOUND));
}

TEST_F(ZelStoreTest, QueueStepRoundTrip)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    char *items = static_cast<char *>(s.QNew(3, 4, 16, 1));
    ASSERT_NE(items, nullptr);
    EXPECT_TRUE(s.QIsReady());
    EXPECT_EQ(s.QPullTail(0), 0u);
    EXPECT_STREQ(zel_qiid_addr, "00000000");
    EXPECT_EQ(s.QPushHeadPullTail(1, 0, 1), 0u); // handed to queue 1 and taken back
    // Compares addresses, not text: item 0 lies at the start of the block QNew returned.
    EXPECT_EQ(zel_qiid_addr, items);
}

TEST_F(ZelStoreTest, RaceOfOneHorseStartsAtOnce)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    s.RaceInit("start", 5);
    // With a count of 1 there is nobody to wait for, so the call returns in this single thread;
    // the key then holds one byte, 1.
    s.RaceStart("start", 5, 1);
    s.MakeHash("start", 5);
    ASSERT_EQ(s.GetKeyValCopy(), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(zel_val_len, 1u);
    EXPECT_EQ(zel_val[0], 1);
}

TEST_F(ZelStoreTest, DelReportsTheSizeOfTheRemovedStore)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    std::string report = s.Del();
    EXPECT_FALSE(s.IsAttached());
    size_t tab = report.find('\t');
    // Must stop the test here: with no tab, npos + 1 wraps to 0 and substr would return the whole
    // report.
    ASSERT_NE(tab, std::string::npos) << report;
    EXPECT_GT(tab, 0u);
    EXPECT_EQ(report.substr(tab + 1), store_dir());
    EXPECT_FALSE(exists(store_dir()));
}

} // namespace
