// A test program of the kind a user writes for their own store: it drives a
// store through the ZelStore class and reports in the Test Anything Protocol,
// so any TAP consumer can run it:
//
//     prove -v ./zel_tap_store [parent-dir]
//
// The store is made in a fresh directory under parent-dir (default /dev/shm)
// and deleted at the end. The exit status is the reporter's verdict.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ZelStore.h"
#include "zel/tap.h"

namespace {

std::string val_text() { return std::string(zel_val, zel_val_len); }

void test_put_and_get(ZelStore &store)
{
    store.MakeHash("greeting", 8);
    store.PutKeyVal("hello", 5);
    uint32_t uid = zel_uid;
    isnt_long(uid, ZEL_UID_NONE, "put gives the key an id");
    is_long(store.GetKeyValCopy(), ZEL_RET_FOUND, "the key is found");
    is(val_text().c_str(), "hello", "its value reads back");
    is_long(store.GetUidKeyCopy(uid), ZEL_RET_FOUND, "the id finds the key");
    is_strn(zel_key, "greeting", zel_key_len, "and copies it out");

    store.MakeHash("missing", 7);
    is_long(store.GetKeyValCopy(), ZEL_RET_NOT_FOUND, "a key never put is not found");
}

void test_counter(ZelStore &store)
{
    store.MakeHash("visits", 6);
    store.AddKeyVal(3);
    store.AddKeyVal(4);
    is_long(zel_val_long, 7, "a counter sums its adds");
    store.AddKeyVal(-7);
    is_long(store.GetKeyValCopy(), ZEL_RET_NOT_FOUND, "a counter at zero deletes itself");
}

void test_queue(ZelStore &store)
{
    const uint32_t inbox = 0, done = 1;
    char *items = static_cast<char *>(store.QNew(3, 8, 32, 2));
    ok(store.QIsReady(), "queues are set up");
    uint32_t qiid = store.QPullTail(inbox);
    is_long(qiid, 0, "the first pull takes the oldest item");
    is(zel_qiid_addr, "00000000", "a fresh item holds its id");
    strcpy(zel_qiid_addr, "worked on");
    store.QPushHead(done, qiid);
    store.QFlush(ZEL_QIID_NONE);
    is_long(store.QPullTail(done), qiid, "the item moves to the next queue");
    has_substr(items + qiid * 32, "worked", "without being copied");
}

void test_race(ZelStore &store)
{
    store.RaceInit("go", 2);
    store.RaceStart("go", 2, 1);
    pass("a race of one horse starts at once");
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = std::string(argc > 1 ? argv[1] : "/dev/shm") + "/zel_tap_store.XXXXXX";
    plan_tests(20);
    if (mkdtemp(dir.data()) == nullptr) {
        fail("make a directory for the store");
        return exit_status();
    }

    ZelStore store;
    ok(!store.AttachExisting(dir.c_str(), "example"), "no store before the first attach");
    if (!ok(store.Attach(dir.c_str(), "example", 0), "attach creates the store")) {
        skip(18, "no store");
        return exit_status();
    }
    ok(store.IsAttached(), "the object is attached");

    tap_set_test_case_name("put");
    test_put_and_get(store);
    tap_set_test_case_name("counter");
    test_counter(store);
    tap_set_test_case_name("queue");
    test_queue(store);
    tap_set_test_case_name("race");
    test_race(store);
    tap_set_test_case_name(nullptr);

    todo_start("keys are not listed by prefix yet");
    store.MakeHash("greet*", 6);
    is_long(store.GetKeyValCopy(), ZEL_RET_FOUND, "a wildcard finds keys");
    todo_end();

    std::string report = store.Del();
    diag("removed: %s", report.c_str());
    has_substr(report.c_str(), "example.zel", "delete reports what it removed");
    ok(!store.IsAttached(), "the object is unattached after delete");
    rmdir(dir.c_str());
    return exit_status();
}
