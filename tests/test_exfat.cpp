// exFAT volumes made by mkfs.exfat: the engine adds directories, files and a
// label; fsck.exfat must accept the result and an independent reader of the
// raw structures must find exactly what was written.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "exfat_reader.h"
#include "internal.h"
#include "oracles.h"

using enginefx::EngineVolume;
using enginefx::pattern;
using oracle::fsck_exfat;
using oracle::RawExfat;

namespace {

constexpr uint8_t CREATE = OPEN_READ | OPEN_WRITE | OPEN_CREATE_ALWAYS;

// An empty exFAT image of `bytes` bytes with clusters of `cluster_bytes`.
std::vector<uint8_t> make_exfat(const std::string &dir, uint64_t bytes, uint32_t cluster_bytes)
{
    std::string image = dir + "/fresh.img";
    std::string output;
    std::string command = "truncate -s " + std::to_string(bytes) + " " + oracle::shell_quote(image) +
                          " && mkfs.exfat -c " + std::to_string(cluster_bytes) + " " +
                          oracle::shell_quote(image);
    if (oracle::run_command(command, &output) != 0)
        return {};
    return oracle::read_file(image);
}

// A fresh mkfs.exfat volume mounted by the engine, and the tree expected
// on it.
class ExfatFixture : public ::testing::Test {
protected:
    void open(uint32_t cluster_bytes)
    {
        std::vector<uint8_t> fresh = make_exfat(dir, image_bytes, cluster_bytes);
        ASSERT_FALSE(fresh.empty()) << "mkfs.exfat failed";
        ASSERT_EQ(FR_OK, ev.load(fresh));
        ASSERT_EQ(FS_EXFAT, ev.vol.fat_type);
    }

    // Writes the drive back into an image file and runs fsck.exfat over it.
    std::vector<uint8_t> check_with_fsck()
    {
        std::vector<uint8_t> image = ev.dump(image_bytes);
        std::string path = temp.path + "/after.img";
        EXPECT_TRUE(oracle::write_file(path, image));
        std::string report;
        EXPECT_TRUE(fsck_exfat(path, &report)) << report;
        EXPECT_EQ("", RawExfat(image).faults());
        return image;
    }

    FRESULT put(const std::string &engine_path, const std::string &host_path, size_t size)
    {
        std::vector<uint8_t> data = pattern(size, static_cast<uint32_t>(expected.size() + 1));
        expected[host_path] = std::string(data.begin(), data.end());
        return enginefx::write_whole_file(engine_path.c_str(), data);
    }
    FRESULT mkdir(const std::string &engine_path, const std::string &host_path)
    {
        expected[host_path] = "<dir>";
        return fat_mkdir(engine_path.c_str());
    }

    const uint64_t image_bytes = 8 << 20;
    enginefx::TempDir temp;
    const std::string &dir = temp.path;
    EngineVolume ev;
    std::map<std::string, std::string> expected;
};

class ExfatVolume : public ExfatFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        open(GetParam());
    }
};

class ExfatSmallClusters : public ExfatFixture {
protected:
    void SetUp() override
    {
        NEEDS_LINUX_ORACLES();
        open(512);
    }
};

