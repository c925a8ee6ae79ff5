// Process set-up, creation and attachment of stores, and the two process
// helpers zel_backticks and zel_exec_child.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/core_check.h"
#include "support/store_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    bool is_dir;
    mode_t mode; // permission bits
    std::vector<uint8_t> bytes;
    bool operator==(const Entry &) const = default;
};

// A whole file, read in large pieces (byte-wise reading is slow in
// sanitizer builds, and these trees hold 18 MB).
std::vector<uint8_t> file_bytes(const char *path)
{
    std::vector<uint8_t> bytes;
    int fd = open(path, O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    close(fd);
    return bytes;
}

// Every file and directory below `root`, by relative path, with its bytes.
std::map<std::string, Entry> snapshot(const std::string &root)
{
    std::map<std::string, Entry> tree;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
        Entry entry{S_ISDIR(st.st_mode), static_cast<mode_t>(st.st_mode & 07777), {}};
        if (!entry.is_dir)
            entry.bytes = file_bytes(e.path().c_str());
        tree[fs::relative(e.path(), root).string()] = std::move(entry);
    }
    return tree;
}

// The header of a new store: every window has all tabs entries 0 and
// tabs_used 1; all other bytes are 0.
std::vector<uint8_t> new_header()
{
    std::vector<uint8_t> bytes(ZEL_ZEL_MMAP_SIZE, 0);
    for (uint32_t win = 0; win < ZEL_WINS; win++)
        bytes[win * sizeof(ZEL_WIN_MMAP) + offsetof(ZEL_WIN_MMAP, tabs_used)] = 1;
    return bytes;
}

// `root` holds exactly the tree of a new store "s" and nothing else (no
// temporary directory); its directories have dir_mode.
void expect_new_store_tree(const std::map<std::string, Entry> &tree, mode_t dir_mode = 0700)
{
    std::map<std::string, Entry> want;
    want["s.zel"] = {true, dir_mode, {}};
    want["s.zel/s.zel"] = {false, 0600, new_header()};
    for (int win = 0; win < ZEL_WINS; win++) {
        char name[32];
        snprintf(name, sizeof name, "s.zel/%03d", win);
        want[name] = {true, dir_mode, {}};
        want[std::string(name) + "/0000.tab"] = {false, 0600, std::vector<uint8_t>(ZEL_TAB_SIZE_NEW, 0)};
    }
    ASSERT_EQ(tree.size(), want.size());
    for (const auto &[path, entry] : want) {
        SCOPED_TRACE(path);
        auto it = tree.find(path);
        ASSERT_NE(it, tree.end());
        EXPECT_EQ(it->second.is_dir, entry.is_dir);
        EXPECT_EQ(it->second.mode, entry.mode);
        EXPECT_EQ(it->second.bytes.size(), entry.bytes.size());
        EXPECT_TRUE(it->second.bytes == entry.bytes);
    }
}

void write_file(const std::string &path, size_t size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

} // namespace

// The moment between "the store is missing" and the next step, made to
// order: when attach finds the armed path missing, another process creates the
// store right then, before attach goes on. Works on the stat() that attach
// uses to look for the store; a test that arms it checks that it fired.
namespace {
std::string race_path;
std::function<void()> race_action;
bool race_fired;
} // namespace

extern "C" int stat(const char *__restrict path, struct stat *__restrict buf) noexcept
{
    using Stat = int (*)(const char *, struct stat *);
    static Stat real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
    int rc = real(path, buf);
    if (rc != 0 && errno == ENOENT && !race_path.empty() && race_path == path) {
        race_path.clear();
        race_action();
        race_fired = true;
        errno = ENOENT;
    }
    return rc;
}

class AttachTest : public StoreTest {};
class AttachThreads : public AttachTest {};

// ---- zel_init ------------------------------------------------------------------

TEST_F(AttachThreads, InitMakesTheCallersBuffersOnce)
{
    EXPECT_EQ(zel_init_called, 1u);
    ASSERT_NE(zel_key, nullptr);
    ASSERT_NE(zel_val, nullptr);
    ASSERT_NE(zel_tab, nullptr);
    EXPECT_EQ(zel_key_size, 4096u);
    EXPECT_EQ(zel_val_size, 4096u);
    EXPECT_EQ(zel_tab_size, 4096u);
    zel_key[4095] = zel_val[4095] = 1;
    reinterpret_cast<char *>(zel_tab)[4095] = 1;

    char *key = zel_key, *val = zel_val;
    zel_init();
    EXPECT_EQ(zel_key, key);
    EXPECT_EQ(zel_val, val);
    // A second call from another thread does nothing either: that thread's
    // buffers come with its first copy.
    std::thread([] {
        zel_init();
        EXPECT_EQ(zel_key, nullptr);
        EXPECT_EQ(zel_val, nullptr);
        EXPECT_EQ(zel_tab, nullptr);
    }).join();
    EXPECT_EQ(zel_init_called, 1u);
}

