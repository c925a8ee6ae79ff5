// The zel command against real stores: what it prints, what it changes, how
// it ends on bad arguments and on damaged stores.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/store_fixture.h"

namespace fs = std::filesystem;

namespace {

ChildResult run_zel(const std::vector<std::string> &args) { return run_program(ZEL_CLI, "zel", args); }

// The numbers of "name":N in a JSON text, in order.
std::vector<uint64_t> json_numbers(const std::string &json, const std::string &name)
{
    std::vector<uint64_t> out;
    // The quotes and colon on both sides of the name keep a longer name from matching: asking for
    // "keys" skips "live_keys" and "keys_max". The name goes into the pattern unescaped, so it
    // must hold no regex characters. A value that is quoted or negative does not match and is left
    // out of the result.
    std::regex re("\"" + name + "\":([0-9]+)");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it)
        out.push_back(std::stoull((*it)[1]));
    return out;
}

// Runs the command on the fixture's store "s". The tool is a separate program working on the same
// files, so a test can change the store through the library and look at it through the tool, or
// the reverse.
class ZelCliTest : public StoreTest {
protected:
    std::vector<std::string> with_store(const std::string &cmd, std::vector<std::string> rest = {})
    {
        // Command, directory and store name come first; options such as --create or --uid
        // therefore follow the store name in these calls.
        std::vector<std::string> args{cmd, dir(), "s"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    ChildResult zel(const std::string &cmd, std::vector<std::string> rest = {})
    {
        return run_zel(with_store(cmd, std::move(rest)));
    }
};

// One store is carried through the whole test, so the order of the steps matters: the later counts
// and the final failures depend on what the earlier puts and deletes left behind.
TEST_F(ZelCliTest, PutGetDelDumpWorkOnTheStoreItself)
{
    EXPECT_EQ(zel("put", {"k", "v"}).exit_status, 1) << "no store without --create";
    ChildResult put = zel("put", {"--create", "k", "old"});
    ASSERT_EQ(put.exit_status, 0) << put.err;
    put = zel("put", {"k", "new\tvalue"});
    ASSERT_EQ(put.exit_status, 0) << put.err;
    ASSERT_EQ(zel("put", {"a\\b", std::string("\x01\xff", 2)}).exit_status, 0);
    // The put of a\b above does not assign to put, so this is still the id printed for the second
    // put of k, without its trailing newline.
    const std::string uid = put.out.substr(0, put.out.size() - 1);

    // What the tool wrote, the library reads; and the other way round.
    ZEL *z = attach();
    // The key is not an argument of the store calls: zel_make_hash sets it for the call that
    // follows, and the results come back in zel_val, zel_val_len and zel_uid. Each lookup or put
    // therefore needs its own zel_make_hash just before it.
    zel_make_hash("k", 1);
    ASSERT_EQ(zel_get_key_val_copy(z), ZEL_RET_FOUND);
    EXPECT_EQ(std::string(zel_val, zel_val_len), "new\tvalue");
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", zel_uid);
    EXPECT_EQ(uid, buf);
    zel_make_hash("lib", 3);
    zel_put_key_val(z, "x", 1);
    zel_detach(z);

    // The same value in its output forms: the default escapes the tab as a backslash and t, --hex
    // gives it as 09 between 6e6577 and 76616c7565, and --raw writes the bytes with no newline
    // added.
    EXPECT_EQ(zel("get", {"k"}).out, "new\\tvalue\n");
    EXPECT_EQ(zel("get", {"--uid", uid}).out, "new\\tvalue\n");
    EXPECT_EQ(zel("get", {"--uid", uid, "--hex"}).out, "6e65770976616c7565\n");
    EXPECT_EQ(zel("get", {"a\\b", "--raw"}).out, std::string("\x01\xff", 2));
    EXPECT_EQ(zel("get", {"lib"}).out, "x\n");

    // Replacing left one entry per key.
    std::vector<std::string> dump = output_lines(zel("dump").out);
    std::sort(dump.begin(), dump.end());
    // Four successful puts were made (k twice, a\b and lib), so a fourth line would mean that the
    // old value of k was still listed.
    ASSERT_EQ(dump.size(), 3u);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), uid + "\tk\tnew\\tvalue"), 1);
    // The id of a\b was not kept, so the line is matched by its end. The key's single backslash is
    // printed doubled, which keeps it apart from an escape such as \x01.
    EXPECT_EQ(std::count_if(dump.begin(), dump.end(),
                            [](const std::string &l) { return l.ends_with("\ta\\\\b\t\\x01\\xff"); }),
              1);
    std::string json = zel("dump", {"--json"}).out;
    EXPECT_NE(json.find("\"key\":\"a\\\\b\",\"val\":\"\\u0001\\u00ff\"}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"key\":\"k\",\"val\":\"new\\u0009value\"}"), std::string::npos) << json;
    EXPECT_NE(zel("dump", {"--hex"}).out.find("\t615c62\t01ff\n"), std::string::npos);

    EXPECT_EQ(zel("del", {"k"}).out, "deleted 1\n");
    ChildResult gone = zel("get", {"k"});
    EXPECT_EQ(gone.exit_status, 1);
    EXPECT_EQ(gone.err, "zel: key not found\n");
    EXPECT_EQ(zel("del", {"--uid", uid}).exit_status, 1);
    // A put by id replaces the value of an existing entry; it cannot create one, as an id carries
    // no key to store.
    EXPECT_EQ(zel("put", {"--uid", uid, "v"}).exit_status, 1) << "that id names nothing now";
}