TEST_P(ExfatVolume, DirectoriesFilesAndLabelPassFsckAndReadBack)
{
    const uint32_t cluster = GetParam();
    ASSERT_EQ(FR_OK, fat_set_label("exFAT Vol"));
    ASSERT_EQ(FR_OK, mkdir("/a", "/a"));
    ASSERT_EQ(FR_OK, mkdir("/a/b", "/a/b"));
    ASSERT_EQ(FR_OK, mkdir("/中文目录", "/中文目录"));
    ASSERT_EQ(FR_OK, put("/a/b/small.txt", "/a/b/small.txt", 100));
    ASSERT_EQ(FR_OK, put("/a/empty.txt", "/a/empty.txt", 0));
    ASSERT_EQ(FR_OK, put("/中文目录/中文.txt", "/中文目录/中文.txt", 5000));
    ASSERT_EQ(FR_OK, put("/Mixed Case Name.Data", "/Mixed Case Name.Data", 3 * cluster + 17));
    // Rewriting a file frees its old, longer chain.
    ASSERT_EQ(FR_OK, put("/a/shrinks.bin", "/a/shrinks.bin", 9 * cluster));
    ASSERT_EQ(FR_OK, put("/a/shrinks.bin", "/a/shrinks.bin", cluster + 1));

    // A directory filled beyond its first clusters, and the longest name.
    ASSERT_EQ(FR_OK, mkdir("/many", "/many"));
    for (int i = 0; i < 60; i++) {
        std::string name = "/many/f" + std::to_string(i);
        ASSERT_EQ(FR_OK, put(name, name, static_cast<size_t>(i)));
    }
    std::string longest(255, 'n');
    ASSERT_EQ(FR_OK, put("/many/" + longest, "/many/" + longest, 10));
    EXPECT_EQ(FR_EXIST, fat_mkdir("/MANY"));
    EXPECT_EQ(FR_NO_PATH, fat_mkdir("/a/small.txt/x"));

    // Reopen everything through the engine after a remount.
    ASSERT_EQ(FR_OK, ev.remount());
    FatFile file = {};
    EXPECT_EQ(FR_OK, fat_open(&file, "/A/B/SMALL.TXT", OPEN_READ));
    EXPECT_EQ(100u, file.obj.size);
    EXPECT_EQ(FR_OK, fat_open(&file, ("/many/" + longest).c_str(), OPEN_READ));

    std::vector<uint8_t> image = check_with_fsck();
    RawExfat raw(image);
    EXPECT_EQ("exFAT Vol", raw.label());
    std::map<std::string, std::string> found = raw.tree();
    EXPECT_EQ(expected.size(), found.size());
    for (const auto &[path, content] : expected) {
        auto it = found.find(path);
        ASSERT_NE(found.end(), it) << path;
        EXPECT_TRUE(it->second == content) << path;
    }
}

// Two files written in turns: the first one's chain jumps over the second's
// cluster, so its links must reach the FAT when it is synchronised.
TEST_P(ExfatVolume, InterleavedWritesLeaveAFragmentedChainInTheFat)
{
    const uint32_t cluster = GetParam();
    FatFile a = {}, b = {};
    ASSERT_EQ(FR_OK, fat_open(&a, "/a.bin", CREATE));
    ASSERT_EQ(FR_OK, fat_open(&b, "/b.bin", CREATE));
    std::vector<uint8_t> data_a = pattern(4 * cluster, 1);
    std::vector<uint8_t> data_b = pattern(cluster, 2);
    uint32_t written = 0;
    ASSERT_EQ(FR_OK, fat_write(&a, data_a.data(), 2 * cluster, &written));
    EXPECT_EQ(CHAIN_CONTIGUOUS, a.obj.exfat.chain_status);
    ASSERT_EQ(FR_OK, fat_write(&b, data_b.data(), cluster, &written));
    ASSERT_EQ(FR_OK, fat_write(&a, data_a.data() + 2 * cluster, 2 * cluster, &written));
    EXPECT_EQ(CHAIN_FRAGMENTED, a.obj.exfat.chain_status);
    EXPECT_EQ(1u, a.obj.exfat.first_fragment_length);
    uint32_t start = a.obj.start_cluster;
    ASSERT_EQ(FR_OK, fat_close(&a));
    ASSERT_EQ(FR_OK, fat_close(&b));
    EXPECT_EQ(CHAIN_IN_FAT, a.obj.exfat.chain_status);

    std::vector<uint8_t> image = check_with_fsck();
    RawExfat raw(image);
    EXPECT_EQ(start + 1, raw.fat(start));
    EXPECT_EQ(start + 3, raw.fat(start + 1));
    EXPECT_EQ(start + 4, raw.fat(start + 3));
    EXPECT_EQ(0xFFFFFFFFu, raw.fat(start + 4));
    std::map<std::string, std::string> found = raw.tree();
    EXPECT_TRUE(found["/a.bin"] == std::string(data_a.begin(), data_a.end()));
    EXPECT_TRUE(found["/b.bin"] == std::string(data_b.begin(), data_b.end()));
}

// A set of 19 entries stretches a full one-sector-cluster directory twice.
// fsck.exfat 1.2.0 cannot read a set that spans three clusters, so the
// independent reader alone judges the result.
TEST_F(ExfatSmallClusters, OneEntrySetMayStretchADirectoryTwice)
{
    ASSERT_EQ(FR_OK, mkdir("/d", "/d"));
    // Five sets of three entries leave the last slot of the first cluster;
    // their data clusters make the directory's chain jump when it grows.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(FR_OK, put("/d/" + std::to_string(i), "/d/" + std::to_string(i), 1));
    std::string longest(255, 'L');
    ASSERT_EQ(FR_OK, put("/d/" + longest, "/d/" + longest, 1));
    ASSERT_EQ(FR_OK, put("/d/after", "/d/after", 1));
    ASSERT_EQ(FR_OK, ev.remount());
    FatFile file = {};
    EXPECT_EQ(FR_OK, fat_open(&file, ("/d/" + longest).c_str(), OPEN_READ));
    std::map<std::string, std::string> found = RawExfat(ev.dump(image_bytes)).tree();
    EXPECT_EQ(expected, found);
}

