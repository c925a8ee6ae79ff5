// Key hashing, the cut of a hash into a key's place, and the per-thread copy
// buffers behind zel_key and zel_val.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zel.private.h"

namespace {

struct Vector {
    int line;
    std::vector<uint8_t> key;
    uint32_t seed;
    std::vector<uint8_t> out;
    uint32_t win, tab2, row, rnd;
};

std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<Vector> load_vectors()
{
    std::ifstream in(ZEL_TEST_DATA_DIR "/murmur3_x64_128.tsv");
    std::vector<Vector> rows;
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (line.empty() || line[0] == '#' || line.rfind("key_hex", 0) == 0)
            continue;
        std::istringstream fields(line);
        std::string key, seed, out, win, tab2, row, rnd;
        std::getline(fields, key, '\t');
        fields >> seed >> out >> win >> tab2 >> row >> rnd;
        rows.push_back({n, from_hex(key), static_cast<uint32_t>(std::stoul(seed)), from_hex(out),
                        static_cast<uint32_t>(std::stoul(win)), static_cast<uint32_t>(std::stoul(tab2)),
                        static_cast<uint32_t>(std::stoul(row)), static_cast<uint32_t>(std::stoul(rnd))});
    }
    return rows;
}

std::vector<uint8_t> hash_bytes(const ZEL_HASH &h) { return std::vector<uint8_t>(h.u08, h.u08 + 16); }

} // namespace

TEST(MurmurHash3, EveryVectorRowGivesItsBytesAndItsPlace)
{
    std::vector<Vector> rows = load_vectors();
    // 154 rows: seeds 0 and 12345, keys of every tail length.
    ASSERT_EQ(rows.size(), 154u);
    for (const Vector &v : rows) {
        SCOPED_TRACE("tsv line " + std::to_string(v.line));
        ASSERT_EQ(v.out.size(), 16u);
        ZEL_HASH h;
        memset(&h, 0xA5, sizeof h);
        MurmurHash3_x64_128(v.key.data(), static_cast<int>(v.key.size()), v.seed, &h);
        EXPECT_EQ(hash_bytes(h), v.out);

        ZEL_POS p = zel_pos_from_hash(h);
        EXPECT_EQ(p.win, v.win);
        EXPECT_EQ(p.tab2, v.tab2);
        EXPECT_EQ(p.row, v.row);
        EXPECT_EQ(p.rnd, v.rnd);

        if (v.seed == 12345) { // the store's seed: zel_make_hash must agree
            // Never null, also for the empty key (a null key keeps the old hash).
            std::string bytes(v.key.begin(), v.key.end());
            const char *key = bytes.c_str();
            zel_make_hash(key, static_cast<uint32_t>(bytes.size()));
            EXPECT_EQ(hash_bytes(zel_hash), v.out);
            EXPECT_EQ(zel_hash_key, key);
            EXPECT_EQ(zel_hash_key_len, v.key.size());
        }
    }
}

// The algorithm's own verification: hash keys {0}, {0,1}, ... {0..254} with
// seed 256 - length, hash the concatenated results with seed 0; the first
// four bytes read 0x6384BA69.
TEST(MurmurHash3, PublishedVerificationValue)
{
    uint8_t key[256];
    uint8_t hashes[256 * 16];
    for (int i = 0; i < 256; i++) {
        key[i] = static_cast<uint8_t>(i);
        MurmurHash3_x64_128(key, i, static_cast<uint32_t>(256 - i), &hashes[i * 16]);
    }
    uint8_t final_hash[16];
    MurmurHash3_x64_128(hashes, sizeof hashes, 0, final_hash);
    uint32_t verification;
    memcpy(&verification, final_hash, 4);
    EXPECT_EQ(verification, 0x6384BA69u);
}

// Keys live wherever the caller keeps them: an unaligned key hashes alike.
TEST(MurmurHash3, UnalignedKeyHashesAlike)
{
    const char text[] = "an unaligned key of more than two blocks, 48 b.";
    alignas(16) char buf[sizeof text + 16];
    ZEL_HASH want, got;
    MurmurHash3_x64_128(text, sizeof text - 1, 12345, &want);
    for (size_t shift = 1; shift < 16; shift++) {
        memcpy(buf + shift, text, sizeof text - 1);
        MurmurHash3_x64_128(buf + shift, sizeof text - 1, 12345, &got);
        EXPECT_EQ(hash_bytes(got), hash_bytes(want)) << "shift " << shift;
    }
}

TEST(MakeHash, NullKeyKeepsThePreviousHash)
{
    zel_make_hash("some key", 8);
    std::vector<uint8_t> before = hash_bytes(zel_hash);
    zel_make_hash(nullptr, 77);
    EXPECT_EQ(hash_bytes(zel_hash), before);
    EXPECT_EQ(zel_hash_key, nullptr);
    EXPECT_EQ(zel_hash_key_len, 77u);
}

namespace {

struct Growth {
    uint32_t len;
    uint32_t size_after;
};

// Copies of growing lengths, in order: the buffer grows in whole pages and
// never shrinks.
const Growth kGrowth[] = {{0, 4096},    {1, 4096},   {4096, 4096},   {4097, 8192},
                          {8192, 8192}, {100, 8192}, {12288, 12288}, {12289, 16384}};

std::vector<char> pattern(uint32_t len, char seed)
{
    std::vector<char> bytes(len);
    for (uint32_t i = 0; i < len; i++)
        bytes[i] = static_cast<char>(seed + i * 7);
    return bytes;
}

// One copy of `len` bytes through `copy` (zel_copy_key or zel_copy_val) into
// the calling thread's buffer `buf`, then its size, length and bytes.
void check_copy(void (*copy)(uint32_t), char *&buf, uint32_t &size, uint32_t &len, void *&addr, const Growth &g,
                char seed)
{
    std::vector<char> bytes = pattern(g.len, seed);
    addr = bytes.data();
    copy(g.len);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, g.size_after);
    EXPECT_EQ(len, g.len);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf));
    buf[size - 1] = 1; // the whole buffer is writable
}

// Runs the growth table through zel_copy_key and zel_copy_val of the calling
// thread.
void check_copy_growth()
{
    for (const Growth &g : kGrowth) {
        SCOPED_TRACE("len " + std::to_string(g.len));
        check_copy(zel_copy_key, zel_key, zel_key_size, zel_key_len, zel_key_addr, g, 'k');
        check_copy(zel_copy_val, zel_val, zel_val_size, zel_val_len, zel_val_addr, g, 'v');
    }
}

} // namespace

// A thread that never called zel_init has no buffers until its first copy;
// then it gets them with the usual sizes and growth.
TEST(CopyBuffersThreads, ThreadWithoutInitGetsBuffersOnFirstUse)
{
    std::thread t([] {
        EXPECT_EQ(zel_key, nullptr);
        EXPECT_EQ(zel_val, nullptr);
        EXPECT_EQ(zel_key_size, 0u);
        EXPECT_EQ(zel_val_size, 0u);
        check_copy_growth();
    });
    t.join();
}

TEST(CopyBuffers, InitThreadGrowsInWholePages)
{
    zel_init();
    check_copy_growth();
}

// A copy of length 0 reads nothing from the source.
TEST(CopyBuffersThreads, EmptyCopyReadsNothing)
{
    std::thread t([] {
        zel_key_len = 99;
        zel_val_len = 99;
        zel_key_addr = nullptr;
        zel_val_addr = nullptr;
        zel_copy_key(0);
        zel_copy_val(0);
        EXPECT_EQ(zel_key_len, 0u);
        EXPECT_EQ(zel_val_len, 0u);
    });
    t.join();
}
