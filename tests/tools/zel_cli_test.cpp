// The zel command against real stores: what it prints, what it changes, how
// it ends on bad arguments and on damaged stores.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/store_fixture.h"

namespace fs = std::filesystem;

namespace {

// The argument lists passed to this and the runners below start with the subcommand. The program
// name is added separately, here as the second argument and in exec_zel as argv[0].
ChildResult run_zel(const std::vector<std::string> &args) { return run_program(ZEL_CLI, "zel", args); }

// Replaces the calling (child) process with zel and args.
[[noreturn]] void exec_zel(const std::vector<std::string> &args)
{
    // The vector holds bare pointers into the strings of args, so args must stay alive and
    // unchanged until execv has replaced the process. execv does not write through them, which is
    // why the const_cast is acceptable.
    std::vector<char *> argv{const_cast<char *>("zel")};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    execv(ZEL_CLI, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 is the shell's status for a command that could not be run.
    _exit(127);
}

// Runs zel with its standard output going to out_file (for outputs too big to
// hold in a string) and, when in_file is given, its standard input from there.
ChildResult run_zel_files(const std::vector<std::string> &args, const std::string &out_file,
                          const std::string &in_file = "")
{
    // The lambda runs in the child, so the redirections below change the child's descriptors and
    // leave those of the test program alone.
    return run_in_child(
        [&] {
            // O_TRUNC matters because tests dump to the same path more than once. A shorter second
            // dump would otherwise keep the tail of the first.
            int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            CHILD_CHECK(out >= 0 && dup2(out, STDOUT_FILENO) >= 0);
            // With no in_file, zel keeps whatever standard input run_in_child gave it.
            if (!in_file.empty()) {
                int in = open(in_file.c_str(), O_RDONLY);
                CHILD_CHECK(in >= 0 && dup2(in, STDIN_FILENO) >= 0);
            }
            // The descriptors set up by dup2 survive the exec, so zel writes straight to the file
            // and the test never holds the output in memory.
            exec_zel(args);
        },
        300);
}

// Runs zel with input written into its standard input through a pipe.
ChildResult run_zel_piped(const std::vector<std::string> &args, const std::string &input)
{
    return run_in_child([&] {
        int p[2];
        CHILD_CHECK(pipe(p) == 0);
        // A second process does the writing. If this one wrote the input itself, input larger than
        // the pipe's capacity would block it before zel had started reading. The roles are chosen
        // so that zel takes over the child that run_in_child started, and its exit status is the
        // one reported.
        if (fork() == 0) {
            // Without its own read end, the writer gets an error or SIGPIPE when zel exits early,
            // instead of blocking for good on a full pipe.
            close(p[0]);
            // A write to a pipe may take fewer bytes than asked, so the loop goes on from where
            // the last write stopped. Empty input writes nothing and zel sees end of file at once.
            for (size_t at = 0; at < input.size();) {
                ssize_t n = write(p[1], input.data() + at, input.size() - at);
                if (n <= 0)
                    _exit(1);
                at += static_cast<size_t>(n);
            }
            _exit(0);
        }
        // zel must not inherit the write end. While it held one itself, its standard input would
        // never reach end of file and the load would wait forever.
        close(p[1]);
        CHILD_CHECK(dup2(p[0], STDIN_FILENO) >= 0);
        exec_zel(args);
    });
}

// Runs zel with the descriptor fd (1 or 2) on a terminal, the other outputs
// on /dev/null; returns what it wrote on the terminal and its exit status.
std::pair<std::string, int> run_zel_on_terminal(const std::vector<std::string> &args, int fd)
{
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {"openpty failed", -1};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        // Both outputs go to /dev/null first and then fd is moved onto the terminal, so the order
        // counts. With fd 2, standard output stays on /dev/null and standard error ends up on the
        // terminal.
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        dup2(slave, fd);
        close(master);
        exec_zel(args);
    }
    // The parent's copy of the slave has to go before the read loop. While it stayed open, the
    // master would not report the end after zel had exited.
    close(slave);
    std::string out;
    char buf[4096];
    // The terminal is drained before waitpid. Waiting first could hang both sides, because zel
    // blocks once the terminal's buffer is full.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) // EIO once the program has closed it
        out.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as -1, which cannot be mistaken for an exit status, since
    // those run from 0 to 255.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The key is not an argument of zel_put_key_val: it is the one hashed last. The two calls
// therefore belong together, with no other zel_make_hash between them.
void put(ZEL *z, const std::string &key, const std::string &val)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    zel_put_key_val(z, val.data(), static_cast<uint32_t>(val.size()));
}

uint64_t keys_in(ZEL *z)
{
    ZEL_STATS st;
    // Passing ZEL_WINS where a window number would go asks for the figures of the whole store,
    // which is what the callers compare with their total key counts.
    zel_get_stats(z, ZEL_WINS, &st);
    return st.keys;
}

// The numbers of "name":N in a JSON text, in order.
std::vector<uint64_t> json_numbers(const std::string &json, const std::string &name)
{
    std::vector<uint64_t> out;
    // The opening quote is part of the pattern, so asking for "size" does not pick up a longer
    // name that merely ends in size. The name goes into the expression unescaped and must hold no
    // regex characters. Values that are not plain digits, such as null or strings, are skipped.
    std::regex re("\"" + name + "\":([0-9]+)");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it)
        out.push_back(std::stoull((*it)[1]));
    return out;
}