// Both times go into the file entry of the set, whose checksum must follow:
// fsck.exfat checks it, and the engine refuses a set whose sum is wrong.
TEST_P(ExfatVolume, SetTimesRewritesTheEntrySet)
{
    ASSERT_EQ(FR_OK, mkdir("/d", "/d"));
    ASSERT_EQ(FR_OK, put("/d/a long file name.txt", "/d/a long file name.txt", 10));
    const uint32_t stamp = 0x2A430000 | 11 << 11 | 55 << 5 | 25;
    // Every time carries the engine's zone: UTC+1 is four steps of 15 minutes.
    fat_set_time_zone(0x80 | 4);
    // The file's time is one second and 370 ms past the stamp's two seconds.
    ASSERT_EQ(FR_OK, fat_set_times("/d/a long file name.txt", stamp >> 16, stamp & 0xFFFF, 137));
    ASSERT_EQ(FR_OK, fat_set_times("/d", stamp >> 16, stamp & 0xFFFF, 0));
    EXPECT_EQ(FR_INVALID_NAME, fat_set_times("/", stamp >> 16, stamp & 0xFFFF, 0));
    ASSERT_EQ(FR_OK, ev.remount());
    for (const char *path : {"/d/a long file name.txt", "/d"}) {
        std::vector<uint8_t> set;
        ASSERT_EQ(FR_OK, ev.entry(path, &set)) << path;
        EXPECT_EQ(stamp, ld32(&set[XDIR_CREATE_TIME])) << path;
        EXPECT_EQ(stamp, ld32(&set[XDIR_MODIFY_TIME])) << path;
        EXPECT_EQ(stamp, ld32(&set[XDIR_ACCESS_TIME])) << path;
        const uint8_t ten_ms = std::string(path) == "/d" ? 0 : 137;
        EXPECT_EQ(ten_ms, set[XDIR_CREATE_TENTHS]) << path;
        EXPECT_EQ(ten_ms, set[XDIR_MODIFY_TENTHS]) << path;
        for (uint32_t zone : {XDIR_CREATE_ZONE, XDIR_MODIFY_ZONE, XDIR_ACCESS_ZONE})
            EXPECT_EQ(0x84, set[zone]) << path;
    }
    fat_set_time_zone(0);
    std::map<std::string, std::string> found = RawExfat(check_with_fsck()).tree();
    EXPECT_EQ(expected, found);
}

TEST_P(ExfatVolume, LabelRulesAndRemoval)
{
    EXPECT_EQ(FR_INVALID_NAME, fat_set_label("TWELVE CHARS"));
    EXPECT_EQ(FR_INVALID_NAME, fat_set_label("a*b"));
    ASSERT_EQ(FR_OK, fat_set_label("中文 mixed"));
    EXPECT_EQ("中文 mixed", RawExfat(check_with_fsck()).label());
    ASSERT_EQ(FR_OK, fat_set_label(""));
    EXPECT_EQ("", RawExfat(check_with_fsck()).label());
}

INSTANTIATE_TEST_SUITE_P(ClusterBytes, ExfatVolume, ::testing::Values(512u, 4096u),
                         [](const auto &info) { return std::to_string(info.param); });

