// Bit layouts of the shared records as the compiler lays them out: the id,
// the ref's packed first word, the type byte, and the cut of a hash.
#include <gtest/gtest.h>

#include <cstring>

#include "zel.private.h"

namespace {

uint32_t first_word(const ZEL_REF_MMAP &ref)
{
    uint32_t w;
    memcpy(&w, &ref, 4);
    return w;
}

ZEL_HASH hash_with(uint8_t win, uint16_t u16_1, uint16_t u16_2, uint32_t u32_2)
{
    ZEL_HASH h;
    memset(&h, 0, sizeof h);
    h.u16[1] = u16_1;
    h.u16[2] = u16_2;
    h.u32[2] = u32_2;
    h.u08[0] = win;
    return h;
}

} // namespace

TEST(Layout, IdBitFields)
{
    struct Case {
        uint32_t win, tab, row, ref, as_u32;
    } cases[] = {
        {3, 0x123, 0x45, 7, 3u | 0x123u << 8 | 0x45u << 19 | 7u << 28},
        {255, 0, 0, 0, 0x000000FFu},
        {0, 2047, 0, 0, 0x0007FF00u},
        {0, 0, 511, 0, 0x0FF80000u},
        {0, 0, 0, 15, 0xF0000000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.as_u32);
        ZEL_UID uid;
        uid.as_u32 = 0;
        uid.as_part.win = c.win;
        uid.as_part.tab = c.tab;
        uid.as_part.row = c.row;
        uid.as_part.ref = c.ref;
        EXPECT_EQ(uid.as_u32, c.as_u32);
        EXPECT_EQ(zel_uid_make(c.win, c.tab, c.row, c.ref), c.as_u32);

        uid.as_u32 = c.as_u32;
        EXPECT_EQ(uid.as_part.win, c.win);
        EXPECT_EQ(uid.as_part.tab, c.tab);
        EXPECT_EQ(uid.as_part.row, c.row);
        EXPECT_EQ(uid.as_part.ref, c.ref);
    }
}

// Only the last slot of the last row of the last tab2 of the last window
// would read as "no id".
TEST(Layout, OnlyTheLastSlotCollidesWithNoId)
{
    EXPECT_EQ(ZEL_UID_NONE, 0xFFFFFFFFu);
    EXPECT_TRUE(zel_uid_is_reserved_slot(255, 2047, 511, 15));
    EXPECT_FALSE(zel_uid_is_reserved_slot(254, 2047, 511, 15));
    EXPECT_FALSE(zel_uid_is_reserved_slot(255, 2046, 511, 15));
    EXPECT_FALSE(zel_uid_is_reserved_slot(255, 2047, 510, 15));
    EXPECT_FALSE(zel_uid_is_reserved_slot(255, 2047, 511, 14));
}

TEST(Layout, RefFirstWordHoldsTab2LowAndCheckValueHigh)
{
    ZEL_REF_MMAP ref;
    memset(&ref, 0, sizeof ref);
    ref.tab = 0x7FF;
    EXPECT_EQ(first_word(ref), 0x000007FFu);
    ref.tab = 0;
    ref.rnd = 0x1FFFFF;
    EXPECT_EQ(first_word(ref), 0xFFFFF800u);
    ref.tab = 0x123;
    ref.rnd = 0x54321;
    ref.pos = 0x01020304;
    uint8_t bytes[8];
    memcpy(bytes, &ref, 8);
    EXPECT_EQ(first_word(ref), 0x123u | 0x54321u << 11);
    const uint8_t pos_le[4] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(memcmp(bytes + 4, pos_le, 4), 0);
    // The one-word writes of puts, splits and compaction give the bytes the
    // bit-fields give, and leave the position alone.
    const uint32_t cases[][2] = {{0, 0}, {0x7FF, 0}, {0, 0x1FFFFF}, {0x7FF, 0x1FFFFF}, {0x123, 0x54321}, {1, 1}};
    for (const auto &c : cases) {
        ZEL_REF_MMAP by_fields, by_word, copied;
        memset(&by_fields, 0xA5, sizeof by_fields);
        memset(&by_word, 0xA5, sizeof by_word);
        memset(&copied, 0x5A, sizeof copied);
        by_fields.tab = c[0] & 0x7FF;
        by_fields.rnd = c[1] & 0x1FFFFF;
        zel_ref_set_word(by_word, zel_ref_word(c[0], c[1]));
        EXPECT_EQ(memcmp(&by_fields, &by_word, sizeof by_word), 0) << c[0] << " " << c[1];
        zel_ref_copy_word(copied, by_word);
        EXPECT_EQ(first_word(copied), first_word(by_word));
        EXPECT_EQ(copied.pos, 0x5A5A5A5Au);
    }
}

TEST(Layout, TypeByteOfALiveRecord)
{
    ZEL_DATA_TYPE t;
    t.as_u08 = ZEL_DATA_TYPE_LIVE;
    EXPECT_EQ(ZEL_DATA_TYPE_LIVE, 0x3E);
    EXPECT_EQ(t.as_type.key_type, ZEL_KEY_TYPE_KEY_IS_STR32);
    EXPECT_EQ(t.as_type.val_type, ZEL_KEY_TYPE_VAL_IS_STR32);
    EXPECT_EQ(t.as_type.extended, 0);

    t.as_u08 = 0;
    t.as_type.extended = 1;
    EXPECT_EQ(t.as_u08, 0x80);
    t.as_u08 = ZEL_DATA_TYPE_DELETED;
    EXPECT_EQ(t.as_u08, 0xFF);
}

// Each part of a key's place comes from its own bits; the others are ignored.
TEST(Layout, CutOfTheHash)
{
    struct Case {
        ZEL_HASH h;
        uint32_t win, tab2, row, rnd;
    } cases[] = {
        {hash_with(0, 0xF800, 0xFE00, 0xFFE00000u), 0, 0, 0, 0},
        {hash_with(0xAB, 0x07FF, 0x01FF, 0x001FFFFFu), 0xAB, 2047, 511, 0x1FFFFF},
        {hash_with(1, 0xFFFF, 0xFFFF, 0xFFFFFFFFu), 1, 2047, 511, 0x1FFFFF},
        {hash_with(0, 0x0801, 0x0203, 0x00200005u), 0, 1, 3, 5},
    };
    for (Case &c : cases) {
        // Bits outside the four fields must not matter either.
        ZEL_HASH noisy = c.h;
        noisy.u08[1] = 0x5A;
        noisy.u16[3] = 0xFFFF;
        noisy.u32[3] = 0xFFFFFFFFu;
        for (const ZEL_HASH &h : {c.h, noisy}) {
            ZEL_POS p = zel_pos_from_hash(h);
            EXPECT_EQ(p.win, c.win);
            EXPECT_EQ(p.tab2, c.tab2);
            EXPECT_EQ(p.row, c.row);
            EXPECT_EQ(p.rnd, c.rnd);
        }
    }
}
