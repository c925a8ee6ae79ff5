// Detach and delete: counted releases, the store outliving its handles, the
// size report, and names that a shell would take apart.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"

namespace fs = std::filesystem;

namespace {

class Detach : public CoreTest {};

// Runs fn in a child; the child reports a wrong count on stderr with exit 2.
void expect_clean(const std::function<void()> &fn)
{
    ChildResult r = run_in_child(fn);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "detach reported";
}

#define CHILD_EXPECT_EQ(a, b)                                                                                          \
    do {                                                                                                               \
        if ((a) != (b)) {                                                                                              \
            fprintf(stderr, "%s:%d: %s is %lu, expected %lu\n", __FILE__, __LINE__, #a, static_cast<unsigned long>(a), \
                    static_cast<unsigned long>(b));                                                                    \
            _exit(2);                                                                                                  \
        }                                                                                                              \
    } while (0)

TEST_F(Detach, ReleasesWhatTheHandleCounted)
{
    zel_detach(attach()); // creates the store
    expect_clean([&] {
        ZEL *zel = zel_attach_existing(dir(), "s");
        CHILD_EXPECT_EQ(zel->count_mmap, 1u);
        CHILD_EXPECT_EQ(zel->count_xalloc, 2u);
        zel_detach(zel);
    });
    expect_clean([&] {
        ZEL *zel = zel_attach_existing(dir(), "s");
        put(zel, "one", "key");
        CHILD_EXPECT_EQ(zel->count_mmap, 2u);
        CHILD_EXPECT_EQ(zel->count_xalloc, 2u);
        zel_detach(zel);
    });
    // Many tabs, a growth, a compaction and a split.
    expect_clean([&] {
        ZEL *zel = zel_attach_existing(dir(), "s");
        for (uint32_t w = 40; w < 50; w++)
            put(zel, keys_for(static_cast<int>(w), -1, -1, 1)[0], "v");
        CHILD_EXPECT_EQ(zel->count_mmap, 11u);
        put(zel, keys_for(40, -1, -1, 2)[1], std::string(9000, 'g'));
        del(zel, keys_for(40, -1, -1, 2)[1]);
        get(zel, keys_for(40, -1, -1, 1)[0]); // compacts
        CHILD_EXPECT_EQ(zel->zel_mmap->wins[40].tabs_shrunk, 1u);
        CHILD_EXPECT_EQ(zel->count_mmap, 11u);
        for (const auto &k : keys_for(41, -1, 9, 17))
            put(zel, k, "row");
        CHILD_EXPECT_EQ(zel->zel_mmap->wins[41].tabs_used, 2u);
        CHILD_EXPECT_EQ(zel->count_mmap, 12u);
        zel_detach(zel);
    });
}

TEST_F(Detach, StoreOutlivesItsHandles)
{
    ZEL *zel = attach();
    put(zel, "kept", "value");
    zel_detach(zel);
    EXPECT_TRUE(file_exists(header_file()));
    zel = zel_attach_existing(dir(), "s");
    ASSERT_NE(zel, nullptr);
    EXPECT_EQ(get(zel, "kept"), "value");
    zel_detach(zel);
}

TEST_F(Detach, DelRemovesTheStoreAndReportsItsSize)
{
    ZEL *a = attach("a");
    ZEL *b = attach("b");
    put(a, "in a", "1");
    put(b, "in b", "2");
    std::string line = zel_del(a);
    size_t tab_at = line.find('\t');
    ASSERT_NE(tab_at, std::string::npos) << line;
    EXPECT_GT(tab_at, 0u) << "a size comes first: " << line;
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[0]))) << line;
    EXPECT_EQ(line.substr(tab_at + 1), store_dir("a"));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_FALSE(file_exists(store_dir("a")));
    EXPECT_EQ(zel_attach_existing(dir(), "a"), nullptr);
    EXPECT_EQ(get(b, "in b"), "2");
    zel_detach(b);
}

