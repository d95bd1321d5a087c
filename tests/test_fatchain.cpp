// FAT entry access, cluster allocation and freeing on FAT12/16/32 volumes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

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

// Runs of clusters asked for at once. Positions are counted from an anchor:
// the entry that starts the second FAT sector (FAT12's entry 341 straddles
// the first two, FAT16's 256 and FAT32's 128 start the second) or the last
// cluster of the volume.
enum Anchor { AT_SECTOR, AT_END };
constexpr int64_t NEW_CHAIN = INT64_MIN;

struct Span {
    int64_t from, to;   // inclusive
};

struct RunCase {
    const char *name;
    Anchor anchor;
    std::vector<Span> spans;   // used by other chains; with `full`, the only free ones
    bool full;
    int64_t chain_end;         // the one-cluster chain that grows, or NEW_CHAIN
    int64_t linked;            // where chain_end already links to (0: it is the end)
    int64_t hint;              // the volume's last allocated cluster
    uint32_t known_free;       // a free count the volume believes (0: the true count)
    uint32_t want;
    int64_t first;             // what the first request gives
    uint32_t count;
    bool none;                 // it gives CLUSTER_NONE instead
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

// What a series of requests left on a volume.
struct Allocation {
    uint32_t first = 0, count = 0;         // the first request's answer
    std::vector<uint32_t> clusters;        // every cluster handed out, in order
    uint32_t stop = 0;                     // the failure that ended the series (0: none)
    uint32_t last_cluster = 0, free_count = 0;
    std::vector<uint8_t> fat;
    std::vector<uint32_t> chain;           // the grown chain as the FAT holds it
};

class RunTest : public ::testing::TestWithParam<std::tuple<TypeCase, RunCase>> {
protected:
    uint32_t at(int64_t offset) const
    {
        const RunCase &c = std::get<1>(GetParam());
        const uint8_t type = std::get<0>(GetParam()).type;
        const int64_t base = c.anchor == AT_END ? ev.vol.fat_entry_count - 1
                                                : (type == FS_FAT12 ? 341 : type == FS_FAT16 ? 256 : 128);
        return static_cast<uint32_t>(base + offset);
    }

    // Lays the case out on a fresh volume and asks for `want` clusters,
    // in runs or one at a time, until they are all there or none is left.
    void allocate(bool runs, Allocation *out)
    {
        const RunCase &c = std::get<1>(GetParam());
        ASSERT_EQ(FR_OK, ev.create(std::get<0>(GetParam()).layout));
        FatObjectInfo obj = {};
        obj.volume = &ev.vol;
        const uint32_t root = ev.vol.root_dir_cluster;
        auto inside = [&](uint32_t k) {
            for (const Span &s : c.spans)
                if (k >= at(s.from) && k <= at(s.to))
                    return true;
            return false;
        };
        for (uint32_t k = 2; k < ev.vol.fat_entry_count; k++) {
            if (k != root && (c.full ? !inside(k) : inside(k))) {
                ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, k, CHAIN_END));
            }
        }
        uint32_t end = 0;
        if (c.chain_end != NEW_CHAIN) {
            end = at(c.chain_end);
            ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, end, c.linked ? at(c.linked) : CHAIN_END));
            if (c.linked) {
                ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, at(c.linked), CHAIN_END));
            }
        }
        ev.vol.free_count = COUNT_UNKNOWN;
        ASSERT_EQ(FR_OK, volume_count_free(&ev.vol));
        if (c.known_free)
            ev.vol.free_count = c.known_free;
        ev.vol.last_cluster = at(c.hint);

        uint32_t behind = end;
        while (out->clusters.size() < c.want) {
            uint32_t n = 1;
            const uint32_t left = c.want - static_cast<uint32_t>(out->clusters.size());
            const uint32_t got = runs ? chain_extend_run(&obj, behind, left, &n) : chain_extend(&obj, behind);
            if (out->clusters.empty() && out->stop == 0) {
                out->first = got;
                out->count = is_chain_failure(got) ? 0 : n;
            }
            if (is_chain_failure(got)) {
                out->stop = got == CLUSTER_NONE ? 0xDEAD : got;
                break;
            }
            ASSERT_GE(n, 1u);
            ASSERT_LE(n, left);
            for (uint32_t k = 0; k < n; k++)
                out->clusters.push_back(got + k);
            behind = got + n - 1;
        }
        out->last_cluster = ev.vol.last_cluster;
        out->free_count = ev.vol.free_count;
        out->fat = ev.sectors(ev.vol.fat_start, static_cast<uint32_t>(ev.vol.fat_size));
        const uint32_t start = end ? end : out->clusters.empty() ? 0 : out->clusters.front();
        if (start)
            out->chain = ev.chain(start);
        ev.release();
    }

    EngineVolume ev;
};