// Fixture for tests on the store named s in the test's own directory. Tests that need a second
// store name spell out the whole argument list and call run_zel.
class ZelCliTest : public StoreTest {
  protected:
    std::vector<std::string> with_store(const std::string &cmd, std::vector<std::string> rest = {})
    {
        // The directory and store name come right after the command, and the rest follows. For
        // example, with_store("get", {"k"}) gives get, the directory, s, k.
        std::vector<std::string> args{cmd, dir(), "s"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    ChildResult zel(const std::string &cmd, std::vector<std::string> rest = {})
    {
        return run_zel(with_store(cmd, std::move(rest)));
    }
};

TEST_F(ZelCliTest, PutGetDelDumpWorkOnTheStoreItself)
{
    EXPECT_EQ(zel("put", {"k", "v"}).exit_status, 1) << "no store without --create";
    ChildResult put = zel("put", {"--create", "k", "old"});
    ASSERT_EQ(put.exit_status, 0) << put.err;
    // The second put of k replaces "old". The tab in the new value is there to show how each
    // output form renders a byte that also separates columns.
    put = zel("put", {"k", "new\tvalue"});
    ASSERT_EQ(put.exit_status, 0) << put.err;
    // The key holds a backslash and the value two unprintable bytes, so this entry exercises the
    // escaping of both columns.
    ASSERT_EQ(zel("put", {"a\\b", std::string("\x01\xff", 2)}).exit_status, 0);
    // put prints the entry's id and a newline, and the newline is cut off here. put.out still
    // belongs to the second put of k, because the put of the backslash key was not stored in it.
    const std::string uid = put.out.substr(0, put.out.size() - 1);

    // What the tool wrote, the library reads; and the other way round.
    ZEL *z = attach();
    // The lookup leaves its results in the library's globals: zel_val and zel_val_len hold the
    // value, and zel_uid the id that is compared with what the tool printed.
    zel_make_hash("k", 1);
    ASSERT_EQ(zel_get_key_val_copy(z), ZEL_RET_FOUND);
    EXPECT_EQ(std::string(zel_val, zel_val_len), "new\tvalue");
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", zel_uid);
    EXPECT_EQ(uid, buf);
    zel_make_hash("lib", 3);
    zel_put_key_val(z, "x", 1);
    zel_detach(z);

    // In text output the tab appears as a backslash and a t, so a value cannot add a column of its
    // own.
    EXPECT_EQ(zel("get", {"k"}).out, "new\\tvalue\n");
    EXPECT_EQ(zel("get", {"--uid", uid}).out, "new\\tvalue\n");
    // In hex the same value is 6e6577 for "new", 09 for the tab and 76616c7565 for "value".
    EXPECT_EQ(zel("get", {"--uid", uid, "--hex"}).out, "6e65770976616c7565\n");
    // With --raw the two bytes come out as they are, without a newline after them.
    EXPECT_EQ(zel("get", {"a\\b", "--raw"}).out, std::string("\x01\xff", 2));
    EXPECT_EQ(zel("get", {"lib"}).out, "x\n");

    // Replacing left one entry per key.
    std::vector<std::string> dump = output_lines(zel("dump").out);
    std::sort(dump.begin(), dump.end());
    // Three entries: k, the backslash key and lib. If the second put of k had added instead of
    // replaced, there would be four.
    ASSERT_EQ(dump.size(), 3u);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), uid + "\tk\tnew\\tvalue"), 1);
    // The id of this entry was not kept, so the line is matched by its end. The key's single
    // backslash prints doubled, and the value's bytes print as \x01 and \xff.
    EXPECT_EQ(std::count_if(dump.begin(), dump.end(),
                            [](const std::string &l) { return l.ends_with("\ta\\\\b\t\\x01\\xff"); }),
              1);
    // JSON lines carry bytes as base64 (or hex), never as \u00XX characters;
    // the id prints as in text.
    std::string json = zel("dump", {"--json"}).out;
    // aw== is k, and bmV3CXZhbHVl is the nine bytes of new, tab, value.
    EXPECT_NE(json.find("{\"uid\":\"" + uid + "\",\"key_base64\":\"aw==\",\"val_base64\":\"bmV3CXZhbHVl\"}\n"),
              std::string::npos)
        << json;
    // YVxi is the bytes 61 5c 62, the key with its single backslash. JSON output does not double
    // it the way text output does.
    EXPECT_NE(json.find("\"key_base64\":\"YVxi\",\"val_base64\":\"Af8=\"}"), std::string::npos) << json;
    EXPECT_EQ(json.find("\\u00"), std::string::npos) << json;
    EXPECT_NE(zel("dump", {"--json", "--hex"}).out.find("\"key_hex\":\"615c62\",\"val_hex\":\"01ff\"}"),
              std::string::npos);
    EXPECT_NE(zel("dump", {"--hex"}).out.find("\t615c62\t01ff\n"), std::string::npos);

    EXPECT_EQ(zel("del", {"k"}).out, "deleted 1\n");
    ChildResult gone = zel("get", {"k"});
    EXPECT_EQ(gone.exit_status, 1);
    EXPECT_EQ(gone.err, "zel: key not found\n");
    // The id was valid until the del above. Once the entry is gone, looking it up fails like a
    // missing key, with status 1 and not the status 2 of a bad argument.
    EXPECT_EQ(zel("del", {"--uid", uid}).exit_status, 1);
    EXPECT_EQ(zel("put", {"--uid", uid, "v"}).exit_status, 1) << "that id names nothing now";
}

