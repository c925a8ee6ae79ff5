// The call registers of the interface and the calling thread's copy buffers
// behind them.
#include <sys/mman.h>

#include <cstring>

#include "base/zel.base.h"

__thread uint32_t zel_uid;
__thread char *zel_key;
__thread uint32_t zel_key_len;
__thread void *zel_key_addr;
__thread char *zel_val;
__thread uint32_t zel_val_len;
__thread void *zel_val_addr;
__thread long zel_val_long;
__thread uint32_t zel_ttl;
__thread ZEL_TAB_MMAP *zel_tab;
__thread uint32_t zel_tab_len;
__thread uint32_t zel_qiid;
__thread char *zel_qiid_addr;
__thread uint32_t zel_qiid_addr_len;
extern __thread uint32_t zel_qiid_here [[ZEL_TLS_HERE, gnu::alias("zel_qiid")]];
extern __thread char *zel_qiid_addr_here [[ZEL_TLS_HERE, gnu::alias("zel_qiid_addr")]];
extern __thread uint32_t zel_qiid_addr_len_here [[ZEL_TLS_HERE, gnu::alias("zel_qiid_addr_len")]];

__thread uint32_t zel_key_size;
__thread uint32_t zel_val_size;
__thread uint32_t zel_tab_size;
__thread uint32_t zel_data_needed_factor = 1;

namespace {

char *map_buffer(uint32_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ZEL_ASSERT(p != MAP_FAILED, "mmap(): %u: ", errno);
    return static_cast<char *>(p);
}

} // namespace

// Grows a per-thread buffer to hold `need` bytes, in whole pages; a buffer
// that does not exist yet (a thread that did not call zel_init) is made here.
void zel_buffer_grow(char **buf, uint32_t *size, uint64_t need)
{
    if (*buf == nullptr) {
        *size = ZEL_PAGE_SIZE;
        *buf = map_buffer(ZEL_PAGE_SIZE);
    }
    if (*size >= need)
        return;
    uint64_t new_size = ((need - 1) & ~uint64_t(ZEL_PAGE_SIZE - 1)) + ZEL_PAGE_SIZE;
    ZEL_ASSERT(new_size <= UINT32_MAX, "mremap(): %u: ", ENOMEM);
    void *p = zel_remap(*buf, *size, new_size);
    ZEL_ASSERT(p != MAP_FAILED, "mremap(): %u: ", errno);
    *buf = static_cast<char *>(p);
    *size = static_cast<uint32_t>(new_size);
}

void zel_thread_buffers_ensure(void)
{
    zel_buffer_grow(&zel_key, &zel_key_size, 0);
    zel_buffer_grow(&zel_val, &zel_val_size, 0);
    zel_buffer_grow(reinterpret_cast<char **>(&zel_tab), &zel_tab_size, 0);
}

extern "C" void zel_copy_key(uint32_t key_len)
{
    zel_buffer_grow(&zel_key, &zel_key_size, key_len);
    if (key_len)
        memcpy(zel_key, zel_key_addr, key_len);
    zel_key_len = key_len;
}

extern "C" void zel_copy_val(uint32_t val_len) { zel_val_copy_from(zel_val_addr, val_len); }