TEST_F(ZelCliTest, StatCountsKeysBytesAndWindows)
{
    ZEL *z = attach();
    uint64_t live = 0;
    for (int i = 0; i < 60; i++) {
        std::string key = "key" + std::to_string(i), val(static_cast<size_t>(i), 'v');
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        zel_put_key_val(z, val.data(), static_cast<uint32_t>(val.size()));
        // A live record counts 9 bytes besides its key and value. The first ten keys are deleted
        // below and so are not added. Keys 10 to 59 have 5-byte names and values as long as their
        // number: 50 * (9 + 5) + 1725 = 2425 bytes.
        if (i >= 10)
            live += 9 + key.size() + val.size();
    }
    for (int i = 0; i < 10; i++) {
        std::string key = "key" + std::to_string(i);
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        ASSERT_EQ(zel_del_key_val(z), ZEL_RET_FOUND);
    }
    zel_detach(z);

    ChildResult r = zel("stat", {"--json", "--windows"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<uint64_t> keys = json_numbers(r.out, "keys");
    ASSERT_EQ(keys.size(), 257u) << "the store, then 256 windows";
    EXPECT_EQ(keys[0], 50u);
    // The window counts must add up to the store's own count, so a key counted twice or missed in
    // one of the two places shows here.
    EXPECT_EQ(std::accumulate(keys.begin() + 1, keys.end(), uint64_t(0)), 50u);
    EXPECT_EQ(json_numbers(r.out, "bytes_live")[0], live);
    EXPECT_EQ(json_numbers(r.out, "tabs")[0], 256u);
    // Holds while each window has its one tab at the initial size. More or larger records in this
    // test could make a tab grow or split and break both this and the tab count.
    EXPECT_EQ(json_numbers(r.out, "file_bytes")[0], uint64_t(ZEL_ZEL_MMAP_SIZE) + 256u * ZEL_TAB_SIZE_NEW);

    std::string text = zel("stat").out;
    EXPECT_NE(text.find("\nkeys               50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbytes live         "), std::string::npos) << text;
}

TEST_F(ZelCliTest, QueuesAndLogShowTheirSharedState)
{
    EXPECT_EQ(run_zel({"put", "--create", dir(), "s", "k", "v"}).exit_status, 0);
    // The store exists by now but has neither queues nor a log, which the tool reports as a
    // failure, not as an empty list.
    EXPECT_EQ(zel("queues").exit_status, 1);
    EXPECT_EQ(zel("log").exit_status, 1);
    // The queues are used in a child so that its private batch is left behind by a process that
    // has ended.
    int pid = spawn([&] {
        ZEL *z = zel_attach_existing(dir(), "s");
        zel_q_new(z, 3, 10, 16, 2);
        zel_q_pull_tail(z, 0); // takes a batch of 2 from queue 0, hands out one
        zel_q_push_head(z, 2, zel_qiid);
        zel_q_flush(z, ZEL_QIID_NONE);
        int fd = open("/dev/null", O_WRONLY);
        zel_log_thread_new(z, 4096, fd);
        zel_log_thread_del(z);
        _exit(0); // without detaching: the store keeps what it shows
    });
    // The child must be gone before the tool looks, or its batch would not count as held by a dead
    // process.
    ASSERT_EQ(wait_exit(pid), 0);
    ChildResult q = zel("queues");
    ASSERT_EQ(q.exit_status, 0) << q.err;
    EXPECT_NE(q.out.find("3 queues, 10 items of 16 bytes, batches of 2; in private batches: 1 (held by dead processes: 1)\n"),
              std::string::npos)
        << q.out;
    // All 10 items start in queue 0. The pull takes 2, leaving 8; one of them is pushed to queue
    // 2, and the other stays in the dead child's private batch: 8 + 0 + 1 + 1 = 10.
    EXPECT_EQ(json_numbers(zel("queues", {"--json"}).out, "size"), (std::vector<uint64_t>{8, 0, 1}));
    ChildResult log = zel("log", {"--json"});
    ASSERT_EQ(log.exit_status, 0) << log.err;
    EXPECT_NE(log.out.find("\"size\":4096,\"used\":0,"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("\"writer\":\"stopped\""), std::string::npos) << log.out;
}

TEST_F(ZelCliTest, DamagedStoreGivesReportsNeverACrash)
{
    // One key, so that its window's tab has a ref to damage.
    ZEL *z = attach();
    zel_make_hash("k", 1);
    zel_put_key_val(z, "v", 1);
    // The id tells where the key's ref lies: window, row, and place within the row. The damage
    // below is aimed with it, so that it hits a ref in use.
    ZEL_UID uid{zel_uid};
    zel_detach(z);
    const uint32_t win = uid.as_part.win;
    const std::string tab = tab_path(win, 0), header = store_dir() + "/s.zel";
    // Byte offset of the second 32-bit word of the key's ref: a 24-byte tab header, rows of 128
    // bytes, refs of 8 bytes. Row 2, ref 3 gives 24 + 256 + 24 + 4 = 308. A change of the tab
    // layout must be followed here.
    const size_t ref_pos = 24 + uid.as_part.row * 128 + uid.as_part.ref * 8 + 4;
    auto poke = [](const std::string &file, size_t off, uint32_t v) {
        // Opening for both reading and writing keeps the rest of the file; with out alone the
        // stream would truncate it to nothing.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(off));
        f.write(reinterpret_cast<const char *>(&v), 4);
    };
    // is_store tells which report verify owes: a line on stdout naming the window and tab while
    // the header can still be read as a store, or "is not a store" on stderr. The tabs_used case
    // steps through the header file by 4172 bytes per window, so it too depends on the layout.
    struct Case {
        const char *what;
        std::function<void()> damage;
        bool is_store;
    } cases[] = {
        {"key count", [&] { poke(tab, 8, 0x99999999); }, true},
        {"ref past the data", [&] { poke(tab, ref_pos, 0x7FFFFFF0); }, true},
        {"truncated tab", [&] { fs::resize_file(tab, 4096); }, true},
        {"missing tab", [&] { fs::remove(tab); }, true},
        {"tabs_used", [&] { poke(header, win * 4172 + 4104, 5000); }, true},
        {"short header", [&] { fs::resize_file(header, 4096); }, false},
    };
    // The copy lies beside the store directory, not in it, because that directory is removed
    // before each case.
    const auto pristine = fs::path(dir()) / "pristine.zel";
    fs::copy(store_dir(), pristine, fs::copy_options::recursive);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A plain recursive copy fails on files that already exist, so the damaged store has to go
        // first. This also keeps the damage of one case out of the next.
        fs::remove_all(store_dir());
        fs::copy(pristine, store_dir(), fs::copy_options::recursive);
        c.damage();
        ChildResult v = zel("verify");
        EXPECT_EQ(v.exit_status, 1) << v.out << v.err;
        if (c.is_store) {
            EXPECT_NE(v.out.find("win " + std::to_string(win) + " tab "), std::string::npos) << v.out;
        } else {
            EXPECT_NE(v.err.find("is not a store"), std::string::npos) << v.err;
        }
        // The commands run in turn on the same damaged files with no restore between them, so the
        // later ones also meet whatever del and put left.
        for (const auto &args : {with_store("dump"), with_store("get", {"k"}), with_store("del", {"k"}),
                                 with_store("put", {"k", "w"}), with_store("stat", {"--windows"})}) {
            ChildResult r = run_zel(args);
            EXPECT_EQ(r.signal, 0) << args[0];
            // stat may still succeed, as it can count without meeting the damage; the other
            // commands must fail with status 1.
            EXPECT_TRUE(r.exit_status == 1 || (args[0] == "stat" && r.exit_status == 0)) << args[0] << r.err;
        }
    }
}

TEST_F(ZelCliTest, LsListsStoresAndRmRemovesOne)
{
    zel_detach(attach("a"));
    zel_detach(attach("b"));
    fs::create_directory(fs::path(dir()) / "x.zel"); // no header: not a store
    std::ofstream(fs::path(dir()) / "y.zel") << "a file";

    std::vector<std::string> ls = output_lines(run_zel({"ls", dir()}).out);
    ASSERT_EQ(ls.size(), 2u);
    // The last field of the line is cut off and not checked; the name and the tab count are.
    EXPECT_EQ(ls[0].substr(0, ls[0].rfind('\t')), "a\t256 tabs");
    EXPECT_EQ(ls[1].substr(0, ls[1].rfind('\t')), "b\t256 tabs");

    ChildResult rm = run_zel({"rm", dir(), "a"});
    EXPECT_EQ(rm.exit_status, 0) << rm.err;
    EXPECT_NE(rm.out.find("\t" + store_dir("a") + "\n"), std::string::npos) << rm.out;
    EXPECT_FALSE(fs::exists(store_dir("a")));
    EXPECT_TRUE(fs::exists(store_dir("b")));
    EXPECT_EQ(run_zel({"rm", dir(), "a"}).exit_status, 1);
    // x.zel has the name of a store but no header, so rm must refuse it and leave the directory
    // where it is.
    EXPECT_EQ(run_zel({"rm", dir(), "x"}).exit_status, 1);
    EXPECT_TRUE(fs::exists(fs::path(dir()) / "x.zel"));
    EXPECT_EQ(run_zel({"ls", std::string(dir()) + "/none"}).exit_status, 1);
}

TEST_F(ZelCliTest, BadArgumentsExitWithStatus2)
{
    // With a real store in place, a status of 2 comes from the arguments and not from a store that
    // cannot be opened, which gives 1.
    zel_detach(attach());
    const std::string d = dir();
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
    };
    // Some cases differ from a valid call in one detail: with --fixed-len 4 4, "kk" is too short
    // for a key, while "kkkk" fits and its value "v" does not.
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ChildResult r = run_zel(args);
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err, "");
    }
    // Help that was asked for is a success and goes to stdout, also after a command whose
    // directory and store are left out.
    for (const std::vector<std::string> &help : {std::vector<std::string>{"--help"}, {"dump", "--help"}}) {
        ChildResult r = run_zel(help);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.out.find("Usage: zel"), std::string::npos) << r.out;
    }
}

} // namespace