TEST_F(ZelCliTest, StatCountsKeysBytesAndWindows)
{
    ZEL *z = attach();
    uint64_t live = 0;
    for (int i = 0; i < 60; i++) {
        // Value lengths run from 0 to 59, so the set includes an empty value and the byte total
        // depends on which keys are deleted.
        std::string key = "key" + std::to_string(i), val(static_cast<size_t>(i), 'v');
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        zel_put_key_val(z, val.data(), static_cast<uint32_t>(val.size()));
        if (i >= 10)
            live += 9 + key.size() + val.size();
    }
    // The deleted keys are exactly those left out of live. The 50 that stay, key10 to key59, have
    // 5-byte keys and values of 10 to 59 bytes, so live is 50 * (9 + 5) + 1725 = 2425.
    for (int i = 0; i < 10; i++) {
        std::string key = "key" + std::to_string(i);
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        ASSERT_EQ(zel_del_key_val(z), ZEL_RET_FOUND);
    }
    zel_detach(z);

    ChildResult r = zel("stat", {"--json", "--windows"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The store's own figure comes first in the output, followed by one for each window, so
    // element 0 is the total and the rest must add up to it.
    std::vector<uint64_t> keys = json_numbers(r.out, "keys");
    ASSERT_EQ(keys.size(), 257u) << "the store, then 256 windows";
    EXPECT_EQ(keys[0], 50u);
    EXPECT_EQ(std::accumulate(keys.begin() + 1, keys.end(), uint64_t(0)), 50u);
    EXPECT_EQ(json_numbers(r.out, "bytes_live")[0], live);
    EXPECT_EQ(json_numbers(r.out, "tabs")[0], 256u);
    // The expected size is the header file plus 256 tabs at their initial size. It holds because
    // so few small entries make no tab grow or split.
    EXPECT_EQ(json_numbers(r.out, "file_bytes")[0], uint64_t(ZEL_ZEL_MMAP_SIZE) + 256u * ZEL_TAB_SIZE_NEW);

    std::string text = zel("stat").out;
    // The leading newline ties the label to the start of a line, and the run of spaces checks the
    // column where figures begin.
    EXPECT_NE(text.find("\nkeys               50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbytes live         "), std::string::npos) << text;
}

TEST_F(ZelCliTest, QueuesAndLogShowTheirSharedState)
{
    EXPECT_EQ(run_zel({"put", "--create", dir(), "s", "k", "v"}).exit_status, 0);
    // A store without queues or a log ends these commands with status 1, even though the store
    // itself is sound.
    EXPECT_EQ(zel("queues").exit_status, 1);
    EXPECT_EQ(zel("log").exit_status, 1);
    // The queues are set up in a process of their own because the test is about what zel shows
    // once the process that used them is gone.
    int pid = spawn([&] {
        ZEL *z = zel_attach_existing(dir(), "s");
        zel_q_new(z, 3, 10, 16, 2);
        zel_q_pull_tail(z, 0); // takes a batch of 2 from queue 0, hands out one
        // zel_qiid is the item that the pull just handed out.
        zel_q_push_head(z, 2, zel_qiid);
        // Pushes are collected in a private batch as well. With batches of 2, the single pushed
        // item would not show in queue 2 without this flush.
        zel_q_flush(z, ZEL_QIID_NONE);
        int fd = open("/dev/null", O_WRONLY);
        zel_log_thread_new(z, 4096, fd);
        zel_log_thread_del(z);
        _exit(0); // without detaching: the store keeps what it shows
    });
    ASSERT_EQ(wait_exit(pid), 0);
    ChildResult q = zel("queues");
    ASSERT_EQ(q.exit_status, 0) << q.err;
    // The pull took two items but handed out one. The other is still in the private batch of the
    // process that has exited, hence one item held by a dead process.
    EXPECT_NE(q.out.find("3 queues, 10 items of 16 bytes, batches of 2; in private batches: 1 (held by dead processes: "
                         "1)\n"),
              std::string::npos)
        << q.out;
    // Queue 0 started with all 10 items and lost a batch of 2, leaving 8. Queue 1 was not used,
    // and queue 2 got the one pushed item. The tenth item is the one in the private batch.
    EXPECT_EQ(json_numbers(zel("queues", {"--json"}).out, "size"), (std::vector<uint64_t>{8, 0, 1}));
    ChildResult log = zel("log", {"--json"});
    ASSERT_EQ(log.exit_status, 0) << log.err;
    EXPECT_NE(log.out.find("\"size\":4096,\"used\":0,"), std::string::npos) << log.out;
    // The child ended its log thread with zel_log_thread_del before exiting, so the state reads
    // stopped. The killed writer below has no chance to do that and reads ended.
    EXPECT_NE(log.out.find("\"writer\":\"stopped\""), std::string::npos) << log.out;

    // A writer whose process was killed is shown as ended, not as running.
    EXPECT_EQ(run_zel({"put", "--create", dir(), "t", "k", "v"}).exit_status, 0);
    pid = spawn([&] {
        ZEL *z = zel_attach_existing(dir(), "t");
        zel_log_thread_new(z, 4096, open("/dev/null", O_WRONLY));
        // SIGKILL cannot be caught, so no cleanup runs and nothing in the process can mark the
        // writer as finished. zel has to find out that the process is gone.
        raise(SIGKILL);
    });
    // Here wait_exit returns -1 because the child died from a signal and has no exit status.
    ASSERT_EQ(wait_exit(pid), -1);
    ChildResult ended = run_zel({"log", dir(), "t", "--json"});
    ASSERT_EQ(ended.exit_status, 0) << ended.err;
    EXPECT_NE(ended.out.find("\"writer\":\"ended\""), std::string::npos) << ended.out;
}

TEST_F(ZelCliTest, DamagedStoreGivesReportsNeverACrash)
{
    // One key, so that its window's tab has a ref to damage.
    ZEL *z = attach();
    zel_make_hash("k", 1);
    zel_put_key_val(z, "v", 1);
    // The id tells where the entry lies. Its parts give the window, row and ref from which the
    // file name and offset below are worked out.
    ZEL_UID uid{zel_uid};
    zel_detach(z);
    const uint32_t win = uid.as_part.win;
    const std::string tab = tab_path(win, 0), header = store_dir() + "/s.zel";
    // The rows start 24 bytes into the tab file, a row takes 128 bytes and a ref 8, and the last 4
    // selects the ref's second half. For row 2 and ref 3 that is 24 + 256 + 24 + 4 = 308.
    const size_t ref_pos = 24 + uid.as_part.row * 128 + uid.as_part.ref * 8 + 4;
    auto poke = [](const std::string &file, size_t off, uint32_t v) {
        // Opening for both reading and writing keeps the existing content. With output alone the
        // file would be truncated, and the case would test an empty file instead of one wrong
        // number.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(off));
        f.write(reinterpret_cast<const char *>(&v), 4);
    };
    struct Case {
        const char *what;
        std::function<void()> damage;
        // False when the damage goes so deep that zel does not accept the directory as a store.
        // The complaint is then one message on standard error, with no list of problems.
        bool is_store;
        const char *verify_says = "";
    } cases[] = {
        {"key count", [&] { poke(tab, 8, 0x99999999); }, true},
        {"ref past the data", [&] { poke(tab, ref_pos, 0x7FFFFFF0); }, true},
        {"truncated tab", [&] { fs::resize_file(tab, 4096); }, true},
        {"missing tab", [&] { fs::remove(tab); }, true},
        // Neither may hang a tool in open() (verify holds the window's lock).
        {"tab is a FIFO", [&] { fs::remove(tab), mkfifo(tab.c_str(), 0600); }, true, "not a regular file"},
        {"tab is a link", [&] { fs::rename(tab, tab + ".real"), fs::create_symlink(tab + ".real", tab); }, true,
         "not a regular file"},
        // The window's record in the header belongs to no tab.
        {"tabs_used", [&] { poke(header, win * 4172 + 4104, 5000); }, true, " tab - row - ref -: tabs_used 5000"},
        {"tab2 entry", [&] { poke(header, win * 4172 + 8, 7); }, true, " tab - row - ref -: tab2 0 names tab 7"},
        {"short header", [&] { fs::resize_file(header, 4096); }, false},
    };
    // The copy lies beside the store and is put back before each case, so a case starts with its
    // own damage and nothing left over from the one before or from the commands that ran on it.
    const auto pristine = fs::path(dir()) / "pristine.zel";
    fs::copy(store_dir(), pristine, fs::copy_options::recursive);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(store_dir());
        fs::copy(pristine, store_dir(), fs::copy_options::recursive);
        c.damage();
        // verify and stat both list the damage and exit 1; stat shows no figures.
        for (const char *cmd : {"verify", "stat"}) {
            ChildResult v = zel(cmd);
            EXPECT_EQ(v.exit_status, 1) << cmd << v.out << v.err;
            if (c.is_store) {
                // The report has to name the window whose file was damaged, not just say that
                // something is wrong.
                EXPECT_NE(v.out.find("win " + std::to_string(win) + " tab "), std::string::npos) << cmd << v.out;
                EXPECT_NE(v.out.find(c.verify_says), std::string::npos) << cmd << v.out;
                // No line of figures may appear, since numbers counted from a damaged store would
                // mislead.
                EXPECT_EQ(v.out.find("keys "), std::string::npos) << cmd << v.out;
            } else {
                EXPECT_NE(v.err.find("is not a store"), std::string::npos) << cmd << v.err;
            }
        }
        if (c.is_store) {
            ChildResult j = zel("verify", {"--json"});
            EXPECT_EQ(j.exit_status, 1);
            // With exceptions turned off, text that is not JSON gives a discarded value. That is
            // not an object, so the next assertion fails and prints the output instead of the test
            // ending in an exception.
            nlohmann::json report = nlohmann::json::parse(j.out, nullptr, false);
            ASSERT_TRUE(report.is_object()) << j.out;
            EXPECT_EQ(report["sound"], false);
            ASSERT_FALSE(report["problems"].empty());
            EXPECT_EQ(report["problems"][0]["win"], win);
            // A problem in the window's header record has no tab to name. Text output shows a dash
            // there, and JSON shows null.
            if (std::string(c.verify_says).starts_with(" tab - ")) {
                EXPECT_TRUE(report["problems"][0]["tab"].is_null()) << j.out;
            }
        }
        // These run one after another on the same damaged store, including the commands that
        // write. The demand is that they end by themselves: no signal, no timeout, and status 1
        // unless the exception for watch applies.
        for (const auto &args :
             {with_store("dump"), with_store("get", {"k"}), with_store("del", {"k"}), with_store("put", {"k", "w"}),
              with_store("stat", {"--windows", "--json"}), with_store("load", {"/dev/null"}),
              with_store("watch", {"--count", "1", "--interval", "0.01"})}) {
            ChildResult r = run_zel(args);
            EXPECT_FALSE(r.timed_out) << args[0];
            EXPECT_EQ(r.signal, 0) << args[0];
            // watch only reads the headers and goes on over a damaged tab.
            EXPECT_TRUE(r.exit_status == 1 || (args[0] == "watch" && c.is_store)) << args[0] << r.err;
        }
    }
}

// What went wrong, said in words: a tab file too short to read, a store
// that put would have to create, a store without queues or log even in JSON.
TEST_F(ZelCliTest, MessagesNameTheProblem)
{
    EXPECT_EQ(zel("put", {"k", "v"}).err, "zel: '" + store_dir() + "' does not exist; --create makes a new store\n");
    // A refused put must not leave an empty store directory behind.
    EXPECT_FALSE(fs::exists(store_dir()));
    ASSERT_EQ(zel("put", {"--create", "k", "v"}).exit_status, 0);

    // JSON readers get a valid object with null on standard output, while the status is still 1
    // and the reason goes to standard error.
    for (const auto &[cmd, json] : {std::pair{"queues", "{\"queues\":null}\n"}, std::pair{"log", "{\"log\":null}\n"}}) {
        ChildResult r = zel(cmd, {"--json"});
        EXPECT_EQ(r.exit_status, 1) << cmd;
        EXPECT_EQ(r.out, json) << cmd;
        EXPECT_NE(r.err, "") << cmd;
    }

    const auto pristine = fs::path(dir()) / "pristine.zel";
    fs::copy(store_dir(), pristine, fs::copy_options::recursive);
    // Window 50 need not be the one that holds k, because stat looks at the tabs of the whole
    // store.
    const std::string tab = tab_path(50, 0);
    // Two lengths that fail in different ways: 0 bytes has a message of its own, and 10 bytes ends
    // inside the 24 bytes that come before a tab's rows.
    for (const auto &[size, says] : {std::pair{0, "is empty"}, std::pair{10, "is shorter than its header"}}) {
        SCOPED_TRACE(size);
        fs::remove_all(store_dir());
        fs::copy(pristine, store_dir(), fs::copy_options::recursive);
        fs::resize_file(tab, static_cast<uintmax_t>(size));
        ChildResult r = zel("stat");
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find("zel: '" + tab + "' " + says + "\n"), std::string::npos) << r.err;
        // Reading a file that is too short is not a failed system call, so errno may be 0. A
        // message built from it would end in the misleading word Success.
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
    }
}

