// Queues: set-up, names, argument checks, batching between processes, FIFO
// order, and a many-process stress run while unrelated keys grow, compact and
// split the windows that hold the queue arrays.
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/store_fixture.h"
#include "support/trace.h"
#include "zel.h"
#include "queue/zel.queue.h"
#include "window/zel.window.h"
#include "zel.private.h"

namespace {

const char *const kQueueKeys[] = {"__qs",    "__q_items", "__q_item_size",  "__qids_nolock_max", "__qids",
                                  "__qiids", "__q_lock",  "__q_items_addr", "__q_slots"};

bool key_exists(ZEL *zel, const char *key)
{
    zel_make_hash(key, static_cast<uint32_t>(strlen(key)));
    return zel_get_key_val_copy(zel) == ZEL_RET_FOUND;
}

// The shared list of qid from tail to head; checks that the walk ends at the
// head after exactly `size` items.
std::vector<uint32_t> shared_list(ZEL *zel, uint32_t qid)
{
    const ZEL_Q &q = zel->q;
    std::vector<uint32_t> items;
    uint32_t at = q.qids[qid].tail;
    while (at != ZEL_QIID_NONE && items.size() <= q.q_items) {
        items.push_back(at);
        at = q.qiids[at].next;
    }
    EXPECT_EQ(items.size(), q.qids[qid].size) << "qid " << qid;
    EXPECT_EQ(items.empty() ? ZEL_QIID_NONE : items.back(), q.qids[qid].head) << "qid " << qid;
    return items;
}

std::string format(const char *fmt, auto... args)
{
    char buf[512];
    snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

bool list_is_empty(const ZEL_QID_MMAP &l) { return l.head == ZEL_QIID_NONE && l.tail == ZEL_QIID_NONE && l.size == 0; }

std::vector<uint32_t> iota(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; i++)
        v.push_back(i);
    return v;
}

// A queue handle in another process, driven step by step through pipes, so a
// test can interleave two processes' queue calls exactly.
class Remote {
  public:
    enum Op : uint32_t { PULL, PUSH, PUSH_PULL, FLUSH, EXIT };
    struct Reply {
        uint32_t ret, qiid, addr_len;
        int64_t addr_off; // zel_qiid_addr - item area, -1 when null
    };

    Remote(const char *dir)
    {
        if (pipe(to_) != 0 || pipe(from_) != 0)
            abort();
        pid_ = spawn([&] { serve(dir); });
        close(to_[0]);
        close(from_[1]);
    }
    ~Remote()
    {
        uint32_t cmd[4] = {EXIT, 0, 0, 0};
        EXPECT_EQ(write(to_[1], cmd, sizeof cmd), ssize_t(sizeof cmd));
        EXPECT_EQ(wait_exit(pid_), 0);
        close(to_[1]);
        close(from_[0]);
    }
    Reply call(Op op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0)
    {
        uint32_t cmd[4] = {op, a, b, c};
        Reply r{};
        EXPECT_EQ(write(to_[1], cmd, sizeof cmd), ssize_t(sizeof cmd));
        EXPECT_EQ(read(from_[0], &r, sizeof r), ssize_t(sizeof r));
        return r;
    }
    uint32_t pull(uint32_t qid) { return call(PULL, qid).ret; }

  private:
    void serve(const char *dir)
    {
        close(to_[1]);
        close(from_[0]);
        ZEL *zel = zel_attach_existing(dir, "s");
        CHILD_CHECK(zel != nullptr);
        char *items = static_cast<char *>(zel_q_get(zel));
        for (;;) {
            uint32_t cmd[4];
            CHILD_CHECK(read(to_[0], cmd, sizeof cmd) == ssize_t(sizeof cmd));
            Reply r{};
            switch (cmd[0]) {
            case PULL: r.ret = zel_q_pull_tail(zel, cmd[1]); break;
            case PUSH: zel_q_push_head(zel, cmd[1], cmd[2]); break;
            case PUSH_PULL: r.ret = zel_q_push_head_pull_tail(zel, cmd[1], cmd[2], cmd[3]); break;
            case FLUSH: zel_q_flush(zel, cmd[1]); break;
            default: zel_detach(zel); _exit(0);
            }
            r.qiid = zel_qiid;
            r.addr_len = zel_qiid_addr_len;
            r.addr_off = zel_qiid_addr ? zel_qiid_addr - items : -1;
            CHILD_CHECK(write(from_[1], &r, sizeof r) == ssize_t(sizeof r));
        }
    }

    int to_[2], from_[2];
    int pid_;
};

class QueueTest : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        zel = attach();
    }
    void TearDown() override
    {
        if (zel)
            zel_detach(zel);
        StoreTest::TearDown();
    }
    // 3 queues, 10 items of 16 bytes, batches of 2.
    char *make_queues(uint32_t qs = 3, uint32_t items = 10, uint32_t size = 16, uint32_t batch = 2)
    {
        return static_cast<char *>(zel_q_new(zel, qs, items, size, batch));
    }
    ZEL *zel = nullptr;
};

TEST_F(QueueTest, SetUpPutsAllItemsOnQueueZeroInOrder)
{
    uint32_t xalloc = zel->count_xalloc;
    char *items = make_queues();
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(zel_q_is_ready(zel), 1u);
    EXPECT_EQ(zel->count_xalloc, xalloc); // the private lists live in the handle's slot
    EXPECT_EQ(zel->q.slot, 0u);
    EXPECT_EQ(zel_qiid_addr, items);
    EXPECT_EQ(zel_qiid_addr_len, 160u);
    EXPECT_EQ(std::string(items, 9), std::string("00000000\0", 9));
    EXPECT_EQ(std::string(items + 9 * 16, 9), std::string("00000009\0", 9));
    for (uint32_t i = 0; i < 10; i++) {
        char text[16];
        snprintf(text, sizeof text, "%08x", i);
        EXPECT_STREQ(items + i * 16, text);
        EXPECT_EQ(zel->q.qiids[i].last, i == 0 ? ZEL_QIID_NONE : i - 1);
    }
    EXPECT_EQ(shared_list(zel, 0), iota(0, 10));
    EXPECT_EQ(zel->q.qids[0].tail, 0u);
    EXPECT_EQ(zel->q.qids[0].head, 9u);
    for (uint32_t qid = 0; qid < 3; qid++) {
        EXPECT_TRUE(qid == 0 || list_is_empty(zel->q.qids[qid]));
        EXPECT_TRUE(list_is_empty(zel->q.qids_nolock_push[qid]));
        EXPECT_TRUE(list_is_empty(zel->q.qids_nolock_pull[qid]));
    }
    EXPECT_EQ(zel->q.q_lock->lock.lock, 0u); // taken once, to claim the creator's slot
    EXPECT_EQ(zel->q.q_slots->slots, 64u);
    EXPECT_EQ(zel->q.q_slots->slot_size, 192u);
    for (const char *key : kQueueKeys)
        EXPECT_TRUE(key_exists(zel, key)) << key;
}

TEST_F(QueueTest, SmallestAcceptedShapes)
{
    // A batch of 1 with 3 items, and items of 9 bytes (the id text and its NUL).
    char *items = make_queues(3, 3, 9, 1);
    EXPECT_STREQ(items + 2 * 9, "00000002");
    EXPECT_EQ(shared_list(zel, 0), iota(0, 3));
}

TEST_F(QueueTest, SetUpArgumentsAreCheckedBeforeTheStoreIsTouched)
{
    struct Case {
        uint32_t qs, items, size, batch;
        const char *message;
    } cases[] = {
        {2, 10, 16, 2, "ERROR: qs must be > 2"},
        {3, 2, 16, 1, "ERROR: q_items must be > 2"},
        {3, 10, 16, 0, "ERROR: qids_nolock_max must be > 0"},
        {3, 10, 16, 10, "ERROR: qids_nolock_max must be < q_items"},
        {3, 10, 8, 2, "ERROR: q_item_size must be > 8 to hold the item id text but is 8"},
        {3, 100000000, 1000, 2, "ERROR: key '__q_items_addr' would need 100000000000 bytes"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] { zel_q_new(zel, c.qs, c.items, c.size, c.batch); });
        expect_report(r, c.message);
        for (const char *key : kQueueKeys)
            EXPECT_FALSE(key_exists(zel, key)) << c.message << ": " << key;
    }
}

TEST_F(QueueTest, SecondSetUpIsRefusedUntilDeleted)
{
    make_queues();
    expect_report(run_in_child([&] { make_queues(); }), "ERROR: zel_q_new() already called");
    expect_report(run_in_child([&] { zel_q_get(zel); }), "ERROR: zel_q_get() already called");

    uint32_t xalloc = zel->count_xalloc, mmaps = zel->count_mmap;
    zel_q_del(zel);
    EXPECT_EQ(zel_q_is_ready(zel), 0u);
    EXPECT_EQ(zel->count_xalloc, xalloc);
    EXPECT_EQ(zel->count_mmap, mmaps - 5);
    EXPECT_EQ(zel->q.qids_nolock_push, nullptr);
    EXPECT_EQ(zel->q.qids_nolock_pull, nullptr);
    for (const char *key : kQueueKeys)
        EXPECT_FALSE(key_exists(zel, key)) << key;
    expect_report(run_in_child([&] { zel_q_del(zel); }), "ERROR: have you called zel_q_(new|get)()?");

    char *items = make_queues(4, 5, 32, 3);
    EXPECT_STREQ(items + 4 * 32, "00000004");
    EXPECT_EQ(shared_list(zel, 0), iota(0, 5));
}

