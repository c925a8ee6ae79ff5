/*
 * Keeps three small valid stores in memory as lists of file contents, damages copies of them on
 * disk and runs store operations on the result. damage_build_images comes first; then, for each
 * case, damage_restore writes an undamaged copy, damage_apply edits its files, damage_run_ops uses
 * it and damage_judge sorts the outcome. A case is plain data, an image index with edits and
 * operations, made from a seed or decoded from bytes. Its numbers are reduced modulo the choices
 * at hand, so arbitrary bytes still name a file, key or operation. The library keeps the current
 * key, its results and the update callback in process-wide variables, so the order of calls inside
 * an operation matters.
 */
#include "corrupt/damage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "zel.private.h"

// Sanitizer reports must never look like the library's own exit status 1.
// A small quarantine keeps the parent small, which makes every fork cheaper.
extern "C" const char *__asan_default_options() { return "exitcode=86:detect_leaks=0:quarantine_size_mb=16"; }
// UBSan by default prints its finding and lets the program go on, so the exit status alone would
// not show it; damage_judge therefore also searches stderr for "runtime error:".
extern "C" const char *__ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }

namespace {

constexpr uint32_t WIN_PLAIN = 10; // keys, deleted keys, counters, a pinned value
constexpr uint32_t WIN_SPLIT = 20; // one row's worth of keys, split
constexpr uint32_t WIN_GROWN = 30; // big values: a tab of several pages
// All row_mates hash to this one row of WIN_SPLIT, which is what makes 22 of them overflow it.
constexpr uint32_t SPLIT_ROW = 7;

// ---- building the images --------------------------------------------------------

std::string candidate(uint32_t i, uint32_t key_len)
{
    char buf[32];
    // Low byte first: i = 0x0141 gives the bytes 0x41 0x01. The 65536 values of i cover every
    // two-byte key once.
    if (key_len == 2)
        return std::string{static_cast<char>(i & 0xFF), static_cast<char>(i >> 8)};
    // The modulo holds the number to seven digits, so the key is exactly the 8 bytes that the
    // fixed-length store expects.
    if (key_len == 8)
        snprintf(buf, sizeof buf, "k%07u", i % 10000000u);
    else
        snprintf(buf, sizeof buf, "d-%08u", i);
    return buf;
}

// Keys of window win (and of row row when >= 0), found by brute force.
std::vector<std::string> keys_in(uint32_t win, int row, size_t count, uint32_t key_len)
{
    std::vector<std::string> keys;
    // May return fewer than count keys: two-byte keys run out at 65536, about 256 for a window and
    // less than one for a row. Callers that pass key_len 2 must check the size. For longer keys,
    // 26 of one row take some 26 * 256 * 512, or 3.4 million, attempts.
    uint32_t limit = key_len == 2 ? 65536u : 200000000u;
    for (uint32_t i = 0; keys.size() < count && i < limit; i++) {
        std::string k = candidate(i, key_len);
        ZEL_HASH h;
        MurmurHash3_x64_128(k.data(), static_cast<int>(k.size()), 12345, &h);
        ZEL_POS p = zel_pos_from_hash(h);
        if (p.win == win && (row < 0 || p.row == static_cast<uint32_t>(row)))
            keys.push_back(k);
    }
    return keys;
}

std::string value_for(uint32_t i, uint32_t len)
{
    // The text depends on i, so different keys mostly hold different values: i = 1 with length 3
    // gives "hij".
    std::string v(len, '\0');
    for (uint32_t j = 0; j < len; j++)
        v[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    return v;
}

void put(ZEL *z, const std::string &key, const std::string &val)
{
    // zel_make_hash sets the current key and the store call that follows takes it from there, so
    // no other hash may come between the two.
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    zel_put_key_val(z, val.data(), static_cast<uint32_t>(val.size()));
}

void del(ZEL *z, const std::string &key)
{
    zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
    zel_del_key_val(z);
}

uint32_t val_len_of(const StoreImage &img, uint32_t variable_len)
{
    // A store with fixed lengths takes values of that length only, so the wanted length counts
    // just for the variable image.
    return img.fixed_key_len ? img.fixed_val_len : variable_len;
}

// Stores keys of three windows: plain ones with a few deleted, counters
// and a pinned value; one row filled past a split; big values.
void fill(ZEL *z, StoreImage &img)
{
    uint32_t kl = img.fixed_key_len;
    std::vector<std::string> plain = keys_in(WIN_PLAIN, -1, 40, kl);
    // Lengths run 1, 8, 15 up to 204 in the variable image. The size check is for two-byte keys,
    // of which keys_in may find fewer than asked.
    for (uint32_t i = 0; i < 30 && i < plain.size(); i++)
        put(z, plain[i], value_for(i, val_len_of(img, 1 + i * 7)));
    // Deletes keys 3, 7, 11 up to 27, seven in all, so that the tab holds garbage. They stay in
    // img.keys, and operations later meet keys that are missing.
    for (uint32_t i = 3; i < 30 && i < plain.size(); i += 4)
        del(z, plain[i]);
    // Counters need values of sizeof(long) bytes and the pinned value needs 64, so neither fits
    // the fixed-length images. Keys 35 to 39 are stored in no image.
    if (!kl) {
        for (uint32_t i = 30; i < 34; i++) {
            long n = i;
            put(z, plain[i], std::string(reinterpret_cast<const char *>(&n), sizeof n));
        }
        zel_make_hash(plain[34].data(), static_cast<uint32_t>(plain[34].size()));
        zel_put_key_val_pinned(z, nullptr, 64);
    }
    img.keys.insert(img.keys.end(), plain.begin(), plain.end());
    img.windows.push_back(WIN_PLAIN);
    if (kl == 2)
        return; // two-byte keys are too few to fill one row
    img.row_mates = keys_in(WIN_SPLIT, SPLIT_ROW, 26, kl);
    // A row has room for 16 refs (128 bytes of 8 each), so the 17th key forces a split. The last
    // four of the 26 keys stay out of the store, for operations to add.
    for (uint32_t i = 0; i < 22; i++)
        put(z, img.row_mates[i], value_for(i, val_len_of(img, 20 + i)));
    del(z, img.row_mates[5]);
    del(z, img.row_mates[9]);
    img.keys.insert(img.keys.end(), img.row_mates.begin(), img.row_mates.begin() + 26);
    img.windows.push_back(WIN_SPLIT);
    // Five values of about 3000 bytes outgrow the 4072 data bytes of a new tab. In the fixed image
    // val_len_of cuts them to 8 bytes, so only the variable image gets the large tab. Three more
    // keys stay absent.
    std::vector<std::string> grown = keys_in(WIN_GROWN, -1, 8, kl);
    for (uint32_t i = 0; i < 5; i++)
        put(z, grown[i], value_for(i, val_len_of(img, 3000 + i)));
    img.keys.insert(img.keys.end(), grown.begin(), grown.end());
    img.windows.push_back(WIN_GROWN);
}

std::vector<uint8_t> read_whole(const std::string &path)
{
    std::vector<uint8_t> bytes;
    int fd = open(path.c_str(), O_RDONLY);
    // A file that cannot be opened gives an empty vector, just as an empty file does; damage_apply
    // skips both.
    if (fd < 0)
        return bytes;
    struct stat st;
    fstat(fd, &st);
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        // If the file ends early, the rest of the vector stays zero and its size is still the one
        // fstat gave.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return bytes;
}

void write_whole(const std::string &path, const std::vector<uint8_t> &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        // Ends the whole process, since a case on a half-written store would mean nothing. In a
        // lane of the corrupt program the nonzero status is then counted as a failure.
        _exit(2);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the buffer, hence the loop.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            perror(path.c_str());
            _exit(2);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string win_name(uint32_t win)
{
    // Window directories have three digits: window 10 is "010".
    char buf[8];
    snprintf(buf, sizeof buf, "%03u", win);
    return buf;
}

// The tab holding the pinned value gets a redo file, as an in-place
// compaction killed half-way leaves it; the next owner that takes over a dead
// owner's lock applies it. A copy of the tab itself is a valid redo image.
void add_redo_leftover(StoreImage &img)
{
    std::string tab = win_name(WIN_PLAIN) + "/0000.tab";
    for (size_t i = 0; i < img.files.size(); i++)
        if (img.files[i].rel == tab) {
            // The bytes are copied into redo before push_back, which may move the elements of
            // img.files. The return right after it ends the loop over the changed vector.
            StoreFile redo{tab + ".redo", img.files[i].bytes};
            img.files.push_back(redo);
            return;
        }
}

StoreImage build_image(const std::string &dir, const char *name, uint32_t key_len, uint32_t val_len)
{
    StoreImage img;
    img.name = name;
    img.fixed_key_len = key_len;
    img.fixed_val_len = val_len;
    // The store is built by the library itself and detached before its files are read. The lengths
    // must be set before the first put.
    ZEL *z = zel_attach(dir.c_str(), name, 0);
    if (key_len)
        zel_set_is_fixed_len(z, key_len, val_len);
    fill(z, img);
    zel_detach(z);
    std::string store = dir + "/" + name + ".zel";
    // The header file must stay first: damage_apply takes index 0 for the header and every other
    // index for a tab or redo file.
    img.files.push_back({std::string(name) + ".zel", read_whole(store + "/" + name + ".zel")});
    for (uint32_t win : img.windows) {
        for (const auto &e : std::filesystem::directory_iterator(store + "/" + win_name(win))) {
            std::string rel = win_name(win) + "/" + e.path().filename().string();
            img.files.push_back({rel, read_whole(e.path().string())});
        }
    }
    // Only the variable-length image holds a pinned value, so only it gets the redo file.
    if (!key_len)
        add_redo_leftover(img);
    // From here on the image lives in memory alone; damage_restore writes it out wherever a case
    // needs it.
    std::filesystem::remove_all(store);
    return img;
}

// ---- edits ----------------------------------------------------------------------

enum EditKind : uint8_t {
    // edit_tab takes the kind modulo E_KINDS, so any byte names an edit; edit_header reads the
    // same byte modulo 5 with meanings of its own. Adding or moving a kind changes what existing
    // seeds and encoded cases do.
    E_BYTE,
    E_U32,
    E_TAB_HEADER,
    E_REF_POS,
    E_REF_BITS,
    E_REC_KEY_LEN,
    E_REC_VAL_LEN,
    E_REC_TYPE,
    E_FILE_SIZE,
    E_REF_SHARE, // a used ref points at the record of another
    E_KINDS,
};

uint32_t load_u32(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v = 0;
    // Offsets often come from fields that are already damaged. Reading beyond the end gives 0 and
    // store_u32 drops such a write, so the harness itself stays inside its buffer.
    if (off + 4 <= b.size())
        memcpy(&v, b.data() + off, 4);
    return v;
}

void store_u32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    if (off + 4 <= b.size())
        memcpy(b.data() + off, &v, 4);
}

// Values that sit on the edges the library must check, around pos (an
// offset in the file, or 0).
uint32_t edge_value(uint32_t v, const std::vector<uint8_t> &file, uint32_t pos)
{
    // Both sizes are read from the file as it is now, perhaps changed by an earlier edit. The
    // subtractions below may wrap, which just gives another large value to try.
    uint32_t tab_size = load_u32(file, 0), tab_used = load_u32(file, 4);
    uint32_t size = static_cast<uint32_t>(file.size());
    const uint32_t edges[] = {0,
                              1,
                              2,
                              4,
                              4096,
                              65536,
                              ZEL_TAB_DATA_OFFSET - 1,
                              ZEL_TAB_DATA_OFFSET,
                              ZEL_TAB_DATA_OFFSET + 1,
                              ZEL_TAB_SIZE_NEW,
                              tab_size - 1,
                              tab_size,
                              tab_size + 1,
                              tab_size - 4,
                              tab_used - 1,
                              tab_used,
                              tab_used + 1,
                              size,
                              size + 4096,
                              tab_size - pos,
                              tab_size - pos - 5,
                              tab_size - pos - 9,
                              0x7FFFFFFFu,
                              0xFFFFFFFFu,
                              0xFFFFFFFEu,
                              0xFFFFF000u,
                              (v >> 8) & 0xFFFF,
                              v};
    // v both picks the entry and supplies the last two. With 28 entries, v = 20 picks tab_size -
    // pos - 5, a key ending exactly at the end of the tab, and v = 21 picks tab_size - pos - 9,
    // where a record with an empty value would end. For tab_size 69632 and pos 65560 the latter is
    // 4063.
    return edges[v % (sizeof edges / sizeof edges[0])];
}

// A ref in use, with the offset in the file of the record it points at.
struct UsedRef {
    uint32_t row, ref, pos;
};

std::vector<UsedRef> used_refs(const std::vector<uint8_t> &file)
{
    std::vector<UsedRef> refs;
    for (uint32_t row = 0; row < ZEL_ROWS; row++)
        for (uint32_t i = 0; i < ZEL_REFS; i++) {
            // A tab starts with a 24-byte header, then come the rows of 16 refs. The second word
            // of a ref is the record's offset, and 0 there marks the ref as unused.
            uint32_t pos = load_u32(file, 24 + row * 128 + i * 8 + 4);
            if (pos)
                refs.push_back({row, i, pos});
        }
    return refs;
}

// Row 2, ref 3 lies at 24 + 256 + 24 = 304.
size_t ref_offset(const UsedRef &r) { return 24 + r.row * 128 + r.ref * 8; }

// A ref to damage: a used one when there is one.
UsedRef pick_ref(const std::vector<uint8_t> &file, uint16_t where)
{
    std::vector<UsedRef> refs = used_refs(file);
    // With no ref in use the position is made up from where, and pos is 0. Edits of record lengths
    // check for that, as there is no record to change.
    if (refs.empty())
        return {uint32_t(where) % ZEL_ROWS, uint32_t(where) % ZEL_REFS, 0};
    return refs[where % refs.size()];
}

void edit_tab(const StoreImage &img, std::vector<uint8_t> &f, const Edit &e, off_t *new_size)
{
    size_t size = f.size();
    // An earlier edit may have cut the file short of its data area, and the offsets used below
    // need the header and all rows to be there.
    if (size < ZEL_TAB_DATA_OFFSET)
        return;
    // Fixed-length records carry no length fields, so 0 here turns off the two length edits.
    uint32_t len_len = img.fixed_key_len ? 0 : 4;
    switch (e.kind % E_KINDS) {
    // The multiplication copies the 16 bits of where into both halves, so the offset can reach
    // beyond 64 KiB; the low byte of value is what gets written. With where 2, value 0x107 and
    // size 69632, the offset is 0x20003 % 69632 = 61443 and the byte is 7.
    case E_BYTE: f[(e.where * 0x10001u ^ (e.value >> 8)) % size] = static_cast<uint8_t>(e.value); break;
    // The modulus size - 3 keeps all four bytes inside the file.
    case E_U32: store_u32(f, (e.where * 0x10001u ^ (e.value >> 8)) % (size - 3), edge_value(e.value, f, 0)); break;
    // The header is six 32-bit fields.
    case E_TAB_HEADER: store_u32(f, 4 * (e.where % 6), edge_value(e.value, f, 0)); break;
    case E_REF_POS: {
        UsedRef r = pick_ref(f, e.where);
        store_u32(f, ref_offset(r) + 4, edge_value(e.value, f, r.pos));
        break;
    }
    case E_REF_BITS: store_u32(f, ref_offset(pick_ref(f, e.where)), e.value); break;
    case E_REC_KEY_LEN:
    case E_REC_VAL_LEN: {
        UsedRef r = pick_ref(f, e.where);
        if (!len_len || r.pos == 0)
            break;
        // A variable-length record is a type byte, the key length, the key, the value length and
        // the value. For a record at 65560 with a 10-byte key the value length lies at 65560 + 1 +
        // 4 + 10 = 65575. A damaged key length leads elsewhere, and store_u32 ignores what falls
        // outside.
        size_t at = r.pos + 1;
        if (e.kind % E_KINDS == E_REC_VAL_LEN)
            at += 4 + load_u32(f, at);
        store_u32(f, at, edge_value(e.value, f, r.pos));
        break;
    }
    case E_REC_TYPE: {
        UsedRef r = pick_ref(f, e.where);
        // pos may already be damaged and point beyond the file.
        if (r.pos < size)
            f[r.pos] = static_cast<uint8_t>(e.value);
        break;
    }
    case E_REF_SHARE: {
        UsedRef r = pick_ref(f, e.where);
        // Both picks can land on the same ref, and then nothing changes.
        UsedRef other = pick_ref(f, static_cast<uint16_t>(e.value));
        store_u32(f, ref_offset(r) + 4, other.pos);
        break;
    }
    case E_FILE_SIZE: {
        // The size is only handed back here: damage_apply truncates after it has written the
        // bytes, because writing them sets the length again.
        const off_t sizes[] = {
            off_t(size) - 4096, off_t(size) + 4096, off_t(size) - 1, 4096, ZEL_TAB_SIZE_NEW - 4096, 0,
            off_t(size) + 1,    off_t(size) + 8192};
        *new_size = std::max<off_t>(0, sizes[e.value % (sizeof sizes / sizeof sizes[0])]);
        break;
    }
    }
}

// Header edits stay inside the windows that hold data and never put a live
// thread's id in a lock word: such a lock is waited for by design.
void edit_header(const StoreImage &img, std::vector<uint8_t> &f, const Edit &e, off_t *new_size)
{
    uint32_t win = img.windows[e.where % img.windows.size()];
    size_t base = size_t(win) * sizeof(ZEL_WIN_MMAP);
    // Counts the bytes from tabs to the end of the window's entry. Random writes use only this
    // range, which keeps them off the two lock words at the start of the entry.
    size_t inside = sizeof(ZEL_WIN_MMAP) - offsetof(ZEL_WIN_MMAP, tabs);
    switch (e.kind % 5) {
    case 0: f[base + offsetof(ZEL_WIN_MMAP, tabs) + (e.value >> 8) % inside] = static_cast<uint8_t>(e.value); break;
    case 1: {
        // The upper half of value chooses the slot and value modulo 9 the entry, so the two vary
        // separately. The entries include the last valid tab number and those just beyond.
        size_t tab2 = (e.value >> 16) % ZEL_TABS_PER_WIN;
        const uint16_t entries[] = {0, 1, 2, 3, 4, 2047, 2048, 0xFFFF, static_cast<uint16_t>(e.value)};
        uint16_t v = entries[e.value % (sizeof entries / sizeof entries[0])];
        memcpy(f.data() + base + offsetof(ZEL_WIN_MMAP, tabs) + 2 * tab2, &v, 2);
        break;
    }
    case 2: {
        uint32_t used = load_u32(f, base + offsetof(ZEL_WIN_MMAP, tabs_used));
        // used - 1 wraps to 0xFFFFFFFF when the count is 0.
        const uint32_t values[] = {0, 1, used - 1, used + 1, 2047, 2048, 2049, 0xFFFFFFFFu, e.value};
        store_u32(f, base + offsetof(ZEL_WIN_MMAP, tabs_used), values[e.value % (sizeof values / sizeof values[0])]);
        break;
    }
    case 3: store_u32(f, base + offsetof(ZEL_WIN_MMAP, tabs) + (e.value >> 8) % (inside - 3), e.value); break;
    default:
        // Of 256 values of e.value, 32 shorten the file, one plants a dead owner and the other 223
        // change nothing.
        if (e.value % 8 == 0) { // rarely: a header of the wrong size
            *new_size = static_cast<off_t>(f.size()) - 4096 * (1 + e.value % 2);
        } else if (e.value % 256 == 1) { // rarely: each costs the 1,000,000 attempts of a takeover
            // an owner that died holding the lock: its thread id is above any
            // the kernel hands out, so the next user takes the lock over
            // (after 1,000,000 attempts) and repairs the window
            uint32_t dead = 4194304u + 1 + e.value % 1000;
            // Both lock words get the same id. For value 257 it is 4194304 + 1 + 257 = 4194562.
            store_u32(f, base, dead);
            store_u32(f, base + 4, dead);
        }
        break;
    }
}

// ---- operations -----------------------------------------------------------------

enum OpCode : uint8_t {
    // StoreOp.code is taken modulo O_CODES, 27 here, so any byte names an operation. As with the
    // edits, a change to this list changes what existing seeds and encoded cases run.
    O_PUT,
    O_PUT_PINNED,
    O_GET_VAL,
    O_GET_KEY,
    O_GET_ADDR,
    O_UID_VAL,
    O_UID_KEY,
    O_UID_ADDR,
    O_ADD_ATOM,
    O_ADD,
    O_UID_ADD_ATOM,
    O_UID_ADD,
    O_DEL,
    O_UID_DEL,
    O_DEL_TTL,
    O_UPD,
    O_UID_UPD,
    O_ITERATE,
    O_GARBAGE,
    O_VERIFY,
    O_FILL_ROW,
    O_DELETE_MANY,
    O_PIN,
    O_FACTOR,
    O_EMPTY_KEY,
    O_FOREIGN_UID,
    O_STATS,
    O_CODES
};

// Reads and writes every byte it is given, so that a length that reaches
// past the value shows.
uint32_t touch_callback(const char *val, uint32_t val_len)
{
    char *v = const_cast<char *>(val);
    for (uint32_t i = 0; i < val_len; i++)
        v[i] = static_cast<char>(v[i] ^ 0x55);
    return 0;
}

// Volatile, so that the compiler must keep the reads in touch, whose sum is otherwise unused.
volatile uint32_t zel_damage_sink;

void touch(const void *p, uint32_t len)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < len; i++)
        sum += b[i];
    zel_damage_sink = sum;
}