// A key of any bytes, named in hex, for get, put and del.
TEST_F(ZelCliTest, KeyHexNamesBinaryKeys)
{
    // The length is given because the key starts with a NUL byte, and the string would otherwise
    // be empty. The bytes are 00, ff and 0a.
    const std::string key("\x00\xff\n", 3);
    ZEL *z = attach();
    put(z, key, "bin");
    zel_detach(z);
    // Digits in upper and lower case are mixed on purpose. 00FF0a must name the same key as 00ff0a
    // in the next call.
    EXPECT_EQ(zel("get", {"--key-hex", "00FF0a"}).out, "bin\n");
    EXPECT_EQ(zel("get", {"--key-hex", "00ff0a", "--hex"}).out, "62696e\n");
    ChildResult p = zel("put", {"--key-hex", "00ff0a", "new"});
    ASSERT_EQ(p.exit_status, 0) << p.err;
    z = attach();
    // The lookup from the library shows that the tool replaced the value under the same three
    // bytes, not under the text of the hex digits.
    zel_make_hash(key.data(), 3);
    ASSERT_EQ(zel_get_key_val_copy(z), ZEL_RET_FOUND);
    EXPECT_EQ(std::string(zel_val, zel_val_len), "new");
    zel_detach(z);
    EXPECT_EQ(zel("del", {"--key-hex", "00ff0a"}).out, "deleted 1\n");
    EXPECT_EQ(zel("get", {"--key-hex", "00ff0a"}).exit_status, 1);
    // In order: an odd number of digits, letters that are not hex, a key given twice, a key
    // together with an id, and a put without a value.
    for (const std::vector<std::string> &bad : {std::vector<std::string>{"get", "--key-hex", "0"},
                                                {"get", "--key-hex", "zz"},
                                                {"get", "--key-hex", "00", "k"},
                                                {"del", "--key-hex", "00", "--uid", "1"},
                                                {"put", "--key-hex", "00"}}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        // The directory and store name belong between the command and its options, so bad[0] goes
        // through with_store and the remaining words are added after it.
        std::vector<std::string> args = with_store(bad[0]);
        args.insert(args.end(), bad.begin() + 1, bad.end());
        EXPECT_EQ(run_zel(args).exit_status, 2);
    }
}

TEST_F(ZelCliTest, LsListsStoresAndRmRemovesOne)
{
    zel_detach(attach("a"));
    zel_detach(attach("b"));
    fs::create_directory(fs::path(dir()) / "x.zel"); // no header: not a store
    std::ofstream(fs::path(dir()) / "y.zel") << "a file";

    std::vector<std::string> ls = output_lines(run_zel({"ls", dir()}).out);
    // Only a and b count. The directory without a header and the plain file both carry the .zel
    // suffix, so the suffix alone does not make a store.
    ASSERT_EQ(ls.size(), 2u);
    // The last column is cut off at the final tab, since the test has no fixed value for it. What
    // stays is the name and the tab count.
    EXPECT_EQ(ls[0].substr(0, ls[0].rfind('\t')), "a\t256 tabs");
    EXPECT_EQ(ls[1].substr(0, ls[1].rfind('\t')), "b\t256 tabs");

    ChildResult rm = run_zel({"rm", dir(), "a"});
    EXPECT_EQ(rm.exit_status, 0) << rm.err;
    EXPECT_NE(rm.out.find("\t" + store_dir("a") + "\n"), std::string::npos) << rm.out;
    EXPECT_FALSE(fs::exists(store_dir("a")));
    EXPECT_TRUE(fs::exists(store_dir("b")));
    // Removing the same store again fails, as there is nothing left under that name.
    EXPECT_EQ(run_zel({"rm", dir(), "a"}).exit_status, 1);
    // rm refuses a directory that holds no store header, and the check below makes sure that it
    // left the directory in place.
    EXPECT_EQ(run_zel({"rm", dir(), "x"}).exit_status, 1);
    EXPECT_TRUE(fs::exists(fs::path(dir()) / "x.zel"));
    EXPECT_EQ(run_zel({"ls", std::string(dir()) + "/none"}).exit_status, 1);
}