// Another handle (another process, or one racing this one) that sets up
// queues on a store that has them is refused: it would add a second set of
// the reserved keys and work on queues of its own, beside the first one's.
TEST_F(QueueTest, SetUpOnAStoreWithQueuesIsRefusedInAnyHandle)
{
    auto entries = [&] {
        uint32_t w = 0, t = 0, n = 0;
        do {
            zel_tab_copy_iterate(zel, &w, &t);
            n += zel_tab->tab_refs_used;
        } while (w != 0 || t != 0);
        return n;
    };
    make_queues();
    uint32_t before = entries();
    ChildResult r = run_in_child([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        zel_q_new(other, 3, 10, 16, 2);
    });
    expect_report(r, "ERROR: zel_q_new(): the store has queues already; attach to them with zel_q_get()");
    EXPECT_EQ(entries(), before) << "a second set of queue keys";
}

// ---- a set-up killed half-way, or refused for want of room -------------------

const char *const kMakerKey = "__q_maker";

void expect_every_item_once(ZEL *zel);

// The set-up of a child ends at its k-th step (k from 1): killed, or through
// exit() as a failed check ends it.
uint32_t g_steps_left;
bool g_end_by_signal;
void end_at_step()
{
    if (--g_steps_left != 0)
        return;
    if (g_end_by_signal)
        raise(SIGKILL);
    exit(1);
}

constexpr int kSetUpDone = 10; // the set-up had fewer than k steps

int make_queues_ending_at(const char *dir, const char *name, uint32_t k, bool by_signal)
{
    return spawn([&] {
        ZEL *z = zel_attach_existing(dir, name);
        CHILD_CHECK(z != nullptr);
        g_steps_left = k;
        g_end_by_signal = by_signal;
        zel_q_new_step_hook = end_at_step;
        zel_q_new(z, 3, 10, 16, 2);
        _exit(kSetUpDone);
    });
}

// A set-up refused at its k-th step in a call that returns its errors.
void refuse_at_step()
{
    if (--g_steps_left == 0)
        ZEL_ASSERT_NOERRNO(false, "ERROR: refused at a set-up step");
}

// Whole queues as a set-up leaves them: all ten items on queue 0 in order.
void check_whole_queues(ZEL *z)
{
    const ZEL_Q &q = z->q;
    CHILD_CHECK(q.qs == 3 && q.q_items == 10 && q.q_item_size == 16 && q.qids_nolock_max == 2);
    uint32_t n = 0;
    for (uint32_t at = q.qids[0].tail; at != ZEL_QIID_NONE && n <= 10; at = q.qiids[at].next)
        CHILD_CHECK(at == n++);
    CHILD_CHECK(n == 10 && q.qids[0].size == 10 && q.qids[0].head == 9);
    CHILD_CHECK(q.qids[1].size == 0 && q.qids[2].size == 0);
}

// A set-up ended at any of its steps leaves the queues either whole or, to
// every other process, absent: zel_q_get answers as on a store without queues
// and the next zel_q_new makes them (also after a second set-up ended at the
// same step, inside its clearing of the first one's remains). Afterwards each
// reserved key is there once: a removal leaves none of them.
TEST_F(QueueTest, ASetUpEndedAtAnyStepLeavesWholeQueuesOrNone)
{
    for (bool by_signal : {true, false}) {
        uint32_t k = 1;
        for (;; k++) {
            SCOPED_TRACE((by_signal ? "killed at step " : "exit() at step ") + std::to_string(k));
            std::string name = std::string(by_signal ? "k" : "e") + std::to_string(k);
            ZEL *z = attach(name.c_str());
            int first = wait_exit(make_queues_ending_at(dir(), name.c_str(), k, by_signal));
            if (first == kSetUpDone) {
                zel_detach(z);
                break;
            }
            EXPECT_EQ(first, by_signal ? -1 : 1);
            int second = wait_exit(make_queues_ending_at(dir(), name.c_str(), k, by_signal));
            EXPECT_TRUE(second == -1 || second == 1 || second == kSetUpDone) << second;
            ChildResult got = run_in_child([&] {
                ZEL *g = zel_attach_existing(dir(), name.c_str());
                zel_q_get(g);
                check_whole_queues(g);
                zel_detach(g);
            });
            if (got.exit_status != 0)
                expect_report(got, "could not get key '__qs'");
            ChildResult made = run_in_child([&] {
                ZEL *m = zel_attach_existing(dir(), name.c_str());
                zel_q_new(m, 3, 10, 16, 2);
                check_whole_queues(m);
                zel_detach(m);
            });
            if (got.exit_status == 0)
                expect_report(made, "the store has queues already");
            else
                EXPECT_EQ(made.exit_status, 0) << made.out;
            zel_q_get(z);
            expect_every_item_once(z);
            zel_q_del(z);
            for (const char *key : kQueueKeys)
                EXPECT_FALSE(key_exists(z, key)) << key;
            EXPECT_FALSE(key_exists(z, kMakerKey));
            zel_detach(z);
        }
        EXPECT_GT(k, 12u); // every put of the set-up is a step
    }
}

// A set-up refused part-way by a call that returns its errors takes its
// remains with it: the marker names this very process, so a marker left
// behind would make its next set-up wait for itself for ever. The same
// process then makes whole queues (or attaches to them, when the refusal
// came once they were whole), and detach finds every mapping and block
// given back.
TEST_F(QueueTest, ASetUpRefusedPartWayInAReturningCallLeavesNothingThatWaits)
{
    for (uint32_t k = 1;; k++) {
        SCOPED_TRACE("refused at step " + std::to_string(k));
        std::string name = "r" + std::to_string(k);
        zel_detach(attach(name.c_str()));
        int status = wait_exit(spawn([&] {
            alarm(60); // only detects a hang
            ZEL *z = zel_attach_existing(dir(), name.c_str());
            CHILD_CHECK(z != nullptr);
            g_steps_left = k;
            zel_q_new_step_hook = refuse_at_step;
            void *items = nullptr;
            int rc = zel_q_new_err(z, 3, 10, 16, 2, &items);
            zel_q_new_step_hook = nullptr;
            if (rc == 0)
                _exit(kSetUpDone);
            CHILD_CHECK(strstr(zel_error(), "refused at a set-up step") != nullptr);
            CHILD_CHECK(!key_exists(z, kMakerKey));
            if (key_exists(z, "__qs")) // refused once they were whole: they stay
                zel_q_get(z);
            else
                zel_q_new(z, 3, 10, 16, 2);
            check_whole_queues(z);
            zel_detach(z);
            _exit(0);
        }));
        if (status == kSetUpDone)
            break;
        EXPECT_EQ(status, 0);
    }
}

int g_pause_fds[2], g_paused_fds[2];
void pause_at_step()
{
    if (--g_steps_left != 0)
        return;
    char c = 0;
    CHILD_CHECK(write(g_paused_fds[1], &c, 1) == 1);
    CHILD_CHECK(read(g_pause_fds[0], &c, 1) == 1);
}

// While its maker lives, a set-up under way is waited for: zel_q_get attaches
// to the queues once they are whole, a second zel_q_new is then refused.
TEST_F(QueueTest, ASetUpUnderWayIsWaitedForWhileItsMakerLives)
{
    for (uint32_t k : {1u, 6u, 11u}) { // 11: the last step before "__qs" is put
        SCOPED_TRACE("paused at step " + std::to_string(k));
        std::string name = "w" + std::to_string(k);
        ZEL *z = attach(name.c_str());
        ASSERT_EQ(pipe(g_pause_fds), 0);
        ASSERT_EQ(pipe(g_paused_fds), 0);
        int maker = spawn([&] {
            ZEL *m = zel_attach_existing(dir(), name.c_str());
            g_steps_left = k;
            zel_q_new_step_hook = pause_at_step;
            zel_q_new(m, 3, 10, 16, 2);
            zel_detach(m);
        });
        char c;
        ASSERT_EQ(read(g_paused_fds[0], &c, 1), 1);
        int getter = spawn([&] {
            ZEL *g = zel_attach_existing(dir(), name.c_str());
            zel_q_get(g);
            check_whole_queues(g);
            zel_detach(g);
        });
        int second = spawn([&] {
            ZEL *m = zel_attach_existing(dir(), name.c_str());
            zel_q_new(m, 3, 10, 16, 2);
            _exit(0);
        });
        usleep(200000); // time for both to reach their wait; neither may end before the maker goes on
        int status;
        EXPECT_EQ(waitpid(getter, &status, WNOHANG), 0);
        EXPECT_EQ(waitpid(second, &status, WNOHANG), 0);
        ASSERT_EQ(write(g_pause_fds[1], &c, 1), 1);
        EXPECT_EQ(wait_exit(maker), 0);
        EXPECT_EQ(wait_exit(getter), 0);
        EXPECT_EQ(wait_exit(second), 1);
        for (int fd : {g_pause_fds[0], g_pause_fds[1], g_paused_fds[0], g_paused_fds[1]})
            close(fd);
        EXPECT_FALSE(key_exists(z, kMakerKey));
        zel_detach(z);
    }
}

