// Walking over every key of a store.
//
// zel_tab_copy_iterate copies one tab (the file that holds part of a window's
// keys) into this thread's buffer zel_tab, under that window's lock, and moves
// the position on; a walk that starts at (0, 0) has seen every tab when the
// position is back at (0, 0). Each used ref of the copy points at a record:
// a type byte, the key's length (u32), the key, the value's length (u32), the
// value.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zel.h"

namespace {

const char *kFruit[] = {"apple", "banana", "cherry", "damson", "elder", "fig", "grape", "hazel"};

uint32_t u32_at(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Every key and value of the store, as the tabs hold them.
std::vector<std::pair<std::string, std::string>> all_entries(ZEL *zel)
{
    std::vector<std::pair<std::string, std::string>> entries;
    uint32_t win = 0, tab = 0;
    do {
        zel_tab_copy_iterate(zel, &win, &tab);
        const char *base = reinterpret_cast<const char *>(zel_tab);
        for (const ZEL_ROW_MMAP &row : zel_tab->row)
            for (const ZEL_REF_MMAP &ref : row.ref) {
                if (ref.pos == 0) // a free ref
                    continue;
                const char *rec = base + ref.pos;
                uint32_t key_len = u32_at(rec + 1);
                uint32_t val_len = u32_at(rec + 5 + key_len);
                entries.emplace_back(std::string(rec + 5, key_len), std::string(rec + 9 + key_len, val_len));
            }
    } while (win != 0 || tab != 0);
    return entries;
}

} // namespace

int main()
{
    zel_init();
    std::string dir = "/dev/shm/zel_iterate." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    ZEL *zel = zel_attach(dir.c_str(), "fruit", 0);

    for (const char *name : kFruit) {
        std::string key = std::string("fruit:") + name, val = std::to_string(strlen(name)) + " letters";
        zel_make_hash(key.data(), static_cast<uint32_t>(key.size()));
        zel_put_key_val(zel, val.data(), static_cast<uint32_t>(val.size()));
    }
    zel_make_hash("fruit:fig", 9);
    zel_del_key_val(zel); // a deleted key leaves garbage, not an entry

    auto entries = all_entries(zel);
    std::sort(entries.begin(), entries.end()); // the walk's order follows the hashes
    for (const auto &[key, val] : entries)
        printf("%s = %s\n", key.c_str(), val.c_str());
    printf("%zu keys; %lu bytes of deleted records wait for compaction\n", entries.size(),
           static_cast<unsigned long>(zel_debug_get_garbage(zel)));

    zel_del(zel);
    rmdir(dir.c_str());
    return entries.size() == std::size(kFruit) - 1 ? 0 : 1;
}
