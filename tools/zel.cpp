// zel: look into and operate stores from the shell.
//
//   zel stat PATH NAME [--windows] [--json]
//   zel verify PATH NAME [--json]
//   zel get PATH NAME KEY | --uid UID | --key-hex HEX  [--hex | --raw]
//   zel put PATH NAME KEY VALUE | --uid UID VALUE | --key-hex HEX VALUE  [--create]
//   zel del PATH NAME KEY | --uid UID | --key-hex HEX
//   zel dump PATH NAME [--hex] [--json] [--prefix P] [--match GLOB] [--reserved]
//   zel load PATH NAME [FILE] [--replace]
//   zel watch PATH NAME [--interval S] [--count N]
//   zel queues PATH NAME [--json]
//   zel log PATH NAME [--json]
//   zel rm PATH NAME [--force]
//   zel ls PATH [--json]
//
// Exit status: 0 done, 1 not found / not a store / damaged store / in use /
// failed, 2 bad arguments. Commands that work through the store's records
// check the whole store first and refuse a damaged one, so that a damaged
// store never crashes the tool; `ls` and `watch` only read headers and file
// sizes. Ids print as 0x%08x everywhere, sizes as "1.5 KiB" in text and as
// byte counts in JSON.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel.private.h"
#include "zel_bytes.h"

namespace fs = std::filesystem;
// Objects keep their fields in the order written, so a reader sees the same
// order in every output.
using Json = nlohmann::ordered_json;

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

// ---- how results are shown ------------------------------------------------------

std::string uid_text(uint32_t uid)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", uid);
    return buf;
}

// Names that are not UTF-8 (a path is bytes too) get U+FFFD instead of
// ending the tool.
void print_json(const Json &j) { printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str()); }

double seconds_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Progress of a long dump or load on standard error (keys done, rate, time
// left), only when standard error is a terminal, at most five times a second.
class Progress {
  public:
    explicit Progress(uint64_t total) : on_(isatty(STDERR_FILENO) == 1), total_(total), start_(seconds_now()) {}
    ~Progress()
    {
        if (shown_)
            fputs("\r\033[K", stderr);
    }
    void step(uint64_t done, uint64_t keys)
    {
        if (!on_)
            return;
        double now = seconds_now();
        if (now - last_ < 0.2)
            return;
        last_ = now;
        shown_ = true;
        double spent = std::max(now - start_, 1e-9), rate = static_cast<double>(keys) / spent;
        double left = done ? spent * static_cast<double>(total_ - std::min(done, total_)) / static_cast<double>(done)
                           : 0;
        fprintf(stderr, "\r\033[K%" PRIu64 " keys, %.0f keys/s, %.0f s left", keys, rate, left);
    }

  private:
    bool on_, shown_ = false;
    uint64_t total_;
    double start_, last_ = 0;
};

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
    s.zel = create ? zel_attach(a.path.c_str(), a.name.c_str(), 0)
                   : zel_attach_existing(a.path.c_str(), a.name.c_str());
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
    Json *problems = nullptr; // with --json: collected instead of printed
};

std::string part(int n) { return n < 0 ? "-" : std::to_string(n); }

// A window's record in the header file is no tab: "-" (null).
std::string tab_part(uint32_t tab) { return tab == ZEL_VERIFY_WIN_HEADER ? "-" : std::to_string(tab); }

void on_violation(void *ctx, uint32_t win, uint32_t tab, int row, int ref, const char *what)
{
    auto *v = static_cast<Violations *>(ctx);
    v->count++;
    if (v->problems)
        v->problems->push_back({{"win", win},
                                {"tab", tab == ZEL_VERIFY_WIN_HEADER ? Json() : Json(tab)},
                                {"row", row < 0 ? Json() : Json(row)},
                                {"ref", ref < 0 ? Json() : Json(ref)},
                                {"what", what}});
    else if (v->print)
        printf("win %u tab %s row %s ref %s: %s\n", win, tab_part(tab).c_str(), part(row).c_str(), part(ref).c_str(),
               what);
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
    std::vector<std::string> words; // KEY [VALUE] (without KEY when --uid or --key-hex is given)
    std::string uid_text, key_hex;
    uint32_t uid = ZEL_UID_NONE;
    std::string key; // the key's bytes, from KEY or --key-hex
    bool by_uid() const { return !uid_text.empty(); }
    bool key_given() const { return !by_uid() && key_hex.empty(); } // as the word KEY
};

// words: the name of the positional words ("KEY" or "KEY_VALUE"); text: what
// they are.
void add_key_args(CLI::App *cmd, KeyArgs &k, const char *words, const char *text, const char *forms)
{
    cmd->add_option(words, k.words, text);
    cmd->footer(std::string("Forms:\n") + forms);
    auto *uid = cmd->add_option("--uid", k.uid_text, "Name the key by its id (decimal or 0x hex) instead of KEY");
    cmd->add_option("--key-hex", k.key_hex, "Name the key by its bytes in hex (binary keys) instead of KEY")
        ->excludes(uid);
}