// A file system without room for the set-up refuses it with the room report
// before any reserved key is put, for a pool far too large and across a sweep
// of free room around what a set-up takes; a set-up that fits works after.
TEST_F(QueueTest, ASetUpRefusedForWantOfRoomLeavesNoKeys)
{
    std::string mnt = dir_ + "/mnt";
    std::filesystem::create_directories(mnt);
    ChildResult r = run_in_child(
        [&] {
            std::string why = enter_small_tmpfs(mnt, "24m");
            if (!why.empty()) {
                printf("%s\n", why.c_str());
                _exit(77);
            }
            auto no_queue_keys = [](ZEL *s) {
                for (const char *key : kQueueKeys)
                    CHILD_CHECK(!key_exists(s, key));
                CHILD_CHECK(!key_exists(s, kMakerKey));
            };
            ZEL *s = zel_attach(mnt.c_str(), "s", 0);
            ChildResult big = run_in_child([&] { zel_q_new(s, 4, 1u << 20, 64, 16); });
            CHILD_CHECK(big.exit_status == 1 && big.out.find("requesting to expand tab by ") != std::string::npos);
            no_queue_keys(s);
            ChildResult got = run_in_child([&] { zel_q_get(s); });
            CHILD_CHECK(got.exit_status == 1 && got.out.find("could not get key '__qs'") != std::string::npos);
            zel_q_new(s, 3, 1000, 64, 16);
            zel_q_del(s);
            zel_detach(s);
            std::filesystem::remove_all(mnt + "/s.zel");

            uint32_t worked = 0, refused = 0;
            for (uint64_t leave = 0; leave <= 4u << 20; leave += 128u << 10) {
                ZEL *t = zel_attach(mnt.c_str(), "t", 0);
                struct statvfs v;
                CHILD_CHECK(statvfs(mnt.c_str(), &v) == 0);
                uint64_t free = uint64_t(v.f_bsize) * v.f_bfree;
                int fd = open((mnt + "/filler").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                CHILD_CHECK(fd >= 0 && (free <= leave || posix_fallocate(fd, 0, off_t(free - leave)) == 0));
                close(fd);
                ChildResult made = run_in_child([&] { zel_q_new(t, 3, 40000, 64, 16); });
                unlink((mnt + "/filler").c_str());
                if (made.exit_status == 0) {
                    worked++;
                } else {
                    CHILD_CHECK(made.exit_status == 1 &&
                                made.out.find("requesting to expand tab by ") != std::string::npos);
                    refused++;
                    no_queue_keys(t);
                }
                if (made.exit_status == 0)
                    zel_q_get(t);
                else
                    zel_q_new(t, 3, 40000, 64, 16);
                zel_q_del(t);
                zel_detach(t);
                std::filesystem::remove_all(mnt + "/t.zel");
            }
            printf("sweep: %u set-ups worked, %u refused\n", worked, refused);
            CHILD_CHECK(worked > 0 && refused > 0);
        },
        280);
    if (r.exit_status == 77)
        GTEST_SKIP() << "no private mount namespace with a tmpfs on this machine: " << r.out;
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

TEST_F(QueueTest, CallsNeedAHandleWithQueues)
{
    const char *not_ready = "ERROR: have you called zel_q_(new|get)()?";
    const char *null_handle = "ERROR: zel must not be NULL; have you called zel_attach(_existing)()?";
    std::vector<std::function<void(ZEL *)>> calls = {
        [](ZEL *z) { zel_q_new_name(z, "a", 1); },
        [](ZEL *z) { zel_q_get_name(z, "a", 1); },
        [](ZEL *z) { zel_q_push_head(z, 0, 0); },
        [](ZEL *z) { zel_q_pull_tail(z, 0); },
        [](ZEL *z) { zel_q_push_head_pull_tail(z, 0, 0, 0); },
        [](ZEL *z) { zel_q_flush(z, ZEL_QIID_NONE); },
    };
    for (auto &call : calls) {
        expect_report(run_in_child([&] { call(zel); }), not_ready);
        expect_report(run_in_child([&] { call(nullptr); }), null_handle);
    }
    expect_report(run_in_child([] { zel_q_is_ready(nullptr); }), null_handle);
    expect_report(run_in_child([&] { zel_q_get(zel); }), "ERROR: could not get key '__qs'");
}

TEST_F(QueueTest, IdsOutOfRangeAreRefusedBeforeAnythingChanges)
{
    make_queues();
    zel_q_push_head(zel, 1, zel_q_pull_tail(zel, 0)); // one private push, one private pull
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { zel_q_push_head(zel, 3, 1); }, "ERROR: zel_q_push_head(): qid 3 out of range; expected qid < 3"},
        {[&] { zel_q_push_head(zel, 1, 10); }, "ERROR: zel_q_push_head(): qiid 10 out of range; expected qiid < 10"},
        {[&] { zel_q_pull_tail(zel, 3); }, "ERROR: zel_q_pull_tail(): qid 3 out of range"},
        {[&] { zel_q_pull_tail(zel, ZEL_QIID_NONE); }, "ERROR: zel_q_pull_tail(): qid 4294967295 out of range"},
        {[&] { zel_q_push_head_pull_tail(zel, 7, 1, 0); }, "ERROR: zel_q_push_head_pull_tail(): qid 7 out of range"},
        {[&] { zel_q_push_head_pull_tail(zel, 1, 11, 0); }, "ERROR: zel_q_push_head_pull_tail(): qiid 11 out of range"},
        {[&] { zel_q_push_head_pull_tail(zel, 1, 1, 3); }, "ERROR: zel_q_push_head_pull_tail(): qid 3 out of range"},
        {[&] { zel_q_flush(zel, 5); }, "ERROR: zel_q_flush(): qid 5 out of range"},
    };
    for (const Case &c : cases) {
        // The shared lists and the lock are as they were.
        ChildResult r = run_in_child([&] { c.call(); });
        expect_report(r, c.message);
        EXPECT_EQ(shared_list(zel, 0), iota(2, 10)) << c.message;
        EXPECT_TRUE(list_is_empty(zel->q.qids[1])) << c.message;
        EXPECT_EQ(zel->q.q_lock->lock.lock, 0u) << c.message;
    }
    // ZEL_QIID_NONE as the item pushes nothing, whatever the queue.
    zel_q_push_head(zel, ZEL_QIID_NONE, ZEL_QIID_NONE);
    EXPECT_EQ(zel_q_push_head_pull_tail(zel, ZEL_QIID_NONE, ZEL_QIID_NONE, 0), 1u);
    EXPECT_EQ(zel->q.qids_nolock_push[1].size, 1u);
}

// The lists live in shared memory any process may damage: a link that names
// no item ends the process with a report before it is followed.
TEST_F(QueueTest, DamagedLinksAreReportedNotFollowed)
{
    struct Case {
        const char *what;
        std::function<void()> damage_and_use;
    } cases[] = {
        {"list ends",
         [&] {
             zel->q.qids[0].tail = zel->q.qids[0].head = 0x7FFFFFF0;
             zel_q_pull_tail(zel, 0);
         }},
        {"next link",
         [&] {
             zel->q.qiids[0].next = 1000;
             zel_q_pull_tail(zel, 0);
             zel_q_pull_tail(zel, 0);
             zel_q_pull_tail(zel, 0);
         }},
        {"size beyond the chain",
         [&] {
             zel->q.qids[2].tail = zel->q.qids[2].head = 9;
             zel->q.qids[2].size = 5;
             zel->q.qiids[9].next = ZEL_QIID_NONE;
             zel_q_flush(zel, 2);
         }},
    };
    make_queues();
    for (const Case &c : cases) {
        ChildResult r = run_in_child(c.damage_and_use);
        EXPECT_EQ(r.signal, 0) << c.what;
        expect_report(r, "the queues are damaged");
    }
}

TEST_F(QueueTest, NamesAreUniqueAndSharedWithOtherProcesses)
{
    make_queues();
    EXPECT_EQ(zel_q_new_name(zel, "in", 2), 0u);
    EXPECT_EQ(zel_q_new_name(zel, "work", 4), 1u);
    expect_report(run_in_child([&] { zel_q_new_name(zel, "in", 2); }),
                  "ERROR: zel_q_new_name(): unique queue name already exists!");
    EXPECT_EQ(zel_q_new_name(zel, "out\0x", 5), 2u); // names are bytes with a length
    expect_report(run_in_child([&] { zel_q_new_name(zel, "more", 4); }),
                  "ERROR: called zel_q_new_name() 4 times but only allocated 3 queues");

    int pid = spawn([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        CHILD_CHECK(other != nullptr);
        zel_q_get(other);
        CHILD_CHECK(zel_q_get_name(other, "in", 2) == 0);
        CHILD_CHECK(zel_q_get_name(other, "work", 4) == 1);
        CHILD_CHECK(zel_q_get_name(other, "out\0x", 5) == 2);
        zel_detach(other);
    });
    EXPECT_EQ(wait_exit(pid), 0);

    expect_report(run_in_child([&] { zel_q_get_name(zel, "out", 3); }), "ERROR: could not get key 'out'");
    zel_make_hash("short", 5);
    zel_put_key_val(zel, "ab", 2);
    expect_report(run_in_child([&] { zel_q_get_name(zel, "short", 5); }),
                  "ERROR: expected key 'short' to have size 4 but got size 2");
    uint32_t bad_qid = 3;
    zel_make_hash("far", 3);
    zel_put_key_val(zel, reinterpret_cast<const char *>(&bad_qid), 4);
    expect_report(run_in_child([&] { zel_q_get_name(zel, "far", 3); }),
                  "ERROR: expected 0 <= qid < 3 but got 3; did you call zel_q_get() or zel_q_new()?");
}