TEST_F(AttachTest, AttachBeforeInitIsReported)
{
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "zel_attach_existing" : "zel_attach");
        ChildResult r = run_in_child([&] {
            zel_init_called = 0; // as in a process that never called zel_init
            if (existing)
                zel_attach_existing(dir(), "s");
            else
                zel_attach(dir(), "s", 0);
        });
        expect_report(r, "zel_init() not previously called");
        EXPECT_TRUE(fs::is_empty(dir()));
    }
}

// ---- creation and attachment ------------------------------------------------------

TEST_F(AttachTest, NewStoreHasExactlyTheTreeOfAStore)
{
    ZEL *zel = attach();
    ASSERT_NE(zel, nullptr);
    expect_new_store_tree(snapshot(dir()));

    // The handle maps the header and nothing else yet.
    EXPECT_STREQ(zel->path, dir());
    EXPECT_STREQ(zel->name, "s");
    EXPECT_NE(zel->path, dir());
    EXPECT_EQ(zel->count_mmap, 1u);
    EXPECT_EQ(zel->count_xalloc, 2u);
    EXPECT_EQ(zel->is_lockable, 1u);
    EXPECT_EQ(zel->is_fixed_key_val_len, 0u);
    EXPECT_EQ(zel->log, nullptr);
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        EXPECT_EQ(zel_win(zel, win)->tabs_used, 1u);
        EXPECT_EQ(zel->tabs[win][0].tab_mmap, nullptr);
    }
    // The mapping is the file: a write shows in the file.
    zel_win(zel, 200)->tabs_mmaps = 0x0102030405060708ull;
    std::vector<uint8_t> header = file_bytes((store_dir() + "/s.zel").c_str());
    uint64_t mmaps;
    memcpy(&mmaps, header.data() + 200 * sizeof(ZEL_WIN_MMAP) + offsetof(ZEL_WIN_MMAP, tabs_mmaps), 8);
    EXPECT_EQ(mmaps, 0x0102030405060708ull);
}

// The bytes the file system holds for every file below `root` (its blocks,
// not its sizes).
uint64_t footprint(const std::string &root)
{
    uint64_t bytes = 0;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
        bytes += uint64_t(st.st_blocks) * 512;
    }
    return bytes;
}

bool fully_allocated(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 && uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size);
}

// A new store takes little more than its header: its tab files get their
// pages when an operation first uses them, and only the tab a key went to has
// them then. Another process finds the key, checks the store and counts its
// keys without allocating any other tab.
TEST_F(AttachTest, EmptyAndOneKeyStoresTakeLittleMoreThanTheHeader)
{
    constexpr uint64_t kMax = 2 << 20;
    ZEL *zel = attach();
    ASSERT_NE(zel, nullptr);
    EXPECT_LE(footprint(store_dir()), kMax);
    EXPECT_TRUE(fully_allocated(store_dir() + "/s.zel"));

    const std::string key = "one";
    put(zel, key, "value");
    uint32_t win = pos_of(key).win;
    EXPECT_LE(footprint(store_dir()), kMax);
    EXPECT_TRUE(fully_allocated(tab_path(win, 0)));
    EXPECT_FALSE(fully_allocated(tab_path((win + 1) % ZEL_WINS, 0)));
    int pid = spawn([&] {
        ZEL *other = zel_attach_existing(dir(), "s");
        CHILD_CHECK(other != nullptr && get(other, key) == "value" && verify_store(other) == 0);
        ZEL_STATS st;
        zel_get_stats(other, ZEL_WINS, &st);
        CHILD_CHECK(st.keys == 1 && st.tabs == ZEL_WINS && st.bytes_files == uint64_t(ZEL_WINS) * ZEL_TAB_SIZE_NEW);
    });
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_LE(footprint(store_dir()), kMax) << "a lookup, the check or the count allocated unused tabs";
}

