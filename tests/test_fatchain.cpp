// FAT entry access, cluster allocation and freeing on FAT12/16/32 volumes.
#include <gtest/gtest.h>

#include "blockdev.h"
#include "engine_fixture.h"
#include "internal.h"
#include "ramdrive.h"

using enginefx::EngineVolume;
using enginefx::VolumeLayout;

namespace {

struct TypeCase {
    const char *name;
    VolumeLayout layout;
    uint8_t type;
};

const TypeCase kTypes[] = {
    {"FAT12", {4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true}, FS_FAT12},
    {"FAT16", {8192, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 2, 512, true}, FS_FAT16},
    {"FAT32", {140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true}, FS_FAT32},
};

void PrintTo(const TypeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChainTest : public ::testing::TestWithParam<TypeCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FR_OK, ev.create(GetParam().layout));
        ASSERT_EQ(GetParam().type, ev.vol.fat_type);
        obj.volume = &ev.vol;
    }
    uint32_t get(uint32_t c) { return fat_entry_get(&obj, c); }

    EngineVolume ev;
    FatObjectInfo obj = {};
};

std::string type_name(const ::testing::TestParamInfo<TypeCase> &info)
{
    return info.param.name;
}

// Values that fit every entry width, on clusters that cover the start of
// the table, the sector boundaries of each width and the last cluster.
TEST_P(ChainTest, EntriesReadBackWhatWasWritten)
{
    const uint32_t last = ev.vol.fat_entry_count - 1;
    const uint32_t clusters[] = {3, 4, 127, 128, 255, 256, 340, 341, 342, last};
    auto value = [](uint32_t c) { return 0x100 + (c & 0x3FF); };   // fits 12 bits
    for (uint32_t c : clusters)
        ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, c, value(c))) << c;
    for (uint32_t c : clusters)
        EXPECT_EQ(value(c), get(c)) << c;

    // After a remount the values come from the drive, not from the window.
    ASSERT_EQ(FR_OK, volume_sync(&ev.vol));
    ASSERT_EQ(FR_OK, ev.remount());
    for (uint32_t c : clusters)
        EXPECT_EQ(value(c), get(c)) << c;
}

TEST_P(ChainTest, EndMarkEndsTheChainAndOutOfRangeClustersAreRefused)
{
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 10, CHAIN_END));
    EXPECT_GE(get(10), ev.vol.fat_entry_count);
    for (uint32_t c : {0u, 1u, ev.vol.fat_entry_count, 0xFFFFFFFFu}) {
        EXPECT_EQ(CLUSTER_INT_ERR, get(c)) << c;
        EXPECT_EQ(FR_INT_ERR, fat_entry_put(&ev.vol, c, 5)) << c;
        EXPECT_EQ(0u, cluster_first_sector(&ev.vol, c)) << c;
        EXPECT_EQ(FR_INT_ERR, chain_free(&obj, c, 0)) << c;
    }
    EXPECT_EQ(ev.vol.data_start, cluster_first_sector(&ev.vol, 2));
    EXPECT_EQ(ev.vol.data_start + ev.vol.cluster_size, cluster_first_sector(&ev.vol, 3));
}

TEST_P(ChainTest, GrowingChainsStayContiguousAndFreeingRestoresTheCount)
{
    uint32_t free_before = ev.vol.free_count;
    uint32_t first = chain_extend(&obj, 0);
    ASSERT_GE(first, 2u);
    uint32_t c = first;
    for (int i = 0; i < 4; i++) {
        uint32_t next = chain_extend(&obj, c);
        ASSERT_EQ(c + 1, next);
        c = next;
    }
    EXPECT_EQ((std::vector<uint32_t>{first, first + 1, first + 2, first + 3, first + 4}),
              ev.chain(first));
    EXPECT_EQ(first + 4, ev.vol.last_cluster);
    if (free_before != COUNT_UNKNOWN) {
        EXPECT_EQ(free_before - 5, ev.vol.free_count);
    }
    EXPECT_EQ(1, ev.vol.fsinfo_flags & 1);

    // Cutting after the second cluster keeps it as the new end.
    ASSERT_EQ(FR_OK, chain_free(&obj, first + 2, first + 1));
    EXPECT_EQ((std::vector<uint32_t>{first, first + 1}), ev.chain(first));
    for (uint32_t k = 2; k < 5; k++)
        EXPECT_EQ(0u, get(first + k));
    ASSERT_EQ(FR_OK, chain_free(&obj, first, 0));
    EXPECT_EQ(0u, get(first));
    EXPECT_EQ(0u, get(first + 1));
    EXPECT_EQ(free_before, ev.vol.free_count);
}