// Runs a case's operations one after another on a single attached store, remembering the last id
// seen for each key so that calls by id can reuse it. It holds references to the image and the
// handle, which must outlive it; hostile may be null, and then nothing is counted.
class OpRunner {
  public:
    OpRunner(const StoreImage &img, ZEL *z, std::atomic<uint64_t> *hostile)
        : img_(img), z_(z), uids_(img.keys.size(), ZEL_UID_NONE), hostile_(hostile)
    {
    }

    void run(const StoreOp &op)
    {
        // The key is hashed before each operation, also for those by id, which use key_ to find
        // the remembered id. The image must have at least one key.
        key_ = op.key % img_.keys.size();
        const std::string &k = img_.keys[key_];
        zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
        uint32_t code = op.code % O_CODES;
        if (img_.fixed_key_len && (code == O_EMPTY_KEY || code == O_PUT_PINNED))
            code = O_PUT; // not for fixed-length records
        switch (code) {
        case O_PUT: return put_value(op.arg);
        case O_PUT_PINNED: zel_put_key_val_pinned(z_, nullptr, op.arg % 200); return note_uid();
        case O_GET_VAL: return copied(zel_get_key_val_copy(z_));
        case O_GET_KEY: return copied(zel_get_key_key_copy(z_));
        case O_GET_ADDR: zel_get_key_val_addr(z_); return note_uid();
        case O_UID_VAL: return copied(zel_get_uid_val_copy(z_, uid(op.arg)));
        case O_UID_KEY: return copied(zel_get_uid_key_copy(z_, uid(op.arg)));
        case O_UID_ADDR: zel_get_uid_val_addr(z_, uid(op.arg)); return;
        // The amounts include negative ones: arg 0 adds -3 here, and the cast in the next case
        // makes arg 65535 add -1.
        case O_ADD_ATOM: zel_add_key_val_atom(z_, op.arg - 3); return note_uid();
        case O_ADD: zel_add_key_val(z_, static_cast<int16_t>(op.arg)); return note_uid();
        case O_UID_ADD_ATOM: zel_add_uid_val_atom(z_, uid(op.arg), 1); return;
        case O_UID_ADD: zel_add_uid_val(z_, uid(op.arg), -1); return;
        case O_DEL: zel_del_key_val(z_); return;
        case O_UID_DEL: zel_del_uid_val(z_, uid(op.arg)); return;
        case O_DEL_TTL:
            // The low bit keeps the value from being 0: arg 2 gives 0x00020003. zel_ttl is a
            // global variable, so it is put back to 0 or later deletes would use it too.
            zel_ttl = op.arg | (uint32_t(op.arg) << 16) | 1u;
            zel_del_key_val(z_);
            zel_ttl = 0;
            return;
        case O_UPD: return update(op.arg, false);
        case O_UID_UPD: return update(op.arg, true);
        case O_ITERATE: return iterate(op.arg);
        case O_GARBAGE: zel_debug_get_garbage(z_); return;
        case O_VERIFY: zel_verify_store(z_, nullptr, nullptr); return;
        case O_FILL_ROW: return fill_row(op.arg);
        case O_DELETE_MANY: return delete_many(op.arg);
        case O_PIN: return pin(op.arg);
        case O_FACTOR:
            // Factors 1 to 64 are set and those from 10 up are counted as hostile. The setting
            // takes no handle and lasts for the operations that follow.
            zel_set_data_need_factor(1 + op.arg % 64);
            if (op.arg % 64 > 8)
                hostile_call();
            return;
        case O_EMPTY_KEY: return empty_key(op.arg);
        case O_FOREIGN_UID: return foreign_uid(op.arg);
        case O_STATS: return stats(op.arg);
        }
    }