// Attaching a store that exists, in this process or another, by either call,
// rewrites nothing: not the window records, not a tab.
TEST_F(AttachTest, AttachingAnExistingStoreChangesNoByte)
{
    ZEL *zel = attach();
    ASSERT_NE(zel, nullptr);
    ZEL_WIN_MMAP *win = zel_win(zel, 5);
    win->tabs_used = 3;
    win->tabs[9].tab = 2;
    win->tabs_parted = 1;
    {
        int fd = open(tab_path(5, 0).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint32_t head[2] = {ZEL_TAB_SIZE_NEW, ZEL_TAB_DATA_OFFSET};
        ASSERT_EQ(pwrite(fd, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
        close(fd);
    }
    auto before = snapshot(dir());

    EXPECT_NE(zel_attach(dir(), "s", 0), nullptr);
    EXPECT_NE(zel_attach_existing(dir(), "s"), nullptr);
    int pid = spawn([&] {
        bool ok = zel_attach(dir(), "s", 0) != nullptr && zel_attach_existing(dir(), "s") != nullptr;
        _exit(ok ? 0 : 2);
    });
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_TRUE(snapshot(dir()) == before);
}

TEST_F(AttachTest, AttachExistingOfAMissingStoreCreatesNothing)
{
    EXPECT_EQ(zel_attach_existing(dir(), "s"), nullptr);
    EXPECT_TRUE(fs::is_empty(dir()));
    std::string missing_dir = dir_ + "/no/such/dir";
    EXPECT_EQ(zel_attach_existing(missing_dir.c_str(), "s"), nullptr);
    EXPECT_TRUE(fs::is_empty(dir()));
}

// A store directory whose header file is missing or has the wrong size is
// not a store: it is never mapped and never touched.
TEST_F(AttachTest, DirectoryWithoutACompleteHeaderIsNotAStore)
{
    const long kMissing = -1;
    for (long header_size : {kMissing, 0L, 4096L, long(ZEL_ZEL_MMAP_SIZE) - 1, long(ZEL_ZEL_MMAP_SIZE) + 4096}) {
        SCOPED_TRACE("header size " + std::to_string(header_size));
        fs::remove_all(store_dir());
        fs::create_directories(store_dir() + "/000");
        write_file(tab_path(0, 0), ZEL_TAB_SIZE_NEW);
        if (header_size != kMissing)
            write_file(store_dir() + "/s.zel", static_cast<size_t>(header_size));
        auto before = snapshot(dir());

        EXPECT_EQ(zel_attach_existing(dir(), "s"), nullptr);
        EXPECT_TRUE(snapshot(dir()) == before);

        ChildResult r = run_in_child([&] { zel_attach(dir(), "s", 0); });
        expect_report(r, store_dir());
        EXPECT_TRUE(snapshot(dir()) == before);
    }
}

// Processes that all find the store missing at once: one tree wins, every
// process gets a handle to it, no temporary tree is left.
TEST_F(AttachTest, SimultaneousCreatorsShareOneStore)
{
    constexpr int kProcs = 8, kRounds = 4;
    // A spot of the header that nothing uses: each process counts itself
    // there through its own mapping.
    const size_t kSpare = sizeof(ZEL_ZEL_MMAP);
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(store_dir());
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<int> pids;
        for (int i = 0; i < kProcs; i++)
            pids.push_back(spawn([&] {
                close(go[1]);
                char c;
                (void)read(go[0], &c, 1); // all start when the pipe closes
                ZEL *zel = zel_attach(dir(), "s", 0);
                if (zel == nullptr)
                    _exit(2);
                __atomic_fetch_add(reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(zel->zel_mmap) + kSpare), 1,
                                   __ATOMIC_SEQ_CST);
                _exit(0);
            }));
        close(go[0]);
        usleep(20000);
        close(go[1]);
        for (int pid : pids)
            EXPECT_EQ(wait_exit(pid), 0);

        auto tree = snapshot(dir());
        auto header = tree.find("s.zel/s.zel");
        ASSERT_NE(header, tree.end());
        EXPECT_EQ(u32_at(header->second.bytes, kSpare), uint32_t(kProcs));
        memset(header->second.bytes.data() + kSpare, 0, 4);
        expect_new_store_tree(tree);
    }
}

// A creator that found the store missing while another process was creating
// it: attach still gives a handle to the one store, and no temporary tree is
// left. The other process wins right after this one looked for the header, or
// for the store directory.
TEST_F(AttachTest, CreatorOvertakenByAnotherAttachesTheWinnersStore)
{
    for (const std::string &armed : {store_dir() + "/s.zel", store_dir()}) {
        SCOPED_TRACE("store created once " + armed + " was found missing");
        fs::remove_all(store_dir());
        ChildResult r = run_in_child([&] {
            race_path = armed;
            race_action = [&] {
                int winner = spawn([&] { _exit(zel_attach(dir(), "s", 0) ? 0 : 2); });
                if (wait_exit(winner) != 0)
                    _exit(3);
            };
            ZEL *zel = zel_attach(dir(), "s", 0);
            printf("handle %d fired %d\n", zel != nullptr, race_fired);
        });
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_EQ(r.out, "handle 1 fired 1\n");
        expect_new_store_tree(snapshot(dir()));
    }
}

// A header file replaced by a link (here to a sound copy) or a FIFO is never
// opened for use: both attach calls report it, and the link's target is
// left as it was.
TEST_F(AttachTest, HeaderThatIsNotARegularFileIsRefused)
{
    const std::string header = store_dir() + "/s.zel", copy = dir_ + "/copy.zel";
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        fs::remove_all(store_dir());
        fs::remove(copy);
        ASSERT_NE(attach(), nullptr);
        fs::rename(header, copy);
        if (fifo)
            ASSERT_EQ(mkfifo(header.c_str(), 0600), 0);
        else
            fs::create_symlink(copy, header);
        std::vector<uint8_t> before = file_bytes(copy.c_str());
        for (bool existing : {false, true}) {
            ChildResult r = run_in_child(
                [&] {
                    ZEL *zel = existing ? zel_attach_existing(dir(), "s") : zel_attach(dir(), "s", 0);
                    zel_make_hash("k", 1);
                    zel_put_key_val(zel, "v", 1);
                },
                20);
            expect_report(r, "ERROR: '" + header + "' is not a regular file");
        }
        EXPECT_TRUE(file_bytes(copy.c_str()) == before);
    }
}