TEST_P(ChainTest, StretchingPrefersTheNextClusterThenTheHint)
{
    const uint32_t top = ev.vol.fat_entry_count - 1;
    // The highest cluster wraps to the first data cluster when that is free.
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, top, CHAIN_END));
    uint32_t wrapped = chain_extend(&obj, top);
    // Cluster 2 holds the FAT32 root directory.
    EXPECT_EQ(GetParam().type == FS_FAT32 ? 3u : 2u, wrapped);
    EXPECT_EQ(wrapped, get(top));

    // Behind cluster 50 sits a used cluster: the search goes on from the hint.
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 50, CHAIN_END));
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 51, CHAIN_END));
    ev.vol.last_cluster = 70;
    EXPECT_EQ(71u, chain_extend(&obj, 50));
    EXPECT_EQ(71u, get(50));
}

TEST_P(ChainTest, StretchingALinkedClusterReturnsTheLinkWithoutAllocating)
{
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 20, 30));
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 30, CHAIN_END));
    uint32_t free_before = ev.vol.free_count;
    uint32_t hint_before = ev.vol.last_cluster;
    EXPECT_EQ(30u, chain_extend(&obj, 20));
    EXPECT_EQ(free_before, ev.vol.free_count);
    EXPECT_EQ(hint_before, ev.vol.last_cluster);
    // A free cluster is not part of any chain.
    EXPECT_EQ(CLUSTER_INT_ERR, chain_extend(&obj, 40));
}

INSTANTIATE_TEST_SUITE_P(Types, ChainTest, ::testing::ValuesIn(kTypes), type_name);

// FAT12 entry 341 spans the last byte of the first FAT sector and the first
// byte of the second; its neighbours share nibbles with it.
TEST(Fat12Entries, EntryOnASectorBoundaryTouchesBothSectors)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true}));
    FatObjectInfo obj = {};
    obj.volume = &ev.vol;
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 340, 0x123));
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 342, 0x456));
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 341, 0xABC));
    std::vector<uint8_t> fat = ev.sectors(ev.vol.fat_start, 2);
    ASSERT_EQ(1024u, fat.size());
    EXPECT_EQ(0x23, fat[510]);
    EXPECT_EQ(0xC1, fat[511]);    // low nibble: entry 340, high nibble: entry 341
    EXPECT_EQ(0xAB, fat[512]);
    EXPECT_EQ(0x56, fat[513]);
    EXPECT_EQ(0x123u, fat_entry_get(&obj, 340));
    EXPECT_EQ(0xABCu, fat_entry_get(&obj, 341));
    EXPECT_EQ(0x456u, fat_entry_get(&obj, 342));
}

TEST(Fat32Entries, TopFourBitsAreKeptAndNeverReturned)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({140000, 1, FORMAT_FAT32 | FORMAT_NO_PARTITION, 0, 512, true}));
    FatObjectInfo obj = {};
    obj.volume = &ev.vol;
    ASSERT_EQ(FR_OK, window_move(&ev.vol, ev.vol.fat_start));
    st32(ev.vol.window + 5 * 4, 0xA0000000);
    ev.vol.window_dirty = 1;
    ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, 5, 0xF2345678));
    EXPECT_EQ(0x02345678u, fat_entry_get(&obj, 5));
    std::vector<uint8_t> fat = ev.sectors(ev.vol.fat_start);
    EXPECT_EQ(0xA2345678u, ld32(fat.data() + 5 * 4));
}

// A tiny FAT12 volume with every cluster but one in use.
class NearlyFullVolume : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FR_OK, ev.create({128, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 16, true}));
        obj.volume = &ev.vol;
        spare = ev.vol.fat_entry_count / 2;
        for (uint32_t c = 2; c < ev.vol.fat_entry_count; c++) {
            if (c != spare) {
                ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, c, CHAIN_END));
            }
        }
    }
    EngineVolume ev;
    FatObjectInfo obj = {};
    uint32_t spare = 0;
};

