// The calls that return their errors: every failure a caller can act on comes
// back as a code with its one-line message, leaves nothing behind, and the
// process carries on; a failure under a lock still ends it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/store_fixture.h"

namespace fs = std::filesystem;

namespace {

// Provokes failures in the store library's returning calls and checks the error code, the message
// and what is left behind. Most refusals go through expect_error, which measures descriptors and
// mappings before the call and compares them afterwards. Cases that change the environment, the
// user id or end the process run in a forked child, so the test process keeps its own state. The
// key tests share the library's current key and last id: zel_make_hash sets the key that the
// following calls work on, and zel_uid must be read before another call can replace it.
constexpr uid_t kNobody = 65534;

// The count includes the entries "." and ".." and the descriptor that opendir itself holds, so it
// is three too high each time. Only the difference between two calls means anything.
size_t open_fds()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// Counts the lines of the whole process that end in ".tab", whichever store they belong to. The
// size test comes first because size() - 4 would wrap around on a shorter line.
size_t mappings_of_tabs()
{
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.size() > 4 && line.compare(line.size() - 4, 4, ".tab") == 0;
    return n;
}

class ErrorsTest : public StoreTest {
  protected:
    // Runs call, which must fail with `code` and a message holding `text`,
    // and leave no descriptor, mapping or temporary tree of the store behind
    // (a lookup's first touch of a tab maps it for the handle: not counted).
    void expect_error(const std::function<int()> &call, int code, const std::string &text)
    {
        // These counts are taken before the call runs. Anything the test itself opens or maps must
        // therefore exist before expect_error is entered, or be gone again when the call returns.
        size_t tabs = mappings_of_tabs();
        size_t fds = open_fds(), maps = mappings_under(dir_);
        EXPECT_EQ(call(), code) << zel_error();
        EXPECT_NE(std::string(zel_error()).find(text), std::string::npos) << zel_error();
        EXPECT_EQ(std::string(zel_error()).find('\n'), std::string::npos);
        EXPECT_EQ(open_fds(), fds);
        // Tabs mapped during the call are subtracted again. With 10 mappings before and 11 after,
        // of which one is a new tab, 11 - 1 gives 10 and the check holds.
        EXPECT_EQ(mappings_under(dir_) - (mappings_of_tabs() - tabs), maps);
        // A leftover is recognised by ".zel." inside its name. A finished store such as "s.zel"
        // does not match, because nothing follows its last letters. Only the direct entries of
        // dir_ are looked at.
        for (auto &e : fs::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().find(".zel."), std::string::npos) << e.path();
    }