TEST_F(QueueTest, AnotherProcessAttachesToTheSameQueues)
{
    char *items = make_queues(3, 10, 16, 2);
    memcpy(items + 5 * 16 + 9, "hello", 6);
    int pid = spawn([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        CHILD_CHECK(other != nullptr);
        char *its = static_cast<char *>(zel_q_get(other));
        CHILD_CHECK(zel_q_is_ready(other) == 1);
        const ZEL_Q &q = other->q;
        CHILD_CHECK(q.qs == 3 && q.q_items == 10 && q.q_item_size == 16 && q.qids_nolock_max == 2);
        CHILD_CHECK(zel_qiid_addr == its && zel_qiid_addr_len == 160);
        CHILD_CHECK(strcmp(its + 9 * 16, "00000009") == 0 && strcmp(its + 5 * 16 + 9, "hello") == 0);
        CHILD_CHECK(q.qids[0].size == 10 && q.qids[0].tail == 0 && q.qids[0].head == 9);
        for (uint32_t qid = 0; qid < 3; qid++)
            CHILD_CHECK(list_is_empty(q.qids_nolock_push[qid]) && list_is_empty(q.qids_nolock_pull[qid]));
        zel_detach(other);
    });
    EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(QueueTest, BatchesStayPrivateUntilFullOrFlushed)
{
    char *items = make_queues(3, 10, 16, 2);
    Remote other(dir());

    // Our first pull takes a batch of two; the other process gets the next.
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 0u);
    EXPECT_EQ(zel_qiid, 0u);
    EXPECT_EQ(zel_qiid_addr, items);
    EXPECT_EQ(zel_qiid_addr_len, 16u);
    EXPECT_EQ(zel->q.qids_nolock_pull[0].size, 1u);
    EXPECT_EQ(zel->q.qids_nolock_pull[0].tail, 1u);
    Remote::Reply r = other.call(Remote::PULL, 0);
    EXPECT_EQ(r.ret, 2u);
    EXPECT_EQ(r.qiid, 2u);
    EXPECT_EQ(r.addr_off, 2 * 16);
    EXPECT_EQ(r.addr_len, 16u);

    // One push onto queue 1 stays ours; the second hands both over.
    zel_q_push_head(zel, 1, 0);
    r = other.call(Remote::PULL, 1);
    EXPECT_EQ(r.ret, ZEL_QIID_NONE);
    EXPECT_EQ(r.qiid, ZEL_QIID_NONE);
    EXPECT_EQ(r.addr_off, -1);
    EXPECT_EQ(r.addr_len, 0u);
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 1u);
    zel_q_push_head(zel, 1, 1);
    EXPECT_EQ(other.pull(1), 0u);
    EXPECT_EQ(other.pull(1), 1u);
    EXPECT_EQ(other.pull(1), ZEL_QIID_NONE);

    // A lone push is published by a flush that pulls nothing.
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 4u);
    zel_q_push_head(zel, 2, 4);
    EXPECT_EQ(other.pull(2), ZEL_QIID_NONE);
    uint32_t shared0 = zel->q.qids[0].size;
    zel_q_flush(zel, ZEL_QIID_NONE);
    EXPECT_EQ(zel->q.qids[0].size, shared0);
    EXPECT_EQ(zel->q.qids_nolock_pull[0].size, 1u);
    EXPECT_EQ(other.pull(2), 4u);

    // The other process's pushes are private to it in the same way.
    other.call(Remote::PUSH, 1, 4);
    EXPECT_EQ(zel_q_pull_tail(zel, 1), ZEL_QIID_NONE);
    EXPECT_EQ(zel_qiid_addr, nullptr);
    EXPECT_EQ(zel_qiid_addr_len, 0u);
    other.call(Remote::FLUSH, ZEL_QIID_NONE);
    EXPECT_EQ(zel_q_pull_tail(zel, 1), 4u);
}

TEST_F(QueueTest, QueuesAreFirstInFirstOut)
{
    make_queues(3, 10, 16, 2);
    std::vector<uint32_t> order = {7, 3, 9, 0, 5};
    // Take all ten items off queue 0, push the chosen ones onto queue 1.
    std::vector<uint32_t> taken;
    for (uint32_t qiid; (qiid = zel_q_pull_tail(zel, 0)) != ZEL_QIID_NONE;)
        taken.push_back(qiid);
    EXPECT_EQ(taken, iota(0, 10));
    for (uint32_t qiid : order)
        zel_q_push_head(zel, 1, qiid);
    zel_q_flush(zel, ZEL_QIID_NONE);
    EXPECT_EQ(shared_list(zel, 1), order);

    // Another process sees the same order, and its pushes keep theirs.
    {
        Remote other(dir());
        for (uint32_t qiid : order)
            EXPECT_EQ(other.pull(1), qiid);
        EXPECT_EQ(other.pull(1), ZEL_QIID_NONE);
        for (uint32_t qiid : order)
            other.call(Remote::PUSH, 2, qiid);
        other.call(Remote::FLUSH, ZEL_QIID_NONE);
    }
    std::vector<uint32_t> got;
    for (uint32_t qiid; (qiid = zel_q_push_head_pull_tail(zel, 0, ZEL_QIID_NONE, 2)) != ZEL_QIID_NONE;)
        got.push_back(qiid);
    EXPECT_EQ(got, order);
    EXPECT_EQ(zel_qiid_addr, nullptr);
    EXPECT_EQ(zel_qiid_addr_len, 0u);
}

TEST_F(QueueTest, FlushTopsThePullBatchUp)
{
    make_queues(3, 10, 16, 2);
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 0u);
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 1u);
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 2u); // item 3 waits in our pull list
    zel_q_push_head(zel, 1, 0);             // one private push
    // The push fills its batch: one flush hands it over and tops our pull
    // list for queue 0 up to a batch again before the pull.
    EXPECT_EQ(zel_q_push_head_pull_tail(zel, 1, 1, 0), 3u);
    EXPECT_EQ(shared_list(zel, 1), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(zel->q.qids_nolock_pull[0].size, 1u);
    EXPECT_EQ(zel->q.qids_nolock_pull[0].tail, 4u);
    EXPECT_EQ(shared_list(zel, 0), iota(5, 10));
    zel_q_flush(zel, 0);
    EXPECT_EQ(zel->q.qids_nolock_pull[0].size, 2u);
    // A flush for a queue whose pull list is full pulls nothing more.
    zel_q_flush(zel, 0);
    EXPECT_EQ(zel->q.qids_nolock_pull[0].size, 2u);
    EXPECT_EQ(shared_list(zel, 0), iota(6, 10));
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 4u);
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 5u);
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 6u);
}

// A process that polls an empty queue with nothing of its own to hand over
// does not wait for the queue lock; one with a pending push does take it and
// hands the push over.
TEST_F(QueueTest, PollingAnEmptyQueueNeedsNoLock)
{
    make_queues(3, 10, 16, 2);
    ZEL_SPIN_LOCK &lock = zel->q.q_lock->lock;
    // Held by a live thread of another process: this one.
    ChildResult r = run_in_child(
        [&] {
            lock.lock = static_cast<uint32_t>(getppid());
            lock.pid = getppid();
            CHILD_CHECK(zel_q_pull_tail(zel, 1) == ZEL_QIID_NONE);
            CHILD_CHECK(zel_q_push_head_pull_tail(zel, 0, ZEL_QIID_NONE, 2) == ZEL_QIID_NONE);
            zel_q_flush(zel, 1);
            CHILD_CHECK(zel_qiid_addr == nullptr);
        },
        10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    lock.lock = 0;
    lock.pid = 0;

    uint32_t qiid = zel_q_pull_tail(zel, 0);
    zel_q_push_head(zel, 1, qiid);
    EXPECT_EQ(zel_q_pull_tail(zel, 2), ZEL_QIID_NONE);
    EXPECT_EQ(shared_list(zel, 1), std::vector<uint32_t>{qiid});
    EXPECT_EQ(lock.lock, 0u);
}

// ---- stress -------------------------------------------------------------------

// Item bytes after the id text: a sequence number raised by every move and a
// check word derived from it and the qiid, then a fill of the same check.
struct ItemBody {
    uint32_t seq;
    uint32_t check;
    uint32_t fill[6];
};
constexpr uint32_t kStressItemSize = 12 + sizeof(ItemBody); // id text padded to 12

uint32_t item_check(uint32_t qiid, uint32_t seq) { return (qiid * 2654435761u) ^ (seq * 40503u) ^ 0x5A5A5A5Au; }

ItemBody *item_body(char *items, uint32_t qiid)
{
    return reinterpret_cast<ItemBody *>(items + uint64_t(qiid) * kStressItemSize + 12);
}

bool item_consistent(char *items, uint32_t qiid)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", qiid);
    ItemBody *b = item_body(items, qiid);
    bool ok = strcmp(items + uint64_t(qiid) * kStressItemSize, text) == 0 && b->check == item_check(qiid, b->seq);
    for (uint32_t f : b->fill)
        ok = ok && f == b->check;
    return ok;
}

void item_move(char *items, uint32_t qiid)
{
    ItemBody *b = item_body(items, qiid);
    b->seq++;
    b->check = item_check(qiid, b->seq);
    for (uint32_t &f : b->fill)
        f = b->check;
}

// One pass of puts and deletes over the key sets, with value sizes that vary
// by round.
void churn_round(ZEL *zel, const std::vector<std::vector<std::string>> &key_sets, uint32_t round)
{
    static const std::string val(300, 'v');
    for (const auto &keys : key_sets) {
        for (const auto &k : keys) {
            zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
            zel_put_key_val(zel, val.data(), static_cast<uint32_t>(val.size()) - round % 100);
        }
        for (const auto &k : keys) {
            zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
            CHILD_CHECK(zel_del_key_val(zel) == ZEL_RET_FOUND);
        }
    }
}