// Blanks, semicolons, quotes, $(...) and backticks in the path and in the
// name: exactly the store goes, nothing else is touched and nothing runs.
TEST_F(Detach, DelOfStrangeNamesRemovesOnlyTheStore)
{
    // A short base keeps the command line within its 256 bytes.
    std::string base = "/dev/shm/zd." + std::to_string(getpid());
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string path = base + "/p q;'$(touch R)`touch S`";
    const std::string name = "n;'$(touch T)`touch U` v";
    fs::create_directories(path);
    // What a command split at the blank, the semicolon or the quote would reach.
    for (const char *sentinel : {"/p", "/p q", "/n", "/keep"})
        fs::create_directories(base + sentinel);
    fs::create_directories(path + "/n;'$(touch T)`touch U` w.zel");

    ChildResult r = run_in_child([&] {
        if (chdir(base.c_str()) != 0)
            _exit(5);
        ZEL *zel = zel_attach(path.c_str(), name.c_str(), 0);
        if (zel == nullptr)
            _exit(6);
        put(zel, "k", "v");
        std::string line = zel_del(zel);
        printf("%s\n", line.c_str());
    });
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\t" + path + "/" + name + ".zel"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(path + "/" + name + ".zel"));
    EXPECT_TRUE(file_exists(path)) << "the directory holding the store stays";
    EXPECT_TRUE(file_exists(path + "/n;'$(touch T)`touch U` w.zel"));
    for (const char *sentinel : {"/p", "/p q", "/n", "/keep"})
        EXPECT_TRUE(file_exists(base + sentinel)) << sentinel;
    for (const char *ran : {"R", "S", "T", "U"}) {
        EXPECT_FALSE(file_exists(base + "/" + ran)) << ran << " was run";
        EXPECT_FALSE(file_exists(path + "/" + ran)) << ran << " was run";
    }
    fs::remove_all(base);
}

// A handle that is not attached (detached already, or never returned by an
// attach) is reported by detach and by the set-up and settings calls, before
// anything is read through it: its memory went back to the system with the
// detach.
TEST_F(Detach, HandleThatIsNotAttachedIsReported)
{
    zel_detach(attach()); // creates the store
    const std::string message = "is not attached";
    uint32_t w = 0, t = 0;
    const std::vector<std::pair<const char *, std::function<void(ZEL *)>>> calls = {
        {"detach", [](ZEL *z) { zel_detach(z); }},
        {"del", [](ZEL *z) { zel_del(z); }},
        {"tab_copy_iterate", [&](ZEL *z) { zel_tab_copy_iterate(z, &w, &t); }},
        {"get_stats",
         [](ZEL *z) {
             ZEL_STATS st;
             zel_get_stats(z, ZEL_WINS, &st);
         }},
        {"debug_get_garbage", [](ZEL *z) { zel_debug_get_garbage(z); }},
        {"set_is_lockable", [](ZEL *z) { zel_set_is_lockable(z, 1); }},
        {"set_is_fixed_len", [](ZEL *z) { zel_set_is_fixed_len(z, 4, 4); }},
    };
    for (const auto &entry : calls) {
        const auto &call = entry.second;
        SCOPED_TRACE(entry.first);
        ChildResult r = run_in_child([&] {
            ZEL *zel = zel_attach_existing(dir(), "s");
            put(zel, "k", "v");
            zel_detach(zel);
            zel_make_hash("k", 1);
            call(zel);
        });
        expect_report(r, message);
    }

    // Detached by another thread after this one used it.
    ChildResult r = run_in_child([&] {
        ZEL *zel = zel_attach_existing(dir(), "s");
        put(zel, "k", "v");
        std::thread([zel] { zel_detach(zel); }).join();
        zel_detach(zel);
    });
    expect_report(r, message);

    // Never a handle; while another one is attached.
    r = run_in_child([&] {
        ZEL *zel = zel_attach_existing(dir(), "s");
        put(zel, "k", "v");
        alignas(ZEL *) char junk[4096] = {};
        zel_detach(reinterpret_cast<ZEL *>(junk));
        zel_detach(zel);
    });
    expect_report(r, message);
}

