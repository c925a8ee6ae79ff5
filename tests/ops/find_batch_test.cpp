// Batched lookups against single ones: the same results, ids, values and
// registers on a quiet store, and only outcomes a single lookup could give
// while another process or thread deletes keys or splits their tabs.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"

namespace {

class FindBatch : public CoreTest {};
class FindBatchThreads : public CoreTest {};

std::vector<ZEL_GET_KEY> batch_of(const std::vector<std::string> &keys)
{
    std::vector<ZEL_GET_KEY> b;
    for (const auto &k : keys)
        b.push_back(ZEL_GET_KEY{k.data(), static_cast<uint32_t>(k.size()), 0, 0, 0, nullptr});
    return b;
}

std::string val_of(const ZEL_GET_KEY &g) { return g.val ? std::string(g.val, g.val_len) : std::string("<null>"); }

// The registers a lookup leaves that a caller may read.
struct Registers {
    uint32_t uid;
    void *key_addr, *val_addr;
    std::string val; // zel_val / zel_val_len
    static Registers now() { return {zel_uid, zel_key_addr, zel_val_addr, std::string(zel_val, zel_val_len)}; }
    bool operator==(const Registers &) const = default;
};

// Runs the batch, then the same keys one by one: every result, id and value
// agrees, and the registers after the batch are those after the last single
// lookup. The batch's copies are read after the single lookups ran, which
// must not disturb them.
void expect_agrees(ZEL *zel, const std::vector<std::string> &keys)
{
    std::vector<ZEL_GET_KEY> b = batch_of(keys);
    uint32_t found = zel_get_keys_val_copy(zel, b.data(), static_cast<uint32_t>(b.size()));
    Registers after_batch = Registers::now();
    uint32_t found_single = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        zel_make_hash(keys[i].data(), static_cast<uint32_t>(keys[i].size()));
        uint32_t r = zel_get_key_val_copy(zel);
        found_single += r == ZEL_RET_FOUND;
        ASSERT_EQ(b[i].result, r) << "key " << i;
        ASSERT_EQ(b[i].uid, zel_uid) << "key " << i;
        if (r == ZEL_RET_FOUND) {
            ASSERT_EQ(val_of(b[i]), std::string(zel_val, zel_val_len)) << "key " << i;
        } else {
            EXPECT_EQ(b[i].val, nullptr);
            EXPECT_EQ(b[i].val_len, 0u);
        }
    }
    EXPECT_EQ(found, found_single);
    EXPECT_TRUE(after_batch == Registers::now());
}

// The value stored for key i: lengths 0 to 299, so that a batch of values
// outgrows a page of copies.
std::string value_for(size_t i) { return std::string(i % 300, static_cast<char>('a' + i % 26)) + std::to_string(i); }

void fill(ZEL *zel, const std::vector<std::string> &keys, std::vector<uint32_t> *uids = nullptr)
{
    for (size_t i = 0; i < keys.size(); i++) {
        uint32_t uid = put(zel, keys[i], value_for(i));
        if (uids)
            uids->push_back(uid);
    }
}

std::vector<std::string> numbered(const char *prefix, size_t n)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(std::string(prefix) + std::to_string(i));
    return v;
}

// A random mix of stored keys (also twice), keys never stored, the empty key,
// and keys of one full row: stored ones and ones that share its place but
// were never stored.
std::vector<std::string> mix(const std::vector<std::string> &stored, size_t n, std::mt19937 &rnd)
{
    std::vector<std::string> pool = stored;
    for (const auto &k : numbered("missing-", 200))
        pool.push_back(k);
    const auto &collide = keys_collide();
    pool.insert(pool.end(), collide.begin(), collide.end());
    pool.push_back("");
    std::vector<std::string> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(pool[rnd() % pool.size()]);
    return v;
}

TEST_F(FindBatch, AgreesWithSingleLookups)
{
    ZEL *zel = attach();
    std::vector<std::string> stored = numbered("q-", 3000);
    const auto &collide = keys_collide();
    stored.insert(stored.end(), collide.begin(), collide.begin() + ZEL_REFS); // the row is full
    stored.push_back("");
    fill(zel, stored);
    std::mt19937 rnd(18);
    // Batches of one, around the piece of 32 keys, and long enough to outgrow
    // the copy buffer several times.
    for (size_t n : {1, 2, 16, 31, 32, 33, 64, 500}) {
        SCOPED_TRACE(testing::Message() << n << " keys");
        for (int round = 0; round < 3; round++)
            expect_agrees(zel, mix(stored, n, rnd));
    }
    // Nothing looked up: nothing found, nothing touched.
    zel_uid = 77;
    EXPECT_EQ(zel_get_keys_val_copy(zel, nullptr, 0), 0u);
    EXPECT_EQ(zel_uid, 77u);
    zel_detach(zel);
}

