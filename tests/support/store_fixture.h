// A fresh directory under /dev/shm per test, removed afterwards, and helpers
// that read the store's files directly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zel.private.h"

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The directory the test's stores live in.
    const char *dir() const { return dir_.c_str(); }
    // "<dir>/<name>.zel"
    std::string store_dir(const char *name = "s") const;
    // "<dir>/<name>.zel/<win>/<tab>.tab"
    std::string tab_path(uint32_t win, uint32_t tab, const char *name = "s") const;

    ZEL *attach(const char *name = "s");

    std::string dir_;
};

// Whole file as bytes.
std::vector<uint8_t> read_file(const std::string &path);
// The lines of this process's memory map naming a file under path: a handle
// that detached must leave none, not even part of a mapping.
size_t mappings_under(const std::string &path);
// Reads a u32 at byte offset off of a file image.
uint32_t u32_at(const std::vector<uint8_t> &bytes, size_t off);

// Keys "<prefix>-%010u" whose hash falls into a chosen place, found by brute
// force: all with win == want_win (and tab2 / row when >= 0).
std::vector<std::string> keys_for(int want_win, int want_tab2, int want_row, size_t count, const char *prefix = "k");

// Counts invariant violations of every tab of the store (the shared check).
uint32_t verify_store(ZEL *zel, std::string *first_problem = nullptr);
// The same for one tab's image of `size` bytes (a copy, say) as tab `tab` of window `win`.
uint32_t verify_tab_image(const ZEL *zel, uint32_t win, uint32_t tab, const ZEL_TAB_MMAP *image, uint32_t size,
                          std::string *first_problem = nullptr);
