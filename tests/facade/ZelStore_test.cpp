// The wrapper class: its attach state, and one round trip per family of the
// interface through an object (results come back in the call registers).
#include <sys/stat.h>

#include <cerrno>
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

// Adds nothing to the fixture. The tests take the directory from dir_ or dir(), and store_dir()
// without a name is the path of the store "s" in it.
class ZelStoreTest : public StoreTest {};

// False on any failure of stat, so a path that cannot be reached counts as missing too.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether this process still maps any file of the directory.
bool maps_files_of(const std::string &dir)
{
    // Each line of the maps file ends with the path of the mapped file, if there is one. The
    // search is for a substring, so a path that merely begins with dir would match as well.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(dir) != std::string::npos)
            return true;
    return false;
}

// Built from the length register, so zero bytes in the value are kept. The registers hold the
// result of the latest call, so read them before making another.
std::string val_text() { return std::string(zel_val, zel_val_len); }

TEST_F(ZelStoreTest, AttachStateFollowsEachLifetimeCall)
{
    std::string dir = dir_;
    ChildResult r = run_in_child([&] {
        struct Step {
            const char *what;
            // Steps without a result of their own return false, which their row then expects.
            std::function<bool(ZelStore &)> call; // its result, where it has one
            bool result;
            bool attached;
        };
        const char *d = dir.c_str();
        // The order matters: all steps act on the same object and the same directory. The missing
        // store must be tried before Attach creates it, and the last AttachExisting needs Del to
        // have run.
        const Step steps[] = {
            {"constructed", [](ZelStore &) { return false; }, false, false},
            {"AttachExisting of a missing store", [&](ZelStore &s) { return s.AttachExisting(d, "s"); }, false, false},
            {"Attach creates it", [&](ZelStore &s) { return s.Attach(d, "s", 0); }, true, true},
            {"Detach",
             [](ZelStore &s) {
                 s.Detach();
                 return false;
             },
             false, false},
            {"AttachExisting after Detach", [&](ZelStore &s) { return s.AttachExisting(d, "s"); }, true, true},
            {"Del", [](ZelStore &s) { return s.Del() != nullptr; }, true, false},
            {"AttachExisting after Del", [&](ZelStore &s) { return s.AttachExisting(d, "s"); }, false, false},
        };
        ZelStore s;
        for (const Step &step : steps) {
            bool result = step.call(s);
            if (result != step.result || s.IsAttached() != step.attached) {
                printf("%s: result %d attached %d\n", step.what, result, s.IsAttached());
                // Status 2 keeps a wrong step apart from the library's own report, which exits
                // with 1.
                _exit(2);
            }
        }
        // s goes out of scope unattached: the destructor must not detach
    });
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // Also shows that the failed AttachExisting after Del did not create the store again.
    EXPECT_FALSE(exists(store_dir()));
}

TEST_F(ZelStoreTest, DestructorDetachesAnAttachedObject)
{
    {
        ZelStore s;
        ASSERT_TRUE(s.Attach(dir(), "s", 0));
        s.MakeHash("k", 1);
        s.PutKeyVal("v", 1); // maps a tab besides the header
        // Without this check the one after the scope could pass simply because the path never
        // appears in the maps.
        EXPECT_TRUE(maps_files_of(store_dir()));
    }
    EXPECT_FALSE(maps_files_of(store_dir()));
}

TEST_F(ZelStoreTest, UnattachedObjectPassesTheNullHandleOn)
{
    // The library's report ends the process, so the calls run in a child.
    ChildResult r = run_in_child([&] {
        ZelStore s;
        s.MakeHash("k", 1);
        s.GetKeyValCopy();
    });
    expect_report(r, ZEL_NULL_HANDLE_MESSAGE);
}

// The code of the zel::Error that call throws, or 0.
int thrown(const std::function<void()> &call, std::string *what = nullptr)
{
    // Catches zel::Error only; any other exception goes on to fail the test. When nothing is
    // thrown, *what keeps its old content, so check the code before the text.
    try {
        call();
    } catch (const zel::Error &e) {
        if (what)
            *what = e.what();
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind(e.message(), 0), 0u) << "what() starts with the message";
        return e.code().value();
    }
    return 0;
}