// Keys that point into the previous batch's copies (a value naming the next
// key to look up) are found as single lookups find them, though this batch's
// copies are longer than its keys and outgrow a page of copies.
TEST_F(FindBatch, KeysInsideThePreviousBatchsCopies)
{
    ZEL *zel = attach();
    const size_t n = 40;
    const std::vector<size_t> key_len = {6, 32, 200, 64}; // of each level's keys; the last is only a value
    auto key_at = [](size_t level, size_t i, size_t len) {
        std::string k = "l" + std::to_string(level) + "-" + std::to_string(i) + "-";
        return k + std::string(len - k.size(), static_cast<char>('a' + level));
    };
    for (size_t level = 0; level + 1 < key_len.size(); level++)
        for (size_t i = 0; i < n; i++)
            put(zel, key_at(level, i, key_len[level]), key_at(level + 1, i, key_len[level + 1]));
    std::vector<std::string> first;
    for (size_t i = 0; i < n; i++)
        first.push_back(key_at(0, i, key_len[0]));
    std::vector<ZEL_GET_KEY> b = batch_of(first);
    for (size_t level = 0; level + 1 < key_len.size(); level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        EXPECT_EQ(zel_get_keys_val_copy(zel, b.data(), static_cast<uint32_t>(n)), n);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(val_of(b[i]), key_at(level + 1, i, key_len[level + 1])) << "key " << i;
        for (size_t i = 0; i < n; i++) // the next batch looks up what this one copied
            b[i] = ZEL_GET_KEY{b[i].val, b[i].val_len, 0, 0, 0, nullptr};
    }
    zel_detach(zel);
}

TEST_F(FindBatch, FixedLengthRecords)
{
    ZEL *zel = attach();
    zel_set_is_fixed_len(zel, 10, 8);
    std::vector<std::string> stored;
    for (size_t i = 0; i < 1000; i++) {
        char key[11];
        snprintf(key, sizeof key, "f-%08zu", i);
        stored.push_back(key);
        std::string val = std::to_string(10000000 + i);
        put(zel, stored.back(), val);
    }
    std::vector<std::string> keys;
    std::mt19937 rnd(7);
    for (size_t i = 0; i < 100; i++)
        keys.push_back(i % 5 == 0 ? "f-missing" + std::to_string(i % 10) : stored[rnd() % stored.size()]);
    expect_agrees(zel, keys);
    zel_detach(zel);
}

// A shared flag: the writer is done.
struct Done {
    std::atomic<int> *flag;
    Done()
        : flag(static_cast<std::atomic<int> *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                                    -1, 0)))
    {
        flag->store(0);
    }
    ~Done() { munmap(flag, 4096); }
};

// Looks the keys up in random batches of 16 until `done`, at least once:
// calls check(index, result) for each.
template <typename Check>
void batches_until(ZEL *zel, const std::vector<std::string> &keys, std::atomic<int> *done, Check check)
{
    std::mt19937 rnd(3);
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    bool last = false;
    while (!last) {
        last = done->load() != 0;
        std::shuffle(order.begin(), order.end(), rnd);
        for (size_t first = 0; first < order.size(); first += 16) {
            std::vector<std::string> part;
            for (size_t i = first; i < std::min(first + 16, order.size()); i++)
                part.push_back(keys[order[i]]);
            std::vector<ZEL_GET_KEY> b = batch_of(part);
            zel_get_keys_val_copy(zel, b.data(), static_cast<uint32_t>(b.size()));
            for (size_t i = 0; i < b.size(); i++)
                check(order[first + i], b[i]);
        }
    }
}

// Stored with its value and id, as put.
::testing::AssertionResult intact(const ZEL_GET_KEY &g, size_t i, uint32_t uid)
{
    if (g.result == ZEL_RET_FOUND && g.uid == uid && val_of(g) == value_for(i))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "key " << i << ": result " << g.result << ", uid " << g.uid << " (put as "
                                         << uid << "), value " << val_of(g);
}