TEST_F(ZelCliTest, BadArgumentsExitWithStatus2)
{
    // The store has to exist, so that status 2 can only come from the arguments. With a missing
    // store, a command could end with status 1 for that reason instead.
    zel_detach(attach());
    const std::string d = dir();
    // Several rows differ from a valid call in one detail. With --fixed-len 4 4 the key kk is two
    // bytes short, while in the put row the key kkkk fits and the one-byte value does not.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"stat", d},
        {"get", d, "s"},
        {"get", d, "s", "k", "extra"},
        {"get", d, "s", "k", "--uid", "1"},
        {"get", d, "s", "--uid", "xyz"},
        {"get", d, "s", "--uid", "0xffffffff"},
        {"get", d, "s", "--uid", "-1"},
        {"get", d, "s", "k", "--hex", "--raw"},
        {"get", d, "s", "kk", "--fixed-len", "4", "4"},
        {"get", d, "s", "k", "--fixed-len", "4"},
        {"put", d, "s", "k"},
        {"put", d, "s", "--uid", "1"},
        {"put", d, "s", "kkkk", "v", "--fixed-len", "4", "4"},
        {"stat", d, "s", "--bogus"},
        {"ls"},
        {"watch", d, "s", "--interval", "0"},
        {"watch", d, "s", "--count", "-1"},
        {"load", d, "s", "f", "extra"},
        {"dump", d, "s", "--match"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ChildResult r = run_zel(args);
        EXPECT_EQ(r.exit_status, 2) << r.err;
        // Whatever is wrong with the arguments, something must be said on standard error.
        EXPECT_NE(r.err, "");
    }
    // Help that was asked for is a success: it goes to standard output with status 0, unlike the
    // rejected calls above.
    for (const std::vector<std::string> &help : {std::vector<std::string>{"--help"}, {"dump", "--help"}}) {
        ChildResult r = run_zel(help);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.out.find("Usage: zel"), std::string::npos) << r.out;
    }
}