// The allocation bitmap refuses double allocation and double freeing; the
// free search starts where it is told and wraps around.
TEST(ExfatBitmap, SetRunAndFindFree)
{
    NEEDS_LINUX_ORACLES();
    enginefx::TempDir temp;
    std::vector<uint8_t> fresh = make_exfat(temp.path, 8 << 20, 4096);
    ASSERT_FALSE(fresh.empty());
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.load(fresh));
    FatVolume *vol = &ev.vol;
    const uint32_t last = vol->fat_entry_count - 1;

    uint32_t first_free = bitmap_find_free(vol, 2, 1);
    ASSERT_GE(first_free, 2u);
    EXPECT_EQ(FR_INT_ERR, bitmap_set_run(vol, first_free - 1, 1, 1));   // already in use
    EXPECT_EQ(FR_INT_ERR, bitmap_set_run(vol, first_free, 1, 0));       // already free
    EXPECT_EQ(FR_INT_ERR, bitmap_set_run(vol, last, 2, 1));             // beyond the volume

    // A run across a byte boundary, then searching for runs around it.
    ASSERT_EQ(FR_OK, bitmap_set_run(vol, 100, 10, 1));
    EXPECT_EQ(110u, bitmap_find_free(vol, 100, 1));
    EXPECT_EQ(110u, bitmap_find_free(vol, 95, 6));
    EXPECT_EQ(95u, bitmap_find_free(vol, 95, 5));
    ASSERT_EQ(FR_OK, bitmap_set_run(vol, 100, 10, 0));
    EXPECT_EQ(100u, bitmap_find_free(vol, 100, 10));

    // From the last cluster the search wraps to the start of the heap.
    ASSERT_EQ(FR_OK, bitmap_set_run(vol, last, 1, 1));
    EXPECT_EQ(first_free, bitmap_find_free(vol, last, 1));
    EXPECT_EQ(first_free, bitmap_find_free(vol, 0, 1));
}

TEST(ExfatChains, ContiguousChainsLiveOutsideTheFatUntilTheyJump)
{
    NEEDS_LINUX_ORACLES();
    enginefx::TempDir temp;
    std::vector<uint8_t> fresh = make_exfat(temp.path, 8 << 20, 4096);
    ASSERT_FALSE(fresh.empty());
    EngineVolume ev;
    ASSERT_EQ(FR_OK, ev.load(fresh));
    FatObjectInfo obj = {};
    obj.volume = &ev.vol;
    const uint32_t bytes = ev.vol.cluster_size * 512;

    uint32_t c = chain_extend(&obj, 0);
    ASSERT_GE(c, 2u);
    obj.start_cluster = c;
    obj.size = bytes;
    EXPECT_EQ(CHAIN_CONTIGUOUS, obj.exfat.chain_status);
    EXPECT_EQ(0x7FFFFFFFu, fat_entry_get(&obj, c));
    EXPECT_EQ(c + 1, chain_extend(&obj, c));
    obj.size = 2 * bytes;
    EXPECT_EQ(CHAIN_CONTIGUOUS, obj.exfat.chain_status);
    EXPECT_EQ(c + 1, fat_entry_get(&obj, c));
    EXPECT_EQ(CLUSTER_INT_ERR, fat_entry_get(&obj, c + 2));   // beyond the object

    // Another chain takes the next cluster: the first one must jump.
    FatObjectInfo other = {};
    other.volume = &ev.vol;
    ASSERT_EQ(c + 2, chain_extend(&other, 0));
    ASSERT_EQ(c + 3, chain_extend(&obj, c + 1));
    obj.size = 3 * bytes;
    EXPECT_EQ(CHAIN_FRAGMENTED, obj.exfat.chain_status);
    EXPECT_EQ(1u, obj.exfat.first_fragment_length);
    EXPECT_EQ(1u, obj.exfat.last_fragment_length);
    ASSERT_EQ(FR_OK, chain_write_first_fragment(&obj));
    ASSERT_EQ(FR_OK, chain_write_last_fragment(&obj, c + 3, CHAIN_END));
    EXPECT_EQ(CHAIN_IN_FAT, obj.exfat.chain_status);
    EXPECT_EQ((std::vector<uint32_t>{c, c + 1, c + 3}), ev.chain(c));

    // Cutting the jump off makes the rest contiguous again; freeing all of
    // it returns every cluster to the bitmap.
    ASSERT_EQ(FR_OK, chain_free(&obj, c + 3, c + 1));
    EXPECT_EQ(CHAIN_CONTIGUOUS, obj.exfat.chain_status);
    EXPECT_EQ(c + 3, bitmap_find_free(&ev.vol, c, 1));
    obj.size = 2 * bytes;
    ASSERT_EQ(FR_OK, chain_free(&obj, c, 0));
    EXPECT_EQ(c, bitmap_find_free(&ev.vol, c, 2));
    EXPECT_EQ(CHAIN_IN_FAT, obj.exfat.chain_status);
}

// Runs of clusters asked for at once on exFAT, around the second bitmap
// sector (cluster 4098 is its first bit with 512-byte sectors) or the last
// cluster. The chain that grows is either contiguous (known by its start
// and size alone) or already in the FAT.
enum ExfatAnchor { AT_BITMAP_SECTOR, AT_LAST_CLUSTER };
constexpr int64_t NEW_CHAIN = INT64_MIN;

