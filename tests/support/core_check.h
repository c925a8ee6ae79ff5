// Helpers for the store-core tests: put and get in one call, the check that a
// set of keys is reachable by key and by id, readers of the header and tab
// files, and key sets whose hashes collide in window, tab2 and row.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/store_fixture.h"
#include "zel.h"
#include "zel.private.h"

// Keys that agree in window, tab2 and row take 28 bits of hash to agree; they
// were found once by brute force over "<prefix>-%010u" (one in 2^28 keys
// qualifies) and are listed here so that a test needs no minutes of hashing.
// collision_keys_check() confirms each list against the hash.

// 18 keys at window 255, tab2 2047, row 511: the slot whose ref 15 would have
// the id ZEL_UID_NONE.
inline const std::vector<std::string> &keys_last_slot()
{
    static const std::vector<std::string> keys = {
        "k-0004748528", "k-0090173797", "k-0439158142", "k-0860051154", "k-1011987585", "k-1159073151",
        "k-1235445639", "k-1456990797", "k-2533600947", "k-2644375632", "k-3042108874", "k-3091840325",
        "k-3232387727", "k-3403184545", "k-3574044405", "k-3621744708", "k-3835367537", "k-3922219556"};
    return keys;
}

// 20 keys at window 239, tab2 2034, row 427.
inline const std::vector<std::string> &keys_collide()
{
    static const std::vector<std::string> keys = {
        "c-0050359152", "c-0071733294", "c-0093327843", "c-0303729437", "c-0380512425", "c-0400675515", "c-0407951065",
        "c-0542028660", "c-0549700893", "c-0662350575", "c-0675178463", "c-0749315348", "c-0750369053", "c-0893503843",
        "c-0897516799", "c-0958328564", "c-0963004107", "c-1009026144", "c-1035244786", "c-1043579347"};
    return keys;
}

inline ZEL_POS pos_of(const std::string &key)
{
    ZEL_HASH h;
    MurmurHash3_x64_128(key.data(), static_cast<int>(key.size()), 12345, &h);
    return zel_pos_from_hash(h);
}

// Fails the test unless every key of `keys` lies at (win, tab2, row).
inline void collision_keys_check(const std::vector<std::string> &keys, uint32_t win, uint32_t tab2, uint32_t row)
{
    for (const auto &k : keys) {
        ZEL_POS p = pos_of(k);
        ASSERT_EQ(p.win, win) << k;
        ASSERT_EQ(p.tab2, tab2) << k;
        ASSERT_EQ(p.row, row) << k;
    }
}

// ---- key operations in one call ------------------------------------------------

// Puts key with val; returns the new id (zel_uid).
inline uint32_t put(ZEL *zel, const std::string &key, const std::string &val)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_EQ(zel_put_key_val(zel, val.data(), static_cast<uint32_t>(val.size())), 8u);
    return zel_uid;
}

inline std::optional<std::string> get(ZEL *zel, const std::string &key)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND)
        return std::nullopt;
    return std::string(zel_val, zel_val_len);
}

inline std::optional<std::string> get_uid(ZEL *zel, uint32_t uid)
{
    if (zel_get_uid_val_copy(zel, uid) != ZEL_RET_FOUND)
        return std::nullopt;
    return std::string(zel_val, zel_val_len);
}

inline uint32_t del(ZEL *zel, const std::string &key)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    return zel_del_key_val(zel);
}

struct Kv {
    std::string key;
    std::string val;
    uint32_t uid = ZEL_UID_NONE;
};

inline void put_all(ZEL *zel, std::vector<Kv> &kvs)
{
    for (auto &kv : kvs) {
        kv.uid = put(zel, kv.key, kv.val);
        ASSERT_NE(kv.uid, ZEL_UID_NONE) << kv.key;
    }
}