  private:
    const StoreImage &img_;
    ZEL *z_;
    // Entries are not cleared when a key is deleted, so later calls by id may use an id whose
    // record is gone.
    std::vector<uint32_t> uids_;
    std::atomic<uint64_t> *hostile_;
    size_t key_ = 0;

    void hostile_call()
    {
        if (hostile_)
            hostile_->fetch_add(1);
    }

    void note_uid()
    {
        // ZEL_UID_NONE leaves the earlier id in place. Calls by id end up here too, so the slot of
        // key_ takes whatever id zel_uid then holds.
        if (zel_uid != ZEL_UID_NONE)
            uids_[key_] = zel_uid;
    }

    void copied(uint32_t r)
    {
        // Reads the value and the key to their full reported lengths, so that a wrong length shows
        // as a bad read here.
        if (r == ZEL_RET_FOUND) {
            touch(zel_val, zel_val_len);
            touch(zel_key, zel_key_len);
        }
        note_uid();
    }

    // The key's id when one is known, otherwise one made up from arg in a
    // window that holds data.
    uint32_t uid(uint16_t arg)
    {
        // Three of four args use the known id; the fourth takes a made-up one even when the key's
        // id is known.
        if (uids_[key_] != ZEL_UID_NONE && arg % 4 != 0)
            return uids_[key_];
        hostile_call();
        return made_up_uid(arg);
    }