// Store directories are the owner's alone unless the process asks for another
// mode, which is then applied exactly, whatever the umask.
TEST_F(AttachTest, StoreDirectoriesAreTheOwnersAloneUnlessAsked)
{
    struct Case {
        mode_t umask_bits;
        uint32_t asked; // 0: not set
        mode_t want;
    };
    for (const Case &c : {Case{0, 0, 0700}, Case{077, 0750, 0750}, Case{0, 02770, 02770}}) {
        SCOPED_TRACE("umask " + std::to_string(c.umask_bits) + " asked " + std::to_string(c.asked));
        fs::remove_all(store_dir());
        ChildResult r = run_in_child([&] {
            umask(c.umask_bits);
            if (c.asked)
                zel_set_dir_mode(c.asked);
            CHILD_CHECK(zel_attach(dir(), "s", 0) != nullptr);
        });
        ASSERT_EQ(r.exit_status, 0) << r.out;
        expect_new_store_tree(snapshot(dir()), c.want);
    }
    expect_report(run_in_child([] { zel_set_dir_mode(0644); }), "ERROR: a store directory mode must");
}

// A creation that fails part-way (here: the names of the tab files are too
// long for the directory, the header's name is not) leaves nothing behind.
TEST_F(AttachTest, FailedCreationLeavesNothing)
{
    // 233 characters: "<dir>/s.zel.<6 characters>/s.zel" fits in 255, "<...>/255/0000.tab" does not.
    std::string deep = dir_ + "/" + std::string(232 - dir_.size(), 'd');
    ASSERT_EQ(deep.size(), 233u);
    fs::create_directories(deep);
    ChildResult r = run_in_child([&] { zel_attach(deep.c_str(), "s", 0); });
    expect_report(r, "snprintf() too big!");
    EXPECT_TRUE(fs::is_empty(deep));
}