// Every entry is found by key (with its own id) and by id, with its value,
// and the key copy by id gives the key back.
inline void expect_all_found(ZEL *zel, const std::vector<Kv> &kvs)
{
    for (const auto &kv : kvs) {
        EXPECT_EQ(get(zel, kv.key), kv.val) << kv.key;
        EXPECT_EQ(zel_uid, kv.uid) << kv.key;
        EXPECT_EQ(get_uid(zel, kv.uid), kv.val) << kv.key;
        ASSERT_EQ(zel_get_uid_key_copy(zel, kv.uid), ZEL_RET_FOUND) << kv.key;
        EXPECT_EQ(std::string(zel_key, zel_key_len), kv.key);
    }
}

// Key-value entries for keys, each with a value of its own of `val_len` bytes.
inline std::vector<Kv> kvs_for(const std::vector<std::string> &keys, size_t val_len = 8)
{
    std::vector<Kv> kvs;
    for (size_t i = 0; i < keys.size(); i++) {
        std::string val(val_len, '\0');
        for (size_t j = 0; j < val_len; j++)
            val[j] = static_cast<char>('a' + (i * 7 + j) % 26);
        kvs.push_back({keys[i], val});
    }
    return kvs;
}

// Keys of `len` bytes (1 to 4: the low bytes of a counter) whose hash falls
// into window `win`; for fixed-length stores.
inline std::vector<std::string> short_keys(uint32_t win, uint32_t len, size_t count)
{
    std::vector<std::string> keys;
    for (uint32_t i = 0; keys.size() < count && i < (len >= 4 ? 0xFFFFFFFFu : (1u << (8 * len))); i++) {
        std::string k(reinterpret_cast<const char *>(&i), len);
        if (pos_of(k).win == win)
            keys.push_back(k);
    }
    return keys;
}

inline uint32_t uid_ref(uint32_t uid) { return uid >> 28; }
inline uint32_t uid_row(uint32_t uid) { return (uid >> 19) & 0x1FF; }
inline uint32_t uid_tab2(uint32_t uid) { return (uid >> 8) & 0x7FF; }
inline uint32_t uid_win(uint32_t uid) { return uid & 0xFF; }

// ---- reading the files -----------------------------------------------------------

// A window record as read from the header file, its fields unpacked (the
// packed counters are not aligned for use by reference).
struct WinImage {
    std::vector<uint16_t> tabs; // tab2 -> tab file number
    uint32_t tabs_used;
    uint64_t tabs_mmaps, tabs_mremaps, tabs_shrunk, tabs_parted, tabs_parted_old, tabs_parted_new;
    uint64_t keylen_misses, memcmp_misses;
};