// Churns the key sets until told to stop.
void churn_worker(const char *dir, const std::vector<std::vector<std::string>> &key_sets, volatile uint32_t *stop)
{
    ZEL *zel = zel_attach_existing(dir, "s");
    CHILD_CHECK(zel != nullptr);
    for (uint32_t round = 0; !*stop || round < 2; round++)
        churn_round(zel, key_sets, round);
    zel_detach(zel);
}

// One worker: `moves` times pull an item, check it, rewrite it and push it on
// to the next queue; at the end give back everything it holds. With `churn`
// it also puts and deletes those keys through the same handle now and then,
// so that its own mappings of the queue arrays' tabs grow and move.
void stress_worker(const char *dir, uint32_t worker, uint32_t moves, uint64_t *moves_done,
                   const std::vector<std::vector<std::string>> *churn)
{
    ZEL *zel = zel_attach_existing(dir, "s");
    CHILD_CHECK(zel != nullptr);
    char *items = static_cast<char *>(zel_q_get(zel));
    const uint32_t qs = zel->q.qs;
    uint32_t held = ZEL_QIID_NONE, held_from = 0, pull_qid = worker % qs, empty_round = 0;
    for (uint32_t done = 0; done < moves;) {
        uint32_t qiid = zel_q_push_head_pull_tail(zel, (held_from + 1) % qs, held, pull_qid);
        held = ZEL_QIID_NONE;
        if (qiid == ZEL_QIID_NONE) {
            pull_qid = (pull_qid + 1) % qs;
            if (++empty_round >= qs) { // nothing visible: publish our batches
                zel_q_flush(zel, ZEL_QIID_NONE);
                sched_yield();
                empty_round = 0;
            }
            continue;
        }
        empty_round = 0;
        CHILD_CHECK(zel_qiid_addr == items + uint64_t(qiid) * kStressItemSize);
        CHILD_CHECK(item_consistent(items, qiid));
        item_move(items, qiid);
        held = qiid;
        held_from = pull_qid;
        done++;
        if (done % 3 == 0)
            pull_qid = (pull_qid + 1) % qs;
        if (churn && done % 1000 == 0)
            churn_round(zel, *churn, done / 1000);
    }
    zel_q_push_head(zel, (held_from + 1) % qs, held);
    for (uint32_t qid = 0; qid < qs; qid++)
        while (zel->q.qids_nolock_pull[qid].size != 0) {
            uint32_t qiid = zel_q_pull_tail(zel, qid);
            CHILD_CHECK(item_consistent(items, qiid));
            zel_q_push_head(zel, qid, qiid);
        }
    zel_q_flush(zel, ZEL_QIID_NONE);
    __atomic_add_fetch(moves_done, moves, __ATOMIC_SEQ_CST);
    zel_detach(zel);
}

ZEL_POS pos_of(const char *key)
{
    ZEL_HASH h;
    MurmurHash3_x64_128(key, static_cast<int>(strlen(key)), 12345, &h);
    return zel_pos_from_hash(h);
}

TEST_F(QueueTest, StressWhileOtherKeysGrowCompactAndSplitTheWindows)
{
    const uint32_t qs = 5, q_items = 64, batch = 4, workers = 4, moves = 20000;
    char *items = make_queues(qs, q_items, kStressItemSize, batch);
    for (uint32_t qiid = 0; qiid < q_items; qiid++) {
        item_body(items, qiid)->seq = 0;
        item_move(items, qiid); // seq 1, consistent
    }

    // Unrelated keys in the windows of the arrays: of an array's own tab (it
    // grows and collects garbage) and of an array's row (it overflows and the
    // tab splits).
    std::vector<std::vector<std::string>> key_sets;
    std::vector<uint32_t> wins;
    for (const char *key : {"__qiids", "__q_items_addr", "__qids"}) {
        ZEL_POS p = pos_of(key);
        key_sets.push_back(keys_for(p.win, p.tab2, -1, 16, key));
        key_sets.push_back(keys_for(p.win, -1, p.row, 20, key));
        wins.push_back(p.win);
    }
    auto *shared = static_cast<uint64_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1,
                                                0));
    ASSERT_NE(shared, MAP_FAILED);
    auto *stop = reinterpret_cast<volatile uint32_t *>(shared + 1);

    std::vector<int> churners, pids;
    for (int i = 0; i < 2; i++)
        churners.push_back(spawn([&, i] {
            std::vector<std::vector<std::string>> mine(key_sets.begin() + i, key_sets.end());
            churn_worker(dir(), mine, stop);
        }));
    for (uint32_t w = 0; w < workers; w++)
        pids.push_back(spawn([&, w] { stress_worker(dir(), w, moves, shared, w < 2 ? &key_sets : nullptr); }));
    for (int pid : pids)
        EXPECT_EQ(wait_exit(pid), 0);
    *stop = 1;
    for (int pid : churners)
        EXPECT_EQ(wait_exit(pid), 0);

    std::vector<int> seen(q_items, 0);
    uint64_t seq_total = 0;
    for (uint32_t qid = 0; qid < qs; qid++)
        for (uint32_t qiid : shared_list(zel, qid)) {
            ASSERT_LT(qiid, q_items);
            seen[qiid]++;
            EXPECT_TRUE(item_consistent(items, qiid)) << qiid;
            seq_total += item_body(items, qiid)->seq - 1;
        }
    for (uint32_t qiid = 0; qiid < q_items; qiid++)
        EXPECT_EQ(seen[qiid], 1) << "qiid " << qiid;
    EXPECT_EQ(seq_total, *shared);
    EXPECT_EQ(*shared, uint64_t(workers) * moves);
    EXPECT_EQ(zel->q.q_lock->lock.lock, 0u);

    uint64_t parted = 0, shrunk = 0, remapped = 0;
    for (uint32_t win : wins) {
        parted += zel->zel_mmap->wins[win].tabs_parted;
        shrunk += zel->zel_mmap->wins[win].tabs_shrunk;
        remapped += zel->zel_mmap->wins[win].tabs_mremaps + zel->zel_mmap->wins[win].tabs_mmaps;
    }
    EXPECT_GT(parted, 0u);
    EXPECT_GT(shrunk, 0u);
    EXPECT_GT(remapped, 0u);
    std::string problem;
    EXPECT_EQ(verify_store(zel, &problem), 0u) << problem;
    munmap(shared, 4096);
}



// ---- nothing is lost when a process leaves -----------------------------------

// What each of three short-lived processes pulled and pushed is back when it
// detaches: its pull batch at the tail end of queue 0, its push on queue 1;
// a fourth that keeps the item it pulled gives that back too, first.
TEST_F(QueueTest, DetachGivesBackBatchesAndTheItemsInHand)
{
    make_queues(3, 100, 16, 8);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(wait_exit(spawn([&] {
                      ZEL *z = zel_attach_existing(dir(), "s");
                      zel_q_get(z);
                      uint32_t qiid = zel_q_pull_tail(z, 0);
                      CHILD_CHECK(qiid == static_cast<uint32_t>(i));
                      zel_q_push_head(z, 1, qiid);
                      zel_detach(z);
                  })),
                  0);
    EXPECT_EQ(shared_list(zel, 0), iota(3, 100));
    EXPECT_EQ(shared_list(zel, 1), iota(0, 3));
    ASSERT_EQ(wait_exit(spawn([&] {
                  ZEL *z = zel_attach_existing(dir(), "s");
                  zel_q_get(z);
                  CHILD_CHECK(zel_q_pull_tail(z, 0) == 3);
                  zel_detach(z);
              })),
              0);
    EXPECT_EQ(shared_list(zel, 0), iota(3, 100));
    EXPECT_EQ(zel_q_held_by_dead(zel), 0u);
}

// A process killed while it holds a push batch, a pull batch and an item in
// its hand: the items show as held by a dead process until the next handle
// that attaches (or zel_q_recover) gives them back, in order.
TEST_F(QueueTest, KilledProcessesItemsAreGivenBackByTheNextAttachOrRecover)
{
    for (bool by_attach : {false, true}) {
        SCOPED_TRACE(by_attach ? "by attach" : "by recover");
        if (zel_q_is_ready(zel))
            zel_q_del(zel);
        make_queues(3, 100, 16, 8);
        int pid = spawn([&] {
            ZEL *z = zel_attach_existing(dir(), "s");
            zel_q_get(z);
            zel_q_push_head(z, 1, zel_q_pull_tail(z, 0)); // 0: in the push batch of queue 1
            CHILD_CHECK(zel_q_pull_tail(z, 0) == 1);      // 1: in the hand; 2..7 in the pull batch
            raise(SIGKILL);
        });
        EXPECT_EQ(wait_exit(pid), -1);
        EXPECT_EQ(shared_list(zel, 0), iota(8, 100));
        EXPECT_EQ(zel_q_held_by_dead(zel), 8u);
        if (by_attach)
            ASSERT_EQ(wait_exit(spawn([&] {
                          ZEL *z = zel_attach_existing(dir(), "s");
                          zel_q_get(z);
                          zel_detach(z);
                      })),
                      0);
        else
            EXPECT_EQ(zel_q_recover(zel), 8u);
        EXPECT_EQ(zel_q_held_by_dead(zel), 0u);
        EXPECT_EQ(shared_list(zel, 0), iota(1, 100));
        EXPECT_EQ(shared_list(zel, 1), iota(0, 1));
        EXPECT_EQ(zel_q_recover(zel), 0u);
    }
}

