// zel: look into and operate stores from the shell.
//
//   zel stat PATH NAME [--windows] [--json]
//   zel verify PATH NAME
//   zel get PATH NAME KEY | --uid UID        [--hex | --raw]
//   zel put PATH NAME KEY VALUE | --uid UID VALUE  [--create]
//   zel del PATH NAME KEY | --uid UID
//   zel dump PATH NAME [--hex] [--json]
//   zel queues PATH NAME [--json]
//   zel log PATH NAME [--json]
//   zel rm PATH NAME
//   zel ls PATH
//
// Exit status: 0 done, 1 not found / not a store / damaged store / failed,
// 2 bad arguments. Commands that work through the store's records check the
// whole store first and refuse a damaged one, so that a damaged store never
// crashes the tool; `stat` and `ls` only read headers and file sizes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel.private.h"

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

[[gnu::format(printf, 1, 2)]] void complain(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("zel: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// A damaged file can still turn up after the check (another process truncates
// it while we read): end with a message instead of a crash.
void on_fault(int)
{
    static const char msg[] = "zel: a store file changed or is damaged under the tool; run 'zel verify'\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(EXIT_FAILED);
}

void install_fault_net()
{
    struct sigaction sa = {};
    sa.sa_handler = on_fault;
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGSEGV, &sa, nullptr);
}

// ---- how bytes are shown ---------------------------------------------------------

// Printable ASCII as it is; backslash, tab, line ends and other bytes escaped,
// so that a tab always separates columns.
std::string escaped(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string hexed(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A JSON string. Keys and values are bytes, not text: every byte outside
// printable ASCII becomes \u00XX, one code point per byte.
std::string json_string(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string human_bytes(uint64_t n)
{
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        u++;
    }
    char buf[32];
    if (u == 0)
        snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
    else
        snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

// ---- the store -------------------------------------------------------------------

struct StoreArgs {
    std::string path;
    std::string name;
    std::vector<uint32_t> fixed_len; // empty, or {key length, value length}
};

void add_store_args(CLI::App *cmd, StoreArgs &a, bool records)
{
    cmd->add_option("PATH", a.path, "Directory that holds the store")->required();
    cmd->add_option("NAME", a.name, "Name of the store (its directory is PATH/NAME.zel)")->required();
    if (records)
        cmd->add_option("--fixed-len", a.fixed_len,
                        "The store keeps fixed-length records: KEY_LEN VAL_LEN (as its programs set them)")
            ->expected(2);
}

std::string store_dir(const StoreArgs &a) { return a.path + "/" + a.name + ".zel"; }

// Detaches when it goes out of scope.
struct Store {
    ZEL *zel = nullptr;
    ~Store()
    {
        if (zel)
            zel_detach(zel);
    }
    ZEL *release() { return std::exchange(zel, nullptr); }
};

bool open_store(Store &s, const StoreArgs &a, bool create)
{
    s.zel = create ? zel_attach(a.path.c_str(), a.name.c_str(), 0) : zel_attach_existing(a.path.c_str(), a.name.c_str());
    if (!s.zel) {
        complain("'%s' is not a store", store_dir(a).c_str());
        return false;
    }
    if (a.fixed_len.size() == 2)
        zel_set_is_fixed_len(s.zel, a.fixed_len[0], a.fixed_len[1]);
    return true;
}

struct Violations {
    uint32_t count = 0;
    bool print = false;
};

std::string part(int n) { return n < 0 ? "-" : std::to_string(n); }

void on_violation(void *ctx, uint32_t win, uint32_t tab, int row, int ref, const char *what)
{
    auto *v = static_cast<Violations *>(ctx);
    v->count++;
    if (v->print)
        printf("win %u tab %u row %s ref %s: %s\n", win, tab, part(row).c_str(), part(ref).c_str(), what);
}

// The records are only touched once every tab has been found sound.
bool open_sound_store(Store &s, const StoreArgs &a, bool create)
{
    if (!open_store(s, a, create))
        return false;
    Violations v;
    zel_verify_store(s.zel, on_violation, &v);
    if (v.count == 0)
        return true;
    complain("'%s' is damaged (%u problem%s); see 'zel verify %s %s'", store_dir(a).c_str(), v.count,
             v.count == 1 ? "" : "s", a.path.c_str(), a.name.c_str());
    return false;
}

// ---- keys given on the command line ------------------------------------------------

struct KeyArgs {
    std::vector<std::string> words; // KEY [VALUE] (without KEY when --uid is given)
    std::string uid_text;
    uint32_t uid = ZEL_UID_NONE;
    bool by_uid() const { return !uid_text.empty(); }
};

void add_key_args(CLI::App *cmd, KeyArgs &k, const char *words, const char *forms)
{
    cmd->add_option(words, k.words, "The key (and value) as bytes, as given; no key with --uid");
    cmd->footer(std::string("Forms:\n") + forms);
    cmd->add_option("--uid", k.uid_text, "Name the key by its id (decimal or 0x hex) instead of KEY");
}

// Checks the words against what the command takes (values: 0 or 1).
void check_key_args(KeyArgs &k, size_t values, const StoreArgs &a)
{
    size_t want = (k.by_uid() ? 0 : 1) + values;
    if (k.words.size() != want)
        throw CLI::ValidationError(std::string("expected ") + (k.by_uid() ? "" : "KEY ") + (values ? "VALUE " : "") +
                                   "after PATH NAME" + (k.by_uid() ? " and --uid" : "") + ", got " +
                                   std::to_string(k.words.size()) + " word(s)");
    if (k.by_uid()) {
        errno = 0;
        char *end = nullptr;
        unsigned long long v = strtoull(k.uid_text.c_str(), &end, 0);
        if (k.uid_text[0] == '-' || *end != '\0' || errno != 0 || v >= ZEL_UID_NONE)
            throw CLI::ValidationError("--uid", "'" + k.uid_text + "' is not a key id (a number below 0xffffffff)");
        k.uid = static_cast<uint32_t>(v);
    }
    if (a.fixed_len.size() == 2) {
        if (!k.by_uid() && k.words[0].size() != a.fixed_len[0])
            throw CLI::ValidationError("KEY", "the store's keys have " + std::to_string(a.fixed_len[0]) + " bytes");
        if (values && k.words.back().size() != a.fixed_len[1])
            throw CLI::ValidationError("VALUE", "the store's values have " + std::to_string(a.fixed_len[1]) + " bytes");
    }
}

void hash_key(const std::string &key) { zel_make_hash(key.data(), static_cast<uint32_t>(key.size())); }

bool found(uint32_t ret) { return ret & ZEL_RET_FOUND; }

std::optional<std::string> key_of_uid(ZEL *zel, uint32_t uid)
{
    if (!found(zel_get_uid_key_copy(zel, uid)))
        return std::nullopt;
    return std::string(zel_key, zel_key_len);
}

// Deletes every entry stored under key; returns how many there were.
uint32_t delete_all(ZEL *zel, const std::string &key)
{
    uint32_t n = 0;
    for (;; n++) {
        hash_key(key);
        if (!found(zel_del_key_val(zel)))
            return n;
    }
}

// ---- commands ----------------------------------------------------------------------

int cmd_get(const StoreArgs &a, KeyArgs &k, bool hex, bool raw)
{
    check_key_args(k, 0, a);
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    if (k.by_uid()) {
        if (!found(zel_get_uid_val_copy(s.zel, k.uid))) {
            complain("no key has the id 0x%08x", k.uid);
            return EXIT_FAILED;
        }
    } else {
        hash_key(k.words[0]);
        if (!found(zel_get_key_val_copy(s.zel))) {
            complain("key not found");
            return EXIT_FAILED;
        }
    }
    std::string_view val(zel_val, zel_val_len);
    if (raw)
        fwrite(val.data(), 1, val.size(), stdout);
    else
        printf("%s\n", (hex ? hexed(val) : escaped(val)).c_str());
    return EXIT_DONE;
}

// Replaces the key's value: the old entries go, one new entry is put.
int cmd_put(const StoreArgs &a, KeyArgs &k, bool create)
{
    check_key_args(k, 1, a);
    Store s;
    if (!open_sound_store(s, a, create))
        return EXIT_FAILED;
    std::string key;
    if (k.by_uid()) {
        auto named = key_of_uid(s.zel, k.uid);
        if (!named) {
            complain("no key has the id 0x%08x", k.uid);
            return EXIT_FAILED;
        }
        key = *named;
    } else {
        key = k.words[0];
    }
    const std::string &val = k.words.back();
    delete_all(s.zel, key);
    hash_key(key);
    zel_put_key_val(s.zel, val.data(), static_cast<uint32_t>(val.size()));
    if (zel_uid == ZEL_UID_NONE) {
        complain("no room for the key: the 16 slots of its row are taken");
        return EXIT_FAILED;
    }
    printf("0x%08x\n", zel_uid);
    return EXIT_DONE;
}

int cmd_del(const StoreArgs &a, KeyArgs &k)
{
    check_key_args(k, 0, a);
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    uint32_t n = k.by_uid() ? (found(zel_del_uid_val(s.zel, k.uid)) ? 1 : 0) : delete_all(s.zel, k.words[0]);
    if (n == 0) {
        complain("key not found");
        return EXIT_FAILED;
    }
    printf("deleted %u\n", n);
    return EXIT_DONE;
}

uint32_t u32_of(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Key and value of the record at pos, when it lies inside [pos, end).
bool record_at(const ZEL *zel, const char *base, uint64_t end, uint64_t pos, std::string_view *key,
               std::string_view *val)
{
    uint64_t key_len = zel->fixed_key_len, val_len = zel->fixed_val_len, at = pos + 1;
    if (!zel->is_fixed_key_val_len) {
        if (at + 4 > end)
            return false;
        key_len = u32_of(base + at);
        at += 4;
        if (at + key_len + 4 > end)
            return false;
        val_len = u32_of(base + at + key_len);
    }
    uint64_t val_at = at + key_len + zel_len_len(zel);
    if (val_at + val_len > end)
        return false;
    *key = std::string_view(base + at, key_len);
    *val = std::string_view(base + val_at, val_len);
    return true;
}

enum class Form { TEXT, HEX, JSON, JSON_HEX };

void print_entry(uint32_t uid, std::string_view key, std::string_view val, Form form)
{
    switch (form) {
    case Form::TEXT:
        printf("0x%08x\t%s\t%s\n", uid, escaped(key).c_str(), escaped(val).c_str());
        break;
    case Form::HEX:
        printf("0x%08x\t%s\t%s\n", uid, hexed(key).c_str(), hexed(val).c_str());
        break;
    case Form::JSON:
        printf("{\"uid\":%u,\"key\":%s,\"val\":%s}\n", uid, json_string(key).c_str(), json_string(val).c_str());
        break;
    case Form::JSON_HEX:
        printf("{\"uid\":%u,\"key\":\"%s\",\"val\":\"%s\"}\n", uid, hexed(key).c_str(), hexed(val).c_str());
        break;
    }
}

// Prints the entries of one tab copy; returns the number of refs that point
// outside the copy.
uint32_t dump_tab(ZEL *zel, uint32_t win, uint32_t tab_nr, const ZEL_TAB_MMAP *t, uint32_t len, Form form)
{
    const char *base = reinterpret_cast<const char *>(t);
    uint64_t end = std::min<uint64_t>(t->tab_used, len);
    uint32_t bad = 0;
    for (uint32_t row = 0; row < ZEL_ROWS; row++)
        for (uint32_t i = 0; i < ZEL_REFS; i++) {
            const ZEL_REF_MMAP &ref = t->row[row].ref[i];
            // A ref whose tab2 now lives in another tab file is a stale copy
            // left by a split: lookups never reach it.
            if (ref.pos == 0 || zel_win(zel, win)->tabs[ref.tab].tab != tab_nr)
                continue;
            std::string_view key, val;
            if (ref.pos < ZEL_TAB_DATA_OFFSET || !record_at(zel, base, end, ref.pos, &key, &val)) {
                bad++;
                continue;
            }
            print_entry(zel_uid_make(win, ref.tab, row, i), key, val, form);
        }
    return bad;
}

int cmd_dump(const StoreArgs &a, bool hex, bool json)
{
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    Form form = json ? (hex ? Form::JSON_HEX : Form::JSON) : (hex ? Form::HEX : Form::TEXT);
    uint32_t win = 0, tab = 0, bad = 0;
    do {
        uint32_t w = win, t = tab;
        zel_tab_copy_iterate(s.zel, &win, &tab);
        bad += dump_tab(s.zel, w, t, zel_tab, zel_tab_len, form);
    } while (win != 0 || tab != 0);
    if (bad) {
        complain("%u entries lie outside their tab and were left out", bad);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

int cmd_verify(const StoreArgs &a)
{
    Store s;
    if (!open_store(s, a, false))
        return EXIT_FAILED;
    Violations v;
    v.print = true;
    zel_verify_store(s.zel, on_violation, &v);
    if (v.count) {
        complain("'%s': %u problem%s", store_dir(a).c_str(), v.count, v.count == 1 ? "" : "s");
        return EXIT_FAILED;
    }
    printf("'%s' is sound\n", store_dir(a).c_str());
    return EXIT_DONE;
}

// ---- queues and the shared log: the values of their reserved keys ---------------------

std::optional<std::string> value_of(ZEL *zel, const char *key)
{
    zel_make_hash(key, static_cast<uint32_t>(strlen(key)));
    if (!found(zel_get_key_val_copy(zel)))
        return std::nullopt;
    return std::string(zel_val, zel_val_len);
}

std::optional<uint32_t> u32_value_of(ZEL *zel, const char *key)
{
    auto v = value_of(zel, key);
    if (!v || v->size() != 4)
        return std::nullopt;
    return u32_of(v->data());
}

// The shared lists of the queues (a snapshot: they change while we read) and
// the items that no shared list holds, that is, the processes' private batches.
int cmd_queues(const StoreArgs &a, bool json)
{
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    auto qs = u32_value_of(s.zel, "__qs"), items = u32_value_of(s.zel, "__q_items"),
         item_size = u32_value_of(s.zel, "__q_item_size"), batch = u32_value_of(s.zel, "__qids_nolock_max");
    auto qids = value_of(s.zel, "__qids");
    if (!qs || !items || !item_size || !batch || !qids) {
        complain("'%s' has no queues", store_dir(a).c_str());
        return EXIT_FAILED;
    }
    if (qids->size() != uint64_t(*qs) * sizeof(ZEL_QID_MMAP)) {
        complain("'%s': __qids holds %zu bytes, not %u queues", store_dir(a).c_str(), qids->size(), *qs);
        return EXIT_FAILED;
    }
    std::vector<ZEL_QID_MMAP> lists(*qs);
    memcpy(lists.data(), qids->data(), qids->size());
    uint64_t shared = 0;
    for (const ZEL_QID_MMAP &l : lists)
        shared += l.size;
    uint64_t held = *items >= shared ? *items - shared : 0;
    uint64_t dead = zel_q_held_by_dead(s.zel); // part of held: by processes that ended without detaching
    if (json) {
        printf("{\"queues\":%u,\"items\":%u,\"item_size\":%u,\"batch\":%u,\"in_batches\":%" PRIu64
               ",\"held_by_dead\":%" PRIu64 ",\"lists\":[",
               *qs, *items, *item_size, *batch, held, dead);
        for (uint32_t q = 0; q < *qs; q++)
            printf("%s{\"qid\":%u,\"size\":%u,\"tail\":%u,\"head\":%u}", q ? "," : "", q, lists[q].size,
                   lists[q].tail, lists[q].head);
        printf("]}\n");
        return EXIT_DONE;
    }
    printf("%u queues, %u items of %u bytes, batches of %u; in private batches: %" PRIu64
           " (held by dead processes: %" PRIu64 ")\n",
           *qs, *items, *item_size, *batch, held, dead);
    printf("%-6s %10s %10s %10s\n", "qid", "size", "tail", "head");
    for (uint32_t q = 0; q < *qs; q++)
        printf("%-6u %10u %10s %10s\n", q, lists[q].size, part(int(lists[q].tail)).c_str(),
               part(int(lists[q].head)).c_str());
    return EXIT_DONE;
}

int cmd_log(const StoreArgs &a, bool json)
{
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    auto v = value_of(s.zel, "__log");
    if (!v || v->size() < sizeof(ZEL_LOG_MMAP)) {
        complain("'%s' has no shared log", store_dir(a).c_str());
        return EXIT_FAILED;
    }
    ZEL_LOG_MMAP log;
    memcpy(&log, v->data(), sizeof log);
    uint32_t threads = 0;
    for (uint8_t id : log.tids)
        threads += id != 0;
    const char *writer = log.running ? "running" : log.stopped ? "stopped" : "not started";
    if (json) {
        printf("{\"size\":%u,\"used\":%u,\"used_hi\":%u,\"writer\":\"%s\",\"writing\":%u,\"fd\":%d,"
               "\"write_fail_second\":%u,\"threads\":%u}\n",
               log.size, log.used, log.used_hi, writer, log.writing, log.fd, log.write_fail, threads);
        return EXIT_DONE;
    }
    printf("%-18s %s (%u)\n", "buffer", human_bytes(log.size).c_str(), log.size);
    printf("%-18s %u bytes (highest %u)\n", "waiting", log.used, log.used_hi);
    printf("%-18s %s, descriptor %d in its process%s\n", "writer", writer, log.fd, log.writing ? ", writing" : "");
    printf("%-18s %u\n", "threads with ids", threads);
    if (log.write_fail)
        printf("%-18s in second %u\n", "last write failure", log.write_fail);
    return EXIT_DONE;
}

int cmd_rm(const StoreArgs &a)
{
    Store s;
    if (!open_store(s, a, false))
        return EXIT_FAILED;
    printf("%s\n", zel_del(s.release()));
    return EXIT_DONE;
}

// ---- stat: from the header and the tab headers, without touching records ----------

struct Stats {
    uint64_t keys, tabs, live, garbage, file_bytes, splits, compactions, mappings, remaps, keylen_misses,
        memcmp_misses;
};

const struct StatField {
    const char *label;
    const char *json;
    uint64_t Stats::*field;
    bool bytes;
} STAT_FIELDS[] = {
    {"keys", "keys", &Stats::keys, false},
    {"tabs", "tabs", &Stats::tabs, false},
    {"bytes live", "bytes_live", &Stats::live, true},
    {"bytes garbage", "bytes_garbage", &Stats::garbage, true},
    {"file bytes", "file_bytes", &Stats::file_bytes, true},
    {"splits", "splits", &Stats::splits, false},
    {"compactions", "compactions", &Stats::compactions, false},
    {"mappings", "mappings", &Stats::mappings, false},
    {"remaps", "remaps", &Stats::remaps, false},
    {"key-length misses", "keylen_misses", &Stats::keylen_misses, false},
    {"key-byte misses", "memcmp_misses", &Stats::memcmp_misses, false},
};

void add_stats(Stats &sum, const Stats &s)
{
    for (const StatField &f : STAT_FIELDS)
        sum.*f.field += s.*f.field;
}

// Adds one tab file's size and header counters; false when it cannot be read.
bool add_tab(Stats &st, const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY);
    struct stat sb;
    uint32_t head[6] = {};
    bool ok = fd >= 0 && fstat(fd, &sb) == 0 && pread(fd, head, sizeof head, 0) == sizeof head;
    if (fd >= 0)
        close(fd);
    if (!ok)
        return false;
    st.file_bytes += static_cast<uint64_t>(sb.st_size);
    if (head[0] != 0) { // tab_size 0: never used, all counters zero
        st.keys += head[2];
        st.garbage += head[4];
        st.live += head[5];
    }
    return true;
}

Stats window_stats(const ZEL *zel, uint32_t win, uint32_t *unreadable)
{
    const ZEL_WIN_MMAP &w = zel->zel_mmap->wins[win];
    Stats st = {};
    st.tabs = std::min<uint32_t>(w.tabs_used, ZEL_TABS_PER_WIN);
    st.splits = w.tabs_parted;
    st.compactions = w.tabs_shrunk;
    st.mappings = w.tabs_mmaps;
    st.remaps = w.tabs_mremaps;
    st.keylen_misses = w.keylen_misses;
    st.memcmp_misses = w.memcmp_misses;
    for (uint32_t tab = 0; tab < st.tabs; tab++) {
        char file[64];
        snprintf(file, sizeof file, "/%03u/%04u.tab", win, tab);
        std::string name = std::string(zel->path) + "/" + zel->name + ".zel" + file;
        if (!add_tab(st, name) && (*unreadable)++ == 0)
            complain("cannot read '%s': %s", name.c_str(), strerror(errno));
    }
    return st;
}

void print_stats_text(const std::string &dir, const Stats &sum, const std::vector<Stats> &wins, bool windows)
{
    printf("%-18s %s\n", "store", dir.c_str());
    for (const StatField &f : STAT_FIELDS) {
        uint64_t v = sum.*f.field;
        if (f.bytes)
            printf("%-18s %s (%" PRIu64 ")\n", f.label, human_bytes(v).c_str(), v);
        else
            printf("%-18s %" PRIu64 "\n", f.label, v);
    }
    if (!windows)
        return;
    printf("\n%-4s", "win");
    for (const StatField &f : STAT_FIELDS)
        printf(" %14s", f.json);
    printf("\n");
    for (size_t w = 0; w < wins.size(); w++) {
        printf("%-4zu", w);
        for (const StatField &f : STAT_FIELDS)
            printf(" %14" PRIu64, wins[w].*f.field);
        printf("\n");
    }
}

std::string stats_json(const Stats &s)
{
    std::string out;
    for (const StatField &f : STAT_FIELDS)
        out += std::string(out.empty() ? "" : ",") + "\"" + f.json + "\":" + std::to_string(s.*f.field);
    return out;
}

void print_stats_json(const std::string &dir, const Stats &sum, const std::vector<Stats> &wins, bool windows)
{
    std::string out = "{\"store\":" + json_string(dir) + "," + stats_json(sum);
    if (windows) {
        out += ",\"windows\":[";
        for (size_t w = 0; w < wins.size(); w++)
            out += std::string(w ? "," : "") + "{\"win\":" + std::to_string(w) + "," + stats_json(wins[w]) + "}";
        out += "]";
    }
    printf("%s}\n", out.c_str());
}

// Reads the files rather than calling zel_get_stats(): that maps every tab
// (moving the very mapping counters it shows) and stops at a damaged file.
int cmd_stat(const StoreArgs &a, bool windows, bool json)
{
    Store s;
    if (!open_store(s, a, false))
        return EXIT_FAILED;
    Stats sum = {};
    std::vector<Stats> wins;
    uint32_t unreadable = 0;
    sum.file_bytes = ZEL_ZEL_MMAP_SIZE;
    for (uint32_t w = 0; w < ZEL_WINS; w++) {
        wins.push_back(window_stats(s.zel, w, &unreadable));
        add_stats(sum, wins.back());
    }
    (json ? print_stats_json : print_stats_text)(store_dir(a), sum, wins, windows);
    if (unreadable) {
        complain("%u tab files could not be read; see 'zel verify'", unreadable);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

// ---- ls ------------------------------------------------------------------------------

// "NAME.zel" holding its header "NAME.zel": the name, else nothing.
std::optional<std::string> store_name(const fs::directory_entry &e)
{
    std::string file = e.path().filename().string();
    std::error_code ec;
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".zel") != 0 || e.is_symlink(ec) ||
        !e.is_directory(ec) || !fs::is_regular_file(fs::symlink_status(e.path() / file, ec)))
        return std::nullopt;
    return file.substr(0, file.size() - 4);
}

int cmd_ls(const std::string &path)
{
    std::error_code ec;
    std::vector<std::pair<std::string, fs::path>> stores;
    for (const auto &e : fs::directory_iterator(path, ec))
        if (auto name = store_name(e))
            stores.emplace_back(*name, e.path());
    if (ec) {
        complain("cannot list '%s': %s", path.c_str(), ec.message().c_str());
        return EXIT_FAILED;
    }
    std::sort(stores.begin(), stores.end());
    for (const auto &[name, dir] : stores) {
        uint64_t bytes = 0, tabs = 0;
        for (const auto &f : fs::recursive_directory_iterator(dir, ec))
            if (f.is_regular_file(ec)) {
                bytes += f.file_size(ec);
                tabs += f.path().extension() == ".tab";
            }
        printf("%s\t%" PRIu64 " tabs\t%s\n", name.c_str(), tabs, human_bytes(bytes).c_str());
    }
    return EXIT_DONE;
}

} // namespace

int main(int argc, char **argv)
{
    install_fault_net();
    CLI::App app{"Look into and operate ZelStore stores (PATH/NAME.zel).\n"
                 "Exit status: 0 done, 1 not found, not a store or damaged, 2 bad arguments.",
                 "zel"};
    app.require_subcommand(1);
    StoreArgs store;
    KeyArgs key;
    std::string ls_path;
    bool windows = false, json = false, hex = false, raw = false, create = false;
    std::vector<std::pair<CLI::App *, std::function<int()>>> commands;

    auto *stat = app.add_subcommand("stat", "Keys, tabs, bytes and counters of a store (per window with --windows)");
    add_store_args(stat, store, false);
    stat->add_flag("--windows", windows, "One row per window as well");
    stat->add_flag("--json", json, "One JSON object");
    commands.emplace_back(stat, [&] { return cmd_stat(store, windows, json); });

    auto *verify = app.add_subcommand("verify", "Check every tab and the header; one line per problem");
    add_store_args(verify, store, true);
    commands.emplace_back(verify, [&] { return cmd_verify(store); });

    auto *get = app.add_subcommand("get", "Print the value of a key");
    add_store_args(get, store, true);
    add_key_args(get, key, "KEY", "  zel get PATH NAME KEY\n  zel get PATH NAME --uid UID");
    auto *get_hex = get->add_flag("--hex", hex, "Print the value in hex");
    get->add_flag("--raw", raw, "Write the value's bytes as they are, without a line end")->excludes(get_hex);
    commands.emplace_back(get, [&] { return cmd_get(store, key, hex, raw); });

    auto *put = app.add_subcommand("put", "Store a key with a value, replacing what the key held; prints its id");
    add_store_args(put, store, true);
    add_key_args(put, key, "KEY_VALUE",
                 "  zel put PATH NAME KEY VALUE\n  zel put PATH NAME --uid UID VALUE (the key of that id gets VALUE)");
    put->add_flag("--create", create, "Create the store when it does not exist");
    commands.emplace_back(put, [&] { return cmd_put(store, key, create); });

    auto *del = app.add_subcommand("del", "Delete a key (every entry of it)");
    add_store_args(del, store, true);
    add_key_args(del, key, "KEY", "  zel del PATH NAME KEY\n  zel del PATH NAME --uid UID");
    commands.emplace_back(del, [&] { return cmd_del(store, key); });

    auto *dump = app.add_subcommand("dump", "Print every key and value: id, key, value (escaped text)");
    add_store_args(dump, store, true);
    dump->add_flag("--hex", hex, "Keys and values in hex");
    dump->add_flag("--json", json, "One JSON object per line: uid, key, val");
    commands.emplace_back(dump, [&] { return cmd_dump(store, hex, json); });

    auto *queues = app.add_subcommand("queues", "The queues: counts, each shared list, items in private batches");
    add_store_args(queues, store, false);
    queues->add_flag("--json", json, "One JSON object");
    commands.emplace_back(queues, [&] { return cmd_queues(store, json); });

    auto *log_cmd = app.add_subcommand("log", "The shared log: buffer, bytes waiting, writer, threads");
    add_store_args(log_cmd, store, false);
    log_cmd->add_flag("--json", json, "One JSON object");
    commands.emplace_back(log_cmd, [&] { return cmd_log(store, json); });

    auto *rm = app.add_subcommand("rm", "Delete the store; prints the size of what was removed");
    add_store_args(rm, store, false);
    commands.emplace_back(rm, [&] { return cmd_rm(store); });

    auto *ls = app.add_subcommand("ls", "List the stores in a directory: name, tab files, bytes");
    ls->add_option("PATH", ls_path, "Directory to look in")->required();
    commands.emplace_back(ls, [&] { return cmd_ls(ls_path); });

    try {
        app.parse(argc, argv);
        zel_init();
        for (auto &[cmd, run] : commands)
            if (cmd->parsed())
                return run();
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? EXIT_DONE : EXIT_USAGE;
    }
    return EXIT_USAGE;
}