// A run is what single requests, each behind the cluster the one before
// gave, would take: the same clusters in the same order, the same FAT bytes
// (the second copy is written from the first), hint and free count.
TEST_P(RunTest, TakesWhatSingleRequestsTake)
{
    const RunCase &c = std::get<1>(GetParam());
    Allocation runs;
    Allocation singles;
    allocate(true, &runs);
    allocate(false, &singles);
    if (HasFatalFailure())
        return;
    if (c.none) {
        EXPECT_EQ(CLUSTER_NONE, runs.first);
    } else {
        // Positions are only known on a fresh volume: read them again.
        ASSERT_EQ(FR_OK, ev.create(std::get<0>(GetParam()).layout));
        EXPECT_EQ(at(c.first), runs.first);
        ev.release();
        EXPECT_EQ(c.count, runs.count);
    }
    EXPECT_EQ(singles.clusters, runs.clusters);
    EXPECT_EQ(singles.stop, runs.stop);
    EXPECT_EQ(singles.last_cluster, runs.last_cluster);
    EXPECT_EQ(singles.free_count, runs.free_count);
    EXPECT_TRUE(singles.fat == runs.fat) << "the FATs differ";
    // The chain holds what was handed out behind its old end, and ends there.
    std::vector<uint32_t> expected = runs.clusters;
    if (c.chain_end != NEW_CHAIN && !runs.chain.empty())
        expected.insert(expected.begin(), runs.chain.front());
    EXPECT_EQ(expected, runs.chain);
}

const RunCase kRunCases[] = {
    // The free clusters right behind the chain.
    {"FollowsTheChain", AT_SECTOR, {}, false, -10, 0, -10, 0, 4, -9, 4, false},
    {"CrossesAFatSector", AT_SECTOR, {}, false, -3, 0, -3, 0, 8, -2, 8, false},
    // A used cluster ends the run; the next one searches on from there.
    {"BrokenByUsedClusters", AT_SECTOR, {{-1, -1}, {2, 3}}, false, -4, 0, -4, 0, 10, -3, 2, false},
    // A busy next cluster sends the search to the hint.
    {"BusyNextClusterGoesToTheHint", AT_SECTOR, {{-9, -9}}, false, -10, 0, 5, 0, 4, 6, 4, false},
    {"NewChainAfterTheHint", AT_SECTOR, {{1, 2}}, false, NEW_CHAIN, 0, 0, 0, 5, 3, 5, false},
    // The run stops at the last cluster; what follows wraps to the start.
    {"StopsAtTheVolumesEnd", AT_END, {}, false, -3, 0, -3, 0, 6, -2, 3, false},
    // A free count the volume believes ends the run where single requests
    // would end.
    {"KnownCountEndsTheRun", AT_SECTOR, {}, false, -4, 0, -4, 2, 5, -3, 2, false},
    // The volume fills part-way: what is free is taken, then nothing is.
    {"VolumeFillsPartWay", AT_SECTOR, {{-2, 0}, {5, 5}}, true, -3, 0, -3, 0, 10, -2, 3, false},
    {"FullVolume", AT_SECTOR, {}, true, -3, 0, -3, 0, 3, 0, 0, true},
    // A chain that already goes on is followed, not grown.
    {"ChainThatGoesOnIsFollowed", AT_SECTOR, {}, false, -4, 7, -4, 0, 3, 7, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Types, RunTest, ::testing::Combine(::testing::ValuesIn(kTypes), ::testing::ValuesIn(kRunCases)),
                         [](const ::testing::TestParamInfo<RunTest::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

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