    uint32_t made_up_uid(uint32_t arg)
    {
        uint32_t win = img_.windows[arg % img_.windows.size()];
        // The multiplication spreads arg over 32 bits, of which separate parts give the tab (11
        // bits), row (9) and ref (4). With arg 1 these are tab 1913, row 454 and ref 9. The window
        // is one that holds data, as others would reach only empty tabs.
        uint32_t bits = arg * 2654435761u;
        return zel_uid_make(win, (bits >> 8) & 0x7FF, (bits >> 19) & 0x1FF, bits >> 28);
    }

    void put_value(uint16_t arg)
    {
        // One arg in 97 gives a value larger than the data area of a new tab, such as 5097 bytes
        // for arg 97; the others give 0 to 399 bytes.
        uint32_t len = img_.fixed_key_len ? img_.fixed_val_len : (arg % 97 == 0 ? 5000u + arg : arg % 400u);
        std::string v = value_for(arg, len);
        zel_put_key_val(z_, v.data(), len);
        note_uid();
    }

    void update(uint16_t arg, bool by_uid)
    {
        std::string v = value_for(arg, img_.fixed_key_len ? img_.fixed_val_len : arg % 300u);
        // An odd arg changes the value in place. An even one first calls zel_upd_callback_copy
        // directly with v, before the update runs with that callback set.
        if (arg & 1) {
            zel_upd_callback_set(touch_callback);
        } else {
            zel_upd_callback_set(zel_upd_callback_copy);
            zel_upd_callback_copy(v.data(), static_cast<uint32_t>(v.size()));
        }
        if (by_uid)
            zel_upd_uid_val(z_, uid(arg));
        else
            zel_upd_key_val(z_);
        // The callback outlives this call, and foreign_uid updates without choosing one; without
        // this line it could run touch_callback.
        zel_upd_callback_set(zel_upd_callback_copy);
    }