// Another user who made a tree at a name the creator could use, with a link in
// it to a file of the creator's: the creator's file is never written, and the
// store is the creator's own.
TEST_F(AttachTest, TreePlantedByAnotherUserIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the creator and the other user as two unprivileged uids";
    const uid_t creator = 47001, other = 47002;
    ASSERT_EQ(chmod(dir(), 01777), 0);
    const std::string precious = dir_ + "/precious";
    std::ofstream(precious) << "precious";
    ASSERT_EQ(chown(precious.c_str(), creator, creator), 0);
    auto become = [](uid_t id) {
        CHILD_CHECK(setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0);
    };
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int victim = spawn([&] {
        become(creator);
        close(go[1]);
        char c;
        (void)read(go[0], &c, 1);
        _exit(zel_attach(dir(), "s", 0) != nullptr ? 0 : 2);
    });
    close(go[0]);
    // The tree at the name a creator of that pid would take, open to all.
    int planter = spawn([&] {
        become(other);
        char tree[256];
        snprintf(tree, sizeof tree, "%s/s.zel.%05u", dir(), static_cast<unsigned>(victim));
        CHILD_CHECK(mkdir(tree, 01777) == 0 && chmod(tree, 01777) == 0);
        CHILD_CHECK(symlink(precious.c_str(), (std::string(tree) + "/s.zel").c_str()) == 0);
        _exit(0);
    });
    EXPECT_EQ(wait_exit(planter), 0);
    close(go[1]);
    EXPECT_EQ(wait_exit(victim), 0);
    std::ifstream in(precious);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious") << "the other user's link was followed";
    struct stat st;
    ASSERT_EQ(lstat(store_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, creator);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(lstat((store_dir() + "/s.zel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---- zel_backticks -----------------------------------------------------------------

TEST(Backticks, OutputWithoutTrailingBlanksAndLineEnds)
{
    struct Case {
        const char *command;
        std::string want;
    } cases[] = {
        {"printf 'abc \\r\\n\\n'", "abc"}, {"true", ""},
        {"printf ' \\n\\r \\n'", ""},      {"printf ' a b\\n\\nc\\n'", " a b\n\nc"},
        {"printf 'tab\\t'", "tab\t"},      {"echo out; echo err >&2; exit 3", "out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(std::string(zel_backticks(c.command)), c.want);
    }
}

// Output of every size arrives whole; the buffer grows a page at a time and
// always keeps a byte for the terminating NUL.
TEST(BackticksThreads, LongOutputArrivesWhole)
{
    for (unsigned len : {4094u, 4095u, 4096u, 10000u, 70000u}) {
        SCOPED_TRACE(len);
        std::string command = "head -c " + std::to_string(len) + " /dev/zero | tr '\\0' x";
        std::thread([&] { // a fresh thread starts with a fresh buffer
            const char *out = zel_backticks(command.c_str());
            EXPECT_EQ(strlen(out), len);
            EXPECT_EQ(std::string(out), std::string(len, 'x'));
            // Whole pages, one byte always free for the NUL: 10,000 bytes take 12,288.
            EXPECT_EQ(zel_backticks_buffer_size, (len + 2 + 4095) / 4096 * 4096);
            EXPECT_EQ(zel_backticks_buffer_used, len);
        })
            .join();
    }
}

TEST(BackticksThreads, EachThreadHasItsOwnBuffer)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            std::string want = "thread " + std::to_string(t);
            std::string command = "echo '" + want + "'";
            for (int i = 0; i < 20; i++)
                EXPECT_EQ(std::string(zel_backticks(command.c_str())), want);
        });
    for (auto &t : threads)
        t.join();
}

// ---- zel_exec_child ----------------------------------------------------------------

TEST_F(AttachTest, ExecChildRunsTheProgramWithItsArguments)
{
    std::string out = dir_ + "/argv";
    std::string script = "echo \"$0 $1\" > " + out + "; exit 7";
    pid_t pid = zel_exec_child("/bin/sh", "sh", "-c", script.data());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    std::vector<uint8_t> text = file_bytes(out.c_str());
    EXPECT_EQ(std::string(text.begin(), text.end()), "sh \n");
}

TEST_F(AttachTest, ExecChildReportsAProgramThatCannotRun)
{
    ChildResult r = run_in_child([] {
        char arg[] = "two";
        pid_t pid = zel_exec_child("/no/such/program", "program", "one", arg);
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            _exit(99);
        _exit(WEXITSTATUS(status)); // the child's own status
    });
    std::string line = expect_report(r, "execl(child_path='/no/such/program', ...): 2: ");
    EXPECT_NE(line.find(strerror(ENOENT)), std::string::npos) << line;
}

// ---- the monitor ----------------------------------------------------------------------

TEST_F(AttachTest, MonitorNotOnThePathIsReportedWithThePath)
{
    if (access("/usr/bin/zel.monitor", F_OK) == 0 || access("/bin/zel.monitor", F_OK) == 0)
        GTEST_SKIP() << "zel.monitor is installed system-wide";
    std::string path = dir_ + "/nobin:/usr/bin:/bin";
    ChildResult r = run_in_child([&] {
        setenv("PATH", path.c_str(), 1);
        zel_attach(dir(), "s", 1);
    });
    expect_report(r, "ERROR: 'which zel.monitor' found nothing; ensure zel.monitor can be found in the PATH if calling "
                     "zel_attach() with delete_upon_process_exit=1; PATH=" +
                         path + "\n");
}