// Items in a consumer's hand come back in the order it pulled them, ahead of
// its pull batch and of what the queue holds, whether it detaches or is
// killed and recovered from: also when an item in the middle of the run was
// pushed on, and when the queue did not hand them out in qiid order.
TEST_F(QueueTest, ItemsGivenBackComeBackInTheOrderTheyWerePulled)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> queue_1;  // items arranged on queue 1, tail first
        uint32_t pulls;                 // pulled from queue 1 by the consumer
        uint32_t pushed_on;             // one of them pushed onto queue 2, or ZEL_QIID_NONE
        std::vector<uint32_t> expected; // queue 1 afterwards
    };
    const Case cases[] = {
        {"all three pulled", {0, 1, 2}, 3, ZEL_QIID_NONE, {0, 1, 2}},
        {"a run broken by a push, the rest in the pull batch", {0, 1, 2, 3, 4, 5}, 5, 2, {0, 1, 3, 4, 5}},
        {"a queue not in qiid order", {7, 3, 9, 1}, 4, ZEL_QIID_NONE, {7, 3, 9, 1}},
    };
    for (const Case &c : cases)
        for (bool killed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (killed ? ", killed" : ", detached"));
            if (zel_q_is_ready(zel))
                zel_q_del(zel);
            make_queues(3, 10, 16, 8);
            std::vector<uint32_t> all;
            for (uint32_t qiid; (qiid = zel_q_pull_tail(zel, 0)) != ZEL_QIID_NONE;)
                all.push_back(qiid);
            for (uint32_t qiid : c.queue_1)
                zel_q_push_head(zel, 1, qiid);
            for (uint32_t qiid : all)
                if (std::find(c.queue_1.begin(), c.queue_1.end(), qiid) == c.queue_1.end())
                    zel_q_push_head(zel, 0, qiid);
            zel_q_flush(zel, ZEL_QIID_NONE);
            ASSERT_EQ(shared_list(zel, 1), c.queue_1);
            int pid = spawn([&] {
                ZEL *z = zel_attach_existing(dir(), "s");
                zel_q_get(z);
                for (uint32_t i = 0; i < c.pulls; i++)
                    CHILD_CHECK(zel_q_pull_tail(z, 1) == c.queue_1[i]);
                if (c.pushed_on != ZEL_QIID_NONE) {
                    zel_q_push_head(z, 2, c.pushed_on);
                    zel_q_flush(z, ZEL_QIID_NONE);
                }
                if (killed)
                    raise(SIGKILL);
                zel_detach(z);
            });
            EXPECT_EQ(wait_exit(pid), killed ? -1 : 0);
            if (killed) {
                EXPECT_EQ(zel_q_recover(zel), static_cast<uint32_t>(c.queue_1.size()) - (c.pushed_on != ZEL_QIID_NONE));
            }
            EXPECT_EQ(shared_list(zel, 1), c.expected);
        }
}

// A process that cannot read another's /proc entries (for want of a file
// descriptor, because the other runs as another user and its memory map is
// not to be read, or because /proc is mounted to hide other users' processes)
// cannot tell whether it runs its handle: that handle keeps its slot and the
// items it holds, and where an entry was what could not be read, the looker
// says so.
TEST_F(QueueTest, AHandleWhoseProcessCannotBeLookedUpKeepsItsSlot)
{
    make_queues(3, 100, 16, 8);
    ASSERT_EQ(zel_q_pull_tail(zel, 0), 0u); // 0 in the hand, 1..7 in the pull batch
    struct Case {
        const char *name;
        void (*blind)();
        const char *told_entry; // the /proc entry the looker names, or null: it says nothing
        int told_errno;
    } cases[] = {
        {"no file descriptor left",
         [] {
             rlimit few{64, 64};
             CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &few) == 0);
             while (open("/dev/null", O_RDONLY) >= 0) {
             }
             CHILD_CHECK(errno == EMFILE);
         },
         nullptr, 0},
        {"the holder runs as another user",
         [] {
             if (!become_another_user())
                 _exit(kCannotBecomeAnotherUser);
         },
         "maps", EACCES},
        {"the holder runs as another user and /proc hides it",
         [] {
             if (!enter_proc_hiding_other_users().empty() || !become_another_user())
                 _exit(kCannotBecomeAnotherUser);
         },
         "stat", ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = run_in_child([&] {
            ZEL *z = zel_attach_existing(dir(), "s");
            zel_q_get(z);
            c.blind();
            CHILD_CHECK(zel_q_recover(z) == 0);
            CHILD_CHECK(zel_q_held_by_dead(z) == 0);
        });
        if (c.told_entry != nullptr && r.exit_status == kCannotBecomeAnotherUser) {
            printf("skipped: this process may not look as another user or hide /proc\n");
            continue;
        }
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        if (c.told_entry == nullptr) {
            EXPECT_EQ(r.err.find("WARN: cannot tell whether process"), std::string::npos) << r.err;
        } else { // once by the recovery, once by the count
            std::string told =
                format("WARN: cannot tell whether process %d still has the store mapped (/proc/%d/%s: %s); "
                       "its queue slot and the items it holds are kept",
                       getpid(), getpid(), c.told_entry, strerror(c.told_errno));
            size_t first = r.err.find(told);
            ASSERT_NE(first, std::string::npos) << r.err;
            EXPECT_NE(r.err.find(told, first + 1), std::string::npos) << r.err;
        }
        EXPECT_EQ(zel_q_held_by_dead(zel), 0u);
        EXPECT_EQ(shared_list(zel, 0), iota(8, 100));
    }
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 1u);
}

// A process that runs another program (exec) keeps its pid and start time
// but no longer maps the store, and no handle of it can give back: its slot
// is given back as a dead process's would be, while the program still runs.
TEST_F(QueueTest, ItemsOfAProcessThatRunsAnotherProgramAreGivenBack)
{
    make_queues(3, 100, 16, 8);
    int execed[2];
    ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
    int pid = spawn([&] {
        close(execed[0]);
        ZEL *z = zel_attach_existing(dir(), "s");
        zel_q_get(z);
        CHILD_CHECK(zel_q_pull_tail(z, 0) == 0); // 0 in the hand, 1..7 in the pull batch
        execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
        _exit(3);
    });
    close(execed[1]);
    char c;
    ASSERT_EQ(read(execed[0], &c, 1), 0); // closed by the exec
    close(execed[0]);
    EXPECT_EQ(shared_list(zel, 0), iota(8, 100));
    EXPECT_EQ(zel_q_held_by_dead(zel), 8u);
    EXPECT_EQ(zel_q_recover(zel), 8u);
    EXPECT_EQ(zel_q_held_by_dead(zel), 0u);
    std::vector<uint32_t> items = shared_list(zel, 0);
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, iota(0, 100));
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program still runs";
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), -1);
    EXPECT_EQ(zel_q_recover(zel), 0u);
}

// A forked child that detaches the handle it inherited leaves the parent's
// batches to the parent.
TEST_F(QueueTest, ForkedChildDetachingAnInheritedHandleGivesNothingBack)
{
    make_queues(3, 100, 16, 8);
    ASSERT_EQ(zel_q_pull_tail(zel, 0), 0u); // 1..7 in the pull batch
    ASSERT_EQ(wait_exit(spawn([&] {
                  zel_detach(zel);
                  zel = nullptr;
              })),
              0);
    EXPECT_EQ(shared_list(zel, 0), iota(8, 100));
    EXPECT_EQ(zel_q_pull_tail(zel, 0), 1u);
}

// Every item on exactly one list: walks all shared lists of the store.
void expect_every_item_once(ZEL *zel)
{
    const ZEL_Q &q = zel->q;
    std::vector<int> seen(q.q_items, 0);
    uint64_t sizes = 0;
    for (uint32_t qid = 0; qid < q.qs; qid++) {
        for (uint32_t qiid : shared_list(zel, qid)) {
            ASSERT_LT(qiid, q.q_items);
            seen[qiid]++;
        }
        sizes += q.qids[qid].size;
    }
    EXPECT_EQ(sizes, q.q_items);
    for (uint32_t qiid = 0; qiid < q.q_items; qiid++)
        EXPECT_EQ(seen[qiid], 1) << "item " << qiid;
}

// Workers hand items round the queues in batches of 2, so they flush all the
// time; each is killed while it holds the queue lock, and the lock is taken
// over at once, as a waiter would after its spins. After hundreds of such
// kills, and the slots given back, every item is on exactly one list.
TEST_F(QueueTest, HundredsOfKillsInsideFlushesLoseNoItem)
{
    make_queues(3, 64, 16, 2);
    const uint32_t workers = 3, kills_inside = 200;
    auto start = [&](uint32_t w) {
        return spawn([&, w] {
            ZEL *z = zel_attach_existing(dir(), "s");
            zel_q_get(z);
            uint32_t held = ZEL_QIID_NONE;
            for (uint32_t n = w;; n++)
                held = zel_q_push_head_pull_tail(z, (n + 1) % 3, held, n % 3);
        });
    };
    std::vector<int> pids;
    for (uint32_t w = 0; w < workers; w++)
        pids.push_back(start(w));
    ZEL_SPIN_LOCK *lock = &zel->q.q_lock->lock;
    // A worker that ends by itself (a failed check: damaged queues) never
    // holds the lock again: the wait for it gives up instead of hanging.
    auto wait_until_holding = [&](uint32_t w) {
        for (uint32_t n = 0; zel_load_acquire(lock->lock) != static_cast<uint32_t>(pids[w]); n++) {
            if (n % 1024 == 0 && waitpid(pids[w], nullptr, WNOHANG) == pids[w])
                return false;
            sched_yield();
        }
        return true;
    };
    uint32_t inside = 0, kills = 0;
    while (inside < kills_inside) {
        uint32_t w = kills++ % workers;
        uint32_t tid = static_cast<uint32_t>(pids[w]);
        if (!wait_until_holding(w)) {
            ADD_FAILURE() << "worker " << w << " ended by itself after " << inside << " kills inside flushes";
            for (uint32_t other = 0; other < workers; other++)
                if (other != w) {
                    kill(pids[other], SIGKILL);
                    wait_exit(pids[other]);
                }
            return;
        }
        kill(pids[w], SIGKILL);
        EXPECT_EQ(wait_exit(pids[w]), -1);
        if (zel_spin_cas(lock, tid, zel_lock_our_tid()) == tid) {
            lock->pid = getpid();
            zel_q_repair_locked(zel);
            zel_spin_unlock(lock);
            inside++;
        }
        pids[w] = start(w);
    }
    for (int pid : pids) {
        kill(pid, SIGKILL);
        wait_exit(pid);
        if (zel_spin_cas(lock, static_cast<uint32_t>(pid), zel_lock_our_tid()) == static_cast<uint32_t>(pid)) {
            lock->pid = getpid();
            zel_q_repair_locked(zel);
            zel_spin_unlock(lock);
        }
    }
    zel_q_recover(zel);
    EXPECT_EQ(zel_q_held_by_dead(zel), 0u);
    expect_every_item_once(zel);
}