// Checks the words against what the command takes (values: 0 or 1).
void check_key_args(KeyArgs &k, size_t values, const StoreArgs &a)
{
    size_t want = (k.key_given() ? 1 : 0) + values;
    if (k.words.size() != want)
        throw CLI::ValidationError(std::string("expected ") + (k.key_given() ? "KEY " : "") + (values ? "VALUE " : "") +
                                   "after PATH NAME" + (k.by_uid() ? " and --uid" : "") +
                                   (k.key_hex.empty() ? "" : " and --key-hex") + ", got " +
                                   std::to_string(k.words.size()) + " word(s)");
    if (k.by_uid()) {
        errno = 0;
        char *end = nullptr;
        unsigned long long v = strtoull(k.uid_text.c_str(), &end, 0);
        if (k.uid_text[0] == '-' || *end != '\0' || errno != 0 || v >= ZEL_UID_NONE)
            throw CLI::ValidationError("--uid", "'" + k.uid_text + "' is not a key id (a number below 0xffffffff)");
        k.uid = static_cast<uint32_t>(v);
    } else if (!k.key_hex.empty()) {
        std::optional<std::string> bytes = unhexed(k.key_hex);
        if (!bytes)
            throw CLI::ValidationError("--key-hex", "'" + k.key_hex + "' is not hex (two digits a byte)");
        k.key = std::move(*bytes);
    } else {
        k.key = k.words[0];
    }
    if (a.fixed_len.size() == 2) {
        if (!k.by_uid() && k.key.size() != a.fixed_len[0])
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

// Stores key with val in one hold of the window lock, replacing the stored
// value if there is one (no other process ever sees the key missing); returns
// its id, or ZEL_UID_NONE when its row had no room.
uint32_t put_replacing(ZEL *zel, const std::string &key, std::string_view val)
{
    hash_key(key);
    zel_set_key_val(zel, val.data(), static_cast<uint32_t>(val.size()));
    return zel_uid;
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
        hash_key(k.key);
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
    if (!create && !fs::exists(store_dir(a))) {
        complain("'%s' does not exist; --create makes a new store", store_dir(a).c_str());
        return EXIT_FAILED;
    }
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
        key = k.key;
    }
    const std::string &val = k.words.back();
    uint32_t uid = put_replacing(s.zel, key, val);
    if (uid == ZEL_UID_NONE) {
        complain("no room for the key: the 16 slots of its row are taken");
        return EXIT_FAILED;
    }
    printf("%s\n", uid_text(uid).c_str());
    return EXIT_DONE;
}

int cmd_del(const StoreArgs &a, KeyArgs &k)
{
    check_key_args(k, 0, a);
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    uint32_t n = k.by_uid() ? (found(zel_del_uid_val(s.zel, k.uid)) ? 1 : 0) : delete_all(s.zel, k.key);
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
    ZEL_RECORD rec{static_cast<uint32_t>(pos), zel->fixed_key_len, zel->fixed_val_len, 0};
    uint64_t at;
    uint32_t len_len = zel_len_len(zel);
    if (zel_record_parse(base, end, len_len, rec, &at) != ZEL_RECORD_FAULT::none)
        return false;
    uint64_t key_at = pos + 1 + len_len;
    *key = std::string_view(base + key_at, rec.key_len);
    *val = std::string_view(base + key_at + rec.key_len + len_len, rec.val_len);
    return true;
}

// The value of a key named by a C string (the reserved keys).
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

// ---- dump and load ----------------------------------------------------------------

enum class Form { TEXT, HEX, JSON, JSON_HEX };

// The JSON lines of dump and load: the id, and key and value in base64 (or,
// with --hex, in hex) under names that say which, so that no byte is ever
// taken for a character.
const struct Encoding {
    const char *name, *key, *val;
    std::string (*encode)(std::string_view);
    std::optional<std::string> (*decode)(std::string_view);
} ENCODINGS[] = {
    {"base64", "key_base64", "val_base64", base64, unbase64},
    {"hex", "key_hex", "val_hex", hexed, unhexed},
};

struct Entry {
    uint32_t uid;
    std::string key, val;
};

void print_entry(const Entry &e, Form form)
{
    switch (form) {
    case Form::TEXT:
        printf("%s\t%s\t%s\n", uid_text(e.uid).c_str(), escaped(e.key).c_str(), escaped(e.val).c_str());
        break;
    case Form::HEX: printf("%s\t%s\t%s\n", uid_text(e.uid).c_str(), hexed(e.key).c_str(), hexed(e.val).c_str()); break;
    case Form::JSON:
    case Form::JSON_HEX: {
        const Encoding &enc = ENCODINGS[form == Form::JSON_HEX];
        print_json({{"uid", uid_text(e.uid)}, {enc.key, enc.encode(e.key)}, {enc.val, enc.encode(e.val)}});
        break;
    }
    }
}

// The keys that hold the queues and the shared log. Their values carry lock
// words, process slots and in-place addresses of this very store: put into
// another store they would make queues that break on first use.
bool is_reserved(std::string_view key)
{
    return key == ZEL_LOG_KEY || key == ZEL_Q_MAKER_KEY ||
           std::any_of(std::begin(zel_q_key_texts), std::end(zel_q_key_texts),
                       [&](const char *reserved) { return key == reserved; });
}

// Which keys a dump shows: those starting with prefix and matching the glob;
// the reserved keys only when asked for (reading, not loading, a store).
struct KeyFilter {
    std::string prefix, glob;
    bool reserved = false;
    bool takes(std::string_view key) const
    {
        return key.starts_with(prefix) && (glob.empty() || glob_match(glob, key)) && (reserved || !is_reserved(key));
    }
};

// Adds the entries of one tab copy that the filter takes; returns the number
// of refs that point outside the copy.
uint32_t tab_entries(ZEL *zel, uint32_t win, uint32_t tab_nr, const ZEL_TAB_MMAP *t, uint32_t len,
                     const KeyFilter &filter, std::vector<Entry> *out)
{
    const char *base = reinterpret_cast<const char *>(t);
    uint64_t end = std::min<uint64_t>(t->tab_used, len);
    uint32_t bad = 0;
    for (uint32_t row = 0; row < ZEL_ROWS; row++)
        for (uint32_t i = 0; i < ZEL_REFS; i++) {
            const ZEL_REF_MMAP &ref = t->row[row].ref[i];
            // A ref whose tab2 now lives in another tab file is a stale copy
            // left by a split: lookups never reach it.
            if (ref.pos == 0 || zel_win(zel, win)->tabs[zel_ref_tab2(ref)].tab != tab_nr)
                continue;
            std::string_view key, val;
            if (ref.pos < ZEL_TAB_DATA_OFFSET || !record_at(zel, base, end, ref.pos, &key, &val)) {
                bad++;
                continue;
            }
            if (filter.takes(key))
                out->push_back({zel_uid_make(win, zel_ref_tab2(ref), row, i), std::string(key), std::string(val)});
        }
    return bad;
}

// The entries of one window from one copy of each of its tabs. Each copy is
// taken under the window's lock; a split between two copies can move keys
// from a tab not yet copied to one already copied (or back), so the window is
// read again until no split happened meanwhile.
// The window's split count. The field is unaligned in the header, so it is
// read bytewise; it is only compared with itself between tab copies, which
// take and release the window lock.
uint64_t splits_of(const ZEL *zel, uint32_t win)
{
    uint64_t n;
    memcpy(&n, &zel->zel_mmap->wins[win].tabs_parted, sizeof n);
    return n;
}

std::vector<Entry> window_entries(ZEL *zel, uint32_t win, const KeyFilter &filter, uint32_t *bad)
{
    for (;;) {
        uint64_t splits = splits_of(zel, win);
        std::vector<Entry> out;
        uint32_t at_win = win, tab = 0, bad_here = 0;
        do {
            uint32_t t = tab;
            zel_tab_copy_iterate(zel, &at_win, &tab);
            bad_here += tab_entries(zel, win, t, zel_tab, zel_tab_len, filter, &out);
        } while (at_win == win);
        if (splits_of(zel, win) == splits) {
            *bad += bad_here;
            return out;
        }
    }
}

// A dump of a store with queues or a shared log says that they stay behind.
void say_reserved_left_out(ZEL *zel)
{
    bool queues = u32_value_of(zel, zel_q_key_texts[ZEL_Q_KEY_QS]).has_value(),
         log = value_of(zel, ZEL_LOG_KEY).has_value();
    if (queues || log)
        complain("left out the %s%s%s: their keys hold this store's locks and addresses (--reserved shows them)",
                 queues ? "queues" : "", queues && log ? " and the " : "", log ? "shared log" : "");
}

int cmd_dump(const StoreArgs &a, bool hex, bool json, const KeyFilter &filter)
{
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    Form form = json ? (hex ? Form::JSON_HEX : Form::JSON) : (hex ? Form::HEX : Form::TEXT);
    Progress progress(ZEL_WINS);
    uint32_t bad = 0;
    uint64_t keys = 0;
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        std::vector<Entry> entries = window_entries(s.zel, win, filter, &bad);
        for (const Entry &e : entries)
            print_entry(e, form);
        keys += entries.size();
        progress.step(win + 1, keys);
    }
    if (!filter.reserved)
        say_reserved_left_out(s.zel);
    if (bad) {
        complain("%u entries lie outside their tab and were left out", bad);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

// One line of a dump made with --json (with or without --hex): the entry, or
// what is wrong with the line.
std::optional<std::string> entry_of_line(const std::string &line, bool last_unended, Entry *e)
{
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded())
        return last_unended ? "truncated: the last line ends before its JSON object does" : "not JSON";
    if (!j.is_object())
        return "not a JSON object";
    for (const Encoding &enc : ENCODINGS) {
        auto key = j.find(enc.key), val = j.find(enc.val);
        if (key == j.end() && val == j.end())
            continue;
        for (const auto &[name, field, out] : {std::tuple{enc.key, key, &e->key}, std::tuple{enc.val, val, &e->val}}) {
            if (field == j.end())
                return std::string("missing field ") + name;
            if (!field->is_string())
                return std::string(name) + " is not a string";
            auto bytes = enc.decode(field->get_ref<const std::string &>());
            if (!bytes)
                return std::string("bad ") + enc.name + " in " + name;
            *out = std::move(*bytes);
        }
        return std::nullopt;
    }
    return "missing fields key_base64 and val_base64 (or key_hex and val_hex)";
}

// Reads a whole dump; false, after saying where and what, at its first bad
// line. Lines of reserved keys are counted and left out: their values are
// only good in the store they were dumped from.
bool read_dump(std::istream &in, const char *source, const StoreArgs &a, std::vector<Entry> *entries,
               uint64_t *reserved)
{
    Entry e;
    uint64_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        lines++;
        if (line.empty())
            continue;
        std::optional<std::string> wrong = entry_of_line(line, in.eof(), &e);
        if (!wrong && a.fixed_len.size() == 2 && (e.key.size() != a.fixed_len[0] || e.val.size() != a.fixed_len[1]))
            wrong = "the store's keys and values have " + std::to_string(a.fixed_len[0]) + " and " +
                    std::to_string(a.fixed_len[1]) + " bytes";
        if (wrong) {
            complain("%s:%" PRIu64 ": %s; nothing was loaded", source, lines, wrong->c_str());
            return false;
        }
        if (is_reserved(e.key))
            (*reserved)++;
        else
            entries->push_back(std::move(e));
    }
    if (in.bad()) {
        complain("cannot read %s: %s; nothing was loaded", source, strerror(errno));
        return false;
    }
    return true;
}