inline WinImage read_win(const std::string &header_file, uint32_t win)
{
    ZEL_WIN_MMAP w;
    memset(&w, 0, sizeof w);
    int fd = open(header_file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << header_file;
    if (fd >= 0) {
        EXPECT_EQ(pread(fd, &w, sizeof w, static_cast<off_t>(win) * sizeof w), static_cast<ssize_t>(sizeof w));
        close(fd);
    }
    WinImage img{{},
                 w.tabs_used,
                 w.tabs_mmaps,
                 w.tabs_mremaps,
                 w.tabs_shrunk,
                 w.tabs_parted,
                 w.tabs_parted_old,
                 w.tabs_parted_new,
                 w.keylen_misses,
                 w.memcmp_misses};
    for (const auto &e : w.tabs)
        img.tabs.push_back(e.tab);
    return img;
}

// Writes u32 `value` at byte offset `off` of a file.
inline void write_u32_at(const std::string &file, uint64_t off, uint32_t value)
{
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(pwrite(fd, &value, 4, static_cast<off_t>(off)), 4);
    close(fd);
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct RefImage {
    uint32_t tab2;
    uint32_t rnd;
    uint32_t pos;
};

struct RecordImage {
    uint8_t type;
    uint32_t first_len; // the u32 at record offset 1 (key_len, or the rewritten length)
    std::string key;
    std::string val;
};

// A tab file as bytes, with readers for its header, refs and records.
struct TabImage {
    std::vector<uint8_t> bytes;

    explicit TabImage(const std::string &path) : bytes(read_file(path)) {}
    explicit TabImage(const void *copy, size_t len)
        : bytes(static_cast<const uint8_t *>(copy), static_cast<const uint8_t *>(copy) + len)
    {
    }

    uint32_t u32(size_t off) const { return off + 4 <= bytes.size() ? u32_at(bytes, off) : 0xDEADBEEF; }
    uint32_t tab_size() const { return u32(0); }
    uint32_t tab_used() const { return u32(4); }
    uint32_t tab_refs_used() const { return u32(8); }
    uint32_t tab_data_free_pos() const { return u32(12); }
    uint32_t tab_data_free() const { return u32(16); }
    uint32_t tab_data_used() const { return u32(20); }

    RefImage ref(uint32_t row, uint32_t i) const
    {
        size_t off = 24 + row * 128 + i * 8;
        uint32_t w = u32(off);
        return {w & 0x7FF, w >> 11, u32(off + 4)};
    }

    // The variable-length record at pos.
    RecordImage record(uint32_t pos) const
    {
        RecordImage r{bytes.at(pos), u32(pos + 1), {}, {}};
        uint32_t key_len = r.first_len;
        if (pos + 5ull + key_len + 4 > bytes.size())
            return r;
        r.key.assign(reinterpret_cast<const char *>(&bytes[pos + 5]), key_len);
        uint32_t val_len = u32(pos + 5 + key_len);
        if (pos + 9ull + key_len + val_len <= bytes.size())
            r.val.assign(reinterpret_cast<const char *>(&bytes[pos + 9 + key_len]), val_len);
        return r;
    }

    // Used refs in (row, ref) order.
    std::vector<std::pair<uint32_t, RefImage>> used_refs() const
    {
        std::vector<std::pair<uint32_t, RefImage>> out;
        for (uint32_t row = 0; row < ZEL_ROWS; row++)
            for (uint32_t i = 0; i < ZEL_REFS; i++)
                if (ref(row, i).pos != 0)
                    out.push_back({row * ZEL_REFS + i, ref(row, i)});
        return out;
    }
};

// The header invariants of one tab (the full check is verify_store()).
inline void expect_tab_header_sound(const TabImage &t)
{
    EXPECT_EQ(t.tab_size() % 4096, 0u);
    EXPECT_EQ(t.tab_size(), t.bytes.size());
    EXPECT_GE(t.tab_used(), ZEL_TAB_DATA_OFFSET);
    EXPECT_LE(t.tab_used(), t.tab_size());
    EXPECT_EQ(t.tab_used() - ZEL_TAB_DATA_OFFSET, t.tab_data_used() + t.tab_data_free());
    EXPECT_EQ(t.tab_refs_used(), t.used_refs().size());
}

// The store is sound by the shared invariant check.
inline void expect_store_sound(ZEL *zel)
{
    std::string problem;
    EXPECT_EQ(verify_store(zel, &problem), 0u) << problem;
}

// True when `text` holds n as a whole run of digits.
inline bool mentions_number(const std::string &text, uint64_t n)
{
    const std::string want = std::to_string(n);
    for (size_t i = 0; i < text.size();) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < text.size() && isdigit(static_cast<unsigned char>(text[j])))
            j++;
        if (text.compare(i, j - i, want) == 0 && j - i == want.size())
            return true;
        i = j;
    }
    return false;
}

inline size_t count_lines(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// A report whose message ends in a newline of its own: the report is still
// one line, the newline turned into ": " before the errno text.
inline void expect_death_with(const ChildResult &r, const std::string &message)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << "signal " << r.signal << "\nstdout: " << r.out << "\nstderr: " << r.err;
    std::string want = message;
    if (!want.empty() && want.back() == '\n')
        want.back() = ':';
    EXPECT_NE(r.out.find(want), std::string::npos) << "expected '" << want << "' in: " << r.out;
    EXPECT_EQ(count_lines(r.out), 1u) << r.out;
}