struct ExfatRunCase {
    const char *name;
    ExfatAnchor anchor;
    std::vector<std::pair<int64_t, int64_t>> used;   // inclusive spans taken by others
    int64_t chain_start;     // NEW_CHAIN: none yet
    uint32_t chain_length;   // contiguous clusters from chain_start
    int64_t linked_end;      // 0, or the chain is chain_start -> linked_end in the FAT
    int64_t hint;
    uint32_t want;
    int64_t first;           // what the first request gives
    uint32_t count;
    uint8_t kind;            // the chain's kind after all requests
};

void PrintTo(const ExfatRunCase &c, std::ostream *os)
{
    *os << c.name;
}

struct ExfatAllocation {
    uint32_t first = 0, count = 0;
    std::vector<uint32_t> clusters;
    FatExfatObject exfat = {};
    uint32_t last_cluster = 0, free_count = 0;
    std::vector<uint8_t> bitmap, fat;
    std::vector<uint32_t> chain;   // the whole chain once its pending links are written
};

class ExfatRuns : public ::testing::TestWithParam<ExfatRunCase> {
protected:
    uint32_t at(int64_t offset) const
    {
        const int64_t base = GetParam().anchor == AT_LAST_CLUSTER ? ev.vol.fat_entry_count - 1 : 4098;
        return static_cast<uint32_t>(base + offset);
    }

    void allocate(bool runs, ExfatAllocation *out)
    {
        const ExfatRunCase &c = GetParam();
        ASSERT_EQ(FR_OK, ev.create({16384, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 512, true}));
        ASSERT_EQ(FS_EXFAT, ev.vol.fat_type);
        const uint32_t cluster_bytes = ev.vol.cluster_size * 512;
        for (const auto &span : c.used)
            ASSERT_EQ(FR_OK, bitmap_set_run(&ev.vol, at(span.first), at(span.second) - at(span.first) + 1, 1));
        FatObjectInfo obj = {};
        obj.volume = &ev.vol;
        uint32_t behind = 0;
        uint32_t length = 0;
        if (c.chain_start != NEW_CHAIN && c.linked_end == 0) {
            obj.start_cluster = at(c.chain_start);
            ASSERT_EQ(FR_OK, bitmap_set_run(&ev.vol, obj.start_cluster, c.chain_length, 1));
            obj.exfat.chain_status = CHAIN_CONTIGUOUS;
            length = c.chain_length;
            behind = obj.start_cluster + length - 1;
        } else if (c.chain_start != NEW_CHAIN) {
            obj.start_cluster = at(c.chain_start);
            behind = at(c.linked_end);
            ASSERT_EQ(FR_OK, bitmap_set_run(&ev.vol, obj.start_cluster, 1, 1));
            ASSERT_EQ(FR_OK, bitmap_set_run(&ev.vol, behind, 1, 1));
            ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, obj.start_cluster, behind));
            ASSERT_EQ(FR_OK, fat_entry_put(&ev.vol, behind, CHAIN_END));
            obj.exfat.chain_status = CHAIN_IN_FAT;
            length = 2;
        }
        ev.vol.free_count = COUNT_UNKNOWN;
        ASSERT_EQ(FR_OK, volume_count_free(&ev.vol));
        ev.vol.last_cluster = at(c.hint);

        while (out->clusters.size() < c.want) {
            // The chain is read through its size, as a file's is.
            obj.size = static_cast<uint64_t>(length + out->clusters.size()) * cluster_bytes;
            uint32_t n = 1;
            const uint32_t left = c.want - static_cast<uint32_t>(out->clusters.size());
            const uint32_t got = runs ? chain_extend_run(&obj, behind, left, &n) : chain_extend(&obj, behind);
            ASSERT_FALSE(is_chain_failure(got)) << got;
            if (out->clusters.empty()) {
                out->first = got;
                out->count = n;
            }
            if (obj.start_cluster == 0)
                obj.start_cluster = got;
            for (uint32_t k = 0; k < n; k++)
                out->clusters.push_back(got + k);
            behind = got + n - 1;
        }
        obj.size = static_cast<uint64_t>(length + out->clusters.size()) * cluster_bytes;
        out->exfat = obj.exfat;
        out->last_cluster = ev.vol.last_cluster;
        out->free_count = ev.vol.free_count;
        // What a sync writes of the pending links, then the chain as it reads.
        ASSERT_EQ(FR_OK, chain_write_first_fragment(&obj));
        ASSERT_EQ(FR_OK, chain_write_last_fragment(&obj, behind, CHAIN_END));
        out->bitmap = ev.sectors(ev.vol.bitmap_start, 4);
        out->fat = ev.sectors(ev.vol.fat_start, static_cast<uint32_t>(ev.vol.fat_size));
        for (uint32_t k = obj.start_cluster; k >= 2 && k < ev.vol.fat_entry_count && out->chain.size() < 100;
             k = fat_entry_get(&obj, k))
            out->chain.push_back(k);
        ev.release();
    }

    EngineVolume ev;
};

