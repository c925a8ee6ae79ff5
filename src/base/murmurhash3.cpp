// MurmurHash3, x64 128-bit variant (public-domain algorithm), giving the
// published results; only the tail bytes are gathered by wider loads. Keys
// decide where records live in the store's files, so every process must hash
// exactly like this.
#include <cstdint>
#include <cstring>

#include "zel.h"

namespace {

// r must stay within 1 to 63, since r = 0 would shift right by 64, which is undefined; the calls
// here pass 27, 31 and 33.
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Each step can be undone (xor with a right shift, multiply by an odd number), so different inputs
// never merge; 0 stays 0.
inline uint64_t fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

inline uint64_t load64(const uint8_t *p)
{
    // A key may start at any address, so memcpy stands in for a direct 8-byte read that could be
    // misaligned. The bytes are taken in the machine's own order.
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline uint64_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The n bytes at p (1 to 8) as the tail takes them, byte i in bits 8i: two
// loads from either end whose overlap holds the same bytes in the same
// places, so a short key costs no loop over its bytes and nothing past it is
// read. The loads are little-endian ones; elsewhere the bytes are put
// together one by one.
inline uint64_t load_tail(const uint8_t *p, uint32_t n)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n >= 4)
        return load32(p) | load32(p + n - 4) << (8 * (n - 4));
    return uint64_t(p[0]) | uint64_t(p[n / 2]) << (8 * (n / 2)) | uint64_t(p[n - 1]) << (8 * (n - 1));
#else
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
#endif
}

} // namespace

extern "C" void MurmurHash3_x64_128(const void *key, const int len, const uint32_t seed, void *out)
{
    const uint8_t *data = static_cast<const uint8_t *>(key);
    const int nblocks = len / 16;
    uint64_t h1 = seed, h2 = seed;
    const uint64_t c1 = 0x87c37b91114253d5ULL;
    const uint64_t c2 = 0x4cf5ad432745937fULL;

    for (int i = 0; i < nblocks; i++) {
        uint64_t k1 = load64(data + i * 16);
        uint64_t k2 = load64(data + i * 16 + 8);
        k1 *= c1;
        k1 = rotl64(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl64(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = rotl64(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl64(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const uint8_t *tail = data + nblocks * 16;
    const uint32_t rest = static_cast<uint32_t>(len) & 15;
    if (rest > 8) {
        uint64_t k2 = load_tail(tail + 8, rest - 8);
        k2 *= c2;
        k2 = rotl64(k2, 33);
        k2 *= c1;
        h2 ^= k2;
    }
    if (rest > 0) {
        uint64_t k1 = load_tail(tail, rest < 8 ? rest : 8);
        k1 *= c1;
        k1 = rotl64(k1, 31);
        k1 *= c2;
        h1 ^= k1;
    }

    h1 ^= uint64_t(len);
    h2 ^= uint64_t(len);
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    memcpy(out, &h1, 8);
    memcpy(static_cast<uint8_t *>(out) + 8, &h2, 8);
}