// The header file's bytes with every window's lock word zeroed: a lock that
// was taken and released keeps the pid of its last owner.
inline std::vector<uint8_t> header_without_locks(const std::string &file)
{
    std::vector<uint8_t> bytes = read_file(file);
    for (uint32_t w = 0; w < ZEL_WINS && (w + 1) * sizeof(ZEL_WIN_MMAP) <= bytes.size(); w++)
        memset(&bytes[w * sizeof(ZEL_WIN_MMAP)], 0, sizeof(ZEL_SPIN_LOCK));
    return bytes;
}

// The fixture of the store-core tests: StoreTest plus readers of store "s".
class CoreTest : public StoreTest {
  protected:
    std::string header_file(const char *name = "s") const { return store_dir(name) + "/" + name + ".zel"; }
    WinImage win(uint32_t w, const char *name = "s") const { return read_win(header_file(name), w); }
    TabImage tab(uint32_t w, uint32_t t, const char *name = "s") const { return TabImage(tab_path(w, t, name)); }

    // Gives window w `tabs` tab files, as if split so often: raises its
    // tabs_used in the header and creates tab files 1 to tabs - 1.
    void give_tabs(uint32_t w, uint32_t tabs)
    {
        for (uint32_t t = 1; t < tabs; t++) {
            int fd = open(tab_path(w, t).c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, ZEL_TAB_SIZE_NEW), 0);
            close(fd);
        }
        write_u32_at(header_file(), w * sizeof(ZEL_WIN_MMAP) + offsetof(ZEL_WIN_MMAP, tabs_used), tabs);
    }

    // Putting `key` must be refused: the put returns 8 with zel_uid
    // ZEL_UID_NONE, writes one warning naming window, tab2 and row (to the
    // system log, which copies it to standard error), and changes no byte of
    // the store nor creates a tab. Runs the put in a child with this handle.
    void expect_put_refused(ZEL *zel, const std::string &key)
    {
        expect_refused(
            zel, key, [](ZEL *z) { return zel_put_key_val(z, "refused", 7); }, 8);
    }

    // The same for any call that stores a missing key (`store` runs after
    // the key is hashed and must return `want`).
    void expect_refused(ZEL *zel, const std::string &key, uint32_t (*store)(ZEL *), uint32_t want)
    {
        ZEL_POS p = pos_of(key);
        uint32_t tabs_used = win(p.win).tabs_used;
        std::vector<uint8_t> hdr = header_without_locks(header_file());
        std::vector<std::vector<uint8_t>> tabs;
        for (uint32_t t = 0; t < tabs_used; t++)
            tabs.push_back(read_file(tab_path(p.win, t)));
        ChildResult r = run_in_child([&] {
            zel_uid = 12345;
            zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
            if (store(zel) != want)
                _exit(4);
            if (zel_uid != ZEL_UID_NONE)
                _exit(3);
        });
        EXPECT_EQ(r.exit_status, 0) << "3: zel_uid was not ZEL_UID_NONE; 4: result not " << want << "\n"
                                    << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        EXPECT_TRUE(mentions_number(r.err, p.win)) << r.err;
        EXPECT_TRUE(mentions_number(r.err, p.tab2)) << r.err;
        EXPECT_TRUE(mentions_number(r.err, p.row)) << r.err;
        EXPECT_EQ(win(p.win).tabs_used, tabs_used);
        EXPECT_FALSE(file_exists(tab_path(p.win, tabs_used)));
        EXPECT_TRUE(header_without_locks(header_file()) == hdr) << "header changed";
        for (uint32_t t = 0; t < tabs_used; t++)
            EXPECT_TRUE(read_file(tab_path(p.win, t)) == tabs[t]) << "tab " << t << " changed";
        EXPECT_EQ(get(zel, key), std::nullopt);
    }
};