// ---- a process that dies at any instruction of a queue operation --------------

// A private copy of the shared values that the queue calls change: the lists,
// the links, the lock and the slots (the items' bytes are only the callers').
// The slots' copy lies at the live value's place within a cache line.
class QueueCopy {
  public:
    explicit QueueCopy(const ZEL_Q &q)
        : live_(q), lists_(q.qs), links_(q.q_items),
          slots_len_(sizeof(ZEL_Q_SLOTS_MMAP) + 64 + size_t(q.q_slots->slots) * q.q_slots->slot_size),
          slots_buf_(slots_len_ + 64)
    {
        uintptr_t at = reinterpret_cast<uintptr_t>(slots_buf_.data());
        slots_ = slots_buf_.data() + (reinterpret_cast<uintptr_t>(q.q_slots) - at) % 64;
        take();
    }
    // Copies the live values; true when any byte of them had changed.
    bool take()
    {
        bool changed = false;
        auto copy = [&](void *to, const void *from, size_t len) {
            if (memcmp(to, from, len) != 0) {
                memcpy(to, from, len);
                changed = true;
            }
        };
        copy(lists_.data(), live_.qids, lists_.size() * sizeof(ZEL_QID_MMAP));
        copy(links_.data(), live_.qiids, links_.size() * sizeof(ZEL_QIID_MMAP));
        copy(&lock_, live_.q_lock, sizeof lock_);
        copy(slots_, live_.q_slots, slots_len_);
        return changed;
    }
    // The live handle's descriptor turned to the copy, down to its own
    // private lists and the intent it records its steps in.
    ZEL_Q descriptor()
    {
        ZEL_Q q = live_;
        q.qids = lists_.data();
        q.qiids = links_.data();
        q.q_lock = &lock_;
        q.q_slots = reinterpret_cast<ZEL_Q_SLOTS_MMAP *>(slots_);
        q.qids_nolock_push = in_copy(live_.qids_nolock_push);
        q.qids_nolock_pull = in_copy(live_.qids_nolock_pull);
        q.intent = in_copy(live_.intent);
        return q;
    }

  private:
    template <typename T> T *in_copy(T *in_live)
    {
        return reinterpret_cast<T *>(slots_ +
                                     (reinterpret_cast<char *>(in_live) - reinterpret_cast<char *>(live_.q_slots)));
    }

    const ZEL_Q live_;
    std::vector<ZEL_QID_MMAP> lists_;
    std::vector<ZEL_QIID_MMAP> links_;
    ZEL_Q_LOCK_MMAP lock_{};
    size_t slots_len_;
    std::vector<char> slots_buf_;
    char *slots_ = nullptr;
};

// What is wrong with queues that no live process but `keep` uses, "" when
// nothing: every item is on exactly one shared list, each list's links agree
// with its ends and size, no item is marked as in a caller's hand, keep's slot
// is its own and every other slot is free, and no step waits to be done again.
std::string queue_problem(const ZEL_Q &q, int32_t keep)
{
    auto text = [](auto... parts) {
        std::string s;
        ((s += parts), ...);
        return s;
    };
    using std::to_string;
    std::vector<uint32_t> on(q.q_items, 0);
    for (uint32_t qid = 0; qid < q.qs; qid++) {
        const ZEL_QID_MMAP &l = q.qids[qid];
        uint32_t n = 0, end = ZEL_QIID_NONE;
        for (uint32_t x = l.tail; x != ZEL_QIID_NONE && n <= q.q_items; x = q.qiids[x].next, n++) {
            if (x >= q.q_items)
                return text("queue ", to_string(qid), " links item ", to_string(x));
            on[x]++;
            end = x;
        }
        if (n != l.size || end != l.head)
            return text("queue ", to_string(qid), " links ", to_string(n), " items up to ", to_string(end),
                        " but has size ", to_string(l.size), " and head ", to_string(l.head));
    }
    for (uint32_t qiid = 0; qiid < q.q_items; qiid++) {
        if (on[qiid] != 1)
            return text("item ", to_string(qiid), " is on ", to_string(on[qiid]), " queues");
        uint32_t last = q.qiids[qiid].last;
        if (last != ZEL_QIID_NONE && last >= q.q_items)
            return text("item ", to_string(qiid), " is still marked as in a hand");
    }
    uint32_t kept = 0;
    for (uint32_t slot = 0; slot < q.q_slots->slots; slot++) {
        const ZEL_Q_SLOT_MMAP &s = *zel_q_slot_at(q, slot);
        kept += s.pid == keep;
        if (s.pid != 0 && s.pid != keep)
            return text("slot ", to_string(slot), " of ended process ", to_string(s.pid), " is not given back");
        if (s.intent.kind != ZEL_Q_STEP_NONE)
            return text("slot ", to_string(slot), " keeps a step of kind ", to_string(s.intent.kind));
    }
    if (kept != 1)
        return text("the live handle's slot was taken from it");
    if (q.q_slots->intent.kind != ZEL_Q_STEP_NONE)
        return text("the slotless intent keeps a step of kind ", to_string(q.q_slots->intent.kind));
    return "";
}

// The repair the next owner of the queue lock makes when the processes in
// `dead` ended at the moment the copy was taken, and what is wrong after it
// ("" when nothing). It runs on the copy in a forked process: a repair that
// follows a damaged link ends its process, and nothing it writes reaches the
// live values (the traced child holds the live lock meanwhile).
std::string problem_after_repair(ZEL *zel, QueueCopy &copy, const std::vector<int> &dead)
{
    int32_t keep = getpid();
    ChildResult r = run_in_child([&] {
        zel->q = copy.descriptor();
        for (uint32_t slot = 0; slot < zel->q.q_slots->slots; slot++) {
            ZEL_Q_SLOT_MMAP &s = *zel_q_slot_at(zel->q, slot);
            if (std::find(dead.begin(), dead.end(), s.pid) != dead.end())
                s.start = ~s.start; // the process reads as ended, as if its pid had been reused
        }
        zel_q_repair_locked(zel);
        std::string problem = queue_problem(zel->q, keep);
        if (!problem.empty()) {
            printf("%s\n", problem.c_str());
            fflush(stdout);
            _exit(3);
        }
    });
    if (r.exit_status == 0)
        return "";
    return r.out + r.err + (r.signal != 0 ? "killed by signal " + std::to_string(r.signal) : "");
}

// The file pages that the queues' shared values start in. A child changes
// the values only through mappings of its own (it does not use those it
// inherited from this process), and before it takes the queue lock it maps
// each value apart, from the page it starts in.
class SharedPages {
  public:
    explicit SharedPages(const ZEL_Q &q) : ours_(file_mappings(getpid()))
    {
        for (const void *value : {static_cast<const void *>(q.qids), static_cast<const void *>(q.qiids),
                                  static_cast<const void *>(q.q_lock), static_cast<const void *>(q.q_slots)}) {
            auto at = reinterpret_cast<uintptr_t>(value);
            for (const FileMapping &m : ours_)
                if (at >= m.start && at < m.end)
                    pages_.push_back({m.path, (m.offset + (at - m.start)) / ZEL_PAGE_SIZE * ZEL_PAGE_SIZE});
        }
    }
    // Whether process pid has mapped every value by a mapping of its own.
    bool mapped_by(int pid) const
    {
        std::vector<FileMapping> theirs = file_mappings(pid);
        return std::all_of(pages_.begin(), pages_.end(), [&](const auto &page) {
            return std::any_of(theirs.begin(), theirs.end(), [&](const FileMapping &m) {
                return m.path == page.first && m.offset == page.second &&
                       std::find(ours_.begin(), ours_.end(), m) == ours_.end();
            });
        });
    }

  private:
    std::vector<FileMapping> ours_;
    std::vector<std::pair<std::string, uint64_t>> pages_;
};

struct Stepped {
    uint32_t steps = 0, changes = 0;
    std::string problem; // the first moment whose repair fails, or what kept the stepping from a moment
    bool exited = false; // ran to its end and exited with status 0
};