// Every operation reports a handle that zel_detach or zel_del released,
// whichever was its last use, instead of reading the memory it had.
TEST_F(Detach, OperationsOnAReleasedHandleAreReported)
{
    ZEL_GET_KEY one{"k", 1, 0, 0, 0, nullptr};
    const std::vector<std::pair<const char *, std::function<void(ZEL *)>>> calls = {
        {"put_key_val", [](ZEL *z) { zel_put_key_val(z, "v", 1); }},
        {"set_key_val", [](ZEL *z) { zel_set_key_val(z, "v", 1); }},
        {"put_key_val_if_absent", [](ZEL *z) { zel_put_key_val_if_absent(z, "v", 1); }},
        {"get_key_val_copy", [](ZEL *z) { zel_get_key_val_copy(z); }},
        {"get_uid_val_copy", [](ZEL *z) { zel_get_uid_val_copy(z, 0); }},
        {"get_key_val_addr", [](ZEL *z) { zel_get_key_val_addr(z); }},
        {"get_key_key_copy", [](ZEL *z) { zel_get_key_key_copy(z); }},
        {"get_keys_val_copy", [&](ZEL *z) { zel_get_keys_val_copy(z, &one, 1); }},
        {"add_key_val_atom", [](ZEL *z) { zel_add_key_val_atom(z, 1); }},
        {"add_key_val", [](ZEL *z) { zel_add_key_val(z, 1); }},
        {"add_uid_val", [](ZEL *z) { zel_add_uid_val(z, 0, 1); }},
        {"del_key_val", [](ZEL *z) { zel_del_key_val(z); }},
        {"upd_key_val", [](ZEL *z) { zel_upd_key_val(z); }},
        {"q_new", [](ZEL *z) { zel_q_new(z, 2, 8, 16, 2); }},
        {"q_is_ready", [](ZEL *z) { zel_q_is_ready(z); }},
        {"q_pull_tail", [](ZEL *z) { zel_q_pull_tail(z, 0); }},
        {"log_thread_new", [](ZEL *z) { zel_log_thread_new(z, 0, 1); }},
        {"log_attach_existing", [](ZEL *z) { zel_log_attach_existing(z); }},
        {"race_init", [](ZEL *z) { zel_race_init(z, "r", 1); }},
    };
    const std::vector<std::pair<const char *, std::function<void(ZEL *)>>> releases = {
        {"detach", [](ZEL *z) { zel_detach(z); }},
        {"del", [](ZEL *z) { zel_del(z); }},
    };
    for (const auto &release : releases) {
        for (const auto &entry : calls) {
            const auto &call = entry.second;
            SCOPED_TRACE(testing::Message() << release.first << ", then " << entry.first);
            ChildResult r = run_in_child([&] {
                ZEL *zel = zel_attach(dir(), "s", 0); // anew after a del
                put(zel, "k", "v");
                release.second(zel);
                zel_make_hash("k", 1);
                call(zel);
            });
            EXPECT_EQ(r.signal, 0);
            expect_report(r, "is not attached; was it detached already");
        }
    }
}

// A process may hold more handles at once than any first size of the table
// of handles; each works, and detaching them all leaves nothing mapped.
TEST_F(Detach, ThousandsOfHandlesAtOnce)
{
    zel_detach(attach()); // creates the store
    expect_clean([&] {
        const size_t n = 4100;
        std::vector<ZEL *> handles;
        for (size_t i = 0; i < n; i++) {
            handles.push_back(zel_attach_existing(dir(), "s"));
            CHILD_CHECK(handles.back() != nullptr);
        }
        put(handles.back(), "k", "v");
        CHILD_CHECK(get(handles.front(), "k") == std::optional<std::string>("v"));
        for (ZEL *zel : handles)
            zel_detach(zel);
        CHILD_CHECK(mappings_under(dir()) == 0);
        ZEL *again = zel_attach_existing(dir(), "s"); // from the memory of one detached
        CHILD_CHECK(get(again, "k") == std::optional<std::string>("v"));
        zel_detach(again);
    });
}

// Threads that attach and detach at once, together past the first size of
// the table and then again from the memory of detached handles, never share
// a handle; each handle works, and none is left mapped.
TEST_F(Detach, HandlesOfManyThreadsAtOnce)
{
    zel_detach(attach()); // creates the store
    expect_clean([&] {
        const int threads = 8, per_thread = 600, rounds = 2;
        std::vector<std::vector<ZEL *>> held(threads);
        std::atomic<int> bad{0};
        for (int round = 0; round < rounds; round++) {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; t++)
                ts.emplace_back([&, t] {
                    for (int i = 0; i < per_thread; i++)
                        held[t].push_back(zel_attach_existing(dir(), "s"));
                    std::string key = "t" + std::to_string(t) + "-" + std::to_string(round);
                    put(held[t].back(), key, std::to_string(round));
                    bad += get(held[t].front(), key) != std::optional<std::string>(std::to_string(round));
                });
            for (auto &th : ts)
                th.join();
            std::set<ZEL *> distinct;
            for (const auto &h : held)
                distinct.insert(h.begin(), h.end());
            CHILD_CHECK(bad == 0);
            CHILD_CHECK(distinct.size() == size_t(threads * per_thread) && distinct.count(nullptr) == 0);
            ts.clear();
            for (int t = 0; t < threads; t++)
                ts.emplace_back([&, t] {
                    for (ZEL *zel : held[t])
                        zel_detach(zel);
                    held[t].clear();
                });
            for (auto &th : ts)
                th.join();
            CHILD_CHECK(mappings_under(dir()) == 0);
        }
    });
}

} // namespace
