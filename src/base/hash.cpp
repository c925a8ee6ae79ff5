// Key hashing: the hash of the current key, and the check of a key without bytes.
#include <cstring>

#include "base/zel.base.h"

__thread ZEL_HASH zel_hash;
__thread const char *zel_hash_key;
__thread uint32_t zel_hash_key_len;

extern "C" void zel_make_hash(const char *key, uint32_t key_len)
{
    if (key != nullptr)
        MurmurHash3_x64_128(key, static_cast<int>(key_len), ZEL_HASH_SEED, &zel_hash);
    zel_hash_key = key;
    zel_hash_key_len = key_len;
}

// zel_make_hash keeps a null key (the previous hash stays), but no operation
// can store or compare the bytes of a key that has none.
void zel_hash_key_null_bad()
{
    ZEL_ASSERT_NOERRNO(zel_hash_key_len == 0,
                       "ERROR: the current key is NULL with a length of %u bytes; give zel_make_hash() the key's bytes",
                       zel_hash_key_len);
}