    void iterate(uint16_t arg)
    {
        uint32_t win = img_.windows[arg % img_.windows.size()];
        // The tab number is 0 to 3 whether or not the window has that many tabs. Only one step is
        // taken, and what the call leaves in win and tab is dropped.
        uint32_t tab = (arg >> 4) % 4;
        zel_tab_copy_iterate(z_, &win, &tab);
        touch(zel_tab, zel_tab_len);
    }

    void fill_row(uint16_t arg)
    {
        // Puts 26 keys into one row, more than its 16 refs, so that splitting also happens on
        // damaged tabs. The two-byte image has no row mates and does nothing here.
        for (size_t i = 0; i < img_.row_mates.size(); i++) {
            const std::string &k = img_.row_mates[i];
            std::string v = value_for(static_cast<uint32_t>(i), img_.fixed_key_len ? img_.fixed_val_len : 1 + arg % 50);
            zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
            zel_put_key_val(z_, v.data(), static_cast<uint32_t>(v.size()));
        }
    }

    void delete_many(uint16_t arg)
    {
        // Deletes every second key from the first, second or third on: 37, 37 or 36 of the 74 keys
        // in the larger images.
        for (size_t i = arg % 3; i < img_.keys.size(); i += 2) {
            const std::string &k = img_.keys[i];
            zel_make_hash(k.data(), static_cast<uint32_t>(k.size()));
            zel_del_key_val(z_);
        }
    }