// Moves the traced child `pid` on to its end. At every moment at which the
// shared values have changed, checks (unless check is false) what a kill
// there would leave, with the processes of `dead_too` ended as well; the
// child is killed at the first problem, or at the first such moment at which
// kill_here() holds.
Stepped step_child(ZEL *zel, int pid, std::vector<int> dead_too, bool check,
                   const std::function<bool()> &kill_here = nullptr)
{
    dead_too.push_back(pid);
    QueueCopy copy(zel->q);
    const SharedPages shared(zel->q);
    Stepper stepper(pid, {[&] { return shared.mapped_by(pid); }, true});
    Stepped s;
    while (stepper.next()) {
        if (!copy.take())
            continue;
        s.changes++;
        if (stepper.ran_freely())
            s.problem = "the shared values changed while the child ran at full speed, up to instruction " +
                        std::to_string(stepper.steps());
        else if (check) {
            std::string problem = problem_after_repair(zel, copy, dead_too);
            if (!problem.empty())
                s.problem = "killed after instruction " + std::to_string(stepper.steps()) + ": " + problem;
        }
        if (!s.problem.empty() || (kill_here && kill_here())) {
            stepper.kill_child();
            break;
        }
    }
    s.steps = stepper.steps();
    s.exited = stepper.exited_ok();
    return s;
}

// Leaves counts[qid] items on queue qid (items in order, those of queue 0
// first) and nothing in this handle's batches or hand.
void arrange(ZEL *zel, const std::vector<uint32_t> &counts)
{
    std::vector<uint32_t> all;
    for (uint32_t qiid; (qiid = zel_q_pull_tail(zel, 0)) != ZEL_QIID_NONE;)
        all.push_back(qiid);
    size_t i = 0;
    for (uint32_t qid = 0; qid < counts.size(); qid++)
        for (uint32_t n = 0; n < counts[qid]; n++)
            zel_q_push_head(zel, qid, all.at(i++));
    ASSERT_EQ(i, all.size());
    zel_q_flush(zel, ZEL_QIID_NONE);
}

struct QueueCall {
    const char *name;
    std::vector<uint32_t> counts;       // items on queues 0, 1, 2 before
    std::function<void(ZEL *)> killed;  // done by a process killed before the steps, if any
    std::function<void(ZEL *)> before;  // done by the stepped child before its steps
    std::function<void(ZEL *)> stepped; // what it is stepped through
};

// 3 queues of 12 items, batches of 3; the stepped child pulls from queue 0
// and pushes onto queue 1 as the workers of the kill test do.
const QueueCall kQueueCalls[] = {
    {"a push that fills its batch: the flush hands it over and takes part of a queue",
     {9, 3, 0},
     nullptr,
     [](ZEL *z) {
         zel_q_get(z);
         for (int i = 0; i < 2; i++)
             zel_q_push_head(z, 1, zel_q_pull_tail(z, 0)); // the first pull takes 0 1 2
         CHILD_CHECK(zel_q_pull_tail(z, 0) == 2);
     },
     [](ZEL *z) { CHILD_CHECK(zel_q_push_head_pull_tail(z, 1, 2, 0) == 3); }},
    {"a flush onto a queue with items and onto an empty one that takes the rest of a third",
     {8, 0, 4},
     nullptr,
     [](ZEL *z) {
         zel_q_get(z);
         zel_q_push_head(z, 1, zel_q_pull_tail(z, 2)); // 8 pushed on, 9 10 in the pull batch
         zel_q_push_head(z, 0, zel_q_pull_tail(z, 0)); // 0 pushed back, 1 2 in the pull batch
     },
     [](ZEL *z) { zel_q_flush(z, 2); }},
    {"pushes and pulls inside the batches, outside the lock",
     {12, 0, 0},
     nullptr,
     [](ZEL *z) {
         zel_q_get(z);
         CHILD_CHECK(zel_q_pull_tail(z, 0) == 0); // 1 2 in the pull batch
     },
     [](ZEL *z) {
         zel_q_push_head(z, 1, 0);
         zel_q_push_head(z, 1, zel_q_pull_tail(z, 0));
         zel_q_push_head(z, 2, zel_q_pull_tail(z, 0));
     }},
    {"an attach that claims a slot no handle has used",
     {12, 0, 0},
     nullptr,
     [](ZEL *) {},
     [](ZEL *z) { zel_q_get(z); }},
    {"an attach that gives back a killed process's batches and the item in its hand, onto a queue it emptied",
     {3, 9, 0},
     [](ZEL *z) {
         zel_q_push_head(z, 1, zel_q_pull_tail(z, 0)); // 0 in the push batch
         zel_q_pull_tail(z, 0);                        // 1 in the hand, 2 in the pull batch
     },
     [](ZEL *) {},
     [](ZEL *z) { zel_q_get(z); }},
};

// A process can be killed between any two of its instructions; random kills
// land on most of those moments once in thousands of runs. Each call here runs
// in a child that the test steps one instruction at a time, and after each
// instruction that changed the queues' shared values it checks what the next
// owner of the queue lock would find after its repair if the child had been
// killed there: every item on exactly one list, nothing left in a slot.
TEST_F(QueueTest, AProcessKilledAtAnyInstructionOfAQueueCallLosesNoItem)
{
    for (const QueueCall &call : kQueueCalls) {
        SCOPED_TRACE(call.name);
        std::string name = "c" + std::to_string(&call - kQueueCalls);
        if (zel)
            zel_detach(zel);
        zel = attach(name.c_str());
        make_queues(3, 12, 16, 3);
        arrange(zel, call.counts);
        std::vector<int> dead;
        if (call.killed) {
            dead.push_back(spawn([&] {
                ZEL *z = zel_attach_existing(dir(), name.c_str());
                zel_q_get(z);
                call.killed(z);
                raise(SIGKILL);
            }));
            EXPECT_EQ(wait_exit(dead.back()), -1);
        }
        int pid = spawn_traced(dir(), name.c_str(), call.before, call.stepped);
        Stepped s = step_child(zel, pid, dead, true);
        EXPECT_EQ(s.problem, "");
        if (!s.problem.empty())
            continue;
        EXPECT_TRUE(s.exited);
        EXPECT_GT(s.changes, 1u);
        zel_q_recover(zel);
        expect_every_item_once(zel);
        RecordProperty("steps_" + name, static_cast<int>(s.steps));
        RecordProperty("changes_" + name, static_cast<int>(s.changes));
    }
}

// The slot that process pid holds, or null.
const ZEL_Q_SLOT_MMAP *slot_of(const ZEL_Q &q, int pid)
{
    for (uint32_t slot = 0; slot < q.q_slots->slots; slot++)
        if (zel_q_slot_at(q, slot)->pid == pid)
            return zel_q_slot_at(q, slot);
    return nullptr;
}

// The owner of the queue lock is killed part way through a flush's take, at
// a moment when the items it takes are on its pull list and still counted by
// the shared list; a waiter takes the lock over and repairs, and is stepped
// through that. At every moment of the repair it is killed too, and the owner
// after it repairs over the half-done repair: every item is on one list.
TEST_F(QueueTest, ARepairKilledAtAnyInstructionIsFinishedByTheNextOwner)
{
    make_queues(3, 12, 16, 3);
    arrange(zel, {9, 3, 0});
    // The waiter attaches while the lock is free.
    int waiter = spawn_traced(
        dir(), "s", [](ZEL *z) { zel_q_get(z); },
        [](ZEL *z) {
            ZEL_SPIN_LOCK *lock = &z->q.q_lock->lock;
            uint32_t dead = zel_load_acquire(lock->lock);
            CHILD_CHECK(dead != 0 && zel_spin_cas(lock, dead, zel_lock_our_tid()) == dead);
            lock->pid = getpid();
            zel_q_repair_locked(z);
            zel_spin_unlock(lock);
        });
    // The owner: 0 in its push batch for queue 1, 1 in its hand, 2 in its pull
    // batch; its flush hands 0 over and takes 3 and 4.
    int owner = spawn_traced(
        dir(), "s",
        [](ZEL *z) {
            zel_q_get(z);
            zel_q_push_head(z, 1, zel_q_pull_tail(z, 0));
            CHILD_CHECK(zel_q_pull_tail(z, 0) == 1);
        },
        [](ZEL *z) { zel_q_flush(z, 0); });
    Stepped killed = step_child(zel, owner, {}, false, [&] {
        const ZEL_Q_SLOT_MMAP *s = slot_of(zel->q, owner);
        if (s == nullptr)
            return false;
        const ZEL_Q_INTENT_MMAP &t = s->intent;
        return t.kind == ZEL_Q_STEP_TAKE && s->lists[t.list].head == t.last && zel->q.qids[t.qid].size == t.s_size;
    });
    if (!killed.problem.empty() || killed.exited) {
        kill(waiter, SIGKILL);
        wait_exit(waiter);
        FAIL() << "the owner never came to the moment " << killed.problem;
    }
    Stepped s = step_child(zel, waiter, {owner}, true);
    ASSERT_EQ(s.problem, "");
    EXPECT_TRUE(s.exited);
    zel_q_recover(zel);
    expect_every_item_once(zel);
    RecordProperty("steps", static_cast<int>(s.steps));
    RecordProperty("changes", static_cast<int>(s.changes));
}

// Threads of one process, each with a handle (and a slot) of its own, hand
// items round the queues and detach holding batches and an item: every item
// comes back, on exactly one list.
class QueueThreads : public QueueTest {};

TEST_F(QueueThreads, HandlesOfManyThreadsGiveEverythingBackAtDetach)
{
    make_queues(3, 64, 16, 4);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            ZEL *z = zel_attach_existing(dir(), "s");
            zel_q_get(z);
            uint32_t held = ZEL_QIID_NONE;
            for (uint32_t n = t; n < 20000 + t; n++)
                held = zel_q_push_head_pull_tail(z, (n + 1) % 3, held, n % 3);
            zel_detach(z);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(zel_q_held_by_dead(zel), 0u);
    expect_every_item_once(zel);
}

} // namespace
