// The code page 936 tables and the conversions that search them.
#include <gtest/gtest.h>

#include "internal.h"

namespace {

// Both tables are flat arrays of 16-bit pairs, the sorted key first and its counterpart second, so
// pair 1 sits at elements 2 and 3. An index equal to CP936_PAIR_COUNT is allowed and reads the
// closing zeros.
uint16_t key(const uint16_t *table, uint32_t index)
{
    return table[index * 2];
}

uint16_t partner(const uint16_t *table, uint32_t index)
{
    return table[index * 2 + 1];
}

TEST(Cp936Tables, BothHoldAllPairsSortedAndClosedByZeros)
{
    const struct {
        const char *name;
        const uint16_t *table;
    } tables[] = {{"by code", cp936_code_to_unit}, {"by unit", cp936_unit_to_code}};
    for (const auto &t : tables) {
        SCOPED_TRACE(t.name);
        for (uint32_t i = 0; i < CP936_PAIR_COUNT; ++i) {
            ASSERT_GE(key(t.table, i), 0x80) << "pair " << i;
            ASSERT_NE(partner(t.table, i), 0) << "pair " << i;
            if (i > 0) {
                // Strictly less, so a duplicate key fails as well as one out of order; a search by
                // halves relies on this order.
                ASSERT_LT(key(t.table, i - 1), key(t.table, i)) << "pair " << i;
            }
        }
        EXPECT_EQ(key(t.table, CP936_PAIR_COUNT), 0);
        EXPECT_EQ(partner(t.table, CP936_PAIR_COUNT), 0);
    }
}

TEST(Cp936Tables, CodesAreTheEuroByteAndDoubleByteCodes)
{
    EXPECT_EQ(key(cp936_code_to_unit, 0), 0x80);
    EXPECT_EQ(partner(cp936_code_to_unit, 0), 0x20AC);
    EXPECT_EQ(key(cp936_code_to_unit, 1), 0x8140);
    EXPECT_EQ(key(cp936_code_to_unit, CP936_PAIR_COUNT - 1), 0xFE4F);
    // Pair 0 is the single byte 0x80 and has no trail byte, so the check starts at pair 1. For
    // 0x8140 the trail is 0x40, the lowest one accepted; 0x7F and 0xFF are refused.
    for (uint32_t i = 1; i < CP936_PAIR_COUNT; ++i) {
        uint16_t code = key(cp936_code_to_unit, i);
        uint8_t trail = code & 0xFF;
        ASSERT_TRUE((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE))
            << std::hex << code;
    }
}

// The conversions give up after 16 probes, so a full round trip of every pair
// also shows that no look-up needs more.
TEST(Cp936Tables, EveryPairRoundTripsThroughBothConversions)
{
    for (uint32_t i = 0; i < CP936_PAIR_COUNT; ++i) {
        uint16_t code = key(cp936_code_to_unit, i);
        uint16_t unit = partner(cp936_code_to_unit, i);
        ASSERT_EQ(oem_to_unicode(code, CODE_PAGE_936), unit) << std::hex << code;
        ASSERT_EQ(unicode_to_oem(unit, CODE_PAGE_936), code) << std::hex << unit;
        // This key comes from the other table, so a unit listed only there is caught too. Without
        // a code it would turn into 0, which cannot equal a key of 0x80 or more.
        uint16_t by_unit = key(cp936_unit_to_code, i);
        ASSERT_EQ(oem_to_unicode(unicode_to_oem(by_unit, CODE_PAGE_936), CODE_PAGE_936), by_unit)
            << std::hex << by_unit;
    }
}

TEST(Cp936Conversions, AsciiPassesUnknownAndForeignGiveZero)
{
    for (uint32_t c = 0; c < 0x80; ++c) {
        EXPECT_EQ(oem_to_unicode(c, CODE_PAGE_936), c);
        // Page 437 here shows that ASCII passes whatever the page, while the last two rows below
        // expect 0 from it for anything higher.
        EXPECT_EQ(unicode_to_oem(c, 437), c);
    }
    // The wide inputs guard against truncation: 0x18140 cut to 16 bits would be 0x8140, a code the
    // table holds.
    const struct {
        const char *what;
        uint16_t result;
    } zeros[] = {
        {"byte 0xFF", oem_to_unicode(0xFF, CODE_PAGE_936)},
        {"user-defined code", oem_to_unicode(0xAAA1, CODE_PAGE_936)},
        {"below the first double-byte code", oem_to_unicode(0x813F, CODE_PAGE_936)},
        {"above the last code", oem_to_unicode(0xFE50, CODE_PAGE_936)},
        {"code wider than 16 bits", oem_to_unicode(0x18140, CODE_PAGE_936)},
        {"unit without a code", unicode_to_oem(0x00C9, CODE_PAGE_936)},
        {"unit above the table", unicode_to_oem(0xFFFF, CODE_PAGE_936)},
        {"unit beyond 16 bits", unicode_to_oem(0x14E2D, CODE_PAGE_936)},
        {"other code page, code", oem_to_unicode(0xD6D0, 437)},
        {"other code page, unit", unicode_to_oem(0x4E2D, 437)},
    };
    for (const auto &z : zeros) EXPECT_EQ(z.result, 0) << z.what;
}

}  // namespace