// A dump comes from a regular file or a pipe; anything else (a directory, a
// terminal, a device) is refused before it is read.
bool is_dump_input(const std::string &file, const std::string &source)
{
    struct stat sb;
    if ((file.empty() ? fstat(STDIN_FILENO, &sb) : stat(file.c_str(), &sb)) != 0) {
        complain("cannot read %s: %s", source.c_str(), strerror(errno));
        return false;
    }
    if (S_ISREG(sb.st_mode) || S_ISFIFO(sb.st_mode))
        return true;
    complain("%s is not a regular file or a pipe; nothing was loaded", source.c_str());
    return false;
}

// Puts every entry of a dump into the store, creating the store when it does
// not exist. The whole dump is read and checked first, so a bad line changes
// nothing (and creates no store). By default each line becomes one more
// entry (a dump loaded twice holds every key twice); with replace, each key
// ends up stored once, with the value of its last line.
int cmd_load(const StoreArgs &a, const std::string &file, bool replace)
{
    const bool named = !file.empty() && file != "-";
    const std::string source = named ? "'" + file + "'" : "standard input";
    if (!is_dump_input(named ? file : "", source))
        return EXIT_FAILED;
    std::ifstream in_file;
    if (named) {
        in_file.open(file, std::ios::binary);
        if (!in_file) {
            complain("cannot read %s: %s", source.c_str(), strerror(errno));
            return EXIT_FAILED;
        }
    }
    std::vector<Entry> entries;
    uint64_t reserved = 0;
    if (!read_dump(named ? in_file : std::cin, named ? file.c_str() : "standard input", a, &entries, &reserved))
        return EXIT_FAILED;

    Store s;
    if (!open_sound_store(s, a, !fs::exists(store_dir(a))))
        return EXIT_FAILED;
    Progress progress(entries.size());
    uint64_t loaded = 0, refused = 0;
    for (const Entry &e : entries) {
        uint32_t uid = ZEL_UID_NONE;
        if (replace) {
            uid = put_replacing(s.zel, e.key, e.val);
        } else {
            hash_key(e.key);
            zel_put_key_val(s.zel, e.val.data(), static_cast<uint32_t>(e.val.size()));
            uid = zel_uid;
        }
        (uid == ZEL_UID_NONE ? refused : loaded)++;
        progress.step(loaded + refused, loaded);
    }
    printf("loaded %" PRIu64 " entries into '%s'\n", loaded, store_dir(a).c_str());
    if (reserved)
        complain("left out %" PRIu64 " keys of queues or a shared log: their values belong to the store they "
                 "were dumped from",
                 reserved);
    if (refused) {
        complain("%" PRIu64 " entries found their row full and were not loaded", refused);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

// Prints every problem of the store (as text lines, or collected in one JSON
// object); true when there is none.
bool report_soundness(ZEL *zel, const std::string &dir, bool json)
{
    Json problems = Json::array();
    Violations v;
    v.print = true;
    if (json)
        v.problems = &problems;
    zel_verify_store(zel, on_violation, &v);
    if (json)
        print_json({{"store", dir}, {"sound", v.count == 0}, {"problems", problems}});
    if (v.count)
        complain("'%s': %u problem%s", dir.c_str(), v.count, v.count == 1 ? "" : "s");
    return v.count == 0;
}

int cmd_verify(const StoreArgs &a, bool json)
{
    Store s;
    if (!open_store(s, a, false))
        return EXIT_FAILED;
    if (!report_soundness(s.zel, store_dir(a), json))
        return EXIT_FAILED;
    if (!json)
        printf("'%s' is sound\n", store_dir(a).c_str());
    return EXIT_DONE;
}

// ---- queues and the shared log: the values of their reserved keys ---------------------

// The shared lists of the queues (a snapshot: they change while we read) and
// the items that no shared list holds, that is, the processes' private batches.
int cmd_queues(const StoreArgs &a, bool json)
{
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    auto qs = u32_value_of(s.zel, zel_q_key_texts[ZEL_Q_KEY_QS]),
         items = u32_value_of(s.zel, zel_q_key_texts[ZEL_Q_KEY_ITEMS]),
         item_size = u32_value_of(s.zel, zel_q_key_texts[ZEL_Q_KEY_ITEM_SIZE]),
         batch = u32_value_of(s.zel, zel_q_key_texts[ZEL_Q_KEY_NOLOCK_MAX]);
    auto qids = value_of(s.zel, zel_q_key_texts[ZEL_Q_KEY_QIDS]);
    if (!qs || !items || !item_size || !batch || !qids) {
        if (json)
            print_json({{"queues", nullptr}});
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
        Json out = {{"queues", *qs},      {"items", *items},      {"item_size", *item_size}, {"batch", *batch},
                    {"in_batches", held}, {"held_by_dead", dead}, {"lists", Json::array()}};
        for (uint32_t q = 0; q < *qs; q++)
            out["lists"].push_back(
                {{"qid", q}, {"size", lists[q].size}, {"tail", lists[q].tail}, {"head", lists[q].head}});
        print_json(out);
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

// What became of the log's writer. Its record names the writer's thread while
// it runs: a thread that has gone (its process killed, or ended without
// stopping it) is an ended writer, whose place the next appender takes over.
const char *writer_state(const ZEL_LOG_MMAP &log)
{
    if (log.running == 0)
        return log.stopped ? "stopped" : "not started";
    ZEL_LOCK_WAIT wait;
    return zel_thread_is_dead(&wait, log.running, nullptr) ? "ended" : "running";
}

int cmd_log(const StoreArgs &a, bool json)
{
    Store s;
    if (!open_sound_store(s, a, false))
        return EXIT_FAILED;
    auto v = value_of(s.zel, ZEL_LOG_KEY);
    if (!v || v->size() < sizeof(ZEL_LOG_MMAP)) {
        if (json)
            print_json({{"log", nullptr}});
        complain("'%s' has no shared log", store_dir(a).c_str());
        return EXIT_FAILED;
    }
    ZEL_LOG_MMAP log;
    memcpy(&log, v->data(), sizeof log);
    uint32_t threads = 0;
    for (uint8_t id : log.tids)
        threads += id != 0;
    const char *writer = writer_state(log);
    if (json) {
        print_json({{"size", log.size},
                    {"used", log.used},
                    {"used_hi", log.used_hi},
                    {"writer", writer},
                    {"writing", log.writing},
                    {"fd", log.fd},
                    {"write_fail_second", log.write_fail},
                    {"threads", threads}});
        return EXIT_DONE;
    }
    printf("%-18s %s\n", "buffer", human_bytes(log.size).c_str());
    printf("%-18s %s (highest %s)\n", "waiting", human_bytes(log.used).c_str(), human_bytes(log.used_hi).c_str());
    printf("%-18s %s, descriptor %d in its process%s\n", "writer", writer, log.fd, log.writing ? ", writing" : "");
    printf("%-18s %u\n", "threads with ids", threads);
    if (log.write_fail)
        printf("%-18s in second %u\n", "last write failure", log.write_fail);
    return EXIT_DONE;
}

// ---- rm -------------------------------------------------------------------------------

// The other processes that map a file of the store directory, which every
// attached process does (its header) for as long as it is attached. Processes
// whose maps this user may not read are not seen.
std::vector<pid_t> attached_pids(const std::string &dir)
{
    std::error_code ec;
    std::string inside = fs::canonical(dir, ec).string() + "/";
    std::vector<pid_t> pids;
    if (ec)
        return pids;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid())
            continue;
        std::ifstream maps(e.path() / "maps");
        for (std::string line; std::getline(maps, line);)
            if (size_t at = line.find('/'); at != std::string::npos && line.compare(at, inside.size(), inside) == 0) {
                pids.push_back(pid);
                break;
            }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Bytes and tab files under a store directory.
uint64_t store_bytes(const fs::path &dir, uint64_t *tabs)
{
    std::error_code ec;
    uint64_t bytes = 0;
    *tabs = 0;
    for (const auto &f : fs::recursive_directory_iterator(dir, ec))
        if (f.is_regular_file(ec)) {
            bytes += f.file_size(ec);
            *tabs += f.path().extension() == ZEL_TAB_FILE_EXT;
        }
    return bytes;
}

int cmd_rm(const StoreArgs &a, bool force)
{
    Store s;
    if (!open_store(s, a, false))
        return EXIT_FAILED;
    const std::string dir = store_dir(a);
    if (std::vector<pid_t> pids = attached_pids(dir); !pids.empty() && !force) {
        std::string list;
        for (pid_t pid : pids)
            list += (list.empty() ? "" : " ") + std::to_string(pid);
        complain("'%s' is in use by process%s %s; stop %s first, or remove it anyway with --force", dir.c_str(),
                 pids.size() == 1 ? "" : "es", list.c_str(), pids.size() == 1 ? "it" : "them");
        return EXIT_FAILED;
    }
    uint64_t tabs = 0, bytes = store_bytes(dir, &tabs);
    zel_del(s.release());
    printf("%s\t%s\n", human_bytes(bytes).c_str(), dir.c_str());
    return EXIT_DONE;
}

// ---- stat: from the header and the tab headers, without touching records ----------

struct Stats {
    uint64_t keys, tabs, live, garbage, file_bytes, splits, compactions, mappings, remaps, keylen_misses, memcmp_misses;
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

// Adds one tab file's size and header counters; what is wrong with it when it
// cannot be read, else nothing.
std::optional<std::string> add_tab(Stats &st, const std::string &file)
{
    struct stat sb;
    int fd = zel_file_open(file.c_str(), O_RDONLY, &sb);
    if (fd < 0)
        return "cannot read '" + file + "': " + zel_file_error(fd);
    uint32_t head[6] = {};
    ssize_t got = pread(fd, head, sizeof head, 0);
    int error = errno;
    close(fd);
    if (got < 0)
        return "cannot read '" + file + "': " + strerror(error);
    if (got < static_cast<ssize_t>(sizeof head))
        return "'" + file + "' " + (got == 0 ? "is empty" : "is shorter than its header");
    st.file_bytes += static_cast<uint64_t>(sb.st_size);
    if (head[0] != 0) { // tab_size 0: never used, all counters zero
        st.keys += head[2];
        st.garbage += head[4];
        st.live += head[5];
    }
    return std::nullopt;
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
        char file[256];
        zel_tab_path(file, sizeof file, zel->path, zel->name, win, tab, "");
        std::string name = file;
        std::optional<std::string> wrong = add_tab(st, name);
        if (wrong && (*unreadable)++ == 0)
            complain("%s", wrong->c_str());
    }
    return st;
}

// The whole store and each window, from the header and the tab headers; the
// tab files that could not be read are counted in *unreadable.
Stats store_stats(const ZEL *zel, std::vector<Stats> *wins, uint32_t *unreadable)
{
    Stats sum = {};
    sum.file_bytes = ZEL_ZEL_MMAP_SIZE;
    for (uint32_t w = 0; w < ZEL_WINS; w++) {
        Stats st = window_stats(zel, w, unreadable);
        add_stats(sum, st);
        if (wins)
            wins->push_back(st);
    }
    return sum;
}

void print_stats_text(const std::string &dir, const Stats &sum, const std::vector<Stats> &wins, bool windows)
{
    printf("%-18s %s\n", "store", dir.c_str());
    for (const StatField &f : STAT_FIELDS) {
        uint64_t v = sum.*f.field;
        printf("%-18s %s\n", f.label, f.bytes ? human_bytes(v).c_str() : std::to_string(v).c_str());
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

Json stats_json(const Stats &s)
{
    Json out = Json::object();
    for (const StatField &f : STAT_FIELDS)
        out[f.json] = s.*f.field;
    return out;
}

void print_stats_json(const std::string &dir, const Stats &sum, const std::vector<Stats> &wins, bool windows)
{
    Json out = {{"store", dir}};
    out.update(stats_json(sum));
    if (windows) {
        out["windows"] = Json::array();
        for (size_t w = 0; w < wins.size(); w++) {
            Json one = {{"win", w}};
            one.update(stats_json(wins[w]));
            out["windows"].push_back(one);
        }
    }
    print_json(out);
}

// Reads the files rather than calling zel_get_stats(): that maps every tab
// (moving the very mapping counters it shows) and stops at a damaged file.
// A damaged store gets its problems instead of figures, as from verify.
int cmd_stat(const StoreArgs &a, bool windows, bool json)
{
    Store s;
    if (!open_store(s, a, false))
        return EXIT_FAILED;
    std::vector<Stats> wins;
    uint32_t unreadable = 0;
    Stats sum = store_stats(s.zel, &wins, &unreadable);
    Violations v;
    zel_verify_store(s.zel, on_violation, &v);
    if (v.count) {
        report_soundness(s.zel, store_dir(a), json);
        return EXIT_FAILED;
    }
    (json ? print_stats_json : print_stats_text)(store_dir(a), sum, wins, windows);
    if (unreadable) {
        complain("%u tab files could not be read; see 'zel verify'", unreadable);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

// ---- watch ---------------------------------------------------------------------------

volatile sig_atomic_t watch_stop = 0;

void on_watch_signal(int) { watch_stop = 1; }

// Ctrl-C (or a kill) ends the watch after the line it is drawing: the
// handler only raises a flag and cuts the wait short.
void catch_watch_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_watch_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Waits interval seconds, or less when a signal ends the watch.
void watch_wait(double interval)
{
    auto whole = static_cast<time_t>(interval);
    timespec ts = {whole, static_cast<long>((interval - static_cast<double>(whole)) * 1e9)};
    while (!watch_stop && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string per_second(uint64_t now, uint64_t before, double seconds)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%+.0f/s", (static_cast<double>(now) - static_cast<double>(before)) / seconds);
    return buf;
}

// One line of the watch: the figures now and how fast they moved since the
// last line. The store counts no operations or lock waits of its own, so the
// rates are those of what it does count: keys, splits, compactions, remaps.
std::string watch_line(const Stats &now, const Stats &before, double seconds)
{
    char when[16];
    time_t t = time(nullptr);
    strftime(when, sizeof when, "%H:%M:%S", localtime(&t));
    char line[256];
    snprintf(line, sizeof line,
             "%s keys %" PRIu64 " (%s) tabs %" PRIu64 " live %s garbage %s splits %" PRIu64 " (%s) compactions %" PRIu64
             " (%s) remaps %" PRIu64 " (%s)",
             when, now.keys, per_second(now.keys, before.keys, seconds).c_str(), now.tabs,
             human_bytes(now.live).c_str(), human_bytes(now.garbage).c_str(), now.splits,
             per_second(now.splits, before.splits, seconds).c_str(), now.compactions,
             per_second(now.compactions, before.compactions, seconds).c_str(), now.remaps,
             per_second(now.remaps, before.remaps, seconds).c_str());
    return line;
}

// A live view of the store's figures: on a terminal one line redrawn in
// place, else one line per interval; count lines at most (0: until stopped).
int cmd_watch(const StoreArgs &a, double interval, uint64_t count)
{
    Store s;
    if (!open_store(s, a, false))
        return EXIT_FAILED;
    catch_watch_signals();
    const bool in_place = isatty(STDOUT_FILENO) == 1;
    uint32_t unreadable = 0;
    Stats before = store_stats(s.zel, nullptr, &unreadable);
    double then = seconds_now();
    for (uint64_t n = 0; (count == 0 || n < count) && !watch_stop; n++) {
        watch_wait(interval);
        if (watch_stop)
            break;
        Stats now = store_stats(s.zel, nullptr, &unreadable);
        double at = seconds_now();
        std::string line = watch_line(now, before, std::max(at - then, 1e-6));
        printf(in_place ? "\r\033[K%s" : "%s\n", line.c_str());
        fflush(stdout);
        before = now;
        then = at;
    }
    if (in_place)
        printf("\n");
    if (unreadable) {
        complain("%u tab file reads failed; see 'zel verify'", unreadable);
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
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".zel") != 0 || e.is_symlink(ec) || !e.is_directory(ec) ||
        !fs::is_regular_file(fs::symlink_status(e.path() / file, ec)))
        return std::nullopt;
    return file.substr(0, file.size() - 4);
}

int cmd_ls(const std::string &path, bool json)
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
    Json list = Json::array();
    for (const auto &[name, dir] : stores) {
        uint64_t tabs = 0, bytes = store_bytes(dir, &tabs);
        if (json)
            list.push_back({{"name", name}, {"dir", dir.string()}, {"tabs", tabs}, {"bytes", bytes}});
        else
            printf("%s\t%" PRIu64 " tabs\t%s\n", name.c_str(), tabs, human_bytes(bytes).c_str());
    }
    if (json)
        print_json({{"path", path}, {"stores", list}});
    return EXIT_DONE;
}

} // namespace

int main(int argc, char **argv)
{
    install_fault_net();
    CLI::App app{"Look into and operate ZelStore stores (PATH/NAME.zel).\n"
                 "Exit status: 0 done, 1 not found, not a store, damaged or in use, 2 bad arguments.",
                 "zel"};

    app.set_version_flag("--version", std::string("zel ") + zel_version(), "Print the version of the library and exit");
    app.require_subcommand(1);
    StoreArgs store;
    KeyArgs key;
    KeyFilter filter;
    std::string ls_path, load_file;
    double interval = 1;
    uint64_t count = 0;
    bool windows = false, json = false, hex = false, raw = false, create = false, replace = false, force = false;
    std::vector<std::pair<CLI::App *, std::function<int()>>> commands;

    auto *stat = app.add_subcommand("stat", "Keys, tabs, bytes and counters of a store (per window with --windows)");
    add_store_args(stat, store, false);
    stat->add_flag("--windows", windows, "One row per window as well");
    stat->add_flag("--json", json, "One JSON object");
    commands.emplace_back(stat, [&] { return cmd_stat(store, windows, json); });

    auto *verify = app.add_subcommand("verify", "Check every tab and the header; one line per problem");
    add_store_args(verify, store, true);
    verify->add_flag("--json", json, "One JSON object: store, sound, problems");
    commands.emplace_back(verify, [&] { return cmd_verify(store, json); });

    auto *get = app.add_subcommand("get", "Print the value of a key");
    add_store_args(get, store, true);
    add_key_args(get, key, "KEY", "The key, as the bytes of this word",
                 "  zel get PATH NAME KEY\n  zel get PATH NAME --uid UID\n  zel get PATH NAME --key-hex HEX");
    auto *get_hex = get->add_flag("--hex", hex, "Print the value in hex");
    get->add_flag("--raw", raw, "Write the value's bytes as they are, without a line end")->excludes(get_hex);
    commands.emplace_back(get, [&] { return cmd_get(store, key, hex, raw); });

    auto *put = app.add_subcommand("put", "Store a key with a value, replacing what the key held; prints its id");
    add_store_args(put, store, true);
    add_key_args(put, key, "KEY_VALUE",
                 "The key and its value, each as the bytes of its word (only VALUE with --uid or --key-hex)",
                 "  zel put PATH NAME KEY VALUE\n  zel put PATH NAME --uid UID VALUE (the key of that id gets VALUE)\n"
                 "  zel put PATH NAME --key-hex HEX VALUE");
    put->add_flag("--create", create, "Create the store when it does not exist");
    commands.emplace_back(put, [&] { return cmd_put(store, key, create); });

    auto *del = app.add_subcommand("del", "Delete a key (every entry of it)");
    add_store_args(del, store, true);
    add_key_args(del, key, "KEY", "The key, as the bytes of this word",
                 "  zel del PATH NAME KEY\n  zel del PATH NAME --uid UID\n  zel del PATH NAME --key-hex HEX");
    commands.emplace_back(del, [&] { return cmd_del(store, key); });

    auto *dump = app.add_subcommand("dump", "Print every key and value: id, key, value (escaped text)");
    add_store_args(dump, store, true);
    dump->add_flag("--hex", hex, "Keys and values in hex");
    dump->add_flag("--json", json,
                   "One JSON object per line, for 'zel load': uid, key_base64, val_base64 "
                   "(key_hex, val_hex with --hex)");
    dump->add_option("--prefix", filter.prefix, "Only the keys that start with these bytes");
    dump->add_option("--match", filter.glob, "Only the keys that match this pattern: * ? [a-z] [!x] \\c");
    dump->add_flag("--reserved", filter.reserved,
                   "Also the keys of the queues and the shared log (to look into a store; 'zel load' leaves them out)");
    commands.emplace_back(dump, [&] { return cmd_dump(store, hex, json, filter); });

    auto *load = app.add_subcommand("load",
                                    "Put the entries of a 'zel dump --json' into a store (created when missing)");
    add_store_args(load, store, true);
    load->add_option("FILE", load_file, "The dump to read; standard input when left out or '-'");
    load->add_flag("--replace", replace, "Each key ends up stored once, with the value of its last line");
    commands.emplace_back(load, [&] { return cmd_load(store, load_file, replace); });

    auto *watch = app.add_subcommand("watch",
                                     "Live view of keys, tabs, bytes, splits, compactions, remaps and their rates");
    add_store_args(watch, store, false);
    watch->add_option("--interval", interval, "Seconds between two lines (default 1)")
        ->check(CLI::Range(0.01, 86400.0));
    watch->add_option("--count", count, "Stop after this many lines (default: at Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    commands.emplace_back(watch, [&] { return cmd_watch(store, interval, count); });

    auto *queues = app.add_subcommand("queues", "The queues: counts, each shared list, items in private batches");
    add_store_args(queues, store, false);
    queues->add_flag("--json", json, "One JSON object");
    commands.emplace_back(queues, [&] { return cmd_queues(store, json); });

    auto *log_cmd = app.add_subcommand("log", "The shared log: buffer, bytes waiting, writer, threads");
    add_store_args(log_cmd, store, false);
    log_cmd->add_flag("--json", json, "One JSON object");
    commands.emplace_back(log_cmd, [&] { return cmd_log(store, json); });

    auto *rm = app.add_subcommand("rm", "Delete a store no other process has attached; prints its size");
    add_store_args(rm, store, false);
    rm->add_flag("--force", force, "Delete it even while other processes have it attached");
    commands.emplace_back(rm, [&] { return cmd_rm(store, force); });

    auto *ls = app.add_subcommand("ls", "List the stores in a directory: name, tab files, bytes");
    ls->add_option("PATH", ls_path, "Directory to look in")->required();
    ls->add_flag("--json", json, "One JSON object: path, stores");
    commands.emplace_back(ls, [&] { return cmd_ls(ls_path, json); });

    // Set last: a subcommand made after it would show it under its own help.
    app.footer("Commands:\n"
               "  zel stat PATH NAME [--windows] [--json]\n"
               "  zel verify PATH NAME [--json]\n"
               "  zel get PATH NAME KEY | --uid UID | --key-hex HEX [--hex | --raw]\n"
               "  zel put PATH NAME KEY VALUE | --uid UID VALUE | --key-hex HEX VALUE [--create]\n"
               "  zel del PATH NAME KEY | --uid UID | --key-hex HEX\n"
               "  zel dump PATH NAME [--hex] [--json] [--prefix BYTES] [--match GLOB] [--reserved]\n"
               "  zel load PATH NAME [FILE] [--replace]\n"
               "  zel watch PATH NAME [--interval SECONDS] [--count N]\n"
               "  zel queues PATH NAME [--json]\n"
               "  zel log PATH NAME [--json]\n"
               "  zel rm PATH NAME [--force]\n"
               "  zel ls PATH [--json]\n"
               "Commands that read records take --fixed-len KEY_LEN VAL_LEN for stores of fixed-length records.\n"
               "'zel COMMAND --help' tells more; man zel has it all.");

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