TEST_F(NearlyFullVolume, KnownCountStopsTheSearchOnceItReachesZero)
{
    ev.vol.free_count = 1;
    EXPECT_EQ(spare, chain_extend(&obj, 0));
    EXPECT_EQ(0u, ev.vol.free_count);
    // Any drive access would fail: a count of zero must not search.
    ASSERT_EQ(FR_OK, window_flush(&ev.vol));
    blockdev_fail_transfer(1);
    ev.vol.window_sector = SECTOR_NONE;
    EXPECT_EQ(CLUSTER_NONE, chain_extend(&obj, 0));
    EXPECT_EQ(0u, blockdev_transfer_count());
    blockdev_fail_transfer(0);
}

TEST_F(NearlyFullVolume, UnknownCountSearchesOnceAndStaysUnknown)
{
    ev.vol.free_count = COUNT_UNKNOWN;
    ev.vol.last_cluster = COUNT_UNKNOWN;
    EXPECT_EQ(spare, chain_extend(&obj, 0));
    EXPECT_EQ(COUNT_UNKNOWN, ev.vol.free_count);
    EXPECT_EQ(CLUSTER_NONE, chain_extend(&obj, 0));
    EXPECT_EQ(CLUSTER_NONE, chain_extend(&obj, spare));
    ASSERT_EQ(FR_OK, chain_free(&obj, spare, 0));
    EXPECT_EQ(COUNT_UNKNOWN, ev.vol.free_count);
    EXPECT_EQ(0u, fat_entry_get(&obj, spare));
}

TEST(ChainDriveFailures, ReadAndWriteFailuresBecomeDriveErrors)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({4096, 1, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true}));
    FatObjectInfo obj = {};
    obj.volume = &ev.vol;
    ASSERT_EQ(FR_OK, window_flush(&ev.vol));
    ev.vol.window_sector = SECTOR_NONE;

    blockdev_fail_transfer(1);
    EXPECT_EQ(CLUSTER_DISK_ERR, fat_entry_get(&obj, 2));
    blockdev_fail_transfer(1);
    EXPECT_EQ(CLUSTER_DISK_ERR, chain_extend(&obj, 0));
    blockdev_fail_transfer(1);
    EXPECT_EQ(FR_DISK_ERR, fat_entry_put(&ev.vol, 2, 3));

    // Entry 341 straddles two sectors: when loading the second one fails, the
    // first byte is already changed (in the engine's cache, written later).
    ASSERT_EQ(FR_OK, window_move(&ev.vol, ev.vol.fat_start));
    blockdev_fail_transfer(1);   // reading the second sector
    EXPECT_EQ(FR_DISK_ERR, fat_entry_put(&ev.vol, 341, 0xABC));
    blockdev_fail_transfer(0);
    EXPECT_EQ(0xC0, ev.sectors(ev.vol.fat_start)[511] & 0xF0);
}

TEST(ClusterZeroFill, ClearsEverySectorAndLeavesTheFirstInTheWindow)
{
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.create({8192, 4, FORMAT_FAT | FORMAT_NO_PARTITION, 0, 512, true}));
    uint32_t first = cluster_first_sector(&ev.vol, 7);
    ASSERT_TRUE(ramdrive::write(first, std::vector<uint8_t>(5 * 512, 0xAA)));
    ASSERT_EQ(FR_OK, cluster_zero_fill(&ev.vol, 7));
    EXPECT_EQ(first, ev.vol.window_sector);
    EXPECT_EQ(0, ev.vol.window_dirty);
    EXPECT_EQ(std::vector<uint8_t>(4 * 512, 0), ev.sectors(first, 4));
    EXPECT_EQ(std::vector<uint8_t>(512, 0xAA), ev.sectors(first + 4));

    // A cluster outside the volume writes nothing.
    blockdev_fail_transfer(1);
    EXPECT_NE(FR_OK, cluster_zero_fill(&ev.vol, ev.vol.fat_entry_count));
    EXPECT_EQ(0u, blockdev_transfer_count());
    blockdev_fail_transfer(0);
}

TEST(RoundUp, RoundsToTheNextMultiple)
{
    struct Case {
        uint64_t value, unit, expected;
    };
    const Case cases[] = {
        {0, 0x100000, 0},
        {1, 0x100000, 0x100000},
        {0x100000, 0x100000, 0x100000},
        {0x100001, 0x100000, 0x200000},
        {12345, 0, 12345},
        {0x1FFFFFFFFull, 512, 0x200000000ull},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, round_up_u64(c.value, c.unit)) << c.value << " / " << c.unit;
}

}  // namespace
