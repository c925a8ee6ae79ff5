/*
 * Gives each test its own directory for stores and ways to look into them. SetUp builds the path
 * once; the path helpers, attach and TearDown all start from it. The free functions read raw
 * files, search for keys that hash to a wanted place, and run the store's verifiers through one
 * callback that counts problems and keeps the first one's text.
 */
#include "support/store_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zel.h"

void StoreTest::SetUp()
{
    static std::atomic<int> counter{0};
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    char buf[256];
    snprintf(buf, sizeof buf, "/dev/shm/zeltest.%d.%d.%s", getpid(), counter++, info ? info->name() : "t");
    // The scan starts after the nine characters of "/dev/shm/". A slash further on, as in a
    // parameterized test name like Case/0, would split the name into nested directories.
    for (char *p = buf + 9; *p; p++)
        if (*p == '/')
            *p = '_';
    dir_ = buf;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    zel_init();
}

void StoreTest::TearDown()
{
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string StoreTest::store_dir(const char *name) const { return dir_ + "/" + name + ".zel"; }

std::string StoreTest::tab_path(uint32_t win, uint32_t tab, const char *name) const
{
    char buf[64];
    snprintf(buf, sizeof buf, "/%03u/%04u.tab", win, tab);
    return store_dir(name) + buf;
}

ZEL *StoreTest::attach(const char *name)
{
    ZEL *zel = zel_attach(dir(), name, 0);
    EXPECT_NE(zel, nullptr);
    return zel;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    // In blocks: the logs some tests read are many megabytes, and a byte-wise
    // stream iterator takes seconds over them in the sanitizer builds.
    std::vector<uint8_t> bytes;
    std::ifstream in(path, std::ios::binary);
    char block[65536];
    // A short last block makes read() fail while gcount() still holds its bytes; the next pass
    // gets none and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0)
        bytes.insert(bytes.end(), block, block + in.gcount());
    return bytes;
}

size_t mappings_under(const std::string &path)
{
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.find(path) != std::string::npos;
    return n;
}

uint32_t u32_at(const std::vector<uint8_t> &bytes, size_t off)
{
    uint32_t v = 0;
    // Copied because off need not be aligned; the caller keeps off + 4 within the image.
    memcpy(&v, bytes.data() + off, 4);
    return v;
}

// A negative want matches anything. The search has no limit, so enough keys must exist for the
// wanted place.
std::vector<std::string> keys_for(int want_win, int want_tab2, int want_row, size_t count, const char *prefix)
{
    std::vector<std::string> keys;
    // The key "<prefix>-%010u" of counter i, its digits counted up in place:
    // formatting each candidate would cost more than hashing it.
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%s-%010u", prefix, 0u);
    char *digits = buf + n - 10;
    for (uint32_t i = 0; keys.size() < count; i++) {
        // Adds one with carry: in 0000000009 the last digit passes '9' and becomes '0', then its
        // left neighbour goes up, giving 0000000010.
        if (i > 0)
            for (char *d = digits + 9; d >= digits && ++*d > '9'; d--)
                *d = '0';
        ZEL_HASH h;
        MurmurHash3_x64_128(buf, n, 12345, &h);
        ZEL_POS p = zel_pos_from_hash(h);
        if (want_win >= 0 && p.win != static_cast<uint32_t>(want_win))
            continue;
        if (want_tab2 >= 0 && p.tab2 != static_cast<uint32_t>(want_tab2))
            continue;
        if (want_row >= 0 && p.row != static_cast<uint32_t>(want_row))
            continue;
        keys.emplace_back(buf, static_cast<size_t>(n));
    }
    return keys;
}

namespace {
struct Collect {
    uint32_t n = 0;
    std::string first;
};
void collect(void *ctx, uint32_t win, uint32_t tab, int row, int ref, const char *what)
{
    auto *c = static_cast<Collect *>(ctx);
    if (c->n++ == 0) {
        char buf[512];
        snprintf(buf, sizeof buf, "win %u tab %u row %d ref %d: %s", win, tab, row, ref, what);
        c->first = buf;
    }
}
} // namespace

uint32_t verify_store(ZEL *zel, std::string *first_problem)
{
    Collect c;
    zel_verify_store(zel, collect, &c);
    // Left empty when no problem was found.
    if (first_problem)
        *first_problem = c.first;
    return c.n;
}

uint32_t verify_tab_image(const ZEL *zel, uint32_t win, uint32_t tab, const ZEL_TAB_MMAP *image, uint32_t size,
                          std::string *first_problem)
{
    Collect c;
    zel_verify_tab(zel, win, tab, image, size, collect, &c);
    if (first_problem)
        *first_problem = c.first;
    return c.n;
}