TEST_F(ZelStoreTest, FailuresThrowAndTheProgramCarriesOnWithItsDestructors)
{
    bool destroyed = false;
    struct Guard {
        bool &flag;
        ~Guard() { flag = true; }
    };
    std::string missing = dir_ + "/nonexistent";
    try {
        Guard g{destroyed};
        ZelStore s;
        s.Attach(missing.c_str(), "s", 0);
        ADD_FAILURE() << "Attach returned";
    } catch (const zel::Error &e) {
        // Locals are destroyed in reverse order, s before g, and both before the handler is
        // entered. The flag therefore also shows that unwinding got past the destructor of the
        // unattached store.
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("mkdtemp(): 2: No such file or directory"), std::string::npos);
        EXPECT_TRUE(dynamic_cast<const std::system_error *>(&e) != nullptr);
    }

    ZelStore s;
    EXPECT_FALSE(s.AttachExisting(missing.c_str(), "s")) << "no store is no error";
    mkdir(store_dir("bare").c_str(), 0700);
    std::string what;
    EXPECT_FALSE(s.AttachExisting(dir(), "bare")) << "a directory without a header holds no store";
    EXPECT_EQ(thrown([&] { s.Attach(dir(), "bare", 0); }, &what), ZEL_ERR_NOT_A_STORE);
    EXPECT_NE(what.find("is not a store"), std::string::npos) << what;
    EXPECT_FALSE(s.IsAttached());
    EXPECT_EQ(thrown([&] { s.Detach(); }), ZEL_ERR_NOT_ATTACHED);
    EXPECT_EQ(thrown([&] { s.Del(); }), ZEL_ERR_NOT_ATTACHED);

    // The same object that has just failed to attach, detach and delete must still be usable.
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    // The queue failures have to come before the successful QNew below, which creates what they
    // find missing.
    EXPECT_EQ(thrown([&] { s.QGet(); }, &what), ZEL_ERR_QUEUE);
    EXPECT_NE(what.find("could not get key '__qs'"), std::string::npos) << what;
    EXPECT_EQ(thrown([&] { s.QNew(2, 4, 16, 1); }, &what), ZEL_ERR_QUEUE);
    EXPECT_EQ(what, "ERROR: qs must be > 2: queue set-up refused");
    EXPECT_EQ(thrown([&] { s.QNewName("a", 1); }), ZEL_ERR_QUEUE);
    uint32_t win = 0, tab = 7;
    EXPECT_EQ(thrown([&] { s.TabCopyIterate(&win, &tab); }), EINVAL);
    // The smallest accepted count: 2 was refused above, 3 passes.
    EXPECT_NE(s.QNew(3, 4, 16, 1), nullptr);
    EXPECT_EQ(s.QNewName("a", 1), 0u);
    EXPECT_EQ(thrown([&] { s.QGetName("b", 1); }), ZEL_ERR_QUEUE);
    EXPECT_TRUE(s.IsAttached());

    // The key operations' checked forms.
    s.MakeHash(nullptr, 3);
    // MakeHash takes the null key without an error; it is the put that reports it.
    EXPECT_EQ(thrown([&] { s.PutKeyValErr("v", 1); }), EINVAL);
    s.MakeHash("k", 1);
    EXPECT_EQ(s.PutKeyValErr("v", 1), uint32_t(ZEL_RET_PUT));
    // Saved now because later calls overwrite zel_uid.
    uint32_t plain = zel_uid, len = 0;
    EXPECT_EQ(s.GetUidValCopyErr(plain), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(thrown([&] { s.GetUidValCopyErr(ZEL_UID_NONE); }), EINVAL);
    // The same uid was just read by copy, so it is valid; only use in place is refused.
    EXPECT_EQ(thrown([&] { s.PinUidValErr(plain, &len); }, &what), ZEL_ERR_NOT_IN_PLACE);
    EXPECT_NE(what.find("was not stored to be used in place"), std::string::npos) << what;
    s.MakeHash("__qids", 6);
    ASSERT_EQ(s.GetKeyValCopy(), uint32_t(ZEL_RET_FOUND));
    char *pinned = s.PinUidValErr(zel_uid, &len);
    // 36 bytes, 12 for each of the 3 queues made by QNew above.
    EXPECT_EQ(len, 3u * 12u);
    s.UnpinErr(pinned);
    // The pin was given back once already, so a second release is an error.
    EXPECT_EQ(thrown([&] { s.UnpinErr(pinned); }), EINVAL);
}

TEST_F(ZelStoreTest, PutAndGetRoundTrip)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    s.MakeHash("key", 3);
    EXPECT_EQ(s.PutKeyVal("value", 5), uint32_t(ZEL_RET_PUT));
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
    // FOUND without PUT means nothing was written. SetKeyVal below returns both bits, as it
    // replaces an existing value.
    EXPECT_EQ(s.PutKeyValIfAbsent("bob", 3), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(s.SetKeyVal("carol", 5), uint32_t(ZEL_RET_PUT | ZEL_RET_FOUND));
    // Replacing a value keeps the uid, so one saved earlier still leads to the key.
    EXPECT_EQ(zel_uid, uid);
    EXPECT_EQ(s.GetKeyValCopy(), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(val_text(), "carol");
}

TEST_F(ZelStoreTest, CounterRoundTrip)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    s.MakeHash("hits", 4);
    // Even the add that creates the counter returns FOUND. The value goes 5, then 5 + 2 = 7, then
    // 7 - 7 = 0.
    EXPECT_EQ(s.AddKeyVal(5), uint32_t(ZEL_RET_FOUND)); // created with 5
    EXPECT_EQ(s.AddKeyVal(2), uint32_t(ZEL_RET_FOUND));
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
    // With one horse expected, the caller completes the field itself, so this single thread is not
    // left waiting.
    s.RaceStart("start", 5, 1);
    s.MakeHash("start", 5);
    ASSERT_EQ(s.GetKeyValCopy(), uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(zel_val_len, 1u);
    // The value is one byte holding the number 1, not the digit.
    EXPECT_EQ(zel_val[0], 1);
}

TEST_F(ZelStoreTest, DelReportsTheSizeOfTheRemovedStore)
{
    ZelStore s;
    ASSERT_TRUE(s.Attach(dir(), "s", 0));
    std::string report = s.Del();
    EXPECT_FALSE(s.IsAttached());
    size_t tab = report.find('\t');
    ASSERT_NE(tab, std::string::npos) << report;
    EXPECT_GT(tab, 0u);
    // The rest of the line must equal the path exactly, so a trailing newline would fail here.
    EXPECT_EQ(report.substr(tab + 1), store_dir());
    EXPECT_FALSE(exists(store_dir()));
}

} // namespace