    std::string sub(const char *name) const { return dir_ + "/" + name; }
};

// One broken starting state and what both attach calls must say about it. When existing_code is 0,
// existing_text is ignored and code and text apply to both calls.
struct AttachCase {
    const char *what;
    std::function<void(const std::string &dir)> make; // what lies at dir/s.zel
    int code;
    const char *text;
    int existing_code; // of zel_attach_existing_err, which creates nothing (0: the same)
    const char *existing_text;
};

TEST_F(ErrorsTest, AttachFailuresReturnTheirCodeAndMessage)
{
    zel_init();
    const std::vector<AttachCase> cases = {
        {"missing parent", [](const std::string &) {}, ENOENT, "mkdtemp(): 2: No such file or directory", ENOENT,
         "open(): 2: "},
        {"a file where the store's directory goes", [](const std::string &d) { std::ofstream(d + "/s.zel") << "x"; },
         ENOTDIR, "open(): 20: ", 0, ""},
        {"a directory without header", [](const std::string &d) { fs::create_directory(d + "/s.zel"); },
         ZEL_ERR_NOT_A_STORE, "is not a store: it exists without its header file", ENOENT, "open(): 2: "},
        {"a short header",
         [](const std::string &d) {
             fs::create_directory(d + "/s.zel");
             // The five letters written here are the 5 bytes the expected message counts.
             std::ofstream(d + "/s.zel/s.zel") << "short";
         },
         ZEL_ERR_NOT_A_STORE, "its header file has 5 bytes instead of", 0, ""},
        {"a directory as header", [](const std::string &d) { fs::create_directories(d + "/s.zel/s.zel"); },
         ZEL_ERR_NOT_A_STORE, "is not a regular file", EISDIR, "open(): 21: "},
        {"a header of the right size holding other bytes",
         [](const std::string &d) {
             fs::create_directory(d + "/s.zel");
             std::ofstream f(d + "/s.zel/s.zel");
             // The length has to pass the size check, so that the refusal comes from the contents:
             // the expected text names window 0 and not a number of bytes.
             f << std::string(1069056, '\xA5');
         },
         ZEL_ERR_DAMAGED, "is damaged or no store: window 0 has", 0, ""},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const AttachCase &c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case gets its own directory, so nothing one case leaves on disk can influence the
        // next.
        std::string d = sub(("case" + std::to_string(i)).c_str());
        if (i != 0) // the first case's directory is missing on purpose
            fs::create_directory(d);
        c.make(d);
        // A value that is neither NULL nor a real handle shows a write of either kind. It is only
        // compared, never followed.
        ZEL *zel = reinterpret_cast<ZEL *>(1);
        expect_error([&] { return zel_attach_err(d.c_str(), "s", 0, &zel); }, c.code, c.text);
        EXPECT_EQ(zel, reinterpret_cast<ZEL *>(1)) << "the result is left alone";
        // Runs on the same directory after the first call failed, so it also depends on that call
        // having changed nothing. The directory without header must still lack it here to give
        // ENOENT from open().
        expect_error([&] { return zel_attach_existing_err(d.c_str(), "s", &zel); },
                     c.existing_code ? c.existing_code : c.code, c.existing_code ? c.existing_text : c.text);
        // Only the first case can trip this check, since the loop created the directories of the
        // others itself.
        EXPECT_FALSE(i == 0 && fs::exists(d)) << "nothing is created";
    }
    ZEL *zel = nullptr;
    expect_error([&] { return zel_attach_existing_err(dir(), "none", &zel); }, ENOENT, "open(): 2: ");
    EXPECT_FALSE(fs::exists(store_dir("none"))) << "nothing is created";
    expect_error([&] { return zel_attach_err(nullptr, "s", 0, &zel); }, EINVAL, "must not be NULL");
    expect_error([&] { return zel_attach_err(dir(), "s", 0, nullptr); }, EINVAL, "must not be NULL");
    // 300 characters are more than the 255 that Linux file systems commonly allow for one name.
    // The expected text shows that the refusal comes from formatting the path.
    std::string long_name(300, 'n');
    expect_error([&] { return zel_attach_err(dir(), long_name.c_str(), 0, &zel); }, ENAMETOOLONG,
                 "=snprintf() too big!");
}

TEST_F(ErrorsTest, AttachWithoutTheMonitorLeavesNoHandle)
{
    zel_init();
    ChildResult r = run_in_child([&] {
        // Changed in the child only, so the search path of the test process stays usable for later
        // tests.
        setenv("PATH", "/nonexistent", 1);
        ZEL *zel = nullptr;
        CHILD_CHECK(zel_attach_err(dir(), "s", 1, &zel) == ENOENT);
        CHILD_CHECK(strstr(zel_error(), "'which zel.monitor' found nothing") != nullptr);
        CHILD_CHECK(zel == nullptr);
        // A forked child inherits its parent's mappings, so zero can only hold because the test
        // attaches no store before the fork.
        CHILD_CHECK(mappings_under(dir_) == 0);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out;
}

// Root passes every permission check: these run as another user.
TEST_F(ErrorsTest, PermissionsRefusedReturnEacces)
{
    zel_init();
    ZEL *mine = attach("mine"); // root's store: 0700 directory, 0600 files
    zel_detach(mine);
    std::string open_dir = sub("open");
    fs::create_directory(open_dir);
    // A separate chmod is needed because the mode given at creation is cut by the umask. Mode 0777
    // lets the other user create its own directory in here.
    chmod(open_dir.c_str(), 0777);
    std::string shut = sub("shut");
    fs::create_directory(shut);
    // Others may enter and list this directory but not create entries in it, which is what makes
    // mkdtemp() fail with 13, EACCES.
    chmod(shut.c_str(), 0755);
    // The other user must be able to pass through the parent directory. Otherwise "open" would be
    // out of reach, and the refusal for "mine" would come from the parent and not from the store's
    // own mode.
    chmod(dir(), 0755);
    ChildResult r = run_in_child([&] {
        // Needs root to succeed. Root gives up all its user ids with this call and cannot take
        // them back, so it happens in the child, and the parent keeps the rights to clean up.
        CHILD_CHECK(setuid(kNobody) == 0);
        ZEL *zel = nullptr;
        CHILD_CHECK(zel_attach_err(shut.c_str(), "s", 0, &zel) == EACCES); // cannot create in it
        CHILD_CHECK(strstr(zel_error(), "mkdtemp(): 13: ") != nullptr);
        CHILD_CHECK(zel_attach_err(dir(), "mine", 0, &zel) == EACCES); // another user's store
        CHILD_CHECK(zel_attach_existing_err(dir(), "mine", &zel) == EACCES);
        // A store of its own in a directory it may no longer change.
        std::string p = open_dir + "/p";
        // Created after the change of user, so that user owns it and may change its mode below.
        CHILD_CHECK(mkdir(p.c_str(), 0755) == 0);
        CHILD_CHECK(zel_attach_err(p.c_str(), "s", 0, &zel) == 0);
        // Without write permission on the directory its entries can be neither removed nor
        // renamed, even by their owner.
        CHILD_CHECK(chmod(p.c_str(), 0555) == 0);
        char *report = nullptr;
        CHILD_CHECK(zel_del_err(zel, &report) == EACCES);
        CHILD_CHECK(strstr(zel_error(), "ERROR: cannot remove '") != nullptr);
        CHILD_CHECK(chmod(p.c_str(), 0755) == 0);
        CHILD_CHECK(zel_del_err(zel, &report) == 0); // the handle stayed attached
        CHILD_CHECK(strstr(report, "s.zel") != nullptr);
    });
    EXPECT_EQ(r.exit_status, 0) << r.out;
}

TEST_F(ErrorsTest, DeleteAndDetachRefuseAHandleThatIsNotAttached)
{
    zel_init();
    ZEL *zel = attach();
    ZEL *gone = attach("gone");
    zel_detach(gone);
    char *report = nullptr;
    expect_error([&] { return zel_del_err(gone, &report); }, ZEL_ERR_NOT_ATTACHED, "is not attached");
    expect_error([&] { return zel_del_err(nullptr, &report); }, ZEL_ERR_NOT_ATTACHED, "zel must not be NULL");
    expect_error([&] { return zel_detach_err(gone); }, ZEL_ERR_NOT_ATTACHED, "is not attached");
    // A missing report pointer is refused before anything is deleted: the next line still deletes
    // the same store through the same handle.
    EXPECT_EQ(zel_del_err(zel, nullptr), EINVAL);
    ASSERT_EQ(zel_del_err(zel, &report), 0) << zel_error();
    EXPECT_NE(std::string(report).find("s.zel"), std::string::npos);
    EXPECT_FALSE(fs::exists(store_dir()));
    ZEL *again = attach("again");
    EXPECT_EQ(zel_detach_err(again), 0);
}

TEST_F(ErrorsTest, KeyOperationsRefuseBadArgumentsBeforeTheirLock)
{
    zel_init();
    ZEL *zel = attach();
    uint32_t result = 0;
    // Makes the current key NULL, which the put below must notice. The key stays current until the
    // next zel_make_hash.
    zel_make_hash(nullptr, 5);
    expect_error([&] { return zel_put_key_val_err(zel, "v", 1, &result); }, EINVAL, "the current key is NULL");
    zel_make_hash("k", 1);
    // The length is 4294967287 and the value is NULL, so the size must be refused before a byte of
    // the value is read.
    expect_error([&] { return zel_put_key_val_err(zel, nullptr, UINT32_MAX - 8, &result); }, E2BIG,
                 "cannot fit in a tab below 4 GiB");
    expect_error([&] { return zel_put_key_val_err(zel, "v", 1, nullptr); }, EINVAL, "must not be NULL");
    ASSERT_EQ(zel_put_key_val_err(zel, "v", 1, &result), 0);
    EXPECT_EQ(result, uint32_t(ZEL_RET_PUT));
    // Saved now because later calls work with other ids; it is used again for the detached handle
    // at the end.
    uint32_t uid = zel_uid;
    expect_error([&] { return zel_get_uid_val_copy_err(zel, ZEL_UID_NONE, &result); }, EINVAL, "is no key's id");
    ASSERT_EQ(zel_get_uid_val_copy_err(zel, uid, &result), 0);
    EXPECT_EQ(result, uint32_t(ZEL_RET_FOUND));
    EXPECT_EQ(std::string(zel_val, zel_val_len), "v");
    // Windows run from 0 to 255, so ZEL_WINS, which is 256, is the first number out of range.
    uint32_t win = ZEL_WINS, tab = 0;
    expect_error([&] { return zel_tab_copy_iterate_err(zel, &win, &tab); }, EINVAL, "ERROR: no tab 0 in window 256");
    win = 3;
    tab = 1;
    expect_error([&] { return zel_tab_copy_iterate_err(zel, &win, &tab); }, EINVAL, "ERROR: no tab 1 in window 3");
    tab = 0;
    // Tab 0 is the only tab of window 3, as the refusal of tab 1 showed. After copying it the call
    // moves the position on to window 4.
    EXPECT_EQ(zel_tab_copy_iterate_err(zel, &win, &tab), 0);
    EXPECT_EQ(win, 4u);
    ZEL *gone = attach("gone");
    zel_detach(gone);
    expect_error([&] { return zel_put_key_val_err(gone, "v", 1, &result); }, ZEL_ERR_NOT_ATTACHED, "is not attached");
    expect_error([&] { return zel_get_uid_val_copy_err(gone, uid, &result); }, ZEL_ERR_NOT_ATTACHED, "is not attached");
    zel_detach(zel);
}

TEST_F(ErrorsTest, PinsOnlyValuesStoredForUseInPlace)
{
    zel_init();
    ZEL *zel = attach();
    zel_make_hash("plain", 5);
    zel_put_key_val(zel, "value", 5);
    uint32_t plain = zel_uid;
    char *val = nullptr;
    uint32_t len = 0;
    expect_error([&] { return zel_pin_uid_val_err(zel, plain, &val, &len); }, ZEL_ERR_NOT_IN_PLACE,
                 "was not stored to be used in place");
    expect_error([&] { return zel_pin_uid_val_err(zel, ZEL_UID_NONE, &val, &len); }, EINVAL, "is no key's id");
    // Deletes "plain", which is still the current key after the two refused pins. Its saved id
    // then names no key, and the error changes from ZEL_ERR_NOT_IN_PLACE to ENOENT.
    zel_del_key_val(zel);
    expect_error([&] { return zel_pin_uid_val_err(zel, plain, &val, &len); }, ENOENT, "no key has id");
    EXPECT_EQ(val, nullptr);
    void *items = nullptr;
    ASSERT_EQ(zel_q_new_err(zel, 3, 4, 16, 1, &items), 0) << zel_error();
    // Setting up queues stores this key for use in place, which gives the test a value that can be
    // pinned. The lookup that follows puts its id into zel_uid.
    zel_make_hash("__qids", 6);
    ASSERT_EQ(zel_get_key_val_addr(zel), uint32_t(ZEL_RET_FOUND));
    ASSERT_EQ(zel_pin_uid_val_err(zel, zel_uid, &val, &len), 0) << zel_error();
    // The set-up asked for 3 queues, and at 12 bytes for each the value is 36 bytes long.
    EXPECT_EQ(len, 3u * 12u);
    int stack_byte;
    expect_error([&] { return zel_unpin_err(zel, &stack_byte); }, EINVAL, "is not a value used in place");
    // Gives back the pin taken above, and has to come before the detach that checks the count.
    EXPECT_EQ(zel_unpin_err(zel, val), 0);
    zel_detach(zel); // checks the mapping count the pins kept
}

struct QueueCase {
    uint32_t qs, items, item_size, nolock;
    const char *text;
};

TEST_F(ErrorsTest, QueueSetUpRefusalsLeaveTheStoreUnchanged)
{
    zel_init();
    ZEL *zel = attach();
    // Each row breaks one limit by the smallest step and keeps the other values valid. In the
    // fourth, for example, nolock is 4 with 4 items, where it must be below the number of items.
    const QueueCase cases[] = {
        {2, 4, 16, 1, "ERROR: qs must be > 2"},
        {3, 2, 16, 1, "ERROR: q_items must be > 2"},
        {3, 4, 16, 0, "ERROR: qids_nolock_max must be > 0"},
        {3, 4, 16, 4, "ERROR: qids_nolock_max must be < q_items"},
        {3, 4, 8, 1, "q_item_size must be > 8"},
    };
    void *items = nullptr;
    for (const QueueCase &c : cases) {
        SCOPED_TRACE(c.text);
        expect_error([&] { return zel_q_new_err(zel, c.qs, c.items, c.item_size, c.nolock, &items); }, ZEL_ERR_QUEUE,
                     c.text);
        // The refused set-up may have left another key current, so the key is set again in each
        // round. Not finding "__qs" shows that nothing was stored.
        zel_make_hash("__qs", 4);
        EXPECT_EQ(zel_get_key_val_copy(zel), uint32_t(ZEL_RET_NOT_FOUND));
    }
    EXPECT_EQ(zel_debug_disabled, 0) << "the quiet count is restored on the way out";
    uint32_t qid = 0;
    expect_error([&] { return zel_q_get_err(zel, &items); }, ZEL_ERR_QUEUE, "ERROR: could not get key '__qs'");
    expect_error([&] { return zel_q_del_err(zel); }, ZEL_ERR_QUEUE, "ERROR: have you called zel_q_(new|get)()?");
    expect_error([&] { return zel_q_new_name_err(zel, "a", 1, &qid); }, ZEL_ERR_QUEUE, "have you called");
    ASSERT_EQ(zel_q_new_err(zel, 3, 4, 16, 1, &items), 0) << zel_error();
    EXPECT_EQ(items, zel_qiid_addr);
    expect_error([&] { return zel_q_new_err(zel, 3, 4, 16, 1, &items); }, ZEL_ERR_QUEUE,
                 "ERROR: zel_q_new() already called");
    // A second handle on the same store gets past the check for a repeated call on one handle and
    // meets the check on the store's contents.
    ZEL *other = attach();
    expect_error([&] { return zel_q_new_err(other, 3, 4, 16, 1, &items); }, ZEL_ERR_QUEUE,
                 "the store has queues already");
    EXPECT_EQ(zel_debug_disabled, 0);
    ASSERT_EQ(zel_q_new_name_err(zel, "a", 1, &qid), 0);
    EXPECT_EQ(qid, 0u);
    expect_error([&] { return zel_q_new_name_err(zel, "a", 1, &qid); }, ZEL_ERR_QUEUE,
                 "unique queue name already exists!");
    expect_error([&] { return zel_q_get_name_err(zel, "b", 1, &qid); }, ZEL_ERR_QUEUE, "could not get key 'b'");
    void *other_items = nullptr;
    // The refused zel_q_new_err left this handle without queues, so it can still join those the
    // first handle made. Both handles then see id 0 for the name "a".
    ASSERT_EQ(zel_q_get_err(other, &other_items), 0) << zel_error();
    expect_error([&] { return zel_q_get_err(other, &other_items); }, ZEL_ERR_QUEUE, "zel_q_get() already called");
    ASSERT_EQ(zel_q_get_name_err(other, "a", 1, &qid), 0);
    EXPECT_EQ(qid, 0u);
    zel_detach(other);
    expect_error([&] { return zel_q_new_err(other, 3, 4, 16, 1, &items); }, ZEL_ERR_NOT_ATTACHED, "is not attached");
    EXPECT_EQ(zel_q_del_err(zel), 0);
    zel_detach(zel);
}

// An update callback runs under the key's window lock: a returning call made
// there that fails must still end the process, never unwind past the lock.
ZEL *callback_zel;
// The callback's parameters carry no handle, so it reaches the store through callback_zel. That
// handle has no queues set up, which is why the call inside must fail.
uint32_t call_err_under_lock(const char *, uint32_t)
{
    uint32_t qid;
    zel_q_new_name_err(callback_zel, "n", 1, &qid);
    return 0;
}

TEST_F(ErrorsTest, AFailureUnderALockStillEndsTheProcess)
{
    zel_init();
    ChildResult r = run_in_child([&] {
        callback_zel = attach();
        zel_make_hash("k", 1);
        // The key has to exist before the update, so that there is a value for the callback to be
        // called on.
        zel_put_key_val(callback_zel, "v", 1);
        zel_upd_callback_set(call_err_under_lock);
        zel_upd_key_val(callback_zel);
        // Reached only if the process survived the failing call, in which case the word appears in
        // the child's output.
        printf("returned\n");
    });
    expect_report(r, "ERROR: have you called zel_q_(new|get)()?");
}

} // namespace