    void pin(uint16_t arg)
    {
        uint32_t len = 0;
        char *v = zel_pin_uid_val(z_, uid(arg), &len);
        if (v) {
            // Writes the whole reported length, so one reaching past the value shows. The unpin
            // must match each pin that gave a pointer.
            memset(v, static_cast<int>(arg), len);
            zel_unpin(z_, v);
        }
    }

    void empty_key(uint16_t arg)
    {
        hostile_call();
        // Replaces the key that run hashed, so the calls below act on the empty key, while a found
        // id is still noted under key_.
        zel_make_hash("", 0);
        if (arg % 3 == 0)
            zel_put_key_val(z_, "x", 1);
        else if (arg % 3 == 1)
            copied(zel_get_key_val_copy(z_));
        else
            zel_del_key_val(z_);
    }

    // One window that holds data, or (rarely: it maps every tab) all of them.
    void stats(uint16_t arg)
    {
        ZEL_STATS st;
        zel_get_stats(z_, arg % 16 == 0 ? ZEL_WINS : img_.windows[arg % img_.windows.size()], &st);
    }

    void foreign_uid(uint16_t arg)
    {
        hostile_call();
        // Scales arg so that the ids differ from those uid makes of the same arg. They may name
        // slots that hold no record at all.
        uint32_t u = made_up_uid(arg * 40503u + 17);
        switch (arg % 4) {
        case 0: copied(zel_get_uid_val_copy(z_, u)); break;
        case 1: zel_del_uid_val(z_, u); break;
        case 2: zel_add_uid_val(z_, u, 5); break;
        default: zel_upd_uid_val(z_, u); break;
        }
    }
};

} // namespace

