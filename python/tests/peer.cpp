// zel_py_peer: the C side of the Python module's tests, another process on
// the same store.
//
//   zel_py_peer get DIR NAME KEY                  writes KEY's value to standard output
//                                                 (status 3: no such key)
//   zel_py_peer square DIR NAME TODO DONE COUNT   COUNT times: pulls an item from queue
//                                                 TODO, writes the square of the uint64 at
//                                                 its start into its next 8 bytes, pushes
//                                                 it onto queue DONE
// Status 2: bad arguments or no such store.
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zel.h"

namespace {

int get(ZEL *zel, const char *key)
{
    zel_make_hash(key, uint32_t(strlen(key)));
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND)
        return 3;
    fwrite(zel_val, 1, zel_val_len, stdout);
    return 0;
}

int square(ZEL *zel, uint32_t todo, uint32_t done, unsigned long count)
{
    zel_q_get(zel);
    for (unsigned long i = 0; i < count; i++) {
        while (zel_q_pull_tail(zel, todo) == ZEL_QIID_NONE) {
            zel_q_flush(zel, ZEL_QIID_NONE); // what we pushed may be what the other side waits for
            sched_yield();
        }
        uint64_t n;
        memcpy(&n, zel_qiid_addr, sizeof n);
        uint64_t sq = n * n;
        memcpy(zel_qiid_addr + sizeof n, &sq, sizeof sq);
        zel_q_push_head(zel, done, zel_qiid);
    }
    zel_q_flush(zel, ZEL_QIID_NONE);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    zel_init();
    ZEL *zel = zel_attach_existing(argv[2], argv[3]);
    if (zel == nullptr)
        return 2;
    int rc = 2;
    if (!strcmp(argv[1], "get") && argc == 5)
        rc = get(zel, argv[4]);
    else if (!strcmp(argv[1], "square") && argc == 7)
        rc = square(zel, uint32_t(atoi(argv[4])), uint32_t(atoi(argv[5])), strtoul(argv[6], nullptr, 10));
    fflush(stdout);
    zel_detach(zel);
    return rc;
}