::testing::AssertionResult missing(const ZEL_GET_KEY &g, size_t i)
{
    if (g.result == ZEL_RET_NOT_FOUND && g.uid == ZEL_UID_NONE && g.val == nullptr && g.val_len == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "key " << i << ": result " << g.result << ", uid " << g.uid;
}

TEST_F(FindBatch, KeysDeletedMeanwhileByAnotherProcess)
{
    ZEL *zel = attach();
    std::vector<std::string> keys = numbered("d-", 4000);
    std::vector<uint32_t> uids;
    fill(zel, keys, &uids);
    for (const auto &k : numbered("never-", 500))
        keys.push_back(k);
    {
        Done done;
        // Every third stored key goes, in random order.
        int pid = spawn([&] {
            ZEL *other = zel_attach_existing(dir(), "s");
            std::vector<size_t> gone;
            for (size_t i = 0; i < 4000; i += 3)
                gone.push_back(i);
            std::shuffle(gone.begin(), gone.end(), std::mt19937(5));
            for (size_t i : gone) {
                zel_make_hash(keys[i].data(), static_cast<uint32_t>(keys[i].size()));
                CHILD_CHECK(zel_del_key_val(other) == ZEL_RET_FOUND);
            }
            zel_detach(other);
            done.flag->store(1);
        });
        batches_until(zel, keys, done.flag, [&](size_t i, const ZEL_GET_KEY &g) {
            if (i >= 4000)
                ASSERT_TRUE(missing(g, i));
            else if (i % 3 != 0)
                ASSERT_TRUE(intact(g, i, uids[i]));
            else if (g.result != ZEL_RET_NOT_FOUND)
                ASSERT_TRUE(intact(g, i, uids[i])) << " (being deleted)";
            else
                ASSERT_TRUE(missing(g, i)) << " (deleted)";
        });
        ASSERT_EQ(wait_exit(pid), 0);
        // Quiet again: the deleted keys are gone, and batches agree exactly.
        std::vector<ZEL_GET_KEY> b = batch_of(keys);
        zel_get_keys_val_copy(zel, b.data(), static_cast<uint32_t>(b.size()));
        for (size_t i = 0; i < keys.size(); i++)
            if (i >= 4000 || i % 3 == 0)
                ASSERT_TRUE(missing(b[i], i));
            else
                ASSERT_TRUE(intact(b[i], i, uids[i]));
        expect_agrees(zel, keys);
    }
    EXPECT_EQ(verify_store(zel), 0u);
    zel_detach(zel);
}

// The keys of window 9 looked up in batches while a writer (another process,
// or a thread on the same handle) puts enough keys into that window to split
// its tabs several times: every key is found with its value and id
// throughout. `writer(work)` starts work(handle) and returns at once;
// `writer(nullptr)` waits for it.
using Writer = std::function<void(const std::function<void(ZEL *)> &)>;
void lookups_during_splits(ZEL *zel, const Writer &writer)
{
    static const std::vector<std::string> keys = keys_for(9, -1, -1, 1500, "s");
    static const std::vector<std::string> more = keys_for(9, -1, -1, 24000, "n");
    std::vector<uint32_t> uids;
    fill(zel, keys, &uids);
    uint32_t tabs_before = zel_win(zel, 9)->tabs_used;
    {
        Done done;
        std::atomic<int> *flag = done.flag;
        writer([flag](ZEL *w) {
            for (const auto &k : more)
                put(w, k, "x");
            flag->store(1);
        });
        batches_until(zel, keys, done.flag,
                      [&](size_t i, const ZEL_GET_KEY &g) { ASSERT_TRUE(intact(g, i, uids[i])); });
        writer(nullptr);
        expect_agrees(zel, keys);
    }
    EXPECT_GE(zel_win(zel, 9)->tabs_used, tabs_before + 2) << "the window was split while it was read";
    EXPECT_EQ(verify_store(zel), 0u);
}

TEST_F(FindBatch, TabsSplitMeanwhileByAnotherProcess)
{
    ZEL *zel = attach();
    int pid = -1;
    lookups_during_splits(zel, [&](const std::function<void(ZEL *)> &work) {
        if (!work) {
            ASSERT_EQ(wait_exit(pid), 0);
            return;
        }
        pid = spawn([this, work] {
            ZEL *other = zel_attach_existing(dir(), "s");
            work(other);
            zel_detach(other);
        });
    });
    zel_detach(zel);
}

// Threads sharing the handle: the writer's splits replace and grow the very
// mappings the batch reads its hints from.
TEST_F(FindBatchThreads, TabsSplitMeanwhileByAnotherThread)
{
    ZEL *zel = attach();
    std::thread t;
    lookups_during_splits(zel, [&](const std::function<void(ZEL *)> &work) {
        if (!work) {
            t.join();
            return;
        }
        t = std::thread([work, zel] { work(zel); });
    });
    zel_detach(zel);
}

} // namespace