std::vector<StoreImage> damage_build_images(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    // The library must be set up before the first attach.
    zel_init();
    std::vector<StoreImage> images;
    // The order is part of a case, as DamageCase.image is an index into this list. The third image
    // has records of 1 + 2 + 3 = 6 bytes, below the 9 that a record on the free list needs.
    images.push_back(build_image(dir, "v", 0, 0));
    images.push_back(build_image(dir, "f", 8, 8));
    images.push_back(build_image(dir, "g", 2, 3));
    return images;
}

void damage_restore(const StoreImage &img, const std::string &dir)
{
    std::string store = dir + "/" + img.name + ".zel";
    struct stat st;
    // The full set of windows is made only the first time a directory is used. Window 000 holds no
    // data of an image, so its tab survives the cleaning below and marks the work as done. Windows
    // outside img.windows carry over from one case to the next.
    if (stat((store + "/000/0000.tab").c_str(), &st) != 0) {
        std::filesystem::remove_all(store);
        for (uint32_t win = 0; win < ZEL_WINS; win++) {
            std::filesystem::create_directories(store + "/" + win_name(win));
            std::string tab = store + "/" + win_name(win) + "/0000.tab";
            int fd = open(tab.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // ftruncate fills the file with zeros, so it is a new tab without refs.
            if (fd < 0 || ftruncate(fd, ZEL_TAB_SIZE_NEW) != 0)
                _exit(2);
            close(fd);
        }
    }
    for (uint32_t win : img.windows) {
        std::string wdir = store + "/" + win_name(win);
        std::error_code ec;
        // Everything goes, not just the image's own files: the previous case may have left more
        // tabs or a redo file.
        for (const auto &e : std::filesystem::directory_iterator(wdir, ec))
            std::filesystem::remove(e.path(), ec);
    }
    for (const StoreFile &f : img.files)
        write_whole(store + "/" + f.rel, f.bytes);
}

void damage_apply(const StoreImage &img, const std::string &dir, const std::vector<Edit> &edits)
{
    std::string store = dir + "/" + img.name + ".zel";
    for (const Edit &e : edits) {
        size_t which = e.file % img.files.size();
        std::string path = store + "/" + img.files[which].rel;
        // Read anew for each edit, so several edits of one file add up, and a later one sees the
        // size an earlier one left.
        std::vector<uint8_t> f = read_whole(path);
        if (f.empty())
            continue;
        // -1 means the size stays; 0 is a size that an edit can ask for.
        off_t new_size = -1;
        if (which == 0)
            edit_header(img, f, e, &new_size);
        else
            edit_tab(img, f, e, &new_size);
        write_whole(path, f);
        // Must come after write_whole, which would otherwise set the file back to its full length.
        if (new_size >= 0 && truncate(path.c_str(), new_size) != 0)
            perror(path.c_str());
    }
}

void damage_run_ops(const StoreImage &img, const std::string &dir, const std::vector<StoreOp> &ops,
                    std::atomic<uint64_t> *hostile_calls)
{
    // The stores here are a few tabs of 68 KiB: a file the library makes far
    // larger was sized from damage. The limit turns it into SIGXFSZ at once,
    // a failure of this case, instead of memory that many cases run side by
    // side would exhaust (the kernel then kills some other case).
    rlimit limit{256u << 20, 256u << 20};
    // The limit stays for the rest of the process, and a report of the library ends that process,
    // so this function belongs in a child.
    setrlimit(RLIMIT_FSIZE, &limit);
    zel_init();
    ZEL *z = zel_attach_existing(dir.c_str(), img.name.c_str());
    if (z == nullptr)
        return; // not a store (a header of the wrong size): a defined result
    // The handle is new, so the lengths are set again before any operation, as they were when the
    // image was built.
    if (img.fixed_key_len)
        zel_set_is_fixed_len(z, img.fixed_key_len, img.fixed_val_len);
    OpRunner runner(img, z, hostile_calls);
    for (const StoreOp &op : ops)
        runner.run(op);
    zel_detach(z);
}

DamageCase damage_random_case(uint64_t seed, uint32_t images)
{
    // Equal seeds give equal cases, because the standard fixes the output of mt19937_64 and plain
    // modulo is used on it. Adding, dropping or moving a call of rng changes the cases of existing
    // seeds. The multiplication pulls neighbouring seeds apart.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    DamageCase c;
    c.image = static_cast<uint32_t>(rng() % images);
    uint32_t edits = 1 + static_cast<uint32_t>(rng() % 4);
    for (uint32_t i = 0; i < edits; i++) {
        // One draw fills an edit from its low bits up: 0x0000000500030102 gives file 2, kind 1,
        // where 3 and value 5.
        uint64_t r = rng();
        uint8_t kind = static_cast<uint8_t>(r >> 8);
        c.edits.push_back({static_cast<uint8_t>(r), kind, static_cast<uint16_t>(r >> 16),
                           static_cast<uint32_t>(r >> 32)});
    }
    // Between 4 and 16 operations.
    uint32_t ops = 4 + static_cast<uint32_t>(rng() % 13);
    for (uint32_t i = 0; i < ops; i++) {
        uint64_t r = rng();
        c.ops.push_back({static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint16_t>(r >> 16)});
    }
    return c;
}

DamageCase damage_decode_case(const uint8_t *data, size_t size, uint32_t images)
{
    DamageCase c;
    // Empty input gives a case without edits or operations.
    if (size == 0)
        return c;
    c.image = data[0] % images;
    uint32_t edits = size > 1 ? data[1] % 6 : 0;
    size_t at = 2;
    // Byte 0 is the image, byte 1 the number of edits, then come 8 bytes for each edit and 4 for
    // each operation. With 18 bytes and one edit, the edit takes bytes 2 to 9 and two operations
    // follow. Input that ends early just gives fewer of them, and leftover bytes are ignored.
    for (uint32_t i = 0; i < edits && at + 8 <= size; i++, at += 8) {
        Edit e;
        e.file = data[at];
        e.kind = data[at + 1];
        memcpy(&e.where, data + at + 2, 2);
        memcpy(&e.value, data + at + 4, 4);
        c.edits.push_back(e);
    }
    for (; at + 4 <= size && c.ops.size() < 32; at += 4) {
        StoreOp op;
        op.code = data[at];
        // A walk over all 256 windows costs more than all other operations of
        // a case together: only one code in eight that names one runs it.
        uint32_t code = op.code % O_CODES;
        // Of the bytes that name O_VERIFY, 19 and 235 run it (19 / 27 = 0 and 235 / 27 = 8), while
        // 46, with quotient 1, becomes O_GET_VAL.
        if ((code == O_VERIFY || code == O_GARBAGE) && op.code / O_CODES % 8 != 0)
            op.code = O_GET_VAL;
        op.key = data[at + 1];
        memcpy(&op.arg, data + at + 2, 2);
        c.ops.push_back(op);
    }
    return c;
}

std::vector<uint8_t> damage_encode_case(const DamageCase &c)
{
    // The inverse of damage_decode_case for up to 5 edits and 32 operations, which the random
    // cases keep to. A verify or garbage code that the decoder thins out comes back as O_GET_VAL
    // instead.
    std::vector<uint8_t> out{static_cast<uint8_t>(c.image), static_cast<uint8_t>(c.edits.size())};
    for (const Edit &e : c.edits) {
        uint8_t b[8] = {e.file, e.kind};
        memcpy(b + 2, &e.where, 2);
        memcpy(b + 4, &e.value, 4);
        out.insert(out.end(), b, b + 8);
    }
    for (const StoreOp &op : c.ops) {
        uint8_t b[4] = {op.code, op.key};
        memcpy(b + 2, &op.arg, 2);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

std::string damage_describe(const DamageCase &c)
{
    std::string s = "image " + std::to_string(c.image) + ", edits";
    char buf[64];
    for (const Edit &e : c.edits) {
        // At most 47 characters, so buf has room for the widest numbers.
        snprintf(buf, sizeof buf, " [file %u kind %u where %u value %08x]", e.file, e.kind, e.where, e.value);
        s += buf;
    }
    s += ", ops";
    for (const StoreOp &op : c.ops) {
        // The code is printed after the modulo, so it can be looked up in OpCode directly; the
        // kind of an edit above is printed raw.
        snprintf(buf, sizeof buf, " %u/%u/%u", op.code % O_CODES, op.key, op.arg);
        s += buf;
    }
    return s;
}

DamageVerdict damage_judge(int exit_status, int signal, bool timed_out, const std::string &out, const std::string &err)
{
    // Any signal fails the case, including the SIGXFSZ that the file size limit raises.
    if (timed_out || signal != 0)
        return DAMAGE_FAILED;
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
        return DAMAGE_FAILED;
    // Exit status 0 with something on stdout is neither a clean run nor a report, and falls
    // through to failed.
    if (exit_status == 0 && out.empty())
        return DAMAGE_WORKED;
    // The first newline must be the last character: "= a\n" is one line, while "= a\n= b\n" or
    // text without a final newline is not. This keeps other output with exit status 1 from passing
    // as a report.
    bool one_line = !out.empty() && out.find('\n') == out.size() - 1;
    if (exit_status == 1 && one_line && out[0] == '=')
        return DAMAGE_REPORTED;
    return DAMAGE_FAILED;
}