// A run takes the clusters single requests take, in their order, and
// leaves the chain's kind, its pending fragments, the bitmap and the FAT as
// they leave them.
TEST_P(ExfatRuns, TakeWhatSingleRequestsTake)
{
    const ExfatRunCase &c = GetParam();
    ExfatAllocation runs;
    ExfatAllocation singles;
    allocate(true, &runs);
    allocate(false, &singles);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(FR_OK, ev.create({16384, 1, FORMAT_EXFAT | FORMAT_NO_PARTITION, 0, 512, true}));
    EXPECT_EQ(at(c.first), runs.first);
    ev.release();
    EXPECT_EQ(c.count, runs.count);
    EXPECT_EQ(c.kind, runs.exfat.chain_status);
    EXPECT_EQ(singles.clusters, runs.clusters);
    EXPECT_EQ(singles.exfat.chain_status, runs.exfat.chain_status);
    EXPECT_EQ(singles.exfat.first_fragment_length, runs.exfat.first_fragment_length);
    EXPECT_EQ(singles.exfat.last_fragment_length, runs.exfat.last_fragment_length);
    EXPECT_EQ(singles.last_cluster, runs.last_cluster);
    EXPECT_EQ(singles.free_count, runs.free_count);
    EXPECT_TRUE(singles.bitmap == runs.bitmap) << "the bitmaps differ";
    EXPECT_TRUE(singles.fat == runs.fat) << "the FATs differ";
    ASSERT_GE(runs.chain.size(), runs.clusters.size());
    const auto tail = runs.chain.end() - static_cast<std::ptrdiff_t>(runs.clusters.size());
    EXPECT_EQ(runs.clusters, std::vector<uint32_t>(tail, runs.chain.end()));
    EXPECT_EQ(singles.chain, runs.chain);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExfatRuns,
    ::testing::Values(
        ExfatRunCase{"ContiguousAcrossABitmapSector", AT_BITMAP_SECTOR, {}, -5, 3, 0, -3, 6, -2, 6, CHAIN_CONTIGUOUS},
        // A used cluster right behind makes the chain jump: its first
        // fragment is the old chain, the run its last one.
        ExfatRunCase{"UsedClusterMakesItFragmented", AT_BITMAP_SECTOR, {{-2, -2}}, -5, 3, 0, -3, 4, -1, 4,
                     CHAIN_FRAGMENTED},
        // Cluster 4034 is the first bit of a bitmap word.
        ExfatRunCase{"UsedFirstBitOfAWordEndsTheRun", AT_BITMAP_SECTOR, {{-64, -64}}, -70, 4, 0, -67, 5, -66, 2,
                     CHAIN_FRAGMENTED},
        // Cluster 4068 is bit 34 of its word: the run ends inside the word.
        ExfatRunCase{"UsedBitInsideAWordEndsTheRun", AT_BITMAP_SECTOR, {{-30, -30}}, -70, 4, 0, -67, 50, -66, 36,
                     CHAIN_FRAGMENTED},
        ExfatRunCase{"FatChainGrowsItsLastFragment", AT_BITMAP_SECTOR, {}, -40, 0, -3, -3, 5, -2, 5, CHAIN_IN_FAT},
        ExfatRunCase{"FatChainJumpsOverUsedClusters", AT_BITMAP_SECTOR, {{-2, 1}}, -40, 0, -3, -3, 5, 2, 5,
                     CHAIN_IN_FAT},
        // The run stops at the last cluster; the rest wraps to the heap's start.
        ExfatRunCase{"StopsAtTheVolumesEnd", AT_LAST_CLUSTER, {}, -4, 2, 0, -3, 6, -2, 3, CHAIN_FRAGMENTED},
        // A new chain starts at the hint itself when it is free.
        ExfatRunCase{"NewChainFromTheHint", AT_BITMAP_SECTOR, {{1, 2}}, NEW_CHAIN, 0, 0, 0, 5, 0, 1,
                     CHAIN_FRAGMENTED}),
    [](const ::testing::TestParamInfo<ExfatRunCase> &info) { return std::string(info.param.name); });

}  // namespace