std::string file_text(const std::string &path)
{
    // A file that cannot be opened gives an empty string and no error, so callers have to check
    // for that, as the test below does with ASSERT_FALSE.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The man page and the README tell what the tool does: every command and
// every option that a command's --help lists is in both, the man page
// naming it in the command's own section (or under OPTIONS, for those many
// commands share). A command's --help shows that command only.
TEST(ZelCliDocs, ManPageAndReadmeNameEveryCommandAndOption)
{
    const std::string top = ZEL_TEST_DATA_DIR "/../..";
    std::string man = file_text(top + "/docs/zel.1"), readme = file_text(top + "/README.md");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(readme.empty());
    // The man page source writes hyphens as a backslash and a minus. Turning them into plain
    // hyphens lets \-\-json be found as --json. The search starts over each time and ends because
    // every replacement makes the text shorter.
    for (size_t at; (at = man.find("\\-")) != std::string::npos;)
        man.replace(at, 2, "-");
    const size_t shared_options = man.find("\n.SH OPTIONS\n");
    ASSERT_NE(shared_options, std::string::npos);
    // The section runs up to the next .SH line. If it is the last one, find gives npos, the length
    // becomes huge, and substr simply takes the rest of the text.
    const std::string shared = man.substr(shared_options, man.find("\n.SH ", shared_options + 1) - shared_options);

    std::vector<std::string> commands;
    // Commands are taken from the usage lines of the global help, two spaces in, so a new command
    // is checked against the documents without being listed here.
    std::regex command_re(R"(\n  zel ([a-z]+) )");
    const std::string help = run_zel({"--help"}).out;
    for (std::sregex_iterator it(help.begin(), help.end(), command_re), end; it != end; ++it)
        commands.push_back((*it)[1]);
    // Guards the pattern itself: if the layout of the help changed and nothing matched, the loop
    // below would run zero times and pass. The number has to be raised when a command is added.
    ASSERT_EQ(commands.size(), 12u) << help;
    std::regex option_re(R"(--[a-z][a-z-]*)");
    for (const std::string &cmd : commands) {
        SCOPED_TRACE(cmd);
        ChildResult r = run_zel({cmd, "--help"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.out.find("Usage: zel " + cmd + " "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Commands:"), std::string::npos) << "the global list\n" << r.out;
        // The opening quote and the space after the name make the match exact, so a command is not
        // confused with another whose name begins the same way.
        const size_t own = man.find("\n.SS \"" + cmd + " ");
        ASSERT_NE(own, std::string::npos) << "no section for " << cmd;
        // The search for the end accepts .SS as well as .SH, so the section stops at the next
        // command or the next main heading, whichever comes first.
        const std::string section = man.substr(own, man.find("\n.S", own + 1) - own);
        EXPECT_NE(readme.find("zel " + cmd + " "), std::string::npos);
        // Starting at the Options heading keeps text before it out of the check. Without such a
        // heading, substr throws and the test fails.
        const std::string options = r.out.substr(r.out.find("Options:"));
        for (std::sregex_iterator it(options.begin(), options.end(), option_re), end; it != end; ++it) {
            const std::string option = (*it)[0];
            // Each command accepts --help, so the documents need not repeat it for every one.
            if (option == "--help")
                continue;
            EXPECT_TRUE(section.find(option) != std::string::npos || shared.find(option) != std::string::npos)
                << option << " is not in the man page";
            EXPECT_NE(readme.find(option), std::string::npos) << option << " is not in the README";
        }
    }
}

TEST_F(ZelCliTest, VersionIsTheLibrarysAndThePackages)
{
    ChildResult r = run_zel({"--version"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string("zel ") + zel_version() + "\n");
    // The version is held in several places: the library's function, the header's string, its
    // three numbers and the package. Comparing each with the package version catches a release
    // where one was forgotten.
    EXPECT_STREQ(zel_version(), ZEL_PACKAGE_VERSION);
    EXPECT_STREQ(ZEL_VERSION_STRING, ZEL_PACKAGE_VERSION);
    EXPECT_EQ(std::to_string(ZEL_VERSION_MAJOR) + "." + std::to_string(ZEL_VERSION_MINOR) + "." +
                  std::to_string(ZEL_VERSION_PATCH),
              ZEL_PACKAGE_VERSION);
}

// A dump read back into another store gives every key its bytes: keys and
// values with every byte value, NUL inside values, empty values, a value
// larger than a fresh tab, and (in base64) 1,000,000 ordinary keys so that
// tabs split.
TEST_F(ZelCliTest, DumpAndLoadRoundTripEveryKeyByteForByte)
{
    std::map<std::string, std::string> want;
    for (int c = 0; c < 256; c++) {
        std::string b(1, static_cast<char>(c));
        // Each of the 256 keys has the byte on both sides of a NUL, and each value ends in three
        // NULs. Code that stopped at a NUL would cut keys short and lose the end of the values.
        want["bin" + b + std::string(1, '\0') + b] = std::string("v\0", 2) + b + std::string(3, '\0');
    }
    // The key is a single NUL byte and its value is empty, so both lengths have to survive the
    // trip: 1 and 0.
    want[std::string("\0", 1)] = "";
    want["caf\xc3\xa9"] = "caf\xc3\xa9";
    // 0x80 is not valid UTF-8 on its own, so this value could not be carried as plain JSON text.
    want["big"] = std::string(100000, '\x80');
    // Store h holds just the special keys and serves the hex pass. Store s gets them too, with the
    // million ordinary keys added, for the base64 pass.
    ZEL *h = attach("h");
    for (const auto &[k, v] : want)
        put(h, k, v);
    zel_detach(h);
    ZEL *z = attach();
    for (const auto &[k, v] : want)
        put(z, k, v);
    const uint32_t many = 1000000;
    char key[32], val[32];
    for (uint32_t i = 0; i < many; i++) {
        // Padding to ten digits makes every key 14 bytes long and distinct. The largest value is
        // 999999 * 7 = 6999993, so the multiplication stays well inside 32 bits.
        int kl = snprintf(key, sizeof key, "key-%010u", i), vl = snprintf(val, sizeof val, "%u", i * 7u);
        zel_make_hash(key, static_cast<uint32_t>(kl));
        zel_put_key_val(z, val, static_cast<uint32_t>(vl));
        // The put reports failure through zel_uid, so it is checked for each key. A lost put would
        // otherwise show up only as a wrong total.
        ASSERT_NE(zel_uid, ZEL_UID_NONE);
    }
    const uint64_t stored = keys_in(z);
    // Holds only if no key in want equals an ordinary one. The map has 256 + 3 = 259 distinct
    // keys, and none starts with "key-".
    ASSERT_EQ(stored, many + want.size());
    zel_detach(z);

    // The two passes also split the two ways of feeding a load: base64 names the file as an
    // argument, and hex reads it from standard input.
    for (bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "hex" : "base64");
        const std::string file = std::string(dir()) + "/dump.jsonl", copy = hex ? "hex" : "b64";
        std::vector<std::string> args = {"dump", dir(), hex ? "h" : "s", "--json"};
        if (hex)
            args.push_back("--hex");
        ChildResult d = run_zel_files(args, file);
        ASSERT_EQ(d.exit_status, 0) << d.err;
        EXPECT_EQ(d.err, "") << "no progress when standard error is not a terminal";
        ChildResult l = hex ? run_zel_files({"load", dir(), copy}, file + ".out", file)
                            : run_zel_files({"load", dir(), copy, file}, file + ".out");
        ASSERT_EQ(l.exit_status, 0) << l.err;
        EXPECT_EQ(l.err, "");

        ZEL *t = attach(copy.c_str());
        // The count is checked besides the lookups below, because extra or doubled entries would
        // not be noticed by looking up the expected keys.
        EXPECT_EQ(keys_in(t), hex ? want.size() : stored);
        for (const auto &[k, v] : want) {
            zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
            ASSERT_EQ(zel_get_key_val_copy(t), ZEL_RET_FOUND) << testing::PrintToString(k);
            ASSERT_EQ(std::string(zel_val, zel_val_len), v) << testing::PrintToString(k);
        }
        // The bound is 0 in the hex pass, since store h was never given the ordinary keys.
        for (uint32_t i = 0; i < (hex ? 0 : many); i++) {
            int kl = snprintf(key, sizeof key, "key-%010u", i), vl = snprintf(val, sizeof val, "%u", i * 7u);
            zel_make_hash(key, static_cast<uint32_t>(kl));
            ASSERT_EQ(zel_get_key_val_copy(t), ZEL_RET_FOUND) << key;
            ASSERT_EQ(std::string(zel_val, zel_val_len), std::string(val, static_cast<size_t>(vl))) << key;
        }
        zel_detach(t);
    }
}

// Without --replace every line is one more entry; with it, a key is stored
// once, with its last line's value. Bad input ends the load with status 1.
TEST_F(ZelCliTest, LoadAddsOrReplacesAndRefusesWhatIsNotADump)
{
    ZEL *z = attach();
    put(z, "a", "1");
    put(z, "b", "2");
    zel_detach(z);
    const std::string file = std::string(dir()) + "/dump.jsonl";
    ASSERT_EQ(run_zel_files(with_store("dump", {"--json"}), file).exit_status, 0);
    // This adds an empty line and then a third entry for key a (61) with the value 3 (33). The
    // line uses hex while the dump above it uses base64, so one file mixes both forms.
    std::ofstream(file, std::ios::app) << "\n{\"uid\":\"0x00000000\",\"key_hex\":\"61\",\"val_hex\":\"33\"}\n";

    ChildResult added = zel("load", {file});
    ASSERT_EQ(added.exit_status, 0) << added.err;
    // Three entries and not four lines: the empty line is skipped and not counted.
    EXPECT_EQ(added.out, "loaded 3 entries into '" + store_dir() + "'\n");
    z = attach();
    EXPECT_EQ(keys_in(z), 5u) << "a twice more, b once more";
    zel_detach(z);
    ChildResult replaced = zel("load", {file, "--replace"});
    ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
    z = attach();
    // The three lines name two keys. The five entries from the first load shrink to one for a and
    // one for b, so older duplicates go as well.
    EXPECT_EQ(keys_in(z), 2u);
    zel_make_hash("a", 1);
    ASSERT_EQ(zel_get_key_val_copy(z), ZEL_RET_FOUND);
    // Key a occurs twice in the file, first with 1 and then with 3, and the later line wins.
    EXPECT_EQ(std::string(zel_val, zel_val_len), "3");
    zel_detach(z);

    for (const char *bad : {"not json", "{\"key_base64\":\"YQ==\"}", "{\"key_base64\":\"Y\",\"val_base64\":\"YQ==\"}",
                            "{\"key_hex\":\"6\",\"val_hex\":\"61\"}", "[1,2]"}) {
        SCOPED_TRACE(bad);
        std::ofstream(file) << "{\"key_hex\":\"63\",\"val_hex\":\"\"}\n" << bad << "\n";
        ChildResult r = zel("load", {file});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find(file + ":2: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(zel("load", {std::string(dir()) + "/none"}).exit_status, 1);
}

// The keys of queues and of a shared log hold this store's lock words and
// in-place addresses: a dump leaves them out (and says so), so the copy has
// no queues, and a program can make its own there and use them. --reserved
// shows them for a look; a load leaves them out even then.
TEST_F(ZelCliTest, DumpOfAStoreWithQueuesLoadsIntoACopyWhereQueuesWork)
{
    ZEL *z = attach();
    put(z, "user", "data");
    zel_detach(z);
    ChildResult made = run_in_child([&] {
        ZEL *h = zel_attach_existing(dir(), "s");
        // Three queues with 4 items of 16 bytes in batches of 1.
        zel_q_new(h, 3, 4, 16, 1);
        zel_q_new_name(h, "jobs", 4);
        zel_q_push_head(h, 1, zel_q_pull_tail(h, 0));
        zel_q_flush(h, ZEL_QIID_NONE);
        int fd = open("/dev/null", O_WRONLY);
        zel_log_thread_new(h, 4096, fd);
        zel_log_thread_del(h);
        // The process ends without detaching, so the dump below meets a store whose queue and log
        // keys are still in place.
        _exit(0);
    });
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    const std::string file = std::string(dir()) + "/dump.jsonl";
    ChildResult d = run_zel_files(with_store("dump", {"--json"}), file);
    ASSERT_EQ(d.exit_status, 0) << d.err;
    EXPECT_NE(d.err.find("left out the queues and the shared log"), std::string::npos) << d.err;
    std::ifstream in(file);
    std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name given to the queues is stored under an ordinary key, so it is part of the dump like
    // user data. Entries under reserved keys are not.
    EXPECT_EQ(output_lines(dumped).size(), 2u) << "user and the queue name jobs only:\n" << dumped;
    EXPECT_EQ(dumped.find("\"X18"), std::string::npos) << "no key starting with __ (base64 X18)\n" << dumped;

    ChildResult l = run_zel({"load", dir(), "copy", file});
    ASSERT_EQ(l.exit_status, 0) << l.err;
    // The dump already left the reserved keys out, so this load has nothing to skip and nothing to
    // report. The load from the --reserved dump below does have a message.
    EXPECT_EQ(l.err, "");
    ChildResult q = run_zel({"queues", dir(), "copy"});
    EXPECT_EQ(q.exit_status, 1);
    EXPECT_NE(q.err.find("has no queues"), std::string::npos) << q.err;
    ChildResult own = run_in_child([&] {
        ZEL *c = zel_attach_existing(dir(), "copy");
        zel_q_new(c, 3, 4, 16, 1);
        zel_q_push_head(c, 1, zel_q_pull_tail(c, 0));
        zel_q_flush(c, ZEL_QIID_NONE);
        // The output is only searched for the word pulled, because the item's number is not fixed
        // by this test. What counts is that the queue calls in the copy return and the process
        // ends normally.
        printf("pulled %u\n", zel_q_pull_tail(c, 1));
        zel_detach(c);
    });
    EXPECT_EQ(own.exit_status, 0) << own.out << own.err;
    EXPECT_NE(own.out.find("pulled "), std::string::npos) << own.out;

    ChildResult all = run_zel_files(with_store("dump", {"--json", "--reserved"}), file);
    ASSERT_EQ(all.exit_status, 0) << all.err;
    // Nothing is left out this time, so the notice seen for the plain dump must be absent.
    EXPECT_EQ(all.err, "");
    std::ifstream in_all(file);
    std::string forensic((std::istreambuf_iterator<char>(in_all)), std::istreambuf_iterator<char>());
    // The two ordinary entries must be there with more than eight reserved ones, so the bound is
    // looser than an exact count of the library's own keys.
    EXPECT_GT(output_lines(forensic).size(), 2u + 8u) << forensic;
    EXPECT_NE(forensic.find("\"key_base64\":\"X19xX2xvY2s=\""), std::string::npos) << "__q_lock\n" << forensic;
    ChildResult l2 = run_zel({"load", dir(), "copy2", file});
    ASSERT_EQ(l2.exit_status, 0) << l2.err;
    EXPECT_NE(l2.err.find("left out "), std::string::npos) << l2.err;
    EXPECT_EQ(run_zel({"queues", dir(), "copy2"}).exit_status, 1);
}

// A load reads and checks its whole input before it touches a store: a bad
// line anywhere leaves an existing store as it was and creates no new one,
// and the message names the line and what is wrong with it.
TEST_F(ZelCliTest, LoadIsAllOrNothing)
{
    ZEL *z = attach();
    put(z, "kept", "1");
    zel_detach(z);
    // Two valid lines come first, one in base64 and one in hex, so the bad line is always number
    // 3. A load that stored lines as it read them would already have written a and b.
    const std::string good = "{\"key_base64\":\"YQ==\",\"val_base64\":\"MQ==\"}\n"
                             "{\"key_hex\":\"62\",\"val_hex\":\"32\"}\n";
    struct Case {
        const char *line;
        const char *says;
        bool last = false; // the input ends with it, cut short
    } cases[] = {
        {"{\"key_base64\":\"Y\",\"val_base64\":\"YQ==\"}\n", ":3: bad base64 in key_base64; nothing was loaded"},
        {"{\"key_base64\":\"YQ==\",\"val_base64\":\"!!!!\"}\n", ":3: bad base64 in val_base64"},
        {"{\"key_hex\":\"6\",\"val_hex\":\"61\"}\n", ":3: bad hex in key_hex"},
        {"{\"key_base64\":\"YQ==\"}\n", ":3: missing field val_base64"},
        {"{\"val_hex\":\"61\"}\n", ":3: missing field key_hex"},
        {"{\"key_hex\":61,\"val_hex\":\"61\"}\n", ":3: key_hex is not a string"},
        {"{\"uid\":\"0x00000000\"}\n", ":3: missing fields key_base64 and val_base64"},
        {"[1,2]\n", ":3: not a JSON object"},
        {"not json\n", ":3: not JSON"},
        {"{\"key_base64\":\"YQ==\",\"val_ba", ":3: truncated", true},
    };
    const std::string file = std::string(dir()) + "/dump.jsonl";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Good lines follow the bad one too, except where the input is meant to end in the middle
        // of a line, which is reported as truncated instead of as bad JSON.
        std::ofstream(file) << good << c.line << (c.last ? "" : good);
        // The same input goes to the existing store s and to new, which does not exist. The first
        // must keep its contents and the second must not be created.
        for (const char *name : {"s", "new"}) {
            ChildResult r = run_zel({"load", dir(), name, file});
            EXPECT_EQ(r.exit_status, 1) << name;
            EXPECT_EQ(r.out, "") << name;
            EXPECT_TRUE(r.err.starts_with("zel: " + file + c.says)) << r.err;
        }
        EXPECT_FALSE(fs::exists(store_dir("new")));
        z = attach();
        // Still just the key kept: neither a nor b from the lines before the bad one got in.
        EXPECT_EQ(keys_in(z), 1u);
        zel_detach(z);
    }
    // From a pipe the same: all or nothing.
    ChildResult bad = run_zel_piped({"load", dir(), "new"}, good + "{}\n");
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.err, "zel: standard input:3: missing fields key_base64 and val_base64 (or key_hex and val_hex); "
                       "nothing was loaded\n");
    EXPECT_FALSE(fs::exists(store_dir("new")));
    ChildResult piped = run_zel_piped({"load", dir(), "new"}, good);
    EXPECT_EQ(piped.exit_status, 0) << piped.err;
    EXPECT_EQ(piped.out, "loaded 2 entries into '" + store_dir("new") + "'\n");

    // Only a regular file or a pipe is a dump; a directory or a device is
    // refused, and nothing is created.
    for (const std::string &not_dump : {std::string(dir()), std::string("/dev/null")}) {
        ChildResult r = run_zel({"load", dir(), "other", not_dump});
        EXPECT_EQ(r.exit_status, 1) << not_dump;
        EXPECT_EQ(r.err, "zel: '" + not_dump + "' is not a regular file or a pipe; nothing was loaded\n");
        EXPECT_FALSE(fs::exists(store_dir("other")));
    }
}

TEST_F(ZelCliTest, DumpFiltersKeysByPrefixAndPattern)
{
    ZEL *z = attach();
    // The names are close to each other on purpose, and some contain the pattern characters
    // themselves or a NUL byte.
    const std::vector<std::string> keys = {
        "user:1", "user:22", "user:3x", "usr:1", "a*b", "a?b", std::string("n\0ul", 4), "[x]"};
    for (const std::string &k : keys)
        put(z, k, "v");
    zel_detach(z);
    // Arguments for dump and the keys that must remain. A ? stands for one byte, so user:? takes
    // user:1 but not user:22, and n?ul matches across the NUL. A backslash makes the star literal:
    // a\*b finds one key where a?b finds two. Given together, --prefix and --match must both hold.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> keys;
    } cases[] = {
        {{"--prefix", "user:"}, {"user:1", "user:22", "user:3x"}},
        {{"--match", "user:?"}, {"user:1"}},
        {{"--match", "u*r:[0-9]"}, {"user:1", "usr:1"}},
        {{"--match", "user:[!3]*"}, {"user:1", "user:22"}},
        {{"--match", "a\\*b"}, {"a*b"}},
        {{"--match", "a?b"}, {"a*b", "a?b"}},
        {{"--match", "n?ul"}, {std::string("n\0ul", 4)}},
        {{"--match", "*ul"}, {std::string("n\0ul", 4)}},
        {{"--match", "[[]x]"}, {"[x]"}},
        {{"--prefix", "user:", "--match", "*2*"}, {"user:22"}},
        {{"--prefix", "nothing"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        // Hex output keeps the comparison free of text escaping, so the keys with a NUL or special
        // characters compare like the others.
        args.push_back("--hex");
        ChildResult r = zel("dump", args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::vector<std::string> got;
        // A line starts with a ten-character id such as 0x00000000 and a tab, so the key begins at
        // position 11 and ends at the last tab. For user:1 that tab is at 23, which leaves the 12
        // hex digits 757365723a31.
        for (const std::string &line : output_lines(r.out))
            got.push_back(line.substr(11, line.rfind('\t') - 11)); // the key's hex
        std::vector<std::string> want;
        for (const std::string &k : c.keys) {
            std::string hex;
            // unsigned char keeps a byte of 0x80 or more from turning into a negative int, which
            // would print as eight digits and not two.
            for (unsigned char ch : k) {
                char buf[3];
                snprintf(buf, sizeof buf, "%02x", ch);
                hex += buf;
            }
            want.push_back(hex);
        }
        // The dump's order is not part of what is tested, so both lists are sorted before they are
        // compared.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// A process that keeps the store attached until told to let go: it runs
// `first` once, says it is ready, then runs `meanwhile` (if any) over and over
// until let_go().
class Holder {
  public:
    explicit Holder(const std::string &path, const std::function<void(ZEL *)> &first = {},
                    const std::function<void(ZEL *, uint32_t)> &meanwhile = {})
    {
        // ready carries one byte from the child to say that it has attached. done carries no data:
        // closing its last write end is the signal to stop.
        int ready[2], done[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(done), 0);
        pid_ = spawn([&] {
            close(ready[0]);
            // The child must drop its own copy of the write end. Otherwise closing the parent's
            // copy would not end the child's read, and let_go() would wait forever.
            close(done[1]);
            ZEL *z = zel_attach_existing(path.c_str(), "s");
            CHILD_CHECK(z != nullptr);
            if (first)
                first(z);
            // The byte is sent after first has run, so once the constructor returns, the store is
            // attached and holds everything that first put there.
            CHILD_CHECK(write(ready[1], "r", 1) == 1);
            // With work to do, read must not wait: it fails at once while the parent holds the
            // pipe open. Without work, the read stays blocking and the child sleeps until it is
            // let go.
            if (meanwhile)
                fcntl(done[0], F_SETFL, O_NONBLOCK);
            char c;
            // A failed read means that the pipe is still open and empty, so another round runs.
            // After let_go() the read returns 0 for end of file and the loop ends, and the child
            // detaches.
            for (uint32_t round = 0; read(done[0], &c, 1) < 0 && meanwhile; round++)
                meanwhile(z, round);
            zel_detach(z);
        });
        // If the child dies before it is ready, this close lets the read below return 0, so the
        // expectation fails instead of the test hanging.
        close(ready[1]);
        close(done[0]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        // This open descriptor is what keeps the child running, so it is kept until let_go().
        done_ = done[1];
    }
    int pid() const { return pid_; }
    // Call it once per holder: it closes the descriptor and collects the child. The result is the
    // child's exit status, 0 after a normal detach.
    int let_go()
    {
        close(done_);
        return wait_exit(pid_);
    }

  private:
    int pid_, done_;
};

TEST_F(ZelCliTest, RmRefusesAStoreAnotherProcessHasAttached)
{
    // Attaching and detaching creates the store first, because Holder attaches only to one that
    // exists.
    zel_detach(attach());
    Holder holder(dir());
    ChildResult r = zel("rm");
    EXPECT_EQ(r.exit_status, 1);
    // The semicolon after the number makes sure that the whole process id was printed, not a
    // longer number that begins with it.
    EXPECT_NE(r.err.find("in use by process " + std::to_string(holder.pid()) + ";"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(store_dir()));
    ASSERT_EQ(holder.let_go(), 0);
    EXPECT_EQ(zel("rm").exit_status, 0) << "nobody has it attached now";
    EXPECT_FALSE(fs::exists(store_dir()));

    zel_detach(attach());
    Holder again(dir());
    ChildResult forced = zel("rm", {"--force"});
    EXPECT_EQ(forced.exit_status, 0) << forced.err;
    EXPECT_FALSE(fs::exists(store_dir()));
    // Although its files were removed, the holder still detaches normally: on Linux, mapped memory
    // stays usable after the file's name is gone.
    EXPECT_EQ(again.let_go(), 0);
}

// Not on a terminal, watch prints one line per interval: two for --count 2,
// while another process keeps putting keys.
TEST_F(ZelCliTest, WatchPrintsOneLinePerIntervalOffATerminal)
{
    zel_detach(attach());
    const uint32_t before = 1000;
    // The first function puts 1000 keys before watch starts, and the second adds one new key per
    // round while it runs. Any count that watch prints must therefore be at least 1000.
    Holder writer(
        dir(),
        [&](ZEL *z) {
            for (uint32_t i = 0; i < before; i++)
                put(z, "k" + std::to_string(i), "v");
        },
        [&](ZEL *z, uint32_t round) { put(z, "k" + std::to_string(before + round), "v"); });
    ChildResult r = zel("watch", {"--interval", "0.05", "--count", "2"});
    // The writer is let go before the assertions, since a failed ASSERT leaves the test at once
    // and would skip this call.
    EXPECT_EQ(writer.let_go(), 0);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines = output_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // The rate must have a sign even when it is zero or rising. The number of keys is captured for
    // the check below, while figures that depend on timing are only matched by their form.
    std::regex line_re(R"(\d\d:\d\d:\d\d keys (\d+) \([+-]\d+/s\) tabs 256 live .* garbage .* splits \d+ .*)");
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        EXPECT_GE(std::stoull(m[1]), before) << line;
    }
}

// On a terminal, dump and load report progress on standard error (the
// round trip shows they stay silent elsewhere), and watch redraws one line.
TEST_F(ZelCliTest, OnATerminalProgressAndALineRedrawnInPlace)
{
    ZEL *z = attach();
    put(z, "k", "v");
    zel_detach(z);
    const std::string file = std::string(dir()) + "/dump.jsonl";
    ASSERT_EQ(run_zel_files(with_store("dump", {"--json"}), file).exit_status, 0);
    // The load goes into a new store t, so it does not add to the one being dumped.
    for (const auto &args : {with_store("dump"), std::vector<std::string>{"load", dir(), "t", file}}) {
        SCOPED_TRACE(args[0]);
        // Only standard error is on the terminal, which shows that progress depends on that
        // descriptor and not on standard output.
        auto [err, status] = run_zel_on_terminal(args, STDERR_FILENO);
        EXPECT_EQ(status, 0);
        EXPECT_NE(err.find(" keys/s, "), std::string::npos) << err;
        EXPECT_NE(err.find(" s left"), std::string::npos) << err;
    }
    auto [out, status] = run_zel_on_terminal(with_store("watch", {"--interval", "0.01", "--count", "2"}),
                                             STDOUT_FILENO);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 2 + 1)
        << "two redraws and the final line end, which the terminal makes \\r\\n"
        << out;
    // Redraws return to the start of the line without a newline, so the one newline is the line
    // end written when watch finishes.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

} // namespace
